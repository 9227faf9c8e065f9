#include "system/child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/paths.hpp"

extern char** environ;

namespace dudirid {

namespace {

constexpr std::int64_t MAX_POLL_NS = 50'000'000;

// The children handed over by ~MergedChild, which may run on another thread
// than reap_children().
std::mutex orphans_mutex;
std::vector<pid_t>& orphans() {
    static std::vector<pid_t> pids;
    return pids;
}

class SpawnAttrs {
  public:
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // Signals the program blocks or ignores are not the child's business.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        // A test-run stops its plugin with SIGTERM; a bash script cannot even
        // trap a signal that was ignored when it started.
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

ChildUser lookup_user(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int err;
    while ((err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (found == nullptr)
        throw Failure(err != 0 ? errno_text(err, name) : "No such user: '" + name + "'");
    ChildUser user{name, pw.pw_uid, pw.pw_gid, {}, pw.pw_dir};
    int count = 32;
    for (;;) {
        user.groups.resize(static_cast<std::size_t>(count));
        int asked = count;
        if (::getgrouplist(name.c_str(), user.gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= asked)
            count = asked * 2;
    }
    return user;
}

namespace {

// Puts `fd` at `target` in a child, kept across exec.
bool place_fd(int fd, int target) {
    if (fd < 0)
        return true;
    if (fd == target)
        return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Sends errno up `report` and ends the child.
[[noreturn]] void child_failed(int report) {
    int err = errno;
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In a forked child: the signal dispositions SpawnAttrs sets; handlers do
// not survive the exec anyway.
void default_child_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGXFSZ, SIGTERM})
        ::sigaction(sig, &dfl, nullptr);
}

// In a forked child: unblocks every signal and starts `program`, or sends
// the errno up `report`.
[[noreturn]] void exec_or_report(const char* program, char* const args[], char* const envp[],
                                 int report) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, args, envp);
    child_failed(report);
}

// Forks with every signal blocked, so no handler of the program runs in the
// child, and runs `in_child(report)` there: it execs, or sends an errno up
// `report` (closed on exec) and ends. Returns the child once its exec has
// succeeded; throws Failure with the errno of a failed fork or exec.
template <class InChild>
pid_t fork_exec(const std::string& shown, InChild in_child) {
    Pipe report;
    open_pipe(report);
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
        in_child(report.write.get());
        ::_exit(127);
    }
    const int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        throw Failure(errno_text(fork_err, shown));
    report.write.reset();
    int child_err = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        wait_for_exit(pid);
        throw Failure(errno_text(child_err, shown));
    }
    return pid;
}

// Runs in the child between fork and exec, so it only calls what is safe
// there; the parent prepared everything else. An errno goes up `report`
// (closed on exec) when a step fails.
[[noreturn]] void exec_as_user(const char* program, char* const args[], char* const envp[],
                               const SpawnOptions& o, int report) {
    default_child_signals();
    if (o.own_group && ::setpgid(0, 0) != 0)
        child_failed(report);
    if (!place_fd(o.in_fd, 0) || !place_fd(o.out_fd, 1) || !place_fd(o.err_fd, 2))
        child_failed(report);
    if (report > 3)
        ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    const ChildUser& u = *o.user;
    if (::setgroups(u.groups.size(), u.groups.data()) != 0 || ::setgid(u.gid) != 0 ||
        ::setuid(u.uid) != 0)
        child_failed(report);
    // Root must be gone for good, not only for now.
    if (u.uid != 0 && ::setuid(0) == 0) {
        errno = EPERM;
        child_failed(report);
    }
    exec_or_report(program, args, envp, report);
}

// The program's environment with `extra` put in, each replacing a variable
// of the same name. `storage` keeps the strings the pointers point into.
std::vector<char*> child_environment(const std::vector<std::string>& extra,
                                     std::vector<std::string>& storage) {
    storage = extra;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || std::string_view(x).substr(0, x.find('=')) == name;
        if (!replaced)
            env.push_back(*e);
    }
    for (std::string& x : storage)
        env.push_back(x.data());
    env.push_back(nullptr);
    return env;
}

// posix_spawn cannot change the user, so this one forks.
pid_t spawn_as_user(const std::string& program, const std::string& shown, char* const args[],
                    const SpawnOptions& o) {
    const ChildUser& u = *o.user;
    std::vector<std::string> storage;
    std::vector<char*> envp =
        child_environment({"HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name}, storage);
    return fork_exec(
        shown, [&](int report) { exec_as_user(program.c_str(), args, envp.data(), o, report); });
}

// fork and exec by hand, since no spawn attribute gives up the controlling
// terminal. Between the two only async-signal-safe calls run, on data made
// before the fork. Giving up the terminal (TIOCNOTTY) instead of starting a
// new session keeps the child in the program's session, and sudo's
// remembered authentication belongs to the parent process and its session:
// so the user is asked once for a whole series of commands.
pid_t spawn_detached(const std::string& program, char* const argv[], char* const envp[], int in_fd,
                     int out_fd, int err_fd) {
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0)
        throw Failure(errno_text(errno, "/dev/null"));
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const int max_fd = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 65536
                           ? 65536
                           : static_cast<int>(files.rlim_cur);

    return fork_exec(argv[0], [&](int report) {
        default_child_signals();
        int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
            ::ioctl(tty, TIOCNOTTY);
            ::close(tty);
        }
        ::setpgid(0, 0);
        if (::dup2(in_fd >= 0 ? in_fd : null_in.get(), 0) < 0 ||
            (out_fd >= 0 && ::dup2(out_fd, 1) < 0) || (err_fd >= 0 && ::dup2(err_fd, 2) < 0))
            child_failed(report);
        // Nothing of ours beyond the three standard streams reaches the
        // child; the report pipe closes with the exec.
        if (::close_range(3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < max_fd; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        exec_or_report(program.c_str(), argv, envp, report);
    });
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty())
        throw Failure(errno_text(ENOENT, ""));
    std::string program = which_path(argv[0]);
    if (program.empty())
        throw Failure(errno_text(ENOENT, argv[0]));

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    if (options.user != nullptr)
        return spawn_as_user(program, argv[0], args.data(), options);

    std::vector<std::string> env_storage;
    std::vector<char*> env;
    if (!options.env.empty())
        env = child_environment(options.env, env_storage);
    char* const* envp = options.env.empty() ? environ : env.data();
    if (options.detach_terminal)
        return spawn_detached(program, args.data(), envp, options.in_fd, options.out_fd,
                              options.err_fd);

    SpawnAttrs sa;
    if (options.in_fd >= 0)
        posix_spawn_file_actions_adddup2(&sa.actions, options.in_fd, 0);
    if (options.out_fd >= 0)
        posix_spawn_file_actions_adddup2(&sa.actions, options.out_fd, 1);
    if (options.err_fd >= 0)
        posix_spawn_file_actions_adddup2(&sa.actions, options.err_fd, 2);
    // Nothing of ours beyond the three standard streams reaches the child,
    // whatever a library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
    if (options.own_group) {
        posix_spawnattr_setpgroup(&sa.attr, 0);
        short flags = 0;
        posix_spawnattr_getflags(&sa.attr, &flags);
        posix_spawnattr_setflags(&sa.attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    }

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, args.data(), envp);
    if (err != 0)
        throw Failure(errno_text(err, argv[0]));
    return pid;
}

pid_t spawn_process(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    SpawnOptions options;
    options.out_fd = out_fd;
    options.err_fd = err_fd;
    return spawn_process(argv, options);
}

namespace {

int result_code(int status) {
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Failure(errno_text(errno, "waitpid"));
    }
    return result_code(status);
}

bool reap_if_ended(pid_t pid, int& code) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0) {
        if (errno != EINTR)
            throw Failure(errno_text(errno, "waitpid"));
    }
    if (r == 0)
        return false;
    code = result_code(status);
    return true;
}

