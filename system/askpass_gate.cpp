/*
 * Hands one command text from the process that started sudo to the helper sudo runs, over an
 * abstract Unix socket. AskpassGate listens on its own thread and answers only once
 * admit_children_of has named sudo's pid; askpass_command_from is the helper's end. Each side
 * judges the other by the credentials the kernel reports and by parent pids, not by anything sent.
 * The text carries no length: the closed connection ends it, and a close without a byte is a
 * refusal.
 */
#include "system/askpass_gate.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/random_password.hpp"
#include "system/text.hpp"
#include "system/tor_processes.hpp"

namespace dudirid {

namespace {

// sudo starts its helper at once; a helper that hears nothing by then asks
// nothing.
constexpr std::chrono::seconds ANSWER_WAIT{10};

// An abstract socket: no file anyone could replace, gone with its listener.
socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which marks the name as abstract. The returned length covers
    // only the bytes used, because every byte within it belongs to the name: 20 characters give 2
    // + 1 + 20 = 23.
    const std::size_t size = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), size);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
}

std::optional<ucred> peer_of(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return std::nullopt;
    return cred;
}

// Whether the parent is sudo's front end run by this user: a process named
// sudo whose real user is this one and whose effective user is root, which
// only a set-user-ID program gives a process of this user.
bool parent_is_sudo() {
    const std::string dir = "/proc/" + std::to_string(::getppid());
    if (read_small_file(dir + "/comm", 64) != std::optional<std::string>("sudo\n"))
        return false;
    const std::string status = read_small_file(dir + "/status", 1 << 16).value_or("");
    const std::size_t at = status.find("\nUid:");
    if (at == std::string::npos)
        return false;
    // Skips the five characters of the match and stops before the next newline. For user 1000,
    // "1000 0 0 0" passes: the real id comes first, the effective one second.
    const std::vector<std::string_view> ids =
        words_of(std::string_view(status).substr(at + 5, status.find('\n', at + 1) - at - 5));
    return ids.size() >= 2 && parse_digits<uid_t>(ids[0]) == ::getuid() &&
           parse_digits<uid_t>(ids[1]) == uid_t(0);
}

std::mutex handout_watch_mutex;
AskpassHandoutWatch handout_watch;

// The watch runs with the mutex held, so it must not call set_askpass_handout_watch itself.
void tell_handout(pid_t helper, const std::string& command) {
    std::lock_guard<std::mutex> lock(handout_watch_mutex);
    if (handout_watch)
        handout_watch(helper, command);
}

}  // namespace

void set_askpass_handout_watch(AskpassHandoutWatch watch) {
    std::lock_guard<std::mutex> lock(handout_watch_mutex);
    handout_watch = std::move(watch);
}

AskpassGate::AskpassGate(std::string command) : command_(std::move(command)) {
    address_ = "dudirid-askpass/" + random_password(32);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0)
        throw Failure(errno_text(errno, "socket"));
    sockaddr_un addr;
    const socklen_t size = abstract_address(address_, addr);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_.get(), 4) != 0)
        throw Failure(errno_text(errno, "askpass socket"));
    open_pipe(stop_);
    // Started last, since serve() uses both the listener and the stop pipe at once.
    thread_ = std::thread([this] { serve(); });
}

AskpassGate::~AskpassGate() {
    // Comes before the join to wake an answer() still waiting for sudo's pid, which could
    // otherwise hold it up for ten seconds. Closing the pipe's write end then ends serve().
    admit_children_of(-1);
    stop_.write.reset();
    thread_.join();
}

void AskpassGate::admit_children_of(pid_t sudo) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first pid stands; later calls, the destructor's -1 included, change nothing.
        if (sudo_)
            return;
        sudo_ = sudo;
    }
    admitted_.notify_all();
}

void AskpassGate::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so stopping wins over a waiting helper. Any event counts,
        // as a closed pipe reports a hang-up rather than input.
        if (fds[1].revents != 0)
            return;
        Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() >= 0)
            answer(connection.get());
    }
}

void AskpassGate::answer(int connection) {
    const std::optional<ucred> peer = peer_of(connection);
    if (!peer || peer->uid != ::geteuid())
        return;
    pid_t sudo;
    {
        // The helper may knock before spawn has told who sudo is.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!admitted_.wait_for(lock, ANSWER_WAIT, [this] { return sudo_.has_value(); }))
            return;
        sudo = *sudo_;
    }
    // Only a direct child of sudo passes; the destructor's -1 stops at the first half.
    if (sudo <= 0 || parent_of(peer->pid) != sudo)
        return;
    tell_handout(peer->pid, command_);
    const char* data = command_.data();
    std::size_t left = command_.size();
    while (left > 0) {
        // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished helper
        // into an error instead of a SIGPIPE that could end the program.
        const ssize_t n = ::send(connection, data, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::optional<std::string> askpass_command_from(const char* address) {
    if (address == nullptr || !parent_is_sudo())
        return std::nullopt;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return std::nullopt;
    sockaddr_un addr;
    const socklen_t size = abstract_address(std::string(address), addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0)
        return std::nullopt;
    // The gate is the listener of the process that started this helper's
    // sudo, not one a caller set up with a text of its own.
    const std::optional<ucred> gate = peer_of(fd.get());
    // With gate 100, sudo 101 and helper 102, the parent of 101 must be 100, the listener's pid.
    if (!gate || gate->uid != ::getuid() || parent_of(::getppid()) != gate->pid)
        return std::nullopt;
    std::string command;
    const auto end = std::chrono::steady_clock::now() + ANSWER_WAIT;
    for (;;) {
        // One deadline covers the whole text: after 3 s, 7000 ms remain. The clamp to 0 below
        // matters because a negative timeout would make poll wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        command.append(buf, static_cast<std::size_t>(n));
    }
    if (command.empty())
        return std::nullopt;
    return command;
}

}  // namespace dudirid
