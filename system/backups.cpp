#include "system/backups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <tuple>

#include "system/child.hpp"
#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

constexpr std::string_view BACKUP_FILES[] = {"torrc", "torsocks.conf"};
constexpr std::string_view BAK = ".bak";
constexpr std::size_t STAMP_LEN = 17;  // "2026-12-15_170001"

// "%Y-%m-%d_%H%M%S" with every field in its range; `tm` gets the fields.
bool parse_stamp(std::string_view s, std::tm& tm) {
    if (s.size() != STAMP_LEN || s[4] != '-' || s[7] != '-' || s[10] != '_')
        return false;
    const auto year = parse_digits<int>(s.substr(0, 4)), month = parse_digits<int>(s.substr(5, 2)),
               day = parse_digits<int>(s.substr(8, 2)), hour = parse_digits<int>(s.substr(11, 2)),
               minute = parse_digits<int>(s.substr(13, 2)),
               second = parse_digits<int>(s.substr(15, 2));
    if (!year || !month || !day || !hour || !minute || !second)
        return false;
    tm = {};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    tm.tm_isdst = -1;
    return tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 &&
           tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec <= 60;
}

BackupName require_backup_name(const std::string& name) {
    std::optional<BackupName> parsed = parse_backup_name(name);
    if (!parsed)
        throw Failure("Not a backup: '" + name + "'");
    return *parsed;
}

// The backup's entry, not followed: only a regular file is read.
struct stat entry_status(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw Failure(errno_text(errno, path));
    require_regular(st, path);
    return st;
}

// What GNU diff printed (standard output and error together): its first
// `max_lines` lines, and how many more there were.
struct DiffOutput {
    int rc = 0;
    std::string text;
    std::size_t more_lines = 0;
};

// Ends a child that is left behind by a throw and reaps it, so no diff
// outlives a canceled or failed comparison.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            try {
                wait_for_exit(pid_);
            } catch (const Failure&) {
                // Reaped elsewhere already: nothing is left to end.
            }
        }
    }
    int wait() {
        const pid_t pid = pid_;
        pid_ = -1;
        return wait_for_exit(pid);
    }

  private:
    pid_t pid_;
};

DiffOutput run_diff(const std::vector<std::string>& argv, const Cancellation* cancel,
                    std::size_t max_lines) {
    Pipe out;
    pid_t pid = -1;
    try {
        open_pipe(out);
        pid = spawn_process(argv, out.write.get(), out.write.get());
    } catch (const Failure& e) {
        throw Failure("ERROR running " + format_cmd_list(argv) + ": " + e.what());
    }
    out.write.reset();
    ChildGuard child(pid);
    DiffOutput result;
    std::size_t kept = 0;
    bool open_line = false;  // bytes after the last line feed of the part left out
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, "poll"));
        }
        if (cancel != nullptr && cancel->canceled())
            throw Canceled();
        if (fds[0].revents == 0)
            continue;
        const ssize_t got = ::read(out.read.get(), chunk, sizeof chunk);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw Failure(errno_text(errno, "read"));
        }
        std::string_view data(chunk, static_cast<std::size_t>(got));
        while (!data.empty() && kept < max_lines) {
            const std::size_t end = data.find('\n');
            if (end == std::string_view::npos) {
                result.text += data;
                data = {};
            } else {
                result.text += data.substr(0, end + 1);
                data.remove_prefix(end + 1);
                ++kept;
            }
        }
        if (!data.empty()) {
            result.more_lines +=
                static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
            open_line = data.back() != '\n';
        }
    }
    result.more_lines += open_line ? 1 : 0;
    result.rc = child.wait();
    return result;
}

// The bytes as the editors read them (U+FFFD for what is not UTF-8, LF line
// ends), converted a part at a time so that a canceled comparison of a huge
// backup stops soon. A part ends after a line feed, where neither a UTF-8
// sequence nor a CR LF can be cut in two, so the parts convert as the whole.
std::string editor_text(std::string_view bytes, const std::function<void()>& stop_if_canceled) {
    constexpr std::size_t PART = 1 << 20;
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t end = bytes.size();
        if (end > PART) {
            const std::size_t line_end = bytes.find('\n', PART);
            end = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
        }
        out += normalize_newlines(utf8_lossy(bytes.substr(0, end)));
        bytes.remove_prefix(end);
        stop_if_canceled();
    }
    return out;
}

}  // namespace

