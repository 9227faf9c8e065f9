/*
 * Follows tor over its control connection from the event loop, without blocking. start() collects
 * the listeners the torrc names, try_login() tries them one at a time, and logged_in() takes the
 * descriptor of a successful login and has it watched. From then on readable() feeds what tor
 * sends to follow_, while tick() sends the queries follow_ asks for and reports progress. A fatal
 * failure before that point goes through lose(), which tells follow_ the reason; finish() then
 * closes everything and hands the last report to done_.
 */
#include "ui/bridge_follow_watch.hpp"

#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#include "system/net.hpp"
#include "system/secrets.hpp"
#include "ui/socket_watch.hpp"

namespace dudirid {

namespace {

// The most taken of what tor sends in one read.
constexpr std::size_t READ_CAP = MAX_CONTROL_MESSAGE_BYTES;

// Why tor cannot be followed through a control socket that is for root and
// tor's group only.
std::string no_access(const Listener& where) {
    return "no access to tor's control connection at " + where.text() +
           " (root or the debian-tor group needed)";
}

}  // namespace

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

// Destroying a running watch closes its connection without calling done_.
BridgeFollowWatch::~BridgeFollowWatch() {
    close_socket();
}

Elapsed BridgeFollowWatch::now() const {
    return Elapsed(clock_.elapsed());
}

void BridgeFollowWatch::start() {
    // Set before anything can fail: finish() does nothing while this is false, so a lose() below
    // would never reach done_. done_ can therefore run before start() returns.
    running_ = true;
    clock_.start();
    std::optional<TorPorts> ports = read_tor_ports(config_.torrc_path, config_.defaults_torrc_path);
    if (!ports) {
        lose("the torrc could not be read");
        return;
    }
    // Where the status line looks too.
    ControlPlaces places = control_places(*ports);
    if (places.no_access) {
        lose(no_access(places.listeners.front()));
        return;
    }
    for (const Listener& l : places.listeners)
        if (l.kind != Listener::Kind::Auto)
            listeners_.push_back(l);
    // Empty in two cases, which the message tells apart: nothing was named, or only auto listeners
    // were, and the loop left those out.
    if (listeners_.empty()) {
        lose(places.listeners.empty()
                 ? "the torrc names no control port or control socket"
                 : "tor picks its control port itself (auto) and has not written where");
        return;
    }
    cookie_file_ = std::move(ports->cookie_file);
    tor_ = tor_identity(ports->user);
    // Started before the first try, because a try that ended the watch at once could not stop a
    // ticker started after it.
    ticker_->start(config_.tick);
    try_login();
}

void BridgeFollowWatch::try_login() {
    // While tor starts nothing may listen yet: each listener in turn, again
    // and again, until one lets the program in or the time is up.
    const Listener where = listeners_.front();
    // The listener just taken goes to the back: with A and B the tries run A, B, A. `where` is a
    // copy because this moves the elements.
    std::rotate(listeners_.begin(), listeners_.begin() + 1, listeners_.end());
    // Counted from the start of the try. With the default 500 ms, a try that fails after 10 ms
    // waits for the first tick past 500 ms, while one that took 600 ms is followed at the next
    // tick.
    next_try_ = now() + config_.retry;
    login_ = new ControlLogin(this, where, true, {cookie_file_, config_.password}, tor_,
                              config_.timeout, [this](ControlLogin::Outcome o) { logged_in(o); });
    login_->start();
}

void BridgeFollowWatch::logged_in(ControlLogin::Outcome outcome) {
    using O = ControlLogin::Outcome;
    ControlLogin* login = login_;
    // Cleared first, so that close_socket(), reached through lose(), leaves this login alone and
    // tick() sees no try under way.
    login_ = nullptr;
    // Its call is still running.
    login->deleteLater();
    const std::string where = login->where().text();
    // Closed and Open alone lead to another try. Every other failure ends the watch at once, even
    // if other listeners have not been tried yet.
    switch (outcome) {
        case O::Closed:
        case O::Open:
            // Tried again on the next tick.
            last_error_ = where + " does not answer";
            return;
        case O::Foreign:
            lose(where + " is held by uid " + std::to_string(login->holder()) +
                 ", not by tor: nothing was sent to it");
            return;
        case O::OwnerUnknown:
            lose("who holds " + where + " could not be found out: nothing was sent to it");
            return;
        case O::NoAccess:
            lose(no_access(login->where()));
            return;
        case O::NotTor:
            lose("what answers at " + where + " is not tor");
            return;
        case O::NoWayIn:
            lose("no access to tor's control connection at " + where +
                 " (root or the debian-tor group can read its cookie; else type the control "
                 "password on the Edit Configuration page)");
            return;
        case O::Ready:
            break;
    }
    // fd_ owns the descriptor from here on, and tick() takes a set fd_ to mean logged in.
    fd_.reset(login->release_fd());
    std::string authenticate = login->take_authenticate();
    // The follow-up's first request begins with the AUTHENTICATE line. It is
    // made around a stand-in of the same length, into which the line is
    // then copied: no buffer that grew on the way keeps a copy of the secret.
    std::string request = follow_.start(std::string(authenticate.size(), 'X'));
    std::copy(authenticate.begin(), authenticate.end(), request.begin());
    wipe(authenticate);
    // The result is kept rather than tested here, so that the request is wiped before the early
    // return too.
    const bool sent = send_now(fd_.get(), request);
    wipe(request);
    if (!sent) {
        lose("tor's control connection failed");
        return;
    }
    read_ = watch(fd_.get(), QSocketNotifier::Read, this, [this] { readable(); });
}

void BridgeFollowWatch::readable() {
    if (!running_)
        return;
    const ReadStatus got = read_available(fd_.get(), buffer_, READ_CAP);
    follow_.receive(buffer_, now());
    buffer_.clear();
    // Told only after the bytes read along with the end were handed over, so follow_ sees them
    // before it hears of the loss.
    if (got != ReadStatus::Data && got != ReadStatus::Again)
        follow_.connection_lost("tor closed the control connection", now());
    if (follow_.finished(now()))
        finish();
}

void BridgeFollowWatch::tick() {
    if (!running_)
        return;
    // No descriptor yet means the login phase: start the next try if none is under way and its
    // time has come.
    if (fd_.get() < 0) {
        if (login_ == nullptr && now() >= next_try_) {
            // Checked only when a new try is due. With the default 20 s limit, a try begun at 19.9
            // s still runs to its end.
            if (now() >= Elapsed(config_.connect_limit)) {
                lose("could not reach tor's control connection (" + last_error_ + ")");
                return;
            }
            try_login();
        }
        return;
    }
    const std::string query = follow_.poll(now());
    if (!query.empty() && !send_now(fd_.get(), query))
        follow_.connection_lost("tor's control connection failed", now());
    // Asked here as well as in readable(), since the follow-up can end by time alone, with nothing
    // arriving from tor.
    if (follow_.finished(now())) {
        finish();
        return;
    }
    const FollowReport report = follow_.report(now());
    std::string shown = report.sentence;
    for (const BridgeState& b : report.bridges)
        shown += "\n" + b.text();
    // The joined text serves as the key for a change: progress_ runs when the sentence or a
    // bridge's text differs, not on each tick.
    if (shown != last_shown_ && progress_) {
        last_shown_ = std::move(shown);
        progress_(report);
    }
}

void BridgeFollowWatch::lose(const std::string& why) {
    // The reason has to reach follow_ before finish(), which takes the final report from it.
    follow_.connection_lost(why, now());
    finish();
}

void BridgeFollowWatch::finish() {
    if (!running_)
        return;
    // Cleared before the rest, so a second call returns above and done_ runs once per start(). The
    // connection is already closed when done_ is called.
    running_ = false;
    ticker_->stop();
    close_socket();
    if (done_)
        done_(follow_.report(now()));
}

void BridgeFollowWatch::close_socket() {
    drop_login(login_);
    // The notifier goes before the descriptor is closed, as it must not watch a number that is
    // closed or already reused.
    unwatch(read_);
    fd_.reset();
}

}  // namespace dudirid
