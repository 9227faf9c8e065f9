#include "system/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

// Ends the message of a failure after which the live file is as it was.
constexpr const char* LIVE_KEPT = "\nThe live file was not changed.";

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

std::string random_hex(std::size_t bytes) {
    std::string buf(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, "getrandom"));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    append_hex(out, buf);
    return out;
}

// A name no one can know beforehand, so nothing can be waiting at it, and
// two instances saving in the same second never meet.
std::string temp_name() {
    return std::string(TEMP_PREFIX) + now_stamp() + "_" + random_hex(8) + ".txt";
}

// Hands everything left to read in `fd` to `take`, a chunk at a time.
template <class Take>
void read_chunks(int fd, const std::string& path, Take take) {
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, path));
        }
        if (n == 0)
            return;
        take(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
}

// Everything left to read; more than `cap` bytes fail as too large.
std::string read_all(int fd, const std::string& path, std::size_t cap = SIZE_MAX) {
    std::string data;
    read_chunks(fd, path, [&](std::string_view chunk) {
        data += chunk;
        if (data.size() > cap)
            throw Failure(errno_text(EFBIG, path));
    });
    return data;
}

void write_all(int fd, std::string_view data, const std::string& path) {
    if (!dudirid::write_all(fd, data))
        throw Failure(errno_text(errno, path));
}

void copy_data(int from, int to, const std::string& src, const std::string& dest) {
    read_chunks(from, src, [&](std::string_view chunk) { write_all(to, chunk, dest); });
}

// Opens an existing file for reading (or with `flags`). It is looked at
// first, so a device is never opened at all, and opened without blocking,
// so a FIFO put there meanwhile cannot hang either. `follow` says whether a
// symbolic link at `name` is followed. Returns the descriptor; `st` gets
// the file's status.
int open_regular(int dir, const std::string& name, const std::string& shown, struct stat& st,
                 bool follow, int flags = O_RDONLY) {
    int nofollow = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(dir, name.c_str(), &st, nofollow) != 0)
        throw Failure(errno_text(errno, shown));
    require_regular(st, shown);
    Fd fd(::openat(dir, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0)
        throw Failure(errno_text(errno, shown));
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(errno_text(errno, shown));
    require_regular(st, shown);
    return fd.release();
}

// One of the program's own folders, opened without following a symbolic
// link, so that nothing planted can send what is made there elsewhere.
int open_own_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw Failure(errno_text(errno, path));
    return fd;
}

