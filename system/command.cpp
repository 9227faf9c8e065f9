#include "system/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "system/askpass_gate.hpp"
#include "system/cancellation.hpp"
#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/paths.hpp"
#include "system/text.hpp"

namespace dudirid {

std::string format_cmd_list(const std::vector<std::string>& cmd) {
    auto hex = [](unsigned value) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", value);
        return std::string(buf);
    };
    std::string out = "[";
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '\'';
        std::string_view arg = cmd[i];
        for (std::size_t k = 0; k < arg.size(); ++k) {
            auto u = static_cast<unsigned char>(arg[k]);
            if (u >= 0x80) {
                // Valid UTF-8 stays as it is, except the C1 control characters;
                // a byte that is not UTF-8 is shown as its value, so the text
                // stays valid.
                std::size_t len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
                std::string_view seq = arg.substr(k, len);
                if (len == 1 || seq.size() < len ||
                    utf8_invalid_at(seq) != std::string_view::npos) {
                    out += hex(u);
                } else if (u == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
                    out += hex(static_cast<unsigned char>(seq[1]));
                    k += 1;
                } else {
                    out += seq;
                    k += len - 1;
                }
                continue;
            }
            switch (u) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\'':
                    out += "\\'";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (u < 0x20 || u == 0x7f)
                        out += hex(u);
                    else
                        out += static_cast<char>(u);
            }
        }
        out += '\'';
    }
    return out + "]";
}

namespace {

std::mutex askpass_mutex;
std::optional<std::string> askpass_path;

}  // namespace

void set_askpass_program(const std::string& path) {
    std::lock_guard<std::mutex> lock(askpass_mutex);
    askpass_path = path;
}

std::string askpass_program() {
    std::lock_guard<std::mutex> lock(askpass_mutex);
    if (!askpass_path) {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        askpass_path = n > 0 && static_cast<std::size_t>(n) < sizeof buf
                           ? std::string(buf, static_cast<std::size_t>(n))
                           : std::string();
    }
    return *askpass_path;
}

bool sudo_refused(std::string_view text) {
    // sudo 1.9's own lines; the first part of a line is matched where the
    // rest names the user, the command or the host.
    constexpr std::string_view whole[] = {
        "sudo: a password is required",
        "sudo: no password was provided",
        "sudo: sorry, you must have a tty to run sudo",
    };
    constexpr std::string_view starts[] = {
        "sudo: a terminal is required to read the password",
        "sudo: no askpass program specified",
    };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.remove_suffix(1);
        for (std::string_view w : whole)
            if (line == w)
                return true;
        for (std::string_view s : starts)
            if (line.starts_with(s))
                return true;
        // "sudo: 3 incorrect password attempts", "sudo: 1 incorrect password attempt"
        if (line.starts_with("sudo: ")) {
            std::string_view rest = line.substr(6);
            std::size_t digits = rest.find_first_not_of("0123456789");
            if (digits > 0 && digits != std::string_view::npos &&
                rest.substr(digits).starts_with(" incorrect password attempt"))
                return true;
        }
        // "alice is not in the sudoers file." and "Sorry, user alice is not
        // allowed to execute '/usr/bin/apt update' as root on host."
        if (line.ends_with(" is not in the sudoers file.") ||
            line.ends_with(" is not in the sudoers file.  This incident will be reported.") ||
            (line.starts_with("Sorry, user ") &&
             line.find(" is not allowed to execute ") != std::string_view::npos))
            return true;
    }
    return false;
}

std::string command_message(const CmdResult& r, const std::string& fallback) {
    std::string msg = strip(utf8_lossy(r.out));
    return msg.empty() ? fallback + " (rc=" + std::to_string(r.rc) + ")" : msg;
}