int open_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    // No glibc wrapper before 2.36; pidfds are close-on-exec by themselves.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

MergedChild::MergedChild(const std::vector<std::string>& argv) {
    Pipe pipe;
    open_pipe(pipe);
    pid_ = spawn_process(argv, pipe.write.get(), pipe.write.get());
    fd_ = pipe.read.release();
}

MergedChild::~MergedChild() {
    if (fd_ >= 0)
        ::close(fd_);
    if (running()) {
        std::lock_guard<std::mutex> lock(orphans_mutex);
        orphans().push_back(pid_);
    }
}

bool MergedChild::running() {
    if (reaped_)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return false;
    }
    return true;
}

void MergedChild::terminate() {
    if (running())
        ::kill(pid_, SIGTERM);
}

LineReader::Status LineReader::next(std::string& line, Clock::time_point deadline) {
    for (;;) {
        std::size_t end = buf_.find_first_of("\r\n");
        if (end != std::string::npos) {
            line.assign(buf_, 0, end);
            std::size_t used = end + 1;
            if (buf_[end] == '\r') {
                if (used < buf_.size()) {
                    if (buf_[used] == '\n')
                        ++used;
                } else {
                    skip_lf_ = true;  // the LF of a CR LF may still be on its way
                }
            }
            buf_.erase(0, used);
            return Status::Line;
        }
        if (eof_) {
            if (buf_.empty())
                return Status::End;
            line.swap(buf_);
            buf_.clear();
            return Status::Line;
        }
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return Status::Timeout;
        // Linux lets a poll wake up late by a thousandth of its timeout (5 ms
        // on a 5 s window), so long waits are taken in short steps.
        auto ns = std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), MAX_POLL_NS);
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::ppoll(&pfd, 1, &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, "poll"));
        }
        if (r == 0)
            continue;  // the deadline is checked above
        char chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw Failure(errno_text(errno, "read"));
        }
        if (n == 0) {
            eof_ = true;
            continue;
        }
        std::size_t from = 0;
        if (skip_lf_ && chunk[0] == '\n')
            from = 1;
        skip_lf_ = false;
        buf_.append(chunk + from, static_cast<std::size_t>(n) - from);
    }
}

void reap_children() {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    auto& pids = orphans();
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [](pid_t pid) {
                                  int status = 0;
                                  pid_t r = ::waitpid(pid, &status, WNOHANG);
                                  return r == pid || (r < 0 && errno == ECHILD);
                              }),
               pids.end());
}

std::size_t pending_children() {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    return orphans().size();
}

}  // namespace dudirid
