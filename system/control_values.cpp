/*
 * Turns framed control messages and GETINFO values into bootstrap phases, relay names, guard and
 * connection lists and log events. The parsers keep no state between calls and check the length or
 * characters of most fields; a field that does not fit makes the whole result empty, so a list is
 * not returned in part. Bootstrap progress comes in three ways: bootstrap_event and
 * parse_bootstrap_reply share parse_bootstrap_phase, while parse_bootstrapped_notice reads the
 * same facts from the text of a log message.
 */
#include "system/control_values.hpp"

#include <charconv>

#include "system/text.hpp"

namespace dudirid {

namespace {

bool is_keyword_char(char c) {
    return is_upper(c) || is_digit(c) || c == '_' || c == '-';
}
bool is_tag_char(char c) {
    return is_alnum(c) || c == '_';
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (is_lower(c))
            c = char(c - 'a' + 'A');
    return out;
}

// "2025-01-02 03:04:05".
bool is_iso_time(std::string_view s) {
    // A 'd' stands for a digit, other characters for themselves. Only the shape is checked:
    // "2025-99-99 99:99:99" passes.
    static constexpr std::string_view FORM = "dddd-dd-dd dd:dd:dd";
    if (s.size() != FORM.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (FORM[i] == 'd' ? !is_digit(s[i]) : s[i] != FORM[i])
            return false;
    return true;
}

// Splits "word rest" at its first blank.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
    std::size_t blank = s.find(' ');
    // "up" and "up " give the same result, an empty second part. Both parts are views into the
    // caller's text.
    if (blank == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, blank), s.substr(blank + 1)};
}

bool is_server_error(const ControlMessage& m) {
    return m.code >= 500 && m.code < 600;
}

constexpr std::string_view BOOTSTRAP_KEY = "status/bootstrap-phase=";

}  // namespace

// Reads text such as NOTICE BOOTSTRAP PROGRESS=45 TAG=abc SUMMARY="Some words". The severity is
// checked for its form and then dropped; after " BOOTSTRAP" each round of the loop takes one
// blank, a key, "=" and a value. Keys other than the three used are accepted and ignored.
std::optional<BootstrapPhase> parse_bootstrap_phase(std::string_view rest) {
    std::string_view severity = rest.substr(0, rest.find(' '));
    if (severity.empty() || !all_of(severity, is_upper))
        return std::nullopt;
    rest.remove_prefix(severity.size());
    if (!rest.starts_with(" BOOTSTRAP"))
        return std::nullopt;
    rest.remove_prefix(10);
    BootstrapPhase phase;
    bool progress = false, tag = false;
    while (!rest.empty()) {
        // Also refuses a longer word such as "BOOTSTRAPPED", and text stuck to the end of a quoted
        // value.
        if (rest[0] != ' ')
            return std::nullopt;
        rest.remove_prefix(1);
        std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string_view key = rest.substr(0, eq);
        if (key.empty() || !all_of(key, is_keyword_char))
            return std::nullopt;
        rest.remove_prefix(eq + 1);
        std::string value;
        // A quoted value may hold blanks; a plain one ends at the next blank and may be empty,
        // which PROGRESS and TAG then refuse.
        if (!rest.empty() && rest[0] == '"') {
            std::optional<std::string> quoted = take_quoted(rest);
            if (!quoted)
                return std::nullopt;
            value = *quoted;
        } else {
            std::string_view word = rest.substr(0, rest.find(' '));
            value = std::string(word);
            rest.remove_prefix(word.size());
        }
        if (key == "PROGRESS") {
            // 0 to 100, and once: a second PROGRESS fails, as a second TAG does, while a repeated
            // SUMMARY replaces the first.
            std::optional<int> n = parse_digits<int>(value);
            if (!n || *n > 100 || progress)
                return std::nullopt;
            phase.progress = *n;
            progress = true;
        } else if (key == "TAG") {
            if (value.empty() || value.size() > 64 || !all_of(value, is_tag_char) || tag)
                return std::nullopt;
            phase.tag = value;
            tag = true;
        } else if (key == "SUMMARY") {
            phase.summary = value;
        }
    }
    if (!progress || !tag)
        return std::nullopt;
    return phase;
}

std::optional<BootstrapPhase> bootstrap_event(const ControlMessage& event) {
    if (event.keyword() != "STATUS_CLIENT" || event.lines.size() != 1 || event.lines[0].data)
        return std::nullopt;
    // Other client status events lack the BOOTSTRAP word and so give nothing, just as malformed
    // ones do.
    return parse_bootstrap_phase(event.event_body());
}

