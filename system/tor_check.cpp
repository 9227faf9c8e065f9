#include "system/tor_check.hpp"

#include <deque>
#include <optional>
#include <string_view>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

TorVerdict failed(std::string message) {
    TorVerdict v;
    v.state = TorVerdict::State::failed;
    v.failure = std::move(message);
    return v;
}

TorVerdict not_installed() {
    TorVerdict v;
    v.state = TorVerdict::State::not_installed;
    return v;
}

bool is_stamp_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' ||
           c == ':' || c == '.';
}

// "Dec 15 20:00:00.000 [warn] text" gives "[warn] text". A line of any
// other severity, or one whose tag is not right after the time stamp (a
// quoted "[warn]" inside a notice), gives nothing.
std::optional<std::string_view> tagged_line(std::string_view line) {
    std::size_t at = line.find('[');
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(at);
    if (rest.substr(0, 7) != "[warn] " && rest.substr(0, 6) != "[err] ")
        return std::nullopt;
    for (char c : line.substr(0, at))
        if (!is_stamp_char(c))
            return std::nullopt;
    while (!rest.empty() && is_space(rest.back()))
        rest.remove_suffix(1);
    return rest;
}

// tor's tagged lines, at most MAX_LINES of them: a flood of warnings (one
// for each of a million empty options) keeps its start and its end, where
// the reason for a refusal stands.
std::vector<std::string> tagged_lines(std::string_view out) {
    const std::size_t half = TorVerdict::MAX_LINES / 2;
    std::vector<std::string> head;
    std::deque<std::string> tail;
    std::size_t skipped = 0;
    while (!out.empty()) {
        std::size_t end = out.find('\n');
        std::string_view line = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
        std::optional<std::string_view> tagged = tagged_line(line);
        if (!tagged)
            continue;
        if (head.size() < half) {
            head.emplace_back(*tagged);
            continue;
        }
        tail.emplace_back(*tagged);
        if (tail.size() > half) {
            tail.pop_front();
            ++skipped;
        }
    }
    if (skipped > 0)
        head.push_back("… " + std::to_string(skipped) + " more lines like these …");
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Exit status 0 is tor's yes. A refusal is a non-zero status with tor's own
// tagged lines; anything else non-zero (sudo refused or asked for a
// password, tor killed) is no verdict at all.
TorVerdict verdict_of(const CmdResult& r) {
    if (r.rc == RC_NOT_RUN)
        return failed(r.out);
    TorVerdict v;
    v.lines = tagged_lines(r.out);
    if (r.rc == 0) {
        v.state = TorVerdict::State::accepted;
        return v;
    }
    if (r.rc > 0 && !v.lines.empty()) {
        v.state = TorVerdict::State::rejected;
        return v;
    }
    std::string message = strip(r.out);
    return failed(message.empty() ? "tor --verify-config (rc=" + std::to_string(r.rc) + ")"
                                  : message);
}

}  // namespace

TorVerdict check_torrc_text(const Paths& paths, const std::string& text, std::chrono::seconds limit,
                            const Cancellation* cancel) {
    if (which_path("tor").empty())
        return not_installed();
    // The text comes on standard input: no file holds it.
    std::vector<std::string> cmd{"tor", "--verify-config", "-f", "-", "--RunAsDaemon", "0"};
    // Empty values set aside the User line (tor refuses to switch to the
    // user it already runs as) and the port file, the only file tor writes
    // while it checks.
    cmd.insert(cmd.end(), {"--User", "", "--ControlPortWriteToFile", ""});
    // The order matters to sudo, which matches a rule against the arguments
    // joined by blanks and so cannot tell where one ends. --verify-config
    // comes first, as an argument of its own, so tor does no more than
    // check. Text after a value that is taken into it makes tor refuse (no
    // file "- --RunAsDaemon …", RunAsDaemon "0 --User", no such User) or a
    // path relative to the working folder. The defaults come last, since tor
    // ignores a defaults file that is missing and would then lose the
    // settings taken into that name.
    if (path_exists(paths.TOR_SERVICE_DEFAULTS))
        cmd.insert(cmd.end(), {"--defaults-torrc", paths.TOR_SERVICE_DEFAULTS});
    // tor quotes an unknown option's bytes, which may be anything.
    CmdResult r = run_cmd(cmd, {.lossy = true,
                                .as_user = TOR_SERVICE_USER,
                                .input = text,
                                .time_limit = limit,
                                .cancel = cancel});
    if (r.canceled)
        return failed("The check was canceled.");
    if (r.timed_out) {
        TorVerdict v;
        v.state = TorVerdict::State::timed_out;
        v.limit = limit;
        return v;
    }
    return verdict_of(r);
}

TorVerdict check_live_torrc(const Paths& paths, std::chrono::seconds limit,
                            const Cancellation* cancel) {
    if (which_path("tor").empty())
        return not_installed();
    std::string text;
    try {
        text = read_live_file(paths.TORRC_PATH);
    } catch (const Failure& e) {
        std::string message = e.what();
        return failed(message.empty() ? "Could not read " + paths.TORRC_PATH : message);
    }
    return check_torrc_text(paths, text, limit, cancel);
}

namespace tor_check_text {

std::string lines(const TorVerdict& v) {
    std::string out;
    for (const std::string& line : v.lines) {
        if (!out.empty())
            out += '\n';
        out += line;
    }
    return out;
}

std::string write_anyway_question(const TorVerdict& v) {
    return lines(v) + "\n\nWrite it anyway? tor will not start with it.";
}

std::string restart_anyway_question(const TorVerdict& v) {
    return lines(v) + "\n\nRestart anyway? tor will not start with it.";
}

std::string restart_canceled(const std::string& torrc_path) {
    return "[tor] Restart canceled: tor rejects " + torrc_path + ".";
}

std::string before_change(const TorVerdict& v) {
    switch (v.state) {
        case TorVerdict::State::accepted:
        case TorVerdict::State::rejected: {
            std::string out = v.state == TorVerdict::State::accepted
                                  ? "[torrc] tor accepts the new configuration."
                                  : "[torrc] tor rejects the configuration:";
            return v.lines.empty() ? out : out + "\n" + lines(v);
        }
        case TorVerdict::State::not_installed:
            return "[torrc] tor is not installed, so the configuration was not checked.";
        case TorVerdict::State::timed_out:
            return "[torrc] tor did not finish checking within " + std::to_string(v.limit.count()) +
                   " s: nothing was written.";
        case TorVerdict::State::failed:
            break;
    }
    return "[torrc] The configuration could not be checked: " + v.failure;
}

std::string editor_check(const TorVerdict& v) {
    if (v.state == TorVerdict::State::rejected)
        return "[torrc] tor rejects the editor's configuration:\n" + lines(v);
    return before_change(v);
}

}  // namespace tor_check_text

std::string first_error(const std::vector<std::string>& lines) {
    auto untagged = [](const std::string& line) {
        std::size_t end = line.find("] ");
        return end == std::string::npos ? line : line.substr(end + 2);
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("[err] ", 0) != 0)
            continue;
        if (lines[i].find("see warnings above") == std::string::npos || i == 0)
            return untagged(lines[i]);
        return untagged(lines[i - 1]);
    }
    return lines.empty() ? std::string() : untagged(lines.front());
}

}  // namespace dudirid
