#include "system/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/paths.hpp"

extern char** environ;

namespace dudirid {

namespace {

constexpr std::int64_t MAX_POLL_NS = 50'000'000;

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

pid_t spawn_process(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    if (argv.empty())
        throw Failure(errno_text(ENOENT, ""));
    std::string program = which_path(argv[0]);
    if (program.empty())
        throw Failure(errno_text(ENOENT, argv[0]));

    SpawnAttrs sa;
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&sa.actions, out_fd, 1);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&sa.actions, err_fd, 2);
    // Nothing of ours beyond the three standard streams reaches the child,
    // whatever a library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, args.data(), environ);
    if (err != 0)
        throw Failure(errno_text(err, argv[0]));
    return pid;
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
    if (running())
        orphans().push_back(pid_);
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
    return orphans().size();
}

}  // namespace dudirid