std::optional<BackupName> parse_backup_name(const std::string& name) {
    std::string_view rest(name);
    if (rest.size() <= BAK.size() || rest.substr(rest.size() - BAK.size()) != BAK)
        return std::nullopt;
    rest.remove_suffix(BAK.size());
    BackupName out;
    for (std::string_view file : BACKUP_FILES) {
        if (rest.size() > file.size() && rest.substr(0, file.size()) == file &&
            rest[file.size()] == '.') {
            out.file = file;
            rest.remove_prefix(file.size() + 1);
            break;
        }
    }
    if (out.file.empty())
        return std::nullopt;
    std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos)
        return std::nullopt;
    std::string_view label = rest.substr(0, dot);
    if (!std::all_of(label.begin(), label.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return std::nullopt;
    out.label = label;
    rest.remove_prefix(dot + 1);
    std::tm tm{};
    if (rest.size() < STAMP_LEN || !parse_stamp(rest.substr(0, STAMP_LEN), tm))
        return std::nullopt;
    out.stamp = rest.substr(0, STAMP_LEN);
    rest.remove_prefix(STAMP_LEN);
    if (!rest.empty()) {
        // "_2" and up, as a second backup of the same second gets; no
        // leading zero, so every serial has one spelling.
        std::string_view serial = rest.substr(1);
        const std::optional<int> n = parse_digits<int>(serial);
        if (rest[0] != '_' || !n || serial[0] == '0' || serial.size() > 6 || *n < 2)
            return std::nullopt;
        out.serial = *n;
    }
    return out;
}

bool newer_first(const BackupName& a, const BackupName& b) {
    return std::tie(b.stamp, b.serial, a.file, a.label) <
           std::tie(a.stamp, a.serial, b.file, b.label);
}

std::vector<BackupEntry> list_backups(const Paths& paths) {
    const std::string& dir_path = paths.BACKUPS_DIR;
    int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        throw Failure(errno_text(errno, dir_path));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        throw Failure(errno_text(err, dir_path));
    }
    std::vector<BackupEntry> out;
    while (dirent* e = ::readdir(dir)) {
        std::optional<BackupName> parsed = parse_backup_name(e->d_name);
        struct stat st {};
        if (!parsed || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // not a backup, or gone meanwhile
        BackupEntry entry;
        static_cast<BackupName&>(entry) = std::move(*parsed);
        entry.name = e->d_name;
        std::tm tm{};
        parse_stamp(entry.stamp, tm);
        entry.time = std::mktime(&tm);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.usable = S_ISREG(st.st_mode);
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), newer_first);
    return out;
}

const std::string& live_path_of(const Paths& paths, const BackupName& backup) {
    return backup.file == "torrc" ? paths.TORRC_PATH : paths.TORSOCKS_PATH;
}

std::string read_backup_bytes(const Paths& paths, const std::string& name) {
    require_backup_name(name);
    const std::string path = join_path(paths.BACKUPS_DIR, name);
    entry_status(path);
    if (is_root() || ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0)
        return read_own_file_bytes(paths.BACKUPS_DIR, name);
    CmdResult r = run_cmd({"cat", path}, {.sudo = true, .stdout_only = true, .raw_output = true});
    if (r.rc != 0)
        throw Failure(command_message(r, "Read failed"));
    return std::move(r.out);
}

std::string read_backup_text(const Paths& paths, const std::string& name) {
    return normalize_newlines(utf8_lossy(read_backup_bytes(paths, name)));
}

BackupDiff diff_backup(const Paths& paths, const std::string& name, const Cancellation* cancel,
                       std::size_t max_lines) {
    const std::function<void()> stop_if_canceled = [cancel] {
        if (cancel != nullptr && cancel->canceled())
            throw Canceled();
    };
    const std::string& live = live_path_of(paths, require_backup_name(name));
    BackupDiff out;
    out.bytes = read_backup_bytes(paths, name);
    stop_if_canceled();
    const std::string old_text = editor_text(out.bytes, stop_if_canceled);
    const std::string new_text = read_live_file(live);
    stop_if_canceled();
    if (old_text == new_text) {
        out.identical = true;
        return out;
    }
    PrivateTempFile from(paths.BASE_DIR, old_text);
    stop_if_canceled();
    PrivateTempFile to(paths.BASE_DIR, new_text);
    stop_if_canceled();
    // --text: a NUL byte must not turn the comparison into "Binary files
    // differ". The labels name the backup and the live file instead of the
    // temporary copies.
    DiffOutput r = run_diff(
        {"diff", "-u", "--text", "--label", name, "--label", live, "--", from.path(), to.path()},
        cancel, max_lines);
    if (r.rc == 0) {
        out.identical = true;
    } else if (r.rc == 1) {
        out.text = utf8_lossy(r.text);
        out.more_lines = r.more_lines;
    } else {
        throw Failure(command_message({r.rc, r.text}, "diff failed"));
    }
    return out;
}

WriteOutcome restore_backup(const Paths& paths, const std::string& name,
                            const std::string& compared,
                            const std::function<void(const std::string&)>& backed_up) {
    const std::string& live = live_path_of(paths, require_backup_name(name));
    // Whatever is written, it is `compared`; this only tells the user when
    // the file no longer holds what they saw.
    if (read_backup_bytes(paths, name) != compared)
        throw Failure(BACKUP_CHANGED);
    const std::string made = backup_file(paths, live, ROLLBACK_LABEL);
    if (backed_up)
        backed_up(made);
    return write_protected_file(paths, live, compared);
}

std::vector<std::string> backups_beyond(const std::vector<BackupEntry>& entries, std::size_t keep) {
    std::vector<const BackupEntry*> usable;
    for (const BackupEntry& e : entries)
        if (e.usable)
            usable.push_back(&e);
    std::sort(usable.begin(), usable.end(),
              [](const BackupEntry* a, const BackupEntry* b) { return newer_first(*a, *b); });
    std::map<std::string, std::size_t> seen;
    std::vector<std::string> out;
    for (const BackupEntry* e : usable)
        if (++seen[e->file] > keep)
            out.push_back(e->name);
    return out;
}

void delete_backup(const Paths& paths, const std::string& name) {
    require_backup_name(name);
    const std::string path = join_path(paths.BACKUPS_DIR, name);
    Fd dir(::open(paths.BACKUPS_DIR.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        throw Failure(errno_text(errno, paths.BACKUPS_DIR));
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throw Failure(errno_text(errno, path));
    }
    if (is_root() || st.st_uid == ::geteuid()) {
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            throw Failure(errno_text(errno, path));
        return;
    }
    // rm removes the entry itself, a link included, never its target; "--"
    // although the path is absolute, so nothing is read as an option.
    CmdResult r = run_cmd({"rm", "-f", "--", path}, {.sudo = true});
    if (r.rc != 0)
        throw Failure(command_message(r, "Delete failed"));
}

}  // namespace dudirid
