/*
 * Builds a complete tor network on loopback and gives tests the means to drive it. start() makes
 * the keys, whose fingerprints go into the DirAuthority lines that all torrcs share, then starts
 * the authorities, waits for their consensus and starts the relays. wait_ready() then asks the
 * routers over control connections what they know of each other. A control connection sorts what
 * it reads into replies and events, so that waiting for one keeps the other. Failures come back as
 * text, with empty text for success.
 */
#include "private_network.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>

#include "system/child.hpp"
#include "system/command.hpp"
#include "system/control_auth.hpp"
#include "system/control_values.hpp"
#include "system/net.hpp"
#include "system/random_password.hpp"
#include "system/tor_ops.hpp"

namespace dudirid::test {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int AUTHORITIES = 3;
constexpr int EXITS = 2;
// 3 + 2 + 2 make the 7 routers that wait_ready() expects in the consensus.
constexpr int MIDDLES = 2;
constexpr int WEB_PORT = 5500;

// An owner-only folder, as tor wants its DataDirectory and onion services.
const std::string& owner_only(const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    // The chmod also covers a folder that was there already, where mkdir fails and leaves the mode
    // as it was.
    return dir;
}

// The second word of the first line of `text` that begins with `key`.
std::string value_after(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The space ends the key, so "auth1" does not match a line that begins with "auth10".
        if (!line.starts_with(key + " "))
            continue;
        std::istringstream words(line.substr(key.size()));
        std::string value;
        words >> value;
        return value;
    }
    return {};
}

// A connection to 127.0.0.1:`port`, made within a second: its socket, or
// -1 with `error` (an errno value).
int connect_loopback(int port, int& error) {
    bool connected = false;
    Fd fd(start_connect({Listener::Kind::Tcp, "127.0.0.1", port, {}}, connected, error));
    // The connection may still be under way here; a socket that turns writable has finished
    // connecting, well or badly, and connect_error() tells which.
    if (fd.get() >= 0 && !connected) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) != 1)
            error = ETIMEDOUT;
        else if ((error = connect_error(fd.get())) == 0)
            connected = true;
    }
    // release() passes the socket on to the caller, who must close it.
    return connected ? fd.release() : -1;
}

// Waits for children of this process to end, each at `deadline` at the
// latest (then stopped). How each ended, as a command result code.
std::vector<int> wait_all(const std::vector<pid_t>& pids, SteadyClock::time_point deadline) {
    // The codes come in the order of `pids`, one for each. The children run side by side and share
    // one deadline, so waiting for them in turn does not add up their times. A pid of 0 or less, a
    // child that never started, gives RC_NOT_RUN without a wait.
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int code = RC_NOT_RUN;
        while (pid > 0 && !reap_if_ended(pid, code)) {
            if (SteadyClock::now() > deadline) {
                stop_process_tree(pid);
                code = RC_NOT_RUN;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        codes.push_back(code);
    }
    return codes;
}

// The lines every tor of the network carries, authorities and relays, and
// those of the test alike. The smallest voting interval tor takes in a
// testing network; relays that count as reachable at once, and paths from
// a quarter of them.
std::string testing_lines(const std::string& dir_authorities) {
    // `dir_authorities` is empty or ends in a newline, so callers can append further lines
    // directly. The list is empty until make_keys() has filled it.
    return "TestingTorNetwork 1\n"
           "AssumeReachable 1\n"
           "PathsNeededToBuildCircuits 0.25\n"
           "TestingDirAuthVoteExit *\n"
           "TestingDirAuthVoteHSDir *\n"
           "TestingDirAuthVoteGuard *\n"
           "TestingMinExitFlagThreshold 0\n"
           "V3AuthNIntervalsValid 2\n"
           "ShutdownWaitLength 0\n"
           "Sandbox 0\n"
           "SafeLogging 0\n"
           "LogTimeGranularity 1\n"
           "__OwningControllerProcess " +
           std::to_string(::getpid()) + "\n" + dir_authorities;
}

}  // namespace

PrivateNetworkTools PrivateNetworkTools::find() {
    return {on_path("tor"), on_path("tor-gencert"), on_path("curl"), on_path("python3")};
}

