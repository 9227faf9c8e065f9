#include "system/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/paths.hpp"
#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/text.hpp"

namespace dudirid {

std::string format_cmd_list(const std::vector<std::string>& cmd) {
    std::string out = "[";
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i > 0) out += ", ";
        out += '\'';
        for (char c : cmd[i]) {
            auto u = static_cast<unsigned char>(c);
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\'': out += "\\'"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (u < 0x20 || u == 0x7f) {
                        char hex[8];
                        std::snprintf(hex, sizeof hex, "\\x%02x", u);
                        out += hex;
                    } else {
                        out += c;
                    }
            }
        }
        out += '\'';
    }
    return out + "]";
}

namespace {

class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

void open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure(errno_text(errno, "pipe"));
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

// Reads the given pipes alongside each other until all are closed, so a
// command filling one of them never blocks on the other.
void drain(Fd* fds[], std::string* outs[], std::size_t count) {
    char chunk[65536];
    std::size_t open = count;
    while (open > 0) {
        pollfd pfds[2];
        std::size_t map[2];
        nfds_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i]->get() < 0) continue;
            pfds[n] = pollfd{fds[i]->get(), POLLIN, 0};
            map[n++] = i;
        }
        if (::poll(pfds, n, -1) < 0) {
            if (errno == EINTR) continue;
            throw Failure(errno_text(errno, "poll"));
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (pfds[k].revents == 0) continue;
            std::size_t i = map[k];
            ssize_t got = ::read(fds[i]->get(), chunk, sizeof chunk);
            if (got > 0) {
                outs[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i]->reset();
                --open;
            }
        }
    }
}

}  // namespace


CmdResult run_cmd(const std::vector<std::string>& cmd, RunOptions options) {
    std::vector<std::string> full;
    if (options.sudo && !is_root()) full.emplace_back("sudo");
    full.insert(full.end(), cmd.begin(), cmd.end());

    try {
        Pipe out;
        Pipe err;
        open_pipe(out);
        if (options.stdout_only) open_pipe(err);
        pid_t pid = spawn_process(full, out.write.get(),
                                  options.stdout_only ? err.write.get() : out.write.get());
        out.write.reset();
        err.write.reset();

        std::string out_bytes;
        std::string err_bytes;
        Fd* fds[2] = {&out.read, &err.read};
        std::string* outs[2] = {&out_bytes, &err_bytes};
        try {
            drain(fds, outs, options.stdout_only ? 2 : 1);
        } catch (...) {
            wait_for_exit(pid);
            throw;
        }
        int rc = wait_for_exit(pid);

        if (options.stdout_only && rc != 0) out_bytes += err_bytes;
        return CmdResult{rc, decode_output(out_bytes)};
    } catch (const std::exception& e) {
        std::vector<std::string> shown = full;
        if (options.redact_last && !shown.empty()) shown.pop_back();
        return CmdResult{RC_NOT_RUN, "ERROR running " + format_cmd_list(shown) + ": " + e.what()};
    }
}

}  // namespace dudirid