// Opens a file that the program creates or overwrites inside one of its own
// folders: the folder and the file are both opened without following a
// symbolic link, and only a regular file is accepted, so nothing planted
// there can redirect a write made as root. `dir` receives the folder.
int open_in_own_dir(const std::string& path, int flags, mode_t mode, Fd& dir) {
    dir.reset(open_own_dir(dir_name(path)));
    Fd fd(::openat(dir.get(), base_name(path).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   mode));
    if (fd.get() < 0)
        throw Failure(errno_text(errno, path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(errno_text(errno, path));
    require_regular(st, path);
    return fd.release();
}

// A new file under a fresh unguessable name in an open folder, made
// exclusively (O_EXCL), so it is never a file someone else made. It goes
// again when this object does, unless it was given its final name.
class TempFile {
  public:
    TempFile(int dir, const std::string& dir_path, mode_t mode) : dir_(dir) {
        for (int attempt = 0;; ++attempt) {
            name_ = temp_name();
            fd_.reset(::openat(dir, name_.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (fd_.get() >= 0)
                break;
            if (errno != EEXIST || attempt == 9) {
                int err = errno;
                std::string shown = join_path(dir_path, name_);
                name_.clear();
                throw Failure(errno_text(err, shown));
            }
        }
        path_ = join_path(dir_path, name_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!name_.empty())
            ::unlinkat(dir_, name_.c_str(), 0);
    }
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    // Closed, reporting a late write error; flushed to the disk first
    // unless `sync` is false.
    void finish(bool sync = true) {
        if (sync && ::fsync(fd_.get()) != 0)
            throw Failure(errno_text(errno, path_));
        if (fd_.close() != 0)
            throw Failure(errno_text(errno, path_));
    }
    // It has its final name now, or belongs to someone else to remove.
    void keep() { name_.clear(); }

  private:
    int dir_;
    Fd fd_;
    std::string name_;
    std::string path_;
};

std::vector<std::string> xattr_names(int fd) {
    for (;;) {
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size <= 0)
            return {};
        std::vector<char> buf(static_cast<std::size_t>(size));
        ssize_t got = ::flistxattr(fd, buf.data(), buf.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue;  // grew meanwhile
            return {};
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got);) {
            names.emplace_back(buf.data() + i);
            i += names.back().size() + 1;
        }
        return names;
    }
}

// Attributes that the file system or the security policy does not take are
// left as they are, as cp -a does; the copy itself still counts.
bool xattr_refused(int err) {
    return err == ENOTSUP || err == EPERM || err == EACCES || err == EINVAL || err == ENODATA;
}

// Gives `to` exactly the extended attributes of `from`, POSIX ACLs and the
// security label among them: each is copied, and one that `to` has and
// `from` lacks (an ACL inherited from its folder's default) is removed.
void mirror_xattrs(int from, int to, const std::string& dest) {
    std::vector<std::string> names = xattr_names(from);
    std::set<std::string> wanted(names.begin(), names.end());
    for (const std::string& name : xattr_names(to)) {
        if (!wanted.count(name) && ::fremovexattr(to, name.c_str()) != 0 && !xattr_refused(errno))
            throw Failure(errno_text(errno, dest));
    }
    for (const std::string& name : names) {
        std::vector<char> value;
        ssize_t len = -1;
        for (int attempt = 0; attempt < 3 && len < 0; ++attempt) {
            len = ::fgetxattr(from, name.c_str(), nullptr, 0);
            if (len < 0)
                break;
            value.resize(static_cast<std::size_t>(len));
            len = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        }
        if (len < 0)
            continue;
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(len), 0) != 0 &&
            !xattr_refused(errno))
            throw Failure(errno_text(errno, dest));
    }
}

// Gives the finished copy its backup name without ever replacing a file:
// "{stem}.bak", or when that is taken "{stem}_2.bak", "{stem}_3.bak", …
// Returns the name given.
std::string publish_backup(int dir, const std::string& tmp_name, const std::string& stem,
                           const std::string& dir_path) {
    for (int n = 1; n <= 1000; ++n) {
        std::string name = stem + (n == 1 ? "" : "_" + std::to_string(n)) + ".bak";
        if (::renameat2(dir, tmp_name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
            return name;
        if (errno == EEXIST)
            continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace rename: a hard link is
            // refused on an existing name just the same.
            if (::linkat(dir, tmp_name.c_str(), dir, name.c_str(), 0) == 0) {
                ::unlinkat(dir, tmp_name.c_str(), 0);
                return name;
            }
            if (errno == EEXIST)
                continue;
        }
        throw Failure(errno_text(errno, join_path(dir_path, name)));
    }
    throw Failure(errno_text(EEXIST, join_path(dir_path, stem + "_1000.bak")));
}

// Makes a new name in a folder last across a power cut; a folder that
// cannot be flushed leaves it to the system's own schedule.
void sync_dir(int dir) {
    ::fsync(dir);
}

void sync_path(const std::string& path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

// A live file that is a symbolic link (into a configuration kept elsewhere)
// stays one: its target is what gets backed up and replaced.
std::string resolve_live(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        throw Failure(errno_text(errno, path));
    std::string out(real);
    std::free(real);
    return out;
}

// The sudo route cannot open the live file itself, but looking at it needs
// no read permission: anything but a regular file is refused before a
// command could block on it. A path that cannot be looked at is left to
// the command's own message.
void check_before_sudo(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        require_regular(st, path);
}

// What a command printed about its failure, in the locale's encoding, with
// anything that is not as U+FFFD.
std::string message_text(std::string_view bytes) {
    try {
        return decode_output(bytes);
    } catch (const Failure&) {
        return file_text(bytes);
    }
}

// The live file's bytes when the user may read it (/etc/tor/torrc is
// world-readable), read directly as the program's own user; nothing when
// only root may, which is sudo's turn. A file that is missing or not a
// regular file is reported here: sudo would only ask for a password to say
// the same.
std::optional<std::string> read_if_allowed(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == EACCES)
            return std::nullopt;
        throw Failure(errno_text(errno, path));
    }
    require_regular(st, path);
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == EACCES || errno == EPERM)
            return std::nullopt;
        throw Failure(errno_text(errno, path));
    }
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(errno_text(errno, path));
    require_regular(st, path);
    return read_all(fd.get(), path);
}

