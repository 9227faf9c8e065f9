#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Whether tor runs: who counts as tor, its processes as /proc lists them,
// and what systemd says of its service.
namespace dudirid {

// The users whose sockets, files and processes count as tor's: root, the
// service's user (TOR_SERVICE_USER) and `user` (the torrc's User), those of
// them that exist.
std::vector<uid_t> tor_uids(const std::string& user);

// Where tor's executable may lie: the tor found on PATH with its links
// resolved, /usr/bin/tor and /usr/sbin/tor.
std::vector<std::string> tor_binaries();

// Which programs count as one: the executables, and the users whose
// processes count when this process may not see their executable (another
// user's process, as for an ordinary user looking at the tor service).
struct ProgramIdentity {
    std::string name;  // /proc/PID/comm
    std::vector<std::string> binaries;
    std::vector<uid_t> uids;
};

// tor: tor_binaries(), and tor_uids(user).
ProgramIdentity tor_identity(const std::string& user);

// Who holds a socket: its user, and the process when the kernel names it
// (a unix socket's peer) or else the socket's inode.
struct SocketHolder {
    uid_t uid = 0;
    pid_t pid = 0;
    ino_t inode = 0;
};

// Whether a socket counts as tor's: held by one of tor's users and, unless
// that is root, tor's service user or this process's own user, by a process
// that runs tor's own executable, since the torrc's User may name any
// account. A process whose executable cannot be seen does not count.
bool socket_is_tors(const std::string& proc_dir, const ProgramIdentity& tor,
                    const SocketHolder& holder);

// A process and when it started: a pid that comes back with a later start
// is another process.
struct ProcessStart {
    pid_t pid = 0;
    // Clock ticks after boot (the 22nd field of /proc/PID/stat); 0 when it
    // could not be read.
    unsigned long long started = 0;
    bool operator==(const ProcessStart&) const = default;
};

// The start of the process whose /proc/PID/stat reads `stat`, or 0.
unsigned long long start_ticks(std::string_view stat);

// The parent of process `pid`, from /proc; none when it cannot be read.
std::optional<pid_t> parent_of(pid_t pid);

// Process ids of the running processes of a program: called by its name
// (/proc/PID/comm), and started from one of its binaries (/proc/PID/exe), or
// run by one of its users when the binary cannot be seen; ended ones that
// wait to be reaped left out. It reads the list a few entries at a time, so
// a caller with an event loop can do other work in between.
class ProcessScan {
  public:
    ProcessScan(const std::string& proc_dir, ProgramIdentity program);
    ~ProcessScan();
    ProcessScan(const ProcessScan&) = delete;
    ProcessScan& operator=(const ProcessScan&) = delete;
    // Reads up to `entries` more entries of the list; true once the whole
    // list is read.
    bool step(std::size_t entries);
    // After the last step: the matches in ascending order, or nothing when
    // the list could not be read.
    std::optional<std::vector<pid_t>> result() const;
    // The same with their start times.
    const std::vector<ProcessStart>& started() const { return found_; }

  private:
    bool is_program(const std::string& dir) const;

    std::string proc_dir_;
    ProgramIdentity program_;
    std::vector<std::pair<dev_t, ino_t>> binaries_;  // the files of program_.binaries
    void* dir_ = nullptr;                            // DIR*
    bool failed_ = false;
    bool done_ = false;
    std::vector<ProcessStart> found_;
};

// All of it at once.
std::optional<std::vector<pid_t>> find_processes(const std::string& proc_dir,
                                                 const ProgramIdentity& program);

// Every process called `name` (/proc/PID/comm) that has not ended, with its
// start, read at once: what ran before a restart. More than the program's
// own processes, so none of them is missed whoever runs it. Nothing when
// the list could not be read.
std::optional<std::vector<ProcessStart>> processes_named(const std::string& proc_dir,
                                                         const std::string& name);

// The processes of `now` that are not in `before`: another pid, or the
// same pid with a later start.
std::vector<pid_t> new_processes(const std::vector<ProcessStart>& before,
                                 const std::vector<ProcessStart>& now);

// systemd's word for a unit's state from what `systemctl is-active` printed:
// its first line, when that is one short word; nothing otherwise.
std::optional<std::string> parse_service_state(std::string_view output);

}  // namespace dudirid
