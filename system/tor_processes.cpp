#include "system/tor_processes.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "system/files.hpp"
#include "system/paths.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

bool one_of(uid_t uid, const std::vector<uid_t>& uids) {
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

std::optional<uid_t> uid_of(const std::string& name) {
    if (name.empty())
        return std::nullopt;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->pw_uid;
}

// The fields of /proc/PID/stat after the name in parentheses (which may
// itself hold ") "), from the state letter on; empty when it is not there.
std::vector<std::string_view> stat_fields(std::string_view stat) {
    const std::size_t close = stat.rfind(") ");
    if (close == std::string_view::npos)
        return {};
    return words_of(stat.substr(close + 2, stat.find('\n', close) - close - 2));
}

// The process's state letter ('Z' for one that has ended and waits to be
// reaped), or 0 when it cannot be read.
char process_state(std::string_view stat) {
    const std::vector<std::string_view> fields = stat_fields(stat);
    return fields.empty() || fields[0].size() != 1 ? 0 : fields[0][0];
}

// Whether every user id of the process (real, effective, saved, file
// system: the "Uid:" line of /proc/PID/status) is one of `uids`.
bool runs_as(const std::string& dir, const std::vector<uid_t>& uids) {
    std::optional<std::string> status = read_small_file(dir + "/status", 1 << 16);
    if (!status)
        return false;
    const std::string_view text(*status);
    std::size_t at = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
    if (at == std::string_view::npos)
        return false;
    at = text.find(':', at) + 1;
    const std::vector<std::string_view> ids = words_of(text.substr(at, text.find('\n', at) - at));
    if (ids.empty())
        return false;
    for (std::string_view id : ids) {
        std::optional<uid_t> uid = parse_digits<uid_t>(id);
        if (!uid || !one_of(*uid, uids))
            return false;
    }
    return true;
}

// The process of the /proc entry `entry` when it is called `name` and has
// not ended; `dir` gets its folder.
std::optional<ProcessStart> live_process_named(const std::string& proc_dir, std::string_view entry,
                                               const std::string& name, std::string& dir) {
    const std::optional<pid_t> pid = parse_digits<pid_t>(entry);
    if (!pid)
        return std::nullopt;
    dir = join_path(proc_dir, std::string(entry));
    std::optional<std::string> comm = read_small_file(dir + "/comm", 64);
    if (!comm || rstrip(*comm) != name)
        return std::nullopt;
    const std::string stat = read_small_file(dir + "/stat", 4096).value_or("");
    const char state = process_state(stat);
    if (state == 'Z' || state == 'X')
        return std::nullopt;
    return ProcessStart{*pid, start_ticks(stat)};
}

void sort_by_pid(std::vector<ProcessStart>& processes) {
    std::sort(processes.begin(), processes.end(),
              [](const ProcessStart& a, const ProcessStart& b) { return a.pid < b.pid; });
}

using FileIds = std::vector<std::pair<dev_t, ino_t>>;

FileIds files_of(const std::vector<std::string>& paths) {
    FileIds files;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            files.emplace_back(st.st_dev, st.st_ino);
    }
    return files;
}

// Whether the process of the /proc folder `dir` runs one of `binaries`,
// told by the executable's inode, so no copy, link or mount of another file
// under the same name passes; nothing when its executable cannot be seen
// (another user's process), or is a binary that an upgrade replaced while it
// runs (gone from every folder: only its user can tell).
std::optional<bool> runs_one_of(const std::string& dir, const FileIds& binaries) {
    struct stat st {};
    if (::stat((dir + "/exe").c_str(), &st) != 0)
        return std::nullopt;
    if (std::find(binaries.begin(), binaries.end(), std::make_pair(st.st_dev, st.st_ino)) !=
        binaries.end())
        return true;
    if (st.st_nlink == 0)
        return std::nullopt;
    return false;
}

// Whether the process of `dir` has the socket with inode `inode` open.
bool has_socket(const std::string& dir, ino_t inode) {
    const std::string fds = dir + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr)
        return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(d);
        if (entry == nullptr)
            break;
        char target[64];
        const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
        found = n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted;
    }
    ::closedir(d);
    return found;
}

}  // namespace

bool socket_is_tors(const std::string& proc_dir, const ProgramIdentity& tor,
                    const SocketHolder& holder) {
    if (!one_of(holder.uid, tor.uids))
        return false;
    // No one but root and tor's service run as these accounts; and a
    // process of this program's own account could read its secrets anyway.
    if (one_of(holder.uid, tor_uids(std::string())) || holder.uid == ::geteuid())
        return true;
    const FileIds binaries = files_of(tor.binaries);
    if (holder.pid > 0)
        return runs_one_of(join_path(proc_dir, std::to_string(holder.pid)), binaries) == true;
    if (holder.inode == 0)
        return false;
    DIR* d = ::opendir(proc_dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(d);
        if (entry == nullptr)
            break;
        if (!parse_digits<pid_t>(entry->d_name))
            continue;
        const std::string dir = join_path(proc_dir, entry->d_name);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != holder.uid)
            continue;
        found = has_socket(dir, holder.inode) && runs_one_of(dir, binaries) == true;
    }
    ::closedir(d);
    return found;
}