std::string shell_line(const std::vector<std::string>& cmd) {
    std::string out;
    for (const std::string& arg : cmd) {
        if (!out.empty())
            out += ' ';
        bool plain = !arg.empty() && arg.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_./:=@%+,") == std::string::npos;
        if (plain) {
            out += arg;
            continue;
        }
        out += '\'';
        for (char c : arg) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

namespace {

using Deadline = std::optional<Clock::time_point>;

// How long a command ended at its time limit has to go after SIGTERM.
constexpr auto END_GRACE = std::chrono::seconds(2);

// Cuts a byte stream into lines as it comes: LF, CR LF and a lone CR each
// end one, also when CR and LF arrive in two reads.
class LineSplitter {
  public:
    explicit LineSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
    void feed(std::string_view bytes) {
        if (skip_lf_ && !bytes.empty() && bytes.front() == '\n')
            bytes.remove_prefix(1);
        skip_lf_ = false;
        for (;;) {
            const std::size_t end = bytes.find_first_of("\r\n");
            if (end == std::string_view::npos)
                break;
            partial_.append(bytes.substr(0, end));
            sink_(partial_);
            partial_.clear();
            std::size_t used = end + 1;
            if (bytes[end] == '\r') {
                if (used < bytes.size())
                    used += bytes[used] == '\n' ? 1 : 0;
                else
                    skip_lf_ = true;
            }
            bytes.remove_prefix(used);
        }
        partial_.append(bytes);
    }
    void finish() {
        if (!partial_.empty())
            sink_(partial_);
        partial_.clear();
    }

  private:
    const std::function<void(std::string_view)>& sink_;
    std::string partial_;
    bool skip_lf_ = false;
};

// Reads the given pipes alongside each other until all are closed, and
// meanwhile writes `input` to `in` (closed once all is written or the
// command stops reading), so a command filling one of them never blocks on
// another. The first pipe's lines go to `lines` as they come. False when
// the deadline came first, or `cancel` was canceled.
bool drain(Fd* fds[], std::string* outs[], std::size_t count, Fd& in, std::string_view input,
           Deadline deadline, LineSplitter* lines, const Cancellation* cancel) {
    char chunk[65536];
    std::size_t open = count;
    std::size_t sent = 0;
    const std::size_t cancel_slot = count + 1;
    while (open > 0) {
        pollfd pfds[4];
        std::size_t map[4];
        nfds_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i]->get() < 0)
                continue;
            pfds[n] = pollfd{fds[i]->get(), POLLIN, 0};
            map[n++] = i;
        }
        if (in.get() >= 0) {
            pfds[n] = pollfd{in.get(), POLLOUT, 0};
            map[n++] = count;
        }
        if (cancel != nullptr) {
            if (cancel->canceled())
                return false;
            pfds[n] = pollfd{cancel->fd(), POLLIN, 0};
            map[n++] = cancel_slot;
        }
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        if (::poll(pfds, n, timeout) < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, "poll"));
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (pfds[k].revents == 0 || map[k] == cancel_slot)
                continue;
            std::size_t i = map[k];
            if (i == count) {
                ssize_t put = ::send(in.get(), input.data() + sent, input.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                if (put > 0)
                    sent += static_cast<std::size_t>(put);
                // All written, or the command closed its end: it has what
                // it takes.
                if (sent == input.size() || (put < 0 && errno != EINTR && errno != EAGAIN))
                    in.reset();
                continue;
            }
            ssize_t got = ::read(fds[i]->get(), chunk, sizeof chunk);
            if (got > 0) {
                outs[i]->append(chunk, static_cast<std::size_t>(got));
                if (i == 0 && lines != nullptr)
                    lines->feed(std::string_view(chunk, static_cast<std::size_t>(got)));
            } else if (got == 0) {
                fds[i]->reset();
                --open;
                if (i == 0 && lines != nullptr)
                    lines->finish();
            } else if (errno != EINTR && errno != EAGAIN) {
                throw Failure(errno_text(errno, "read"));
            }
        }
    }
    return true;
}

// Whether `pid` has ended by the deadline; it stays unreaped, so its pid
// still names its process group.
bool ended_by(pid_t pid, Clock::time_point deadline) {
    Fd exited(open_exit_descriptor(pid));
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR)
            return true;  // no such child: nothing left to wait for
        if (info.si_pid == pid)
            return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 50));
        if (exited.get() >= 0) {
            pollfd pfd{exited.get(), POLLIN, 0};
            ::poll(&pfd, 1, wait_ms);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(wait_ms, 10)) * 1000);
        }
    }
}

// Ends the process group that `pid` leads and reaps `pid`. SIGTERM first:
// sudo passes it on to the command it runs as another user, which the
// program may not signal itself. Then SIGKILL for whatever is left.
int end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    ended_by(pid, Clock::now() + END_GRACE);
    ::kill(-pid, SIGKILL);
    return wait_for_exit(pid);
}

bool is_current_user(const std::string& name) {
    try {
        return lookup_user(name).uid == ::geteuid();
    } catch (const Failure&) {
        return false;
    }
}

}  // namespace