// ------------------------------------------------------------ ControlClient

std::string ControlClient::open(int port, const std::string& password, Millis timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    int error = 0;
    // Drops an earlier connection first, so the same object can be opened again.
    fd_.reset();
    while (!is_open()) {
        fd_.reset(connect_loopback(port, error));
        if (is_open())
            break;
        if (SteadyClock::now() > deadline)
            return "no control port on 127.0.0.1:" + std::to_string(port) + " (errno " +
                   std::to_string(error) + ")";
        std::this_thread::sleep_for(100ms);
    }
    // What an earlier connection left behind, half a line or an unread reply, must not be taken
    // for the answer to the login below.
    reader_ = ControlReader(MAX_CONTROL_LINE_BYTES, 1024 * 1024);
    replies_.clear();
    events_.clear();
    // The login gets at least 5 s of its own, however short `timeout` is: with the 2 s that
    // wait_ready() passes, connecting may take 2 s and the reply another 5.
    std::optional<ControlMessage> reply =
        command(authenticate_command(password), Millis(std::max<long>(timeout.count(), 5000)));
    if (!reply || reply->code != 250) {
        fd_.reset();
        return "tor did not take the password on 127.0.0.1:" + std::to_string(port) +
               (reply && !reply->lines.empty() ? ": " + reply->lines[0].text : "");
    }
    return {};
}

// True means the connection still stands, not that something came: a quiet poll returns true as
// well. Callers therefore loop and look at their queue and their deadline themselves.
bool ControlClient::receive(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    // Waits 200 ms at most per call, and not at all once the deadline has passed: a negative
    // remainder is clamped to 0, where poll would take it as no limit.
    if (::poll(&p, 1, int(std::clamp<long>(left.count(), 0, 200))) != 1)
        return true;
    std::string bytes;
    const ReadStatus st = read_available(fd_.get(), bytes, 64 * 1024);
    if (!reader_.feed(bytes) || st == ReadStatus::End || st == ReadStatus::Error) {
        fd_.reset();
        return false;
    }
    // Events can arrive between a command and its reply. Two queues let command() pass over them
    // and wait_event() find them later.
    for (ControlMessage& m : reader_.take())
        (m.is_event() ? events_ : replies_).push_back(std::move(m));
    return true;
}

std::optional<ControlMessage> ControlClient::command(const std::string& line, Millis timeout) {
    // Accepts lines with or without their line end, so ready-made commands are not ended twice,
    // which would send an empty command.
    const std::string sent = line.ends_with("\r\n") ? line : line + "\r\n";
    if (!is_open() || !send_now(fd_.get(), sent))
        return std::nullopt;
    const auto deadline = SteadyClock::now() + timeout;
    while (replies_.empty() && SteadyClock::now() < deadline)
        if (!receive(deadline))
            return std::nullopt;
    if (replies_.empty())
        return std::nullopt;
    ControlMessage reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
}

std::optional<std::vector<std::string>> ControlClient::getinfo(const std::string& key,
                                                               Millis timeout) {
    std::optional<ControlMessage> reply = command(getinfo_command({key}), timeout);
    if (!reply)
        return std::nullopt;
    // One key was asked for, so its lines are the first and sole entry taken from the result.
    auto values = getinfo_values(*reply, {key});
    if (!values)
        return std::nullopt;
    return std::move(values->front());
}

std::optional<ControlMessage> ControlClient::wait_event(
    const std::function<bool(const ControlMessage&)>& match, Millis timeout) {
    // The queue is emptied before the deadline is checked, so kept events are looked at even with
    // a timeout of 0, and so are those the last receive() brought. Events that `match` refuses are
    // dropped, and a later call cannot find them.
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        while (!events_.empty()) {
            ControlMessage event = std::move(events_.front());
            events_.pop_front();
            if (match(event))
                return event;
        }
        if (SteadyClock::now() >= deadline || !is_open() || !receive(deadline))
            return std::nullopt;
    }
}

