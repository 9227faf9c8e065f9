/*
 * Follows tor's bootstrap over its control connection as a state machine without any input or
 * output of its own. The caller sends the text that start() and poll() return, passes what tor
 * answers to receive(), and gives the current time with each call. Replies are matched to commands
 * through the queue `expected_`, while log events may come at any moment; both update the
 * progress, the guard and connection lists, and the failures noted so far. The verdict is not
 * stored: outcome_at() works it out from that state and the time, and report() puts it into a
 * sentence. Times passed in must not run backwards, or a verdict could be taken back.
 */
#include "system/bridge_follow.hpp"

#include <algorithm>

#include "system/text.hpp"
#include "system/transports.hpp"

namespace dudirid {

namespace {

// An empty fingerprint matches nothing, not even another empty one; otherwise two relays of
// unknown identity would count as the same bridge.
bool same_fingerprint(std::string_view a, std::string_view b) {
    return !a.empty() && iequals(a, b);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// message() reads the values by position (0, 1, 2), so a change of this order must be made there
// too.
const std::vector<std::string> GETINFO_KEYS = {"status/bootstrap-phase", "entry-guards",
                                               "orconn-status"};
// The phase after which tor has finished a handshake with a bridge.
constexpr int HANDSHAKE_DONE = 15;
// The longest warning quoted in a sentence.
constexpr std::size_t MAX_QUOTED = 300;

}  // namespace

// The transport and the nickname are left out when they are empty; the address is always there.
std::string BridgeState::text() const {
    std::string out = bridge.transport.empty() ? "" : bridge.transport + " ";
    out += bridge.address;
    if (!nickname.empty())
        out += " (" + nickname + ")";
    switch (state) {
        case State::Up:
            return out + ": up";
        case State::Down:
            return out + ": down";
        case State::NotReached:
            break;
    }
    return out + ": not reached";
}

BridgeFollow::BridgeFollow(std::vector<BridgeLine> bridges, FollowLimits limits,
                           std::vector<std::string> apparmor_refused)
    : bridges_(std::move(bridges)),
      limits_(limits),
      apparmor_refused_(std::move(apparmor_refused)) {}

// All commands go out in one piece, and `expected_` gets one entry for each in the same order,
// which is what pairs the replies later. `authenticate` is sent as it is, so it must bring its own
// line end; when it is empty, no reply to it is awaited. The events are asked for before the first
// GETINFO, so a change after that snapshot already arrives as an event.
std::string BridgeFollow::start(std::string_view authenticate) {
    started_ = true;
    std::string out;
    if (!authenticate.empty()) {
        out += authenticate;
        expected_.push_back(Expect::Authenticate);
    }
    out += "SETEVENTS WARN NOTICE\r\n";
    expected_.push_back(Expect::SetEvents);
    out += getinfo_command(GETINFO_KEYS);
    expected_.push_back(Expect::GetInfo);
    return out;
}

void BridgeFollow::receive(std::string_view bytes, Elapsed now) {
    // Once over, the verdict stays as it is.
    if (finished(now))
        return;
    // Messages completed before the part that could not be read are still handled; only then does
    // the bad input end the following.
    const bool ok = reader_.feed(bytes);
    for (const ControlMessage& m : reader_.take()) {
        message(m, now);
        if (!lost_.empty())
            return;
    }
    if (!ok)
        lose("tor's reply was not understood", now);
}

void BridgeFollow::connection_lost(std::string_view why, Elapsed now) {
    lose(std::string(why), now);
}

// The first reason stays, and a verdict already reached is not replaced: a connection that closes
// after 100 % is no loss. `why` must not be empty, because an empty `lost_` means that nothing was
// lost.
void BridgeFollow::lose(std::string why, Elapsed now) {
    if (!lost_.empty() || finished(now))
        return;
    lost_ = std::move(why);
}

// Returns nothing when no question is due. Only one GETINFO is open at a time, so a slow tor does
// not collect a queue of them, and the interval counts from the last sending, not from its answer.
std::string BridgeFollow::poll(Elapsed now) {
    if (!started_ || finished(now) ||
        std::find(expected_.begin(), expected_.end(), Expect::GetInfo) != expected_.end() ||
        now - last_poll_ < limits_.poll)
        return {};
    last_poll_ = now;
    expected_.push_back(Expect::GetInfo);
    return getinfo_command(GETINFO_KEYS);
}

void BridgeFollow::message(const ControlMessage& m, Elapsed now) {
    // Events answer no command, so they must leave `expected_` alone; taking an entry here would
    // pair each later reply with the wrong command.
    if (m.is_event()) {
        if (std::optional<LogEvent> line = log_event(m))
            log_line(*line, now);
        return;
    }
    if (expected_.empty()) {
        lose("tor's reply was not understood", now);
        return;
    }
    const Expect expect = expected_.front();
    expected_.erase(expected_.begin());
    const bool ok_line = m.code == 250 && m.lines.size() == 1 && m.lines[0].text == "OK";
    // The control protocol's 4xx and 5xx codes are refusals, and any of them ends the following.
    if (m.code >= 400 && m.code < 600) {
        std::string what = std::to_string(m.code) + " " + m.lines.front().text;
        if (expect == Expect::Authenticate)
            lose("tor refused the authentication (\"" + what + "\")", now);
        else
            lose("tor answered \"" + what + "\"", now);
        return;
    }
    if (expect != Expect::GetInfo) {
        if (!ok_line)
            lose("tor's reply was not understood", now);
        return;
    }
    std::optional<std::vector<std::vector<std::string>>> values = getinfo_values(m, GETINFO_KEYS);
    std::optional<BootstrapPhase> phase;
    std::optional<std::vector<GuardEntry>> guards;
    std::optional<std::vector<OrConnEntry>> orconns;
    // The bootstrap phase is a single line, while the other two values may have any number of
    // lines, none included.
    if (values && (*values)[0].size() == 1) {
        phase = parse_bootstrap_phase((*values)[0][0]);
        guards = parse_entry_guards((*values)[1]);
        orconns = parse_orconn_status((*values)[2]);
    }
    // All three values must parse before anything is stored, so a half-understood reply never
    // mixes with the earlier state.
    if (!phase || !guards || !orconns) {
        lose("tor's reply was not understood", now);
        return;
    }
    progress_to(*phase, now);
    // Each snapshot replaces the one before, but `connected_any_` stays set once a connection was
    // listed, even if a later list is empty.
    guards_ = std::move(*guards);
    orconns_ = std::move(*orconns);
    if (!orconns_.empty())
        connected_any_ = true;
}

// Progress only rises, and only a rise restarts the clock of the no-progress limit. With 10 %
// first seen at 3 s and again at 8 s, `progress_at_` stays 3 s. The second branch fills in a tag
// still missing at the same percentage without touching the clock.
void BridgeFollow::progress_to(const BootstrapPhase& phase, Elapsed now) {
    if (phase.progress > progress_) {
        progress_ = phase.progress;
        tag_ = phase.tag;
        progress_at_ = now;
    } else if (tag_.empty() && phase.progress == progress_) {
        tag_ = phase.tag;
    }
}

void BridgeFollow::log_line(const LogEvent& line, Elapsed now) {
    const std::string& m = line.text;
    if (std::optional<BootstrapPhase> phase = parse_bootstrapped_notice(m)) {
        progress_to(*phase, now);
        return;
    }
    // Keeps the time of the first sighting but the text of the latest. outcome_at() counts from
    // `first`, so a failure that tor repeats does not put off its own verdict.
    auto note = [&](std::optional<Seen>& seen) {
        if (!seen)
            seen = Seen{m, now, now};
        seen->text = m;
        seen->last = now;
    };
    if (m.starts_with("new bridge descriptor ")) {
        std::size_t dollar = m.find('$');
        // The relay's name runs from the dollar sign to the next space, or to the end of the line.
        // The cap keeps a long run of such notices from growing the list without end.
        if (dollar != std::string::npos && descriptors_.size() < MAX_LISTED_ENTRIES) {
            std::string_view rest = std::string_view(m).substr(dollar);
            if (std::optional<RelayName> relay = parse_relay_name(rest.substr(0, rest.find(' '))))
                descriptors_.push_back(*relay);
        }
    } else if (m.starts_with("Managed proxy \"") && contains(m, "terminated with status code")) {
        note(proxy_failed_);
        // 15 is the length of the prefix up to and including its opening quote. For a program
        // /usr/bin/x the closing quote is at 25, so 10 characters are taken.
        std::size_t close = m.find('"', 15);
        proxy_program_ = close == std::string::npos ? "" : m.substr(15, close - 15);
    } else if (contains(m, "there is no configured transport called")) {
        note(no_transport_);
    } else if (contains(m, "Operation not permitted") &&
               (contains(m, "proxy") || contains(m, "process") || contains(m, "transport"))) {
        // What the kernel answers when AppArmor refuses to start a program.
        note(not_permitted_);
    } else if (contains(m, "general SOCKS server failure") ||
               m.starts_with("Proxy Client: unable to connect") ||
               m.starts_with("Problem bootstrapping.")) {
        note(no_handshake_);
    }
    // Checked apart from the kinds above: a line can be both a known failure and the last warning,
    // and a failure counts even at a lower severity.
    if (line.severity >= LogSeverity::Warn)
        note(last_warning_);
}

// The first match wins, so a transport program that could not start is named even when handshake
// failures were logged as well. A failed program counts as AppArmor's doing when it is among those
// passed in as refused.
FollowOutcome BridgeFollow::failure_seen() const {
    if (not_permitted_)
        return FollowOutcome::AppArmor;
    if (proxy_failed_) {
        bool refused = std::find(apparmor_refused_.begin(), apparmor_refused_.end(),
                                 proxy_program_) != apparmor_refused_.end();
        return refused ? FollowOutcome::AppArmor : FollowOutcome::ProxyFailed;
    }
    if (no_transport_)
        return FollowOutcome::NoTransport;
    if (no_handshake_)
        return FollowOutcome::NoHandshake;
    return FollowOutcome::Following;
}

// For any failure that failure_seen() returns, the result holds a value, and outcome_at() relies
// on that when it dereferences it. AppArmor falls back to the proxy's line, since that verdict can
// rest on it alone. NoHandshake can also come from a time limit with no such line seen; then the
// last warning serves, if there is one.
const std::optional<BridgeFollow::Seen>& BridgeFollow::seen_for(FollowOutcome outcome) const {
    switch (outcome) {
        case FollowOutcome::AppArmor:
            return not_permitted_ ? not_permitted_ : proxy_failed_;
        case FollowOutcome::ProxyFailed:
            return proxy_failed_;
        case FollowOutcome::NoTransport:
            return no_transport_;
        case FollowOutcome::NoHandshake:
            if (no_handshake_)
                return no_handshake_;
            break;
        default:
            break;
    }
    return last_warning_;
}

std::vector<BridgeState> BridgeFollow::bridge_states() const {
    std::vector<BridgeState> out;
    for (const BridgeLine& b : bridges_) {
        BridgeState s;
        s.bridge = b;
        bool connected = false, down = false, up = false;
        // Tells whether the relay is this bridge and, as a side effect, takes over its nickname. A
        // bridge line without a fingerprint never matches here and can be found only by its
        // address below.
        auto name = [&](const RelayName& r) {
            if (!same_fingerprint(r.fingerprint, b.fingerprint))
                return false;
            if (!r.nickname.empty())
                s.nickname = r.nickname;
            return true;
        };
        for (const GuardEntry& g : guards_) {
            if (!name(g.relay))
                continue;
            up = up || g.status == "up";
            down = down || g.status == "down" || g.status == "unusable";
        }
        for (const RelayName& d : descriptors_)
            up = name(d) || up;
        for (const OrConnEntry& c : orconns_) {
            bool mine = c.relay ? name(*c.relay) : c.address == b.address;
            connected = connected || (mine && c.status == "CONNECTED");
        }
        // An open connection outweighs everything, and a bad guard status outweighs a good one or
        // a descriptor. A bridge listed as down whose descriptor arrived is Down; with a CONNECTED
        // entry as well, it is Up.
        s.state = connected ? BridgeState::State::Up
                  : down    ? BridgeState::State::Down
                  : up      ? BridgeState::State::Up
                            : BridgeState::State::NotReached;
        out.push_back(std::move(s));
    }
    return out;
}

bool BridgeFollow::bridge_reached() const {
    if (progress_ >= HANDSHAKE_DONE)
        return true;
    for (const BridgeState& s : bridge_states())
        if (s.state == BridgeState::State::Up)
            return true;
    return false;
}

// The order of the tests is the order of precedence: 100 % counts as success even if the
// connection was lost afterwards.
FollowOutcome BridgeFollow::outcome_at(Elapsed now) const {
    if (progress_ >= 100)
        return FollowOutcome::Bootstrapped;
    if (!lost_.empty())
        return FollowOutcome::Lost;
    const bool reached = bridge_reached();
    // Once one bridge answers, failures noted for others no longer matter, and only the two
    // general limits can end the following.
    const FollowOutcome failure = reached ? FollowOutcome::Following : failure_seen();
    bool over = now >= limits_.total || now - progress_at_ >= limits_.no_progress;
    // The shorter limit runs from the later of the last progress and the first sighting. With a
    // failure first seen at 5 s, progress at 8 s and a limit of 10 s, it is over at 18 s.
    if (failure != FollowOutcome::Following) {
        // A failure that persists while bootstrap does not move.
        const Elapsed since = std::max(progress_at_, seen_for(failure)->first);
        over = over || now - since >= limits_.after_failure;
    }
    if (!over)
        return FollowOutcome::Following;
    if (reached)
        return FollowOutcome::Stalled;
    if (failure != FollowOutcome::Following)
        return failure;
    // Time ran out with no known failure: without progress or any connection ever listed, tor did
    // not even try; otherwise the bridge stayed silent.
    if (progress_ == 0 && !connected_any_)
        return FollowOutcome::NoAttempt;
    return FollowOutcome::NoHandshake;
}

bool BridgeFollow::finished(Elapsed now) const {
    return outcome_at(now) != FollowOutcome::Following;
}

// May be called at any time, also while tor is still being followed; it changes nothing.
FollowReport BridgeFollow::report(Elapsed now) const {
    FollowReport r;
    r.outcome = outcome_at(now);
    r.progress = progress_;
    r.tag = tag_;
    r.bridges = bridge_states();
    if (r.outcome != FollowOutcome::Bootstrapped) {
        if (const std::optional<Seen>& seen = seen_for(r.outcome))
            r.warning = seen->text;
    }
    const std::string at = "stopped at " + std::to_string(progress_) + " %";
    std::string s;
    bool say_silence = false;
    switch (r.outcome) {
        case FollowOutcome::Following:
            s = "following tor: " + std::to_string(progress_) + " %";
            if (!tag_.empty())
                s += " (" + tag_ + ")";
            break;
        case FollowOutcome::Bootstrapped:
            s = "bootstrapped 100 % through bridges";
            break;
        case FollowOutcome::AppArmor:
            // The program's path is known only from a "Managed proxy" line. When the verdict rests
            // on "Operation not permitted" alone, the sentence speaks of the rule without quoting
            // it.
            s = at + ": AppArmor did not let tor start the transport program (add " +
                (proxy_program_.empty()
                     ? std::string("its rule")
                     : "the rule \"" + apparmor_rule_for(proxy_program_) + "\"") +
                " to " + APPARMOR_TOR_LOCAL + ")";
            break;
        case FollowOutcome::ProxyFailed:
            s = at +
                ": the transport program failed to start (is it installed at the path its "
                "ClientTransportPlugin line gives?)";
            break;
        case FollowOutcome::NoTransport:
            s = at + ": no ClientTransportPlugin line serves the bridge's transport";
            break;
        case FollowOutcome::NoHandshake:
            s = at +
                ": the bridge does not answer the handshake: its address or cert is wrong, or "
                "the bridge is down";
            say_silence = true;
            break;
        case FollowOutcome::NoAttempt:
            s = at + ": tor did not begin to connect to any bridge";
            say_silence = true;
            break;
        case FollowOutcome::Stalled:
            s = at + " (" + tag_ + "): a bridge answered, but tor got no further";
            break;
        case FollowOutcome::Lost:
            s = "could not follow tor: " + lost_;
            if (progress_ > 0)
                s += " (it was at " + std::to_string(progress_) + " %)";
            break;
    }
    // `warning` keeps the full text; only the quotation is shortened. That tor gave no warning is
    // said just for the verdicts that can come from silence alone.
    if (r.outcome != FollowOutcome::Following && r.outcome != FollowOutcome::Bootstrapped) {
        if (!r.warning.empty()) {
            std::string quoted = r.warning.size() > MAX_QUOTED
                                     ? r.warning.substr(0, MAX_QUOTED) + "\u2026"
                                     : r.warning;
            s += "; tor's last warning: \"" + quoted + "\"";
        } else if (say_silence) {
            s += "; tor gave no warning";
        }
    }
    r.sentence = std::move(s);
    return r;
}

}  // namespace dudirid
