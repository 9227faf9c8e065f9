#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/bridge_lines.hpp"
#include "system/control_protocol.hpp"
#include "system/control_values.hpp"

// After bridges were turned on: what tor does with them, followed on its
// control connection (bootstrap phase, entry guards, OR connections, its
// WARN and NOTICE log lines, read by control_values), and one plain
// sentence on how it ended.
// Nothing here waits on a peer: the caller drives the socket and the clock
// and hands the bytes in.
namespace dudirid {

// Time since the follow-up began.
using Elapsed = std::chrono::milliseconds;

// How long the follow-up watches, and when it gives up early.
struct FollowLimits {
    // The longest it follows.
    Elapsed total = std::chrono::seconds(120);
    // It ends when bootstrap has not moved for this long.
    Elapsed no_progress = std::chrono::seconds(90);
    // It ends when a known failure was seen, no bridge was reached, and
    // bootstrap has not moved for this long since.
    Elapsed after_failure = std::chrono::seconds(30);
    // How often tor is asked again for its phase, guards and connections.
    Elapsed poll = std::chrono::seconds(2);
};

// How the follow-up ended, most definite first.
enum class FollowOutcome {
    Following,     // not over yet
    Bootstrapped,  // 100 %
    AppArmor,      // AppArmor did not let tor start the transport program
    ProxyFailed,   // the transport program failed to start
    NoTransport,   // no ClientTransportPlugin line for the bridge's transport
    NoHandshake,   // the bridge does not answer: address or cert wrong, or down
    NoAttempt,     // tor did not begin to connect to any bridge
    Stalled,       // a bridge answered, but bootstrap went no further
    Lost,          // the control connection failed or tor's replies made no sense
};

// What tor says about one of the bridges applied.
struct BridgeState {
    enum class State { Up, Down, NotReached };
    BridgeLine bridge;
    std::string nickname;  // when tor has named it
    State state = State::NotReached;
    // "obfs4 127.0.0.1:47002 (LocalObfs4Bridge): up".
    std::string text() const;
};

struct FollowReport {
    FollowOutcome outcome = FollowOutcome::Following;
    int progress = 0;  // the highest bootstrap progress seen
    std::string tag;   // its phase tag: "loading_status"
    // One line, without a final period: "bootstrapped 100 % through
    // bridges", or "stopped at 2 %: …" with tor's last warning quoted.
    std::string sentence;
    std::string warning;  // the warning quoted, empty when none
    std::vector<BridgeState> bridges;
};

// Follows tor after bridges were applied. The caller connects to tor's
// control port, sends what start() returns, then hands in every byte tor
// sends, sends what poll() returns whenever it has something, and asks
// finished() on a timer; `now` is the time since start().
class BridgeFollow {
  public:
    // `bridges`: the lines applied. `apparmor_refused`: transport programs
    // that tor's AppArmor rules do not allow (apparmor_allows() false), so
    // that their failure to start is put down to AppArmor.
    explicit BridgeFollow(std::vector<BridgeLine> bridges, FollowLimits limits = {},
                          std::vector<std::string> apparmor_refused = {});

    // What to send first: `authenticate` (the caller's "AUTHENTICATE …"
    // line, made by authenticate_command() or after SAFECOOKIE's challenge;
    // empty when the connection is already authenticated), then
    // "SETEVENTS WARN NOTICE" and the first GETINFO.
    std::string start(std::string_view authenticate);
    // Bytes that tor sent.
    void receive(std::string_view bytes, Elapsed now);
    // The connection ended or could not be made; `why` in plain words
    // ("connection refused").
    void connection_lost(std::string_view why, Elapsed now);
    // The next GETINFO when one is due, empty otherwise.
    std::string poll(Elapsed now);
    // Whether it is over: 100 %, a verdict reached early, the time up, or
    // the connection lost.
    bool finished(Elapsed now) const;
    // The verdict as of `now`. While not finished the outcome is Following
    // and the sentence tells the progress so far: "following tor: 25 %
    // (requesting_status)".
    FollowReport report(Elapsed now) const;

  private:
    enum class Expect { Authenticate, SetEvents, GetInfo };
    struct Seen {
        std::string text;
        Elapsed first{0};
        Elapsed last{0};
    };

    void message(const ControlMessage& m, Elapsed now);
    void log_line(const LogEvent& line, Elapsed now);
    void progress_to(const BootstrapPhase& phase, Elapsed now);
    void lose(std::string why, Elapsed now);
    FollowOutcome failure_seen() const;
    // The warning behind an outcome: its own signature, else tor's last.
    const std::optional<Seen>& seen_for(FollowOutcome outcome) const;
    FollowOutcome outcome_at(Elapsed now) const;
    bool bridge_reached() const;
    std::vector<BridgeState> bridge_states() const;

    std::vector<BridgeLine> bridges_;
    FollowLimits limits_;
    std::vector<std::string> apparmor_refused_;
    ControlReader reader_;
    std::vector<Expect> expected_;
    Elapsed last_poll_{0};
    bool started_ = false;

    int progress_ = 0;
    std::string tag_;
    Elapsed progress_at_{0};
    std::vector<GuardEntry> guards_;
    std::vector<OrConnEntry> orconns_;
    bool connected_any_ = false;          // tor listed an OR connection at some time
    std::vector<RelayName> descriptors_;  // "new bridge descriptor" seen
    std::optional<Seen> last_warning_;
    std::optional<Seen> proxy_failed_, no_transport_, not_permitted_, no_handshake_;
    std::string proxy_program_;  // the program of the last proxy failure
    std::string lost_;           // why the connection was lost; empty while it holds
};

}  // namespace dudirid
