#include "system/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_all(int fd, const std::string& path) {
    std::string data;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, path));
        }
        if (n == 0)
            return data;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, path));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Opens a file that the program creates or overwrites inside one of its own
// folders: the folder and the file are both opened without following a
// symbolic link, and only a regular file is accepted, so nothing planted
// there can redirect a write made as root. `dir` receives the folder, for
// removing the file again by the same way.
int open_in_own_dir(const std::string& path, int flags, mode_t mode, Fd& dir) {
    std::string dir_path = dir_name(path);
    dir.reset(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        throw Failure(errno_text(errno, dir_path));
    Fd fd(::openat(dir.get(), base_name(path).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   mode));
    if (fd.get() < 0)
        throw Failure(errno_text(errno, path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(errno_text(errno, path));
    if (!S_ISREG(st.st_mode))
        throw Failure("Not a regular file: '" + path + "'");
    return fd.release();
}

// Narrows the file to `mode` before anything goes in, then writes `content`
// over whatever it held.
void fill_private(int fd, const std::string& content, mode_t mode, const std::string& path) {
    if (::fchmod(fd, mode) != 0)
        throw Failure(errno_text(errno, path));
    if (::ftruncate(fd, 0) != 0)
        throw Failure(errno_text(errno, path));
    write_all(fd, content, path);
}

void copy_xattrs(int from, int to, const std::string& dest) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0)
        return;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0)
        return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
        const char* name = names.data() + i;
        std::string key(name);
        i += key.size() + 1;
        ssize_t vlen = ::fgetxattr(from, name, nullptr, 0);
        if (vlen < 0)
            continue;
        std::vector<char> value(static_cast<std::size_t>(vlen));
        vlen = ::fgetxattr(from, name, value.data(), value.size());
        if (vlen < 0)
            continue;
        // Attributes the target's file system or security policy does not
        // take are left behind, as cp -a does; the copy itself still counts.
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(vlen), 0) != 0 &&
            errno != ENOTSUP && errno != EPERM && errno != EACCES && errno != EINVAL &&
            errno != ENODATA)
            throw Failure(errno_text(errno, dest));
    }
}

// Content, extended attributes, access and modification times; the mode is
// left to the caller.
void copy_contents_and_metadata(int from, const struct stat& st, int to, const std::string& src,
                                const std::string& dest) {
    if (::ftruncate(to, 0) != 0)
        throw Failure(errno_text(errno, dest));
    write_all(to, read_all(from, src), dest);
    copy_xattrs(from, to, dest);
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0)
        throw Failure(errno_text(errno, dest));
}

}  // namespace

std::string read_text_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw Failure(errno_text(errno, path));
    return normalize_newlines(utf8_lossy(read_all(fd.get(), path)));
}

void write_text_file(const std::string& path, const std::string& content) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        throw Failure(errno_text(errno, path));
    write_all(fd.get(), content, path);
    if (fd.close() != 0)
        throw Failure(errno_text(errno, path));
}

std::string read_live_file(const std::string& path) {
    if (is_root())
        return read_text_file(path);
    CmdResult r = run_cmd({"cat", path}, {.sudo = true, .stdout_only = true});
    if (r.rc != 0)
        throw Failure(strip(r.out));
    return r.out;
}

std::string backup_file(const Paths& paths, const std::string& src_path, const std::string& label) {
    ensure_dirs(paths);
    std::string dest = join_path(paths.BACKUPS_DIR,
                                 base_name(src_path) + "." + label + "." + now_stamp() + ".bak");
    if (is_root()) {
        // The live file is opened first: when it is missing nothing is made.
        Fd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (src.get() < 0)
            throw Failure(errno_text(errno, src_path));
        struct stat st {};
        if (::fstat(src.get(), &st) != 0)
            throw Failure(errno_text(errno, src_path));
        Fd dir;
        Fd out(open_in_own_dir(dest, O_WRONLY | O_CREAT, 0600, dir));
        try {
            // Owner-only until the live file's own mode is set, so the copy
            // is never readable by more users than the original.
            if (::fchmod(out.get(), 0600) != 0)
                throw Failure(errno_text(errno, dest));
            copy_contents_and_metadata(src.get(), st, out.get(), src_path, dest);
            if (::fchmod(out.get(), st.st_mode & 07777) != 0)
                throw Failure(errno_text(errno, dest));
            if (out.close() != 0)
                throw Failure(errno_text(errno, dest));
        } catch (...) {
            // A half-made copy would pass for a backup.
            ::unlinkat(dir.get(), base_name(dest).c_str(), 0);
            throw;
        }
        return dest;
    }
    CmdResult r = run_cmd({"cp", "-a", src_path, dest}, {.sudo = true});
    if (r.rc != 0) {
        std::string msg = strip(r.out);
        throw Failure(msg.empty() ? "Backup failed (rc=" + std::to_string(r.rc) + ")" : msg);
    }
    return dest;
}

void write_protected_file(const Paths& paths, const std::string& dest_path,
                          const std::string& content) {
    std::string tmp = join_path(paths.BASE_DIR, ".dudirid_tmp_" + now_stamp() + ".txt");
    // The new text may hold a secret (a password hash), so the temporary file
    // is owner-only from the start. It stays open: as root the copy reads
    // this very file, not whatever the name points at by then.
    Fd dir;
    Fd tmp_fd(open_in_own_dir(tmp, O_RDWR | O_CREAT, 0600, dir));
    // From here on the file is ours, and it goes again on every path.
    struct Remover {
        int dir;
        std::string name;
        ~Remover() { ::unlinkat(dir, name.c_str(), 0); }
    } remover{dir.get(), base_name(tmp)};
    fill_private(tmp_fd.get(), content, 0600, tmp);

    if (is_root()) {
        struct stat st {};
        if (::fstat(tmp_fd.get(), &st) != 0)
            throw Failure(errno_text(errno, tmp));
        if (::lseek(tmp_fd.get(), 0, SEEK_SET) != 0)
            throw Failure(errno_text(errno, tmp));
        // The live file is opened for writing and emptied, so it keeps its
        // owner and group.
        Fd out(::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (out.get() < 0)
            throw Failure(errno_text(errno, dest_path));
        copy_contents_and_metadata(tmp_fd.get(), st, out.get(), tmp, dest_path);
        if (::fchmod(out.get(), 0644) != 0)
            throw Failure(errno_text(errno, dest_path));
        if (out.close() != 0)
            throw Failure(errno_text(errno, dest_path));
        return;
    }
    if (tmp_fd.close() != 0)
        throw Failure(errno_text(errno, tmp));
    CmdResult r = run_cmd({"install", "-m", "0644", tmp, dest_path}, {.sudo = true});
    if (r.rc != 0) {
        std::string msg = strip(r.out);
        throw Failure(msg.empty() ? "Write failed (rc=" + std::to_string(r.rc) + ")" : msg);
    }
}

void write_private_file(const std::string& path, const std::string& content, unsigned mode) {
    mode_t m = static_cast<mode_t>(mode) & 0700;
    Fd dir;
    Fd fd(open_in_own_dir(path, O_WRONLY | O_CREAT, m, dir));
    fill_private(fd.get(), content, m, path);
    if (fd.close() != 0)
        throw Failure(errno_text(errno, path));
}

}  // namespace dudirid
