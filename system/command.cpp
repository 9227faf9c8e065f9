#include "system/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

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

// Reads the given pipes alongside each other until all are closed, so a
// command filling one of them never blocks on the other. The first pipe's
// lines go to `lines` as they come. False when `cancel` was canceled first.
bool drain(Fd* fds[], std::string* outs[], std::size_t count, LineSplitter* lines,
           const Cancellation* cancel) {
    char chunk[65536];
    std::size_t open = count;
    while (open > 0) {
        pollfd pfds[3];
        std::size_t map[3];
        nfds_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i]->get() < 0)
                continue;
            pfds[n] = pollfd{fds[i]->get(), POLLIN, 0};
            map[n++] = i;
        }
        if (cancel != nullptr) {
            if (cancel->canceled())
                return false;
            pfds[n] = pollfd{cancel->fd(), POLLIN, 0};
            map[n++] = count;
        }
        if (::poll(pfds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, "poll"));
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (pfds[k].revents == 0 || map[k] == count)
                continue;
            std::size_t i = map[k];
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
        std::optional<LineSplitter> lines;
        if (options.on_line)
            lines.emplace(options.on_line);
        bool finished = false;
        try {
            finished = drain(fds, outs, options.stdout_only ? 2 : 1, lines ? &*lines : nullptr,
                             options.cancel);
        } catch (...) {
            // Our read ends go first, so a child writing into a full pipe
            // gets SIGPIPE instead of blocking the wait for ever.
            out.read.reset();
            err.read.reset();
            wait_for_exit(pid);
            throw;
        }
        if (!finished) {
            // Canceled: nothing more is read, and whatever the command
            // started may keep the pipes.
            out.read.reset();
            err.read.reset();
            ::kill(pid, SIGTERM);
        }
        int rc = wait_for_exit(pid);

        if (options.stdout_only && rc != 0)
            out_bytes += err_bytes;
        CmdResult result{rc, {}, !finished};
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
        return result;
    } catch (const std::exception& e) {
        std::vector<std::string> shown = full;
        if (options.redact_last && !shown.empty())
            shown.pop_back();
        return CmdResult{RC_NOT_RUN, "ERROR running " + format_cmd_list(shown) + ": " + e.what()};
    }
}

}  // namespace dudirid
