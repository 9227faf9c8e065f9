#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Child processes without a shell. Every child inherits the program's
// environment and working directory, gets the descriptors it is given as
// standard input, output and error (else the program's own), and none of the
// program's other descriptors.
namespace dudirid {

using Clock = std::chrono::steady_clock;

// A user a child may run as, looked up before the child starts: between
// fork and exec nothing may allocate or read a file.
struct ChildUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
};

// Throws Failure when the system knows no user of that name.
ChildUser lookup_user(const std::string& name);

struct SpawnOptions {
    // The child's descriptors 0, 1 and 2; -1 keeps the program's own.
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    // For a program running as root: the child gives up root for this user
    // (its groups, group, user id, and HOME, USER and LOGNAME) before argv
    // starts, and fails instead when it cannot.
    const ChildUser* user = nullptr;
    // The child leads a process group of its own, so that it can be ended
    // together with whatever it starts.
    bool own_group = false;
    // "NAME=value" entries put into the child's environment, each replacing
    // a variable of the same name that the program has.
    std::vector<std::string> env;
    // No controlling terminal and a process group of its own, in the
    // program's session, with standard input from /dev/null unless `in_fd`
    // gives one: the child can neither read from nor write to the terminal
    // the program was started from, and Ctrl+C there does not reach it.
    bool detach_terminal = false;
};

// Starts argv (argv[0] looked up through PATH unless it holds a slash).
// Throws Failure with the system's description on failure.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options);
// The same with descriptors 1 and 2 given.
pid_t spawn_process(const std::vector<std::string>& argv, int out_fd, int err_fd);

// Blocking wait; the status as a command result code: the exit status, or
// minus the signal number for a child ended by a signal.
int wait_for_exit(pid_t pid);

// Reaps `pid` when it has ended and stores its status as a command result
// code in `code`; never blocks. False while it runs. Throws Failure when it
// is no child of ours (already reaped elsewhere), since its status is lost.
bool reap_if_ended(pid_t pid, int& code);

// A descriptor (close-on-exec) that becomes readable once the child `pid`
// has ended, for an event loop to watch; -1 when the kernel offers none.
// The child stays unreaped until reap_if_ended.
int open_exit_descriptor(pid_t pid);

// A child whose standard output and error share one pipe, read by the program.
class MergedChild {
  public:
    // Throws Failure when the child cannot be started.
    explicit MergedChild(const std::vector<std::string>& argv);
    MergedChild(const MergedChild&) = delete;
    MergedChild& operator=(const MergedChild&) = delete;
    // Closes the pipe. A child not yet reaped is reaped later by
    // reap_children(), never waited for here.
    ~MergedChild();

    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    // Reaps the child when it has ended; never blocks.
    bool running();
    // SIGTERM to the child alone, only when it is still running.
    void terminate();

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
};

// Splits a byte stream into lines: LF, CR LF and a lone CR each end a line,
// also when CR and LF arrive in two reads. Every wait has a deadline.
class LineReader {
  public:
    enum class Status { Line, End, Timeout };
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its line end. At the end of the stream an
    // unfinished last line is returned before End.
    Status next(std::string& line, Clock::time_point deadline);

  private:
    int fd_;
    std::string buf_;
    bool eof_ = false;
    bool skip_lf_ = false;
};

// Reaps the children handed over by ~MergedChild (on any thread) that have
// ended since. It waits for those alone, never for any child, so a child
// another part of the program waits for keeps its status.
void reap_children();
// How many handed-over children have not been reaped yet.
std::size_t pending_children();

}  // namespace dudirid