// Also returns when time runs out or the connection fails, with whatever phase came last, or empty
// text if none did. The caller has to look for 100 in it. A getinfo() under way has its own 10 s
// limit, so the call can outlast `timeout` by that much.
std::string ControlClient::wait_bootstrapped(Millis timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    std::string last;
    while (true) {
        std::optional<std::vector<std::string>> value = getinfo("status/bootstrap-phase");
        if (value && !value->empty()) {
            last = value->front();
            std::optional<BootstrapPhase> phase = parse_bootstrap_phase(last);
            if (phase && phase->progress == 100)
                return last;
        }
        if (SteadyClock::now() > deadline || !is_open())
            return last;
        std::this_thread::sleep_for(250ms);
    }
}

std::optional<std::vector<std::string>> circuit_hops(const std::vector<std::string>& status,
                                                     const std::string& id) {
    for (const std::string& line : status) {
        // "ID STATE $FP~nick,$FP~nick,... KEY=value ..."
        std::istringstream words(line);
        // Words missing from a short line stay empty. A listed circuit with no third word thus
        // gives an empty list of hops, which differs from the nothing returned for an unknown id.
        std::string circuit, state, path;
        words >> circuit >> state >> path;
        if (circuit != id)
            continue;
        std::vector<std::string> hops;
        std::istringstream names(path);
        for (std::string name; std::getline(names, name, ',');) {
            std::optional<RelayName> relay = parse_relay_name(name);
            // One name that does not parse gives up the whole path, rather than returning a list
            // with a hop missing.
            if (!relay)
                return std::nullopt;
            hops.push_back(relay->fingerprint);
        }
        return hops;
    }
    return std::nullopt;
}

