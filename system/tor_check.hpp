#pragma once

#include <chrono>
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
        timed_out,      // tor did not finish within `limit` and was ended
    };
    State state = State::failed;
    // tor's [warn] and [err] lines in order, each without its time stamp:
    // "[warn] Failed to parse/validate config: Unknown option 'Bogus'.  Failing."
    // When tor printed more than MAX_LINES of them, the first and last half
    // stand around one line that counts the ones left out.
    std::vector<std::string> lines;
    // A plain message: what sudo or the system said, or the command's status.
    std::string failure;
    // How long tor was given.
    std::chrono::seconds limit{0};

    static constexpr std::size_t MAX_LINES = 40;
};

// How long tor may take to check a configuration.
inline constexpr std::chrono::seconds TOR_CHECK_LIMIT{60};

// Checks `text` as the whole of torrc with the settings the service's check
// before every start gives tor, as the service's user and without any
// effect on files:
//   tor --verify-config -f - --RunAsDaemon 0 --User ""
//       --ControlPortWriteToFile "" --defaults-torrc TOR_SERVICE_DEFAULTS
// without the defaults when that file does not exist. tor reads `text` on
// its standard input, so no file holds it. It runs as TOR_SERVICE_USER:
// when the program is root the child gives up root before tor starts,
// otherwise through "sudo -u debian-tor". So tor reads only what that user
// may read (an %include of a root-only file fails), and writes nothing: the
// User line is set aside, since tor refuses to switch to the user it
// already runs as (so a torrc's own User line goes unchecked), and so is
// the port file, the only file tor writes while it checks (it would replace
// a running tor's with an empty one). tor reads up to the first NUL, so text
// after one is not checked, just as tor ignores it when it starts. After
// `limit` tor is ended and the verdict is `timed_out`. A canceled `cancel`
// ends tor at once; what it said until then is no verdict (`failed`).
TorVerdict check_torrc_text(const Paths& paths, const std::string& text,
                            std::chrono::seconds limit = TOR_CHECK_LIMIT,
                            const Cancellation* cancel = nullptr);

// The live torrc (TORRC_PATH) as read_live_file reads it, checked as above;
// a read that fails gives `failed` with its message. What is checked is the
// text the editor's "Load Live" would show (line ends as LF).
TorVerdict check_live_torrc(const Paths& paths, std::chrono::seconds limit = TOR_CHECK_LIMIT,
                            const Cancellation* cancel = nullptr);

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
// line; that tor is not installed; why the check could not run; or "[torrc]
// tor did not finish checking within 60 s: nothing was written.", after
// which nothing is written or restarted. (A refusal asks instead; its text
// here names it and gives tor's lines.)
std::string before_change(const TorVerdict& v);
// The log message of the "Check" button: as before_change, and for
// `rejected` "[torrc] tor rejects the editor's configuration:" followed by
// tor's lines.
std::string editor_check(const TorVerdict& v);

}  // namespace tor_check_text

// The one line of tor's refusal that says why: its first error, or, where
// that only points to the warnings above it ("Reading config failed--see
// warnings above."), the last warning before it. Without its severity tag.
std::string first_error(const std::vector<std::string>& lines);

}  // namespace dudirid