// The copy beside the live file is root's, so it goes again through sudo,
// unless sudo has just refused the user. Returns a note for the failure
// message when it stays.
std::string remove_beside(const std::string& path, const CmdResult& failed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return {};
    if (!sudo_refused(failed.out) && run_cmd({"rm", "-f", path}, {.sudo = true}).rc == 0)
        return {};
    return "\nA temporary copy was left at '" + path + "'.";
}

// Narrows the file to `mode` before anything goes in, then writes `content`
// over whatever it held.
void fill_private(int fd, std::string_view content, mode_t mode, const std::string& path) {
    if (::fchmod(fd, mode) != 0)
        throw Failure(errno_text(errno, path));
    if (::ftruncate(fd, 0) != 0)
        throw Failure(errno_text(errno, path));
    write_all(fd, content, path);
}

// A live file that is a mount point (a single file bound into place) cannot
// be renamed over: its content is rewritten where it is, with the old text
// kept in memory and put back when the write fails part-way.
WriteOutcome write_in_place(int dir, const std::string& name, const std::string& target, int live,
                            const struct stat& before, const std::string& content, int rename_err) {
    std::string old;
    Fd out;
    try {
        old = read_all(live, target);
        struct stat st {};
        out.reset(open_regular(dir, name, target, st, false, O_WRONLY));
        if (st.st_dev != before.st_dev || st.st_ino != before.st_ino)
            throw Failure("The live file was replaced meanwhile: '" + target + "'");
    } catch (const Failure& e) {
        throw Failure(e.what() + std::string(LIVE_KEPT));
    }
    auto fill = [&](const std::string& text, mode_t mode) {
        if (out.get() < 0) {
            struct stat st {};
            out.reset(open_regular(dir, name, target, st, false, O_WRONLY));
        }
        // From the start again, where a failed first attempt left off.
        if (::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0)
            throw Failure(errno_text(errno, target));
        write_all(out.get(), text, target);
        if (::fchmod(out.get(), mode) != 0)
            throw Failure(errno_text(errno, target));
        if (::fsync(out.get()) != 0)
            throw Failure(errno_text(errno, target));
        if (out.close() != 0)
            throw Failure(errno_text(errno, target));
    };
    try {
        fill(content, 0644);
    } catch (const Failure& e) {
        std::string outcome = "\nThe live file was put back as it was.";
        try {
            fill(old, before.st_mode & 07777);
        } catch (const Failure&) {
            outcome =
                "\nThe live file could not be put back and may be incomplete; its backup "
                "holds the previous text.";
        }
        throw Failure(e.what() + outcome);
    }
    return {true,
            rename_err == EBUSY ? "it is a mount point" : "it is on another mount than its folder"};
}