Fetched fetch(const std::string& curl, int socks_port, const std::string& url,
              std::chrono::seconds timeout) {
    // -q: no ~/.curlrc; the proxy given here wins over *_proxy variables.
    RunOptions options;
    // curl's own limit strikes first, so it can still print its error: with the default 30 s,
    // run_cmd() waits 35.
    options.time_limit = timeout + 5s;
    options.stdout_only = true;
    CmdResult r = run_cmd({curl, "-q", "-sS", "--max-time", std::to_string(timeout.count()),
                           "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port), url},
                          options);
    if (r.rc == 0)
        return {0, r.out, {}};
    // On failure the captured text goes to `errors` and `body` stays empty, so a partial page
    // cannot pass for a fetched one.
    return {r.rc, {}, r.out};
}

// ----------------------------------------------------------- LocalWebServer

LocalWebServer::LocalWebServer(const std::string& python3, const std::string& dir, int port)
    : dir_(dir), port_(port), page_("private network page " + random_password(16) + "\n") {
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/www").c_str(), 0755);
    // The page is in place before the server starts. The constructor does not wait for the port to
    // open; wait_ready() does.
    write_text(dir + "/www/index.html", page_);
    pid_ = start_child({python3, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                        "--directory", dir + "/www"},
                       dir + "/web.log");
}

std::string LocalWebServer::wait_ready(Millis timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
        int error = 0;
        // The probe's socket is a temporary and is gone again before the return.
        if (Fd(connect_loopback(port_, error)).get() >= 0)
            return {};
        int code = 0;
        if (pid_ <= 0 || reap_if_ended(pid_, code)) {
            // The child has been reaped or never ran. Forgetting its pid keeps stop() from
            // signalling another process that was given the same number.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    return "the web server does not listen on " + url() + ":\n" + read_text(dir_ + "/web.log");
}

// May be called more than once: the first call clears the pid, and the destructor calls it again.
void LocalWebServer::stop() {
    if (pid_ > 0)
        stop_process_tree(pid_);
    pid_ = -1;
}

// ----------------------------------------------------------- PrivateNetwork

PrivateNetwork::PrivateNetwork(PrivateNetworkTools tools, std::string dir)
    : tools_(std::move(tools)), dir_(std::move(dir)), password_(random_password(24)) {
    // The hash goes into the torrc files; the plain password stays here for the control
    // connections that log in.
    hashed_password_ = tor_hash_password(password_);
    auto add = [&](const std::string& nick, RouterRole role, int index) {
        // The index keeps ports apart: authorities use 0 to 2, exits 10 and 11, middles 12 and 13.
        // So auth1 has ORPort 5101 and control port 5301, and middle0 has 5112 and 5312. The
        // fingerprint stays empty until make_keys() reads it.
        routers_.push_back({nick, {}, role, 5100 + index, 5300 + index, dir_ + "/" + nick});
    };
    // Authorities come first, as start() takes the front router's folder to look for the
    // consensus.
    for (int i = 0; i < AUTHORITIES; ++i)
        add("auth" + std::to_string(i), RouterRole::Authority, i);
    for (int i = 0; i < EXITS; ++i)
        add("exit" + std::to_string(i), RouterRole::Exit, 10 + i);
    for (int i = 0; i < MIDDLES; ++i)
        add("middle" + std::to_string(i), RouterRole::Middle, 10 + EXITS + i);
    // Room for all routers at once, so start_router() does not make the vector move tor processes
    // that already run.
    tors_.reserve(routers_.size());
}

std::vector<Router> PrivateNetwork::with_role(RouterRole role) const {
    std::vector<Router> out;
    for (const Router& r : routers_)
        if (r.role == role)
            out.push_back(r);
    return out;
}

// Works in two passes: the first starts all key makers, the second reads what they wrote. The
// second pass must come after wait_all(), and it fills in the fingerprints and the DirAuthority
// lines that router_torrc() and client_torrc() use.
std::string PrivateNetwork::make_keys() {
    // All at once: each makes RSA keys for about a second.
    const std::string empty = dir_ + "/empty-torrc";
    write_text(empty, "");
    write_text(dir_ + "/empty-passphrase", "\n");
    std::vector<pid_t> pids;
    for (const Router& r : routers_) {
        owner_only(r.dir);
        const std::string data = owner_only(r.dir + "/data");
        if (r.role == RouterRole::Authority) {
            const std::string keys = owner_only(data + "/keys");
            pids.push_back(start_child(
                {tools_.tor_gencert, "--create-identity-key", "--passphrase-fd", "0", "-m", "12",
                 "-a", "127.0.0.1:" + std::to_string(r.or_port + 100), "-i",
                 keys + "/authority_identity_key", "-s", keys + "/authority_signing_key", "-c",
                 keys + "/authority_certificate"},
                r.dir + "/gencert.out", dir_ + "/empty-passphrase"));
        }
        // With --list-fingerprint tor makes its identity keys in the DataDirectory, writes the
        // fingerprint file and exits. It does so just for a relay, hence an ORPort, which is not
        // the one used later. The empty files keep the host's own torrc out.
        pids.push_back(
            start_child({tools_.tor, "--defaults-torrc", empty, "-f", empty, "--DataDirectory",
                         data, "--ORPort", "1", "--Nickname", r.nickname, "--list-fingerprint"},
                        r.dir + "/fingerprint.out"));
    }
    // 10 children in all: two for each of the 3 authorities and one for each of the 4 relays.
    const std::vector<int> codes = wait_all(pids, SteadyClock::now() + 120s);
    std::string why;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] != 0)
            why += "a key maker ended with " + std::to_string(codes[i]) + "\n";
    dir_authorities_.clear();
    for (Router& r : routers_) {
        // The file holds the nickname and then the fingerprint, so the nickname is the key. A
        // missing file gives empty text, which fails the length check.
        r.fingerprint = value_after(read_text(r.dir + "/data/fingerprint"), r.nickname);
        if (r.fingerprint.size() != 40)
            why += r.nickname + " has no fingerprint: " + read_text(r.dir + "/fingerprint.out");
        if (r.role != RouterRole::Authority)
            continue;
        // This is the fingerprint of the authority's long-term voting key, not of its relay
        // identity; the DirAuthority line needs both.
        const std::string v3ident =
            value_after(read_text(r.dir + "/data/keys/authority_certificate"), "fingerprint");
        if (v3ident.size() != 40)
            why +=
                r.nickname + " has no authority certificate: " + read_text(r.dir + "/gencert.out");
        dir_authorities_ += "DirAuthority " + r.nickname + " orport=" + std::to_string(r.or_port) +
                            " no-v2 v3ident=" + v3ident +
                            " 127.0.0.1:" + std::to_string(r.or_port + 100) + " " + r.fingerprint +
                            "\n";
    }
    return why;
}