ReplyState parse_bootstrap_reply(std::string_view received, BootstrapReply& reply) {
    reply = BootstrapReply{};
    const std::optional<Received> got = read_received(received);
    if (!got || (!got->pending.empty() && !may_begin_with(got->pending, {"250-", "250 ", "5"})))
        return ReplyState::NotTor;
    // Pointers into `got`, which is not changed while they are used. The unfinished reply goes
    // last, so an index below messages.size() means a complete one.
    std::vector<const ControlMessage*> replies;
    for (const ControlMessage& m : got->messages)
        replies.push_back(&m);
    if (got->unfinished)
        replies.push_back(&*got->unfinished);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const ControlMessage& m = *replies[i];
        const bool complete = i < got->messages.size();
        // True when nothing follows this reply, not even the start of a line.
        const bool last = i + 1 == replies.size() && got->pending.empty();
        if (i >= 2)
            return ReplyState::NotTor;
        // tor closes the connection after a refused password.
        if (is_server_error(m))
            return m.lines.size() == 1 && last ? ReplyState::Complete : ReplyState::NotTor;
        if (m.code != 250)
            return ReplyState::NotTor;
        if (i == 0) {
            if (!complete || m.lines.size() != 1 || m.lines[0].text != "OK")
                return ReplyState::NotTor;
            reply.authenticated = true;
            continue;
        }
        const ControlMessage::Line& value = m.lines[0];
        // The value, then "250 OK" to close the reply.
        if (value.data || !value.text.starts_with(BOOTSTRAP_KEY) ||
            m.lines.size() != (complete ? 2u : 1u))
            return ReplyState::NotTor;
        // Already set while the closing "250 OK" is on its way, so a phase can be there with
        // Incomplete.
        reply.phase =
            parse_bootstrap_phase(std::string_view(value.text).substr(BOOTSTRAP_KEY.size()));
        if (!reply.phase)
            return ReplyState::NotTor;
        if (complete)
            return m.lines[1].text == "OK" && !m.lines[1].data && last ? ReplyState::Complete
                                                                       : ReplyState::NotTor;
    }
    // Reached when no reply has begun, the login alone has been answered, or the second reply
    // lacks its closing line.
    return ReplyState::Incomplete;
}

std::optional<RelayName> parse_relay_name(std::string_view text) {
    // "$" and 40 hex digits make 41 characters, which also keeps the substr calls below in range.
    if (text.size() < 41 || text[0] != '$' || !all_of(text.substr(1, 40), is_hex))
        return std::nullopt;
    RelayName name;
    // Stored in upper case, so the same relay compares equal however its digits were written.
    name.fingerprint = upper(text.substr(1, 40));
    std::string_view rest = text.substr(41);
    if (rest.empty())
        return name;
    if (rest[0] != '~' && rest[0] != '=')
        return std::nullopt;
    rest.remove_prefix(1);
    // tor's nicknames: 1 to 19 letters and digits.
    if (rest.empty() || rest.size() > 19 || !all_of(rest, is_alnum))
        return std::nullopt;
    name.nickname = std::string(rest);
    return name;
}

std::optional<std::vector<GuardEntry>> parse_entry_guards(const std::vector<std::string>& lines) {
    if (lines.size() > MAX_LISTED_ENTRIES)
        return std::nullopt;
    std::vector<GuardEntry> out;
    for (std::string_view line : lines) {
        auto [name, rest] = first_word(line);
        std::optional<RelayName> relay = parse_relay_name(name);
        if (!relay)
            return std::nullopt;
        // Only the first blank splits, so in "down 2025-01-02 03:04:05" the time keeps its own
        // blank. Without a time `since` is empty, which is accepted.
        auto [status, since] = first_word(rest);
        if (status.empty() || status.size() > 32 ||
            !all_of(status, [](char c) { return is_lower(c) || c == '-'; }))
            return std::nullopt;
        if (!since.empty() && !is_iso_time(since))
            return std::nullopt;
        out.push_back({*relay, std::string(status), std::string(since)});
    }
    return out;
}