// Not root: the new text goes to an owner-only file in BASE_DIR, `install`
// copies it as root to a new name beside the live file, and `mv -T` renames
// that over the live file, so the live file is never missing or half
// written.
void write_through_sudo(const Paths& paths, const std::string& dest_path,
                        const std::string& content) {
    std::string target;
    std::optional<PrivateTempFile> tmp;
    try {
        target = resolve_live(dest_path);
        check_before_sudo(target);
        // The new text may hold a secret (a password hash), so the file is
        // owner-only from the start.
        tmp.emplace(paths.BASE_DIR, content, true);
    } catch (const Failure& e) {
        throw Failure(e.what() + std::string(LIVE_KEPT));
    }
    const std::string beside = join_path(dir_name(target), temp_name());
    CmdResult r = run_cmd({"install", "-m", "0644", tmp->path(), beside}, {.sudo = true});
    if (r.rc != 0)
        throw Failure(command_message(r, "Write failed") + LIVE_KEPT + remove_beside(beside, r));
    // On the disk before it takes the live file's name (reading is enough
    // to flush a file).
    sync_path(beside, O_RDONLY);
    r = run_cmd({"mv", "-T", beside, target}, {.sudo = true});
    if (r.rc != 0)
        throw Failure(command_message(r, "Write failed") + LIVE_KEPT + remove_beside(beside, r));
    sync_path(dir_name(target), O_RDONLY | O_DIRECTORY);
}

}  // namespace

void require_regular(const struct stat& st, const std::string& path) {
    if (S_ISDIR(st.st_mode))
        throw Failure(errno_text(EISDIR, path));
    if (!S_ISREG(st.st_mode))
        throw Failure("Not a regular file: '" + path + "'");
}

namespace {

// Non-blocking, so a FIFO put in a file's place cannot stall the window.
constexpr int SMALL_READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The rest of an open file when it is a regular file of at most `cap` bytes.
std::optional<std::string> read_small_open_file(int fd, std::size_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > cap)
        return std::nullopt;
    try {
        return read_all(fd, {}, cap);
    } catch (const Failure&) {
        return std::nullopt;
    }
}

// Owned by one of `owners`, and no one else may write it.
bool owned_by(int fd, const std::vector<uid_t>& owners) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 &&
           std::find(owners.begin(), owners.end(), st.st_uid) != owners.end() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path, std::size_t cap,
                                           bool* missing) {
    if (missing != nullptr)
        *missing = false;
    Fd fd(::open(path.c_str(), SMALL_READ_FLAGS));
    if (fd.get() < 0) {
        if (missing != nullptr)
            *missing = errno == ENOENT || errno == ENOTDIR;
        return std::nullopt;
    }
    return read_small_open_file(fd.get(), cap);
}