std::string PrivateNetwork::router_torrc(const Router& r) const {
    // Needs dir_authorities_, so make_keys() has to come first. The SOCKS port is 0: routers serve
    // no local clients.
    std::string t = testing_lines(dir_authorities_) + "Nickname " + r.nickname + "\n" +
                    own_lines(r.dir, 0, r.control_port) +
                    "Address 127.0.0.1\n"
                    "ORPort 127.0.0.1:" +
                    std::to_string(r.or_port) +
                    "\n"
                    // Relays never ask the host's resolver.
                    "ServerDNSResolvConfFile " +
                    dir_ + "/resolv.conf\nServerDNSDetectHijacking 0\n";
    switch (r.role) {
        case RouterRole::Authority:
            // The authorities vote on a common schedule, so all get the same times. Votes and
            // signatures take 2 + 2 s, which leaves 6 s of the 10 s interval.
            t += "DirPort 127.0.0.1:" + std::to_string(r.or_port + 100) +
                 "\n"
                 "AuthoritativeDirectory 1\n"
                 "V3AuthoritativeDirectory 1\n"
                 "ContactInfo " +
                 r.nickname +
                 "@private-network.invalid\n"
                 "ExitRelay 0\n"
                 "ExitPolicy reject *:*\n"
                 "TestingV3AuthInitialVotingInterval 10\n"
                 "TestingV3AuthInitialVoteDelay 2\n"
                 "TestingV3AuthInitialDistDelay 2\n"
                 "V3AuthVotingInterval 10\n"
                 "V3AuthVoteDelay 2\n"
                 "V3AuthDistDelay 2\n";
            break;
        case RouterRole::Exit:
            // A microdescriptor sums up "accept 127.0.0.1:*" alone as
            // "reject 1-65535", no exit at all: "accept *:*" too, which
            // reaches nothing but loopback in this namespace. Streams from
            // relays the exit has not heard of yet are taken.
            t += "ExitRelay 1\n"
                 "ExitPolicyRejectPrivate 0\n"
                 "ExitPolicy accept 127.0.0.1:*\n"
                 "ExitPolicy accept *:*\n"
                 "ExitPolicy reject *:*\n"
                 "RefuseUnknownExits 0\n";
            break;
        case RouterRole::Middle:
            t += "ExitRelay 0\nExitPolicy reject *:*\n";
            break;
    }
    return t;
}

std::string PrivateNetwork::start_router(const Router& r) {
    // The process is stored even when it did not start, so the text returned here is what tells
    // the caller.
    tors_.emplace_back(tools_.tor, r.dir, router_torrc(r));
    return tors_.back().started() ? std::string() : r.nickname + " did not start\n";
}

std::string PrivateNetwork::start() {
    owner_only(dir_);
    write_text(dir_ + "/resolv.conf", "nameserver 127.0.0.1\n");
    // Started early, so it can come up while the keys are being made; whether it listens is
    // checked at the end.
    web_.emplace(tools_.python3, dir_ + "/web", WEB_PORT);
    std::string why = make_keys();
    if (!why.empty())
        return why;
    for (const Router& r : routers_)
        if (r.role == RouterRole::Authority)
            why += start_router(r);
    // Relays that come before the first consensus get 404 and back off for
    // seconds; after it they join at once.
    const std::string consensus = routers_.front().dir + "/data/cached-consensus";
    const auto deadline = SteadyClock::now() + 60s;
    // An authority that did not start skips this wait, as `why` is no longer empty.
    while (why.empty() && ::access(consensus.c_str(), R_OK) != 0) {
        // Just the authorities are in tors_ so far. One that has stopped ends the wait at once,
        // with its log.
        for (TorProcess& t : tors_)
            if (!t.running())
                return "an authority stopped:\n" + logs();
        if (SteadyClock::now() > deadline)
            return "the authorities published no consensus in 60 s:\n" + logs();
        std::this_thread::sleep_for(100ms);
    }
    for (const Router& r : routers_)
        if (r.role != RouterRole::Authority)
            why += start_router(r);
    if (why.empty())
        why = web_->wait_ready(30s);
    return why;
}

