#pragma once

#include <string>
#include <vector>

#include "system/paths.hpp"

// tor's own check of a configuration, run the way Debian's tor service runs
// it before every start, so that a torrc tor would refuse is caught while
// the old one still runs. Nothing here throws, logs or asks.
namespace dudirid {

class Cancellation;

// What tor said of a configuration.
struct TorVerdict {
    enum class State {
        accepted,       // tor would start with it; `lines` may still hold warnings
        rejected,       // tor would not start with it; `lines` says why
        not_installed,  // no tor on PATH, so nothing was checked
        failed,         // the check itself could not run; `failure` says why
    };
    State state = State::failed;
    // tor's [warn] and [err] lines in order, each without its time stamp:
    // "[warn] Failed to parse/validate config: Unknown option 'Bogus'.  Failing."
    // When tor printed more than MAX_LINES of them, the first and last half
    // stand around one line that counts the ones left out.
    std::vector<std::string> lines;
    // A plain message: what sudo or the system said, or the command's status.
    std::string failure;

    static constexpr std::size_t MAX_LINES = 40;
};

// Checks `text` as the whole of torrc with the arguments the service's
// check before every start gives tor, --verify-config put first:
//   tor --verify-config --defaults-torrc TOR_SERVICE_DEFAULTS -f FILE --RunAsDaemon 0
// without the defaults when that file does not exist. FILE is a
// PrivateTempFile in BASE_DIR holding `text` byte for byte, gone again
// before this returns. tor runs as root, since the service defaults name
// the user tor switches to: directly when the program is root, through sudo
// otherwise. tor reads a file up to its first NUL, so text after one is not
// checked, just as tor ignores it when it starts. The call takes as long as
// tor does; tor ends by itself on any input, but many thousands of port
// lines keep it busy for minutes.
// A canceled `cancel` ends tor at once; what it said until then is no
// verdict (`failed`).
TorVerdict check_torrc_text(const Paths& paths, const std::string& text,
                            const Cancellation* cancel = nullptr);

// The live torrc (TORRC_PATH) as read_live_file reads it, checked as above;
// a read that fails gives `failed` with its message. What is checked is the
// text the editor's "Load Live" would show (line ends as LF).
TorVerdict check_live_torrc(const Paths& paths, const Cancellation* cancel = nullptr);

// The texts the window shows for a verdict, kept here so that every place
// that checks words it alike.
namespace tor_check_text {

inline constexpr const char* REJECTED_TITLE = "tor rejects this configuration";
inline constexpr const char* LIVE_REJECTED_TITLE = "tor rejects the live configuration";
inline constexpr const char* NOT_WRITTEN = "[torrc] Not written: tor rejects the configuration.";

// tor's lines, one a line.
std::string lines(const TorVerdict& v);

// Before a write: tor's lines and "Write it anyway? tor will not start with it."
std::string write_anyway_question(const TorVerdict& v);
// Before a restart: tor's lines and "Restart anyway? tor will not start with it."
std::string restart_anyway_question(const TorVerdict& v);
// "[tor] Restart canceled: tor rejects /etc/tor/torrc."
std::string restart_canceled(const std::string& torrc_path);

// The log message of a check before a write or a restart: "[torrc] tor
// accepts the new configuration." followed by any warnings tor gave, one a
// line; that tor is not installed; or why the check could not run. (A
// refusal asks instead; its text here names it and gives tor's lines.)
std::string before_change(const TorVerdict& v);
// The log message of the "Check" button: as before_change, and for
// `rejected` "[torrc] tor rejects the editor's configuration:" followed by
// tor's lines.
std::string editor_check(const TorVerdict& v);

}  // namespace tor_check_text

}  // namespace dudirid
