#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/control_protocol.hpp"

// What tor reports on its control connection, read into values: its
// bootstrap phase (from GETINFO, a STATUS_CLIENT event or a "Bootstrapped"
// notice), relays, entry guards, OR connections and log events. Nothing
// here waits on a peer.
namespace dudirid {

// The most entries taken of an entry-guards or orconn-status list.
inline constexpr std::size_t MAX_LISTED_ENTRIES = 256;

// tor's bootstrap phase.
struct BootstrapPhase {
    int progress = 0;
    std::string tag;
    std::string summary;
};

// "NOTICE BOOTSTRAP PROGRESS=45 TAG=… SUMMARY="…"": the value of
// "GETINFO status/bootstrap-phase" and the body of a "650 STATUS_CLIENT"
// bootstrap event alike. Nothing when it is not in tor's format.
std::optional<BootstrapPhase> parse_bootstrap_phase(std::string_view value);

// The phase a "650 STATUS_CLIENT NOTICE BOOTSTRAP …" event reports; nothing
// for other events.
std::optional<BootstrapPhase> bootstrap_event(const ControlMessage& event);

// "Bootstrapped 25% (requesting_status): Asking for networkstatus consensus"
// as a bootstrap phase.
std::optional<BootstrapPhase> parse_bootstrapped_notice(std::string_view message);

// What came back for "AUTHENTICATE …" followed by "GETINFO
// status/bootstrap-phase".
struct BootstrapReply {
    bool authenticated = false;
    std::optional<BootstrapPhase> phase;
};

// Reads everything received so far after those two commands. Complete once
// tor refused the authentication, or once both replies are in; NotTor as
// soon as a byte does not fit them (at most MAX_REPLY_BYTES, nothing after
// the end).
ReplyState parse_bootstrap_reply(std::string_view received, BootstrapReply& reply);

// A relay as tor names it: "$FINGERPRINT~nickname" (also "=" for "~", or no
// nickname at all).
struct RelayName {
    std::string fingerprint;  // 40 hexadecimal digits, upper case
    std::string nickname;     // empty when tor gave none
};
std::optional<RelayName> parse_relay_name(std::string_view text);

// One line of "GETINFO entry-guards": "$FP~nick up",
// "$FP never-connected", "$FP down 2025-01-02 03:04:05".
struct GuardEntry {
    RelayName relay;
    std::string status;  // "up", "down", "never-connected", "unusable", "unlisted", …
    std::string since;   // the time after "down" or "unusable"; empty otherwise
};
std::optional<std::vector<GuardEntry>> parse_entry_guards(const std::vector<std::string>& lines);

// One line of "GETINFO orconn-status": "$FP~nick CONNECTED", or
// "192.0.2.1:443 LAUNCHED" for a connection whose relay tor does not know.
struct OrConnEntry {
    std::optional<RelayName> relay;
    std::string address;  // when tor names the connection by address
    std::string status;   // "NEW", "LAUNCHED", "CONNECTED", …
};
std::optional<std::vector<OrConnEntry>> parse_orconn_status(const std::vector<std::string>& lines);

// The severities of tor's messages, least first.
enum class LogSeverity { Debug, Info, Notice, Warn, Err };
// "debug", "info", "notice", "warn", "err" (also tor's upper-case event
// keywords); nothing for other words.
std::optional<LogSeverity> parse_log_severity(std::string_view word);
const char* severity_word(LogSeverity severity);  // "notice", …

// A log event: "650 NOTICE text", or the multi-line form "650+WARN" with
// its lines as data; the lines joined by "\n", shown_text applied to each
// (at most MAX_SHOWN_MESSAGE characters in all). Nothing for other events.
struct LogEvent {
    LogSeverity severity = LogSeverity::Notice;
    std::string text;
};
std::optional<LogEvent> log_event(const ControlMessage& event);

}  // namespace dudirid