CmdResult run_cmd(const std::vector<std::string>& cmd, RunOptions options) {
    const bool other_user = !options.as_user.empty() && !is_current_user(options.as_user);
    const bool drop_root = other_user && is_root();
    std::vector<std::string> full;
    if (other_user && !drop_root)
        full.insert(full.end(), {"sudo", "-u", options.as_user});
    else if (!other_user && options.sudo && !is_root())
        full.emplace_back("sudo");
    full.insert(full.end(), cmd.begin(), cmd.end());

    // A password sudo wants is asked for in the program's own window, also
    // when the program was started from a terminal: sudo gets none.
    SpawnOptions spawn;
    const bool through_sudo = !full.empty() && full[0] == "sudo" && !is_root();
    std::optional<AskpassGate> gate;
    std::string askpass;
    if (through_sudo) {
        spawn.detach_terminal = true;
        askpass = askpass_program();
        if (!askpass.empty()) {
            std::vector<std::string> shown = full;
            if (options.redact_last)
                shown.pop_back();
            try {
                gate.emplace(shell_line(shown));
            } catch (const Failure&) {
                // No way to ask: sudo then says it needs a password.
            }
        }
        if (gate) {
            spawn.env = {"SUDO_ASKPASS=" + askpass,
                         std::string(ASKPASS_COMMAND_VAR) + "=" + gate->address()};
            full.insert(full.begin() + 1, "-A");
        }
    }

    try {
        std::optional<ChildUser> user;
        if (drop_root)
            user = lookup_user(options.as_user);
        Pipe out;
        Pipe err;
        open_pipe(out);
        if (options.stdout_only)
            open_pipe(err);
        // A socket rather than a pipe, so that a command that stops reading
        // gives an error instead of SIGPIPE.
        Fd in;
        Fd child_in;
        if (options.input) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                throw Failure(errno_text(errno, "socketpair"));
            in.reset(sv[0]);
            child_in.reset(sv[1]);
        }
        const bool limited = options.time_limit.count() > 0;
        // A command that may be ended early leads a process group of its own.
        const bool endable = limited || options.cancel != nullptr;
        spawn.in_fd = child_in.get();
        spawn.out_fd = out.write.get();
        spawn.err_fd = options.stdout_only ? err.write.get() : out.write.get();
        spawn.user = user ? &*user : nullptr;
        spawn.own_group = endable;
        pid_t pid;
        try {
            pid = spawn_process(full, spawn);
        } catch (...) {
            if (gate)
                gate->admit_children_of(-1);
            throw;
        }
        if (gate)
            gate->admit_children_of(pid);
        out.write.reset();
        err.write.reset();
        child_in.reset();
        const std::string_view input = options.input ? *options.input : std::string_view{};
        if (input.empty())
            in.reset();

        Deadline deadline;
        if (limited)
            deadline = Clock::now() + options.time_limit;
        std::string out_bytes;
        std::string err_bytes;
        Fd* fds[2] = {&out.read, &err.read};
        std::string* outs[2] = {&out_bytes, &err_bytes};
        std::optional<LineSplitter> lines;
        if (options.on_line)
            lines.emplace(options.on_line);
        bool finished;
        try {
            finished = drain(fds, outs, options.stdout_only ? 2 : 1, in, input, deadline,
                             lines ? &*lines : nullptr, options.cancel);
        } catch (...) {
            // Our ends go first, so a child writing into a full pipe gets
            // SIGPIPE instead of blocking the wait for ever.
            out.read.reset();
            err.read.reset();
            in.reset();
            endable ? end_group(pid) : wait_for_exit(pid);
            throw;
        }
        // Past the limit (or canceled) nothing more is read: a process the
        // program may not end (run through sudo as another user) may keep
        // the pipes.
        out.read.reset();
        err.read.reset();
        in.reset();
        if (finished && deadline)
            finished = ended_by(pid, *deadline);
        int rc = finished ? wait_for_exit(pid) : end_group(pid);

        const bool canceled = !finished && options.cancel != nullptr && options.cancel->canceled();
        CmdResult result{rc, {}, !finished && !canceled, canceled};
        if (options.stdout_only && rc != 0)
            out_bytes += err_bytes;
        if (options.lossy) {
            try {
                result.out = decode_output(out_bytes);
            } catch (const Failure&) {
                result.out = normalize_newlines(utf8_lossy(out_bytes));
            }
        } else if (options.raw_output) {
            result.out = std::move(out_bytes);
        } else {
            result.out = decode_output(out_bytes);
        }
        if (through_sudo && rc != 0 && sudo_refused(result.out)) {
            if (!result.out.empty() && result.out.back() != '\n')
                result.out += '\n';
            result.out += std::string(RUN_AS_ADMIN_HINT) + "\n";
        }
        return result;
    } catch (const std::exception& e) {
        std::vector<std::string> shown = full;
        if (options.redact_last && !shown.empty())
            shown.pop_back();
        return CmdResult{RC_NOT_RUN, "ERROR running " + format_cmd_list(shown) + ": " + e.what()};
    }
}

}  // namespace dudirid
