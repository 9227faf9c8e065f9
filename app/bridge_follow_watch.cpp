/*
 * Finds tor's control listeners in its configuration files, connects to one, authenticates and
 * then passes text between the socket and follow_, which decides what to ask and when the watch is
 * over. A timer drives retries, deadlines and queries, while socket notifiers bring in the
 * replies. phase_ goes from Connecting through Info to Following and decides what a tick or
 * arriving text means. Success and failure both end in finish(), which hands the last report to
 * done_.
 */
#include "app/bridge_follow_watch.hpp"

#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "system/net.hpp"

namespace dudirid {

namespace {

// The most taken of what tor sends in one read.
constexpr std::size_t READ_CAP = MAX_CONTROL_MESSAGE_BYTES;
// How long tor may take to answer PROTOCOLINFO.
constexpr std::chrono::milliseconds INFO_LIMIT{5000};

// Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead store.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

bool offers(const ProtocolInfo& info, const char* method) {
    return std::find(info.methods.begin(), info.methods.end(), method) != info.methods.end();
}

}  // namespace

// No value means the ports could not be read; an empty list means the files name no usable place,
// and start() words the two differently. ControlSocket is looked at only when no listener other
// than Auto is left.
std::optional<ControlPlaces> control_places(const std::string& torrc_path,
                                            const std::string& defaults_path) {
    std::optional<TorPorts> ports = read_tor_ports(torrc_path, defaults_path);
    if (!ports)
        return std::nullopt;
    ControlPlaces places;
    places.cookie_file = ports->cookie_file;
    for (const Listener& l : ports->control)
        if (l.kind != Listener::Kind::Auto)
            places.listeners.push_back(l);
    if (!places.listeners.empty())
        return places;
    // Debian's service opens a control socket from its defaults file.
    const std::string torrc = read_small_file(torrc_path, MAX_TORRC_BYTES).value_or("");
    const std::string defaults = read_small_file(defaults_path, MAX_TORRC_BYTES).value_or("");
    std::vector<std::string> values;
    for (const std::string& v :
         option_values(parse_torrc_lines(defaults), parse_torrc_lines(torrc), "ControlSocket")) {
        if (v == "0")
            continue;
        // Gives a bare path the prefix that marks a socket: /run/tor/control becomes
        // unix:/run/tor/control.
        values.push_back(v.starts_with("unix:") ? v : "unix:" + v);
    }
    places.listeners = parse_port_values(values);
    return places;
}

// follow_ is built from config_.limits, so the class must declare config_ first: members are
// initialised in declaration order.
BridgeFollowWatch::BridgeFollowWatch(Config config, std::vector<BridgeLine> bridges,
                                     std::vector<std::string> apparmor_refused,
                                     std::function<void(const FollowReport&)> progress,
                                     std::function<void(const FollowReport&)> done, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      follow_(std::move(bridges), config_.limits, std::move(apparmor_refused)),
      progress_(std::move(progress)),
      done_(std::move(done)) {
    ticker_ = new QTimer(this);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
}

BridgeFollowWatch::~BridgeFollowWatch() {
    close_socket();
}

// Time since start(); next_try_ and the times given to follow_ are all on this clock.
Elapsed BridgeFollowWatch::now() const {
    return Elapsed(clock_.elapsed());
}

// done_ can run before this returns, since lose() finishes at once when there is nowhere to
// connect to.
void BridgeFollowWatch::start() {
    running_ = true;
    clock_.start();
    std::optional<ControlPlaces> places =
        control_places(config_.torrc_path, config_.defaults_torrc_path);
    if (!places) {
        lose("the torrc could not be read");
        return;
    }
    if (places->listeners.empty()) {
        lose("the torrc names no control port or control socket");
        return;
    }
    listeners_ = std::move(places->listeners);
    cookie_file_ = std::move(places->cookie_file);
    ticker_->start(config_.tick);
    try_connect();
}

// Needs a non-empty listeners_, which start() ensures. After a failed attempt fd_ is negative, and
// tick() calls this again once next_try_ has passed.
void BridgeFollowWatch::try_connect() {
    // While tor starts nothing may listen yet: each listener in turn, again
    // and again, until one takes the connection or the time is up.
    const Listener& where = listeners_.front();
    std::rotate(listeners_.begin(), listeners_.begin() + 1, listeners_.end());
    bool is_connected = false;
    int error = 0;
    fd_ = start_connect(where, is_connected, error);
    next_try_ = now() + config_.retry;
    if (fd_ < 0) {
        last_error_ = where.text() + ": " + std::strerror(error);
        return;
    }
    if (is_connected) {
        connected();
        return;
    }
    write_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    connect(write_, &QSocketNotifier::activated, this, [this, text = where.text()] {
        // A connected socket stays writable, so the notifier would keep firing if left on.
        write_->setEnabled(false);
        if (const int err = connect_error(fd_); err != 0) {
            last_error_ = text + ": " + std::strerror(err);
            close_socket();
            return;
        }
        connected();
    });
}

void BridgeFollowWatch::connected() {
    phase_ = Phase::Info;
    // next_try_ now serves as the deadline for the answer: connected at 1200 ms, tick() gives up
    // from 6200 ms on.
    next_try_ = now() + INFO_LIMIT;
    if (!send_now(fd_, "PROTOCOLINFO 1\r\n")) {
        lose("tor's control connection failed");
        return;
    }
    read_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(read_, &QSocketNotifier::activated, this, [this] { readable(); });
}

void BridgeFollowWatch::readable() {
    if (!running_)
        return;
    const ReadStatus got = read_available(fd_, buffer_, READ_CAP);
    const bool more = got == ReadStatus::Data || got == ReadStatus::Again;
    if (phase_ == Phase::Info) {
        ProtocolInfo info;
        const ReplyState reply = parse_protocolinfo(buffer_, info);
        // A reply may come in pieces, so buffer_ is kept and parsed again after the next read.
        // Once the connection has ended, a partial reply counts as a failure.
        if (reply == ReplyState::Incomplete && more)
            return;
        if (reply != ReplyState::Complete) {
            lose("what answers on the control port is not tor");
            return;
        }
        // What tor offers that the program has: no authentication at all,
        // the cookie when it may read it, else the password typed.
        std::optional<std::string> secret;
        if (offers(info, "NULL")) {
            secret = std::string();
        } else {
            if (offers(info, "COOKIE"))
                secret = read_cookie(cookie_file_);
            if (!secret && offers(info, "HASHEDPASSWORD") && config_.password) {
                QByteArray bytes = config_.password().toUtf8();
                std::string password(bytes.constData(), static_cast<std::size_t>(bytes.size()));
                bytes.fill('\0');
                if (!password.empty())
                    secret = std::move(password);
            }
        }
        // An empty secret is valid, for the case without authentication; only a missing value
        // means no way in.
        if (!secret) {
            lose(
                "no access to tor's control connection (root or the debian-tor group can read "
                "its cookie; else type the control password on the Edit Configuration page)");
            return;
        }
        // The request carries the secret too, so both strings are wiped, the request only after
        // sending.
        std::string request = follow_.start(authenticate_command(*secret));
        wipe(*secret);
        const bool sent = send_now(fd_, request);
        wipe(request);
        // The PROTOCOLINFO reply is used up; follow_ must see only what comes after it.
        buffer_.clear();
        phase_ = Phase::Following;
        if (!sent)
            lose("tor's control connection failed");
        return;
    }
    // What was read goes in before the loss is reported, so replies sent just before tor closed
    // are still taken in.
    follow_.receive(buffer_, now());
    buffer_.clear();
    if (!more)
        follow_.connection_lost("tor closed the control connection", now());
    if (follow_.finished(now()))
        finish();
}

void BridgeFollowWatch::tick() {
    if (!running_)
        return;
    switch (phase_) {
        case Phase::Connecting:
            if (fd_ < 0 && now() >= next_try_) {
                // connect_limit counts from start() and is checked only when the next attempt is
                // due, not in the middle of one.
                if (now() >= Elapsed(config_.connect_limit)) {
                    lose("could not connect to tor's control connection (" + last_error_ + ")");
                    return;
                }
                try_connect();
            }
            return;
        case Phase::Info:
            if (now() >= next_try_)
                lose("tor did not answer on its control connection");
            return;
        case Phase::Following:
            break;
    }
    const std::string query = follow_.poll(now());
    if (!query.empty() && !send_now(fd_, query))
        follow_.connection_lost("tor's control connection failed", now());
    if (follow_.finished(now())) {
        finish();
        return;
    }
    const FollowReport report = follow_.report(now());
    if (report.sentence != last_sentence_ && progress_) {
        last_sentence_ = report.sentence;
        progress_(report);
    }
}

// The reason goes into follow_ first, because finish() takes the final report from there.
void BridgeFollowWatch::lose(const std::string& why) {
    follow_.connection_lost(why, now());
    finish();
}

// running_ drops before done_ is called, so done_ runs at most once for each start(). By then the
// timer and socket are shut.
void BridgeFollowWatch::finish() {
    if (!running_)
        return;
    running_ = false;
    ticker_->stop();
    close_socket();
    if (done_)
        done_(follow_.report(now()));
}

// Can run inside a notifier's own signal, by way of readable(), so the notifiers are deleted
// later, not on the spot. They are switched off before the descriptor closes, as its number may be
// reused. A second call does nothing.
void BridgeFollowWatch::close_socket() {
    for (QSocketNotifier** n : {&read_, &write_}) {
        if (*n == nullptr)
            continue;
        (*n)->setEnabled(false);
        (*n)->deleteLater();
        *n = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace dudirid