std::optional<std::vector<OrConnEntry>> parse_orconn_status(const std::vector<std::string>& lines) {
    if (lines.size() > MAX_LISTED_ENTRIES)
        return std::nullopt;
    std::vector<OrConnEntry> out;
    for (std::string_view line : lines) {
        auto [target, status] = first_word(line);
        // `status` is all that follows the first blank, so a third word fails here because of its
        // blank.
        if (status.empty() || status.size() > 16 || !all_of(status, is_upper))
            return std::nullopt;
        OrConnEntry entry;
        entry.status = std::string(status);
        // The "$" decides which one of `relay` and `address` is filled. An address is checked for
        // its characters and a colon, not for being a real address.
        if (target.starts_with("$")) {
            entry.relay = parse_relay_name(target);
            if (!entry.relay)
                return std::nullopt;
        } else {
            // An address and port: "192.0.2.1:443", "[2001:db8::1]:443".
            if (target.empty() || target.size() > 64 ||
                target.find(':') == std::string_view::npos || !all_of(target, [](char c) {
                    return is_hex(c) || c == '.' || c == ':' || c == '[' || c == ']';
                }))
                return std::nullopt;
            entry.address = std::string(target);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

namespace {
// severity_word uses the enum value as an index, so these rows have to stay in the enum's order,
// with its values counting from 0.
constexpr std::pair<LogSeverity, const char*> SEVERITY_WORDS[] = {
    {LogSeverity::Debug, "debug"}, {LogSeverity::Info, "info"}, {LogSeverity::Notice, "notice"},
    {LogSeverity::Warn, "warn"},   {LogSeverity::Err, "err"},
};
}  // namespace

std::optional<LogSeverity> parse_log_severity(std::string_view word) {
    // Takes "warn" and "WARN" but not "Warn": the lower-case form serves settings-like words, the
    // upper-case one event keywords.
    for (const auto& [severity, text] : SEVERITY_WORDS)
        if (word == text || word == upper(text))
            return severity;
    return std::nullopt;
}

const char* severity_word(LogSeverity severity) {
    return SEVERITY_WORDS[static_cast<int>(severity)].second;
}

// Takes both forms of a log event: "650 WARN text" on one line, and "650+WARN" with the message in
// data lines. Events whose keyword is not a severity give nothing.
std::optional<LogEvent> log_event(const ControlMessage& event) {
    if (!event.is_event() || event.lines.empty())
        return std::nullopt;
    const ControlMessage::Line& first = event.lines.front();
    std::optional<LogSeverity> severity = parse_log_severity(event.keyword());
    if (!severity)
        return std::nullopt;
    LogEvent out{*severity, {}};
    if (!first.data) {
        // "650 WARN" without a blank is no log event; one line only.
        if (event.lines.size() != 1 || first.text.size() == event.keyword().size())
            return std::nullopt;
        out.text = shown_text(event.event_body());
        return out;
    }
    if (first.text != event.keyword())
        return std::nullopt;
    // One budget in code points for the whole message, line breaks included; lines left when it is
    // used up are dropped.
    std::size_t left = MAX_SHOWN_MESSAGE;
    for (const std::string& line : *first.data) {
        if (left == 0)
            break;
        // No break is added while the text is empty, so empty lines at the start vanish.
        if (!out.text.empty()) {
            out.text += '\n';
            --left;
        }
        std::string shown = shown_text(line, left);
        // The min keeps this unsigned count from wrapping below zero.
        left -= std::min(left, count_code_points(shown));
        out.text += shown;
    }
    return out;
}

// "Bootstrapped 45% (abc): Some words" gives progress 45, tag "abc" and summary "Some words". The
// summary may be missing, but then nothing may follow the bracket.
std::optional<BootstrapPhase> parse_bootstrapped_notice(std::string_view message) {
    constexpr std::string_view START = "Bootstrapped ";
    if (!message.starts_with(START))
        return std::nullopt;
    message.remove_prefix(START.size());
    std::size_t digits = 0;
    // Counts up to four digits so that a fourth one is noticed and refused below; three at most
    // always fit an int.
    while (digits < message.size() && digits < 4 && is_digit(message[digits]))
        ++digits;
    if (digits == 0 || digits > 3 || !message.substr(digits).starts_with("% ("))
        return std::nullopt;
    BootstrapPhase phase;
    std::from_chars(message.data(), message.data() + digits, phase.progress);
    if (phase.progress > 100)
        return std::nullopt;
    // The 3 covers "% (", so the tag starts at 0 and `close` is its length, 1 to 64.
    message.remove_prefix(digits + 3);
    std::size_t close = message.find(')');
    if (close == std::string_view::npos || close == 0 || close > 64)
        return std::nullopt;
    std::string_view tag = message.substr(0, close);
    if (!all_of(tag, is_tag_char))
        return std::nullopt;
    phase.tag = std::string(tag);
    message.remove_prefix(close + 1);
    if (message.starts_with(": "))
        phase.summary = std::string(message.substr(2));
    else if (!message.empty())
        return std::nullopt;
    return phase;
}

}  // namespace dudirid