std::string PrivateNetwork::wait_ready(std::chrono::seconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    const std::size_t all = routers_.size();
    // The connections are kept from round to round, so a router is logged in to again only after
    // its connection was lost or never made.
    std::vector<ControlClient> clients(all);
    std::string state;
    while (true) {
        bool ready = true;
        state.clear();
        for (std::size_t i = 0; i < all; ++i) {
            const Router& r = routers_[i];
            // A router that cannot be asked keeps 0 and 0, which makes the round not ready and
            // shows up in `state`.
            std::size_t listed = 0, described = 0;
            if (!clients[i].is_open())
                clients[i].open(r.control_port, password_, 2s);
            // The consensus entry of a router has one line starting with "r ", and a
            // microdescriptor has one "onion-key" line, so counting these lines counts the routers
            // known. With 7 routers both counts must reach 7 on all of them.
            if (auto ns = clients[i].getinfo("ns/all"))
                for (const std::string& line : *ns)
                    listed += line.starts_with("r ") ? 1 : 0;
            if (auto md = clients[i].getinfo("md/all"))
                for (const std::string& line : *md)
                    described += line.starts_with("onion-key") ? 1 : 0;
            ready = ready && listed >= all && described >= all;
            state += r.nickname + ": " + std::to_string(listed) + " listed, " +
                     std::to_string(described) + " microdescriptors\n";
        }
        if (ready)
            return {};
        // `state` was built anew in this round, so the message shows the latest counts.
        if (SteadyClock::now() > deadline)
            return "the network is not ready:\n" + state + logs();
        std::this_thread::sleep_for(500ms);
    }
}

std::string PrivateNetwork::client_torrc(const std::string& extra) const {
    // In a network of 7 routers guards and vanguards-lite keep choosing a
    // relay twice in one path, which it refuses; a circuit that fails then
    // is given up after 10 s instead of a learned minute.
    return testing_lines(dir_authorities_) +
           "VanguardsLiteEnabled 0\n"
           "UseEntryGuards 0\n"
           "LearnCircuitBuildTimeout 0\n"
           "CircuitBuildTimeout 10\n" +
           extra;
}

std::string PrivateNetwork::own_lines(const std::string& dir, int socks_port,
                                      int control_port) const {
    // mkdir makes one level at a time, so `dir` comes before `dir`/data.
    owner_only(dir);
    owner_only(dir + "/data");
    return "DataDirectory " + dir + "/data\n" +
           (socks_port > 0
                ? "SocksPort 127.0.0.1:" + std::to_string(socks_port) + " ExtendedErrors\n"
                : std::string("SocksPort 0\n")) +
           "ControlPort 127.0.0.1:" + std::to_string(control_port) + "\n" +
           "HashedControlPassword " + hashed_password_ + "\n" + "CookieAuthentication 0\n" +
           "Log notice file " + dir + "/notice.log\n";
}

TorProcess PrivateNetwork::start_tor(const std::string& dir, const std::string& torrc) const {
    // The caller owns this tor. It is not in tors_, so neither stop() nor logs() covers it.
    return TorProcess(tools_.tor, owner_only(dir), torrc);
}

std::string PrivateNetwork::logs() const {
    std::string out;
    for (const Router& r : routers_) {
        std::string notices = read_text(r.dir + "/notice.log");
        // Keeps the end, where the reason for a failure usually stands: of 3500 bytes the first
        // 500 go.
        if (notices.size() > 3000)
            notices = "…" + notices.substr(notices.size() - 3000);
        out += "--- " + r.nickname + ":\n" + read_text(r.dir + "/tor.out") + notices;
    }
    return out;
}

// Safe to repeat, and the destructor does so. The stopped entries and web_ stay in place, so
// logs() and web() can still be used afterwards.
void PrivateNetwork::stop() {
    for (TorProcess& t : tors_)
        t.stop();
    if (web_)
        web_->stop();
}

}  // namespace dudirid::test
