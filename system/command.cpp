#include "system/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
            if (fds[i]->get() < 0)
                continue;
            pfds[n] = pollfd{fds[i]->get(), POLLIN, 0};
            map[n++] = i;
        }
        if (::poll(pfds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, "poll"));
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (pfds[k].revents == 0)
                continue;
            std::size_t i = map[k];
            ssize_t got = ::read(fds[i]->get(), chunk, sizeof chunk);
            if (got > 0) {
                outs[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0) {
                fds[i]->reset();
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                throw Failure(errno_text(errno, "read"));
            }
        }
    }
}

}  // namespace

CmdResult run_cmd(const std::vector<std::string>& cmd, RunOptions options) {
    std::vector<std::string> full;
    if (options.sudo && !is_root())
        full.emplace_back("sudo");
    full.insert(full.end(), cmd.begin(), cmd.end());

    try {
        Pipe out;
        Pipe err;
        open_pipe(out);
        if (options.stdout_only)
            open_pipe(err);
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
            // Our read ends go first, so a child writing into a full pipe
            // gets SIGPIPE instead of blocking the wait for ever.
            out.read.reset();
            err.read.reset();
            wait_for_exit(pid);
            throw;
        }
        int rc = wait_for_exit(pid);

        if (options.stdout_only && rc != 0)
            out_bytes += err_bytes;
        if (options.lossy) {
            try {
                return CmdResult{rc, decode_output(out_bytes)};
            } catch (const Failure&) {
                return CmdResult{rc, normalize_newlines(utf8_lossy(out_bytes))};
            }
        }
        if (options.raw_output)
            return CmdResult{rc, std::move(out_bytes)};
        return CmdResult{rc, decode_output(out_bytes)};
    } catch (const std::exception& e) {
        std::vector<std::string> shown = full;
        if (options.redact_last && !shown.empty())
            shown.pop_back();
        return CmdResult{RC_NOT_RUN, "ERROR running " + format_cmd_list(shown) + ": " + e.what()};
    }
}

}  // namespace dudirid
