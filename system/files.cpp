#include "system/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a late write error is reported.
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_all(int fd, const std::string& path) {
    std::string data;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(errno_text(errno, path));
        }
        if (n == 0) return data;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(errno_text(errno, path));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Opens a file that the program creates or overwrites inside one of its own
// folders: the folder and the file are both opened without following a
// symbolic link, and only a regular file is accepted, so nothing planted
// there can redirect a write made as root.
int open_in_own_dir(const std::string& path, int flags, mode_t mode) {
    std::string dir = dir_name(path);
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0) throw Failure(errno_text(errno, dir));
    int fd = ::openat(dfd.get(), base_name(path).c_str(),
                      flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) throw Failure(errno_text(errno, path));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw Failure(errno_text(err, path));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Failure("Not a regular file: '" + path + "'");
    }
    return fd;
}

void copy_xattrs(int from, int to, const std::string& dest) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
        const char* name = names.data() + i;
        std::string key(name);
        i += key.size() + 1;
        ssize_t vlen = ::fgetxattr(from, name, nullptr, 0);
        if (vlen < 0) continue;
        std::vector<char> value(static_cast<std::size_t>(vlen));
        vlen = ::fgetxattr(from, name, value.data(), value.size());
        if (vlen < 0) continue;
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(vlen), 0) != 0 &&
            errno != ENOTSUP)
            throw Failure(errno_text(errno, dest));
    }
}

// Content, extended attributes, access and modification times; the mode is
// left to the caller.
void copy_contents_and_metadata(int from, const struct stat& st, int to, const std::string& src,
                                const std::string& dest) {
    if (::ftruncate(to, 0) != 0) throw Failure(errno_text(errno, dest));
    write_all(to, read_all(from, src), dest);
    copy_xattrs(from, to, dest);
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) throw Failure(errno_text(errno, dest));
}

}  // namespace

std::string read_text_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw Failure(errno_text(errno, path));
    return normalize_newlines(utf8_lossy(read_all(fd.get(), path)));
}

void write_text_file(const std::string& path, const std::string& content) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw Failure(errno_text(errno, path));
    write_all(fd.get(), content, path);
    if (fd.close() != 0) throw Failure(errno_text(errno, path));
}

std::string read_live_file(const std::string& path) {
    if (is_root()) return read_text_file(path);
    CmdResult r = run_cmd({"cat", path}, {.sudo = true, .stdout_only = true});
    if (r.rc != 0) throw Failure(strip(r.out));
    return r.out;
}

std::string backup_file(const Paths& paths, const std::string& src_path, const std::string& label) {
    ensure_dirs(paths);
    std::string dest =
        join_path(paths.BACKUPS_DIR, base_name(src_path) + "." + label + "." + now_stamp() + ".bak");
    if (is_root()) {
        Fd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (src.get() < 0) throw Failure(errno_text(errno, src_path));
        struct stat st{};
        if (::fstat(src.get(), &st) != 0) throw Failure(errno_text(errno, src_path));
        // Owner-only until the live file's own mode is set, so the copy is
        // never readable by more users than the original.
        Fd out(open_in_own_dir(dest, O_WRONLY | O_CREAT, 0600));
        try {
            if (::fchmod(out.get(), 0600) != 0) throw Failure(errno_text(errno, dest));
            copy_contents_and_metadata(src.get(), st, out.get(), src_path, dest);
            if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw Failure(errno_text(errno, dest));
            if (out.close() != 0) throw Failure(errno_text(errno, dest));
        } catch (...) {
            ::unlink(dest.c_str());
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
    // is owner-only from the start.
    try {
        write_private_file(tmp, content, 0600);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    struct Remover {
        std::string path;
        ~Remover() { ::unlink(path.c_str()); }
    } remover{tmp};

    if (is_root()) {
        Fd src(open_in_own_dir(tmp, O_RDONLY, 0));
        struct stat st{};
        if (::fstat(src.get(), &st) != 0) throw Failure(errno_text(errno, tmp));
        Fd out(::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (out.get() < 0) throw Failure(errno_text(errno, dest_path));
        copy_contents_and_metadata(src.get(), st, out.get(), tmp, dest_path);
        if (::fchmod(out.get(), 0644) != 0) throw Failure(errno_text(errno, dest_path));
        if (out.close() != 0) throw Failure(errno_text(errno, dest_path));
        return;
    }
    CmdResult r = run_cmd({"install", "-m", "0644", tmp, dest_path}, {.sudo = true});
    if (r.rc != 0) {
        std::string msg = strip(r.out);
        throw Failure(msg.empty() ? "Write failed (rc=" + std::to_string(r.rc) + ")" : msg);
    }
}

void write_private_file(const std::string& path, const std::string& content, unsigned mode) {
    mode_t m = static_cast<mode_t>(mode) & 0700;
    Fd fd(open_in_own_dir(path, O_WRONLY | O_CREAT, m));
    // An existing file is narrowed before anything is written into it.
    if (::fchmod(fd.get(), m) != 0) throw Failure(errno_text(errno, path));
    if (::ftruncate(fd.get(), 0) != 0) throw Failure(errno_text(errno, path));
    write_all(fd.get(), content, path);
    if (fd.close() != 0) throw Failure(errno_text(errno, path));
}

}  // namespace dudirid