std::optional<std::string> read_owned_file(const std::string& path, std::size_t cap,
                                           const std::vector<uid_t>& owners) {
    const std::string name = base_name(path);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    // The folder as opened is the one checked and the one read from.
    Fd dir(::open(dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !owned_by(dir.get(), owners))
        return std::nullopt;
    Fd fd(::openat(dir.get(), name.c_str(), SMALL_READ_FLAGS | O_NOFOLLOW));
    if (fd.get() < 0 || !owned_by(fd.get(), owners))
        return std::nullopt;
    return read_small_open_file(fd.get(), cap);
}

struct PrivateTempFile::Parts {
    Fd dir;
    std::optional<TempFile> file;  // goes before its folder
};

PrivateTempFile::PrivateTempFile(const std::string& dir, std::string_view content, bool sync)
    : parts_(std::make_unique<Parts>()) {
    parts_->dir.reset(open_own_dir(dir));
    parts_->file.emplace(parts_->dir.get(), dir, 0600);
    fill_private(parts_->file->fd(), content, 0600, parts_->file->path());
    parts_->file->finish(sync);
}

PrivateTempFile::~PrivateTempFile() = default;

const std::string& PrivateTempFile::path() const {
    return parts_->file->path();
}

std::string file_text(std::string_view bytes) {
    return normalize_newlines(utf8_lossy(bytes));
}

namespace {

std::string read_regular_bytes(const std::string& path) {
    struct stat st {};
    Fd fd(open_regular(AT_FDCWD, path, path, st, true));
    return read_all(fd.get(), path);
}

}  // namespace

std::string read_text_file(const std::string& path) {
    return file_text(read_regular_bytes(path));
}

void write_text_file(const std::string& path, const std::string& content) {
    // Emptied only once it is known to be a regular file.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        require_regular(st, path);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        throw Failure(errno_text(errno, path));
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(errno_text(errno, path));
    require_regular(st, path);
    if (::ftruncate(fd.get(), 0) != 0)
        throw Failure(errno_text(errno, path));
    write_all(fd.get(), content, path);
    if (fd.close() != 0)
        throw Failure(errno_text(errno, path));
}

std::string read_live_file(const std::string& path) {
    // Through sudo a file must not read differently: the bytes are decoded
    // here alike.
    return file_text(read_live_bytes(path));
}

std::string read_live_bytes(const std::string& path) {
    if (is_root())
        return read_regular_bytes(path);
    if (std::optional<std::string> bytes = read_if_allowed(path))
        return *bytes;
    // The file's bytes as cat wrote them.
    CmdResult r = run_cmd({"cat", path}, {.sudo = true, .stdout_only = true, .raw_output = true});
    if (r.rc != 0)
        throw Failure(strip(r.rc == RC_NOT_RUN ? r.out : message_text(r.out)));
    return r.out;
}

std::string backup_file(const Paths& paths, const std::string& src_path, const std::string& label) {
    ensure_dirs(paths);
    const std::string src = resolve_live(src_path);
    const std::string stem = base_name(src_path) + "." + label + "." + now_stamp();
    Fd dir(open_own_dir(paths.BACKUPS_DIR));
    if (is_root()) {
        // The live file is opened first: when it is missing nothing is made.
        struct stat st {};
        Fd in(open_regular(AT_FDCWD, src, src, st, true));
        // Owner-only until it has the live file's own mode, so the copy is
        // never readable by more users than the original.
        TempFile tmp(dir.get(), paths.BACKUPS_DIR, 0600);
        copy_data(in.get(), tmp.fd(), src, tmp.path());
        mirror_xattrs(in.get(), tmp.fd(), tmp.path());
        // In another user's data folder, a copy that anyone may read anyway
        // (the stock torrc: its HashedControlPassword is a salted hash, and
        // the live file shows it to every user) is that user's, so their own
        // instance lists, compares and deletes it without sudo. A copy of a
        // file that others may not read stays root's.
        if (paths.DATA_OWNER && (st.st_mode & S_IROTH) != 0 &&
            ::fchown(tmp.fd(), paths.DATA_OWNER->uid, paths.DATA_OWNER->gid) != 0)
            throw Failure(errno_text(errno, tmp.path()));
        if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0)
            throw Failure(errno_text(errno, tmp.path()));
        timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(tmp.fd(), times) != 0)
            throw Failure(errno_text(errno, tmp.path()));
        tmp.finish();
        std::string name = publish_backup(dir.get(), tmp.name(), stem, paths.BACKUPS_DIR);
        tmp.keep();
        sync_dir(dir.get());
        return join_path(paths.BACKUPS_DIR, name);
    }

    check_before_sudo(src);
    std::string tmp_name = temp_name();
    struct stat st {};
    while (::fstatat(dir.get(), tmp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        tmp_name = temp_name();
    const std::string tmp_path = join_path(paths.BACKUPS_DIR, tmp_name);
    // An existing file at the name is removed first, so that cp creates the
    // copy anew instead of writing through a symbolic link put there. The
    // copy is root's, but the folder is the user's: it can be renamed and
    // removed without sudo.
    CmdResult r = run_cmd({"cp", "-a", "--remove-destination", src, tmp_path}, {.sudo = true});
    if (r.rc != 0) {
        ::unlinkat(dir.get(), tmp_name.c_str(), 0);  // cp may have made part of it
        throw Failure(command_message(r, "Backup failed"));
    }
    sync_path(tmp_path, O_RDONLY);
    std::string name;
    try {
        name = publish_backup(dir.get(), tmp_name, stem, paths.BACKUPS_DIR);
    } catch (const Failure&) {
        ::unlinkat(dir.get(), tmp_name.c_str(), 0);
        throw;
    }
    sync_dir(dir.get());
    return join_path(paths.BACKUPS_DIR, name);
}

WriteOutcome write_protected_file(const Paths& paths, const std::string& dest_path,
                                  const std::string& content) {
    if (!is_root()) {
        write_through_sudo(paths, dest_path, content);
        return {};
    }
    std::string target;
    std::string name;
    Fd dir;
    Fd live;
    struct stat st {};
    std::optional<TempFile> tmp;
    int rename_err = 0;
    try {
        target = resolve_live(dest_path);
        const std::string dir_path = dir_name(target);
        name = base_name(target);
        dir.reset(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0)
            throw Failure(errno_text(errno, dir_path));
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            live.reset(open_regular(dir.get(), name, target, st, false));
        else if (errno != ENOENT)
            throw Failure(errno_text(errno, target));

        // The new text goes to a new file beside the live one, which takes
        // over the live file's owner, group and extended attributes (ACLs,
        // security label), never those of anything else; a file that does
        // not exist yet becomes root's.
        tmp.emplace(dir.get(), dir_path, 0600);
        write_all(tmp->fd(), content, tmp->path());
        bool exists = live.get() >= 0;
        if (::fchown(tmp->fd(), exists ? st.st_uid : 0, exists ? st.st_gid : 0) != 0)
            throw Failure(errno_text(errno, tmp->path()));
        if (exists)
            mirror_xattrs(live.get(), tmp->fd(), tmp->path());
        if (::fchmod(tmp->fd(), 0644) != 0)
            throw Failure(errno_text(errno, tmp->path()));
        tmp->finish();
        // The one step that changes the live file, all at once.
        if (::renameat(dir.get(), tmp->name().c_str(), dir.get(), name.c_str()) == 0) {
            tmp->keep();
            sync_dir(dir.get());
            return {};
        }
        rename_err = errno;
        if (!exists || (rename_err != EBUSY && rename_err != EXDEV))
            throw Failure(errno_text(rename_err, target));
    } catch (const Failure& e) {
        throw Failure(e.what() + std::string(LIVE_KEPT));
    }
    tmp.reset();
    return write_in_place(dir.get(), name, target, live.get(), st, content, rename_err);
}

int remove_leftover_temp_files(const Paths& paths) {
    struct Place {
        std::string dir;
        bool roots_too;  // sudo cp -a makes root's temporary backups
    };
    const bool root = is_root();
    std::vector<Place> places{{paths.BASE_DIR, false}, {paths.BACKUPS_DIR, !root}};
    if (root) {
        for (const std::string* live : {&paths.TORRC_PATH, &paths.TORSOCKS_PATH}) {
            try {
                places.push_back({dir_name(resolve_live(*live)), false});
            } catch (const Failure&) {
                // A dangling link: nothing of ours can be beside it.
            }
        }
    }
    const uid_t me = ::geteuid();
    const std::time_t now = std::time(nullptr);
    const std::size_t prefix_len = std::strlen(TEMP_PREFIX);
    std::set<std::string> seen;
    int removed = 0;
    for (const Place& place : places) {
        if (!seen.insert(place.dir).second)
            continue;
        int fd = ::open(place.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) {
            ::close(fd);
            continue;
        }
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, TEMP_PREFIX, prefix_len) != 0)
                continue;
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (st.st_uid != me && !(place.roots_too && st.st_uid == 0))
                continue;
            // A younger one may belong to a save going on in another window.
            if (now - st.st_mtime <= 60)
                continue;
            if (::unlinkat(fd, e->d_name, 0) == 0)
                ++removed;
        }
        ::closedir(d);
    }
    return removed;
}

void write_private_file(const std::string& path, const std::string& content, unsigned mode) {
    mode_t m = static_cast<mode_t>(mode) & 0700;
    Fd dir;
    Fd fd(open_in_own_dir(path, O_WRONLY | O_CREAT, m, dir));
    fill_private(fd.get(), content, m, path);
    if (fd.close() != 0)
        throw Failure(errno_text(errno, path));
}

std::string read_own_file_bytes(const std::string& dir_path, const std::string& name) {
    const std::string shown = join_path(dir_path, name);
    Fd dir(open_own_dir(dir_path));
    struct stat st {};
    Fd fd(open_regular(dir.get(), name, shown, st, false));
    return read_all(fd.get(), shown);
}

}  // namespace dudirid