std::vector<uid_t> tor_uids(const std::string& user) {
    std::vector<uid_t> uids{0};
    for (const std::string& name : {std::string(TOR_SERVICE_USER), user}) {
        std::optional<uid_t> uid = uid_of(name);
        if (uid && !one_of(*uid, uids))
            uids.push_back(*uid);
    }
    return uids;
}

std::vector<std::string> tor_binaries() {
    std::vector<std::string> out;
    for (const std::string& path :
         {which_path("tor"), std::string("/usr/bin/tor"), std::string("/usr/sbin/tor")}) {
        if (path.empty())
            continue;
        char* resolved = ::realpath(path.c_str(), nullptr);
        for (const std::string& p : {path, std::string(resolved != nullptr ? resolved : "")})
            if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end())
                out.push_back(p);
        std::free(resolved);
    }
    return out;
}

std::optional<std::string> parse_service_state(std::string_view output) {
    const std::string first = strip(output.substr(0, output.find('\n')));
    const auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    if (first.empty() || first.size() > 32 || !std::all_of(first.begin(), first.end(), word_char))
        return std::nullopt;
    return first;
}

ProgramIdentity tor_identity(const std::string& user) {
    return ProgramIdentity{"tor", tor_binaries(), tor_uids(user)};
}

ProcessScan::ProcessScan(const std::string& proc_dir, ProgramIdentity program)
    : proc_dir_(proc_dir), program_(std::move(program)), binaries_(files_of(program_.binaries)) {
    dir_ = ::opendir(proc_dir.c_str());
    failed_ = dir_ == nullptr;
    done_ = failed_;
}

ProcessScan::~ProcessScan() {
    if (dir_ != nullptr)
        ::closedir(static_cast<DIR*>(dir_));
}

bool ProcessScan::is_program(const std::string& dir) const {
    const std::optional<bool> runs = runs_one_of(dir, binaries_);
    if (runs)
        return *runs;
    // Another user's process hides its executable: only a process of the
    // program's users counts, as no one else can run one.
    return runs_as(dir, program_.uids);
}

bool ProcessScan::step(std::size_t entries) {
    if (done_)
        return true;
    DIR* dir = static_cast<DIR*>(dir_);
    for (std::size_t i = 0; i < entries; ++i) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            failed_ = errno != 0;
            ::closedir(dir);
            dir_ = nullptr;
            done_ = true;
            sort_by_pid(found_);
            return true;
        }
        std::string dir_path;
        const std::optional<ProcessStart> process =
            live_process_named(proc_dir_, entry->d_name, program_.name, dir_path);
        if (process && is_program(dir_path))
            found_.push_back(*process);
    }
    return false;
}

std::optional<std::vector<pid_t>> ProcessScan::result() const {
    if (failed_ || !done_)
        return std::nullopt;
    std::vector<pid_t> pids;
    for (const ProcessStart& p : found_)
        pids.push_back(p.pid);
    return pids;
}

std::optional<std::vector<pid_t>> find_processes(const std::string& proc_dir,
                                                 const ProgramIdentity& program) {
    ProcessScan scan(proc_dir, program);
    while (!scan.step(256)) {
    }
    return scan.result();
}

unsigned long long start_ticks(std::string_view stat) {
    // Field 22 is the 20th from the state letter (field 3) on.
    const std::vector<std::string_view> fields = stat_fields(stat);
    if (fields.size() < 20)
        return 0;
    return parse_digits<unsigned long long>(fields[19]).value_or(0);
}

std::optional<pid_t> parent_of(pid_t pid) {
    // The fields point into `stat`, which outlives them.
    const std::string stat =
        read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
    const std::vector<std::string_view> fields = stat_fields(stat);
    return fields.size() < 2 ? std::nullopt : parse_digits<pid_t>(fields[1]);
}

std::optional<std::vector<ProcessStart>> processes_named(const std::string& proc_dir,
                                                         const std::string& name) {
    DIR* dir = ::opendir(proc_dir.c_str());
    if (dir == nullptr)
        return std::nullopt;
    std::vector<ProcessStart> out;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            failed = errno != 0;
            break;
        }
        std::string dir_path;
        if (std::optional<ProcessStart> process =
                live_process_named(proc_dir, entry->d_name, name, dir_path))
            out.push_back(*process);
    }
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    sort_by_pid(out);
    return out;
}

std::vector<pid_t> new_processes(const std::vector<ProcessStart>& before,
                                 const std::vector<ProcessStart>& now) {
    std::vector<pid_t> out;
    for (const ProcessStart& p : now) {
        const auto old = std::find_if(before.begin(), before.end(),
                                      [&](const ProcessStart& b) { return b.pid == p.pid; });
        // The same pid is another process only when both starts are known
        // and the later one is later.
        if (old == before.end() || (old->started != 0 && p.started > old->started))
            out.push_back(p.pid);
    }
    return out;
}

}  // namespace dudirid
