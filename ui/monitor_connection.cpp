/*
 * Keeps one logged-in control connection to tor going from the event loop. try_login() finds the
 * listener in the torrc and starts a ControlLogin; logged_in() takes over its socket and sends
 * AUTHENTICATE, and the 250 answer that handle() sees makes the connection Open. From then on
 * readable() feeds the reader, and handle() emits events and gives each other message to the
 * oldest entry of pending_, so replies are matched by order alone. Failures end either in
 * schedule_retry(), which tries again after a growing pause, or in refuse(), which waits to be
 * asked. Both go through close_socket(), which answers what is pending with nullptr.
 */
#include "ui/monitor_connection.hpp"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#include "system/net.hpp"
#include "system/secrets.hpp"
#include "system/torrc_ports.hpp"
#include "ui/socket_watch.hpp"

namespace dudirid {

namespace {

// The most taken of what tor sends in one turn of the event loop: a flood
// of events is read in slices, and the window answers in between.
constexpr std::size_t READ_SLICE = 64 * 1024;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Log events carry any byte tor read; a flood or a broken peer stays
// within the reader's caps.
ControlReader following_reader() {
    return ControlReader(MAX_CONTROL_LINE_BYTES, MAX_CONTROL_MESSAGE_BYTES, Framing::Lenient);
}

}  // namespace

MonitorConnection::MonitorConnection(Config config, QObject* parent)
    : QObject(parent), config_(std::move(config)), reader_(following_reader()) {
    retry_ = new QTimer(this);
    retry_->setSingleShot(true);
    connect(retry_, &QTimer::timeout, this, [this] { try_login(); });
    reply_watch_ = new QTimer(this);
    // Four looks per timeout, at least 100 ms apart: 5000 ms gives one every 1250 ms, so a missing
    // reply is noticed by about 6250 ms.
    reply_watch_->setInterval(std::max<int>(100, int(config_.timeout.count() / 4)));
    connect(reply_watch_, &QTimer::timeout, this, [this] { check_reply_time(); });
}

MonitorConnection::~MonitorConnection() {
    // Waiting replies are dropped unheard, since what they would touch may be going away as well.
    close_socket(false);
}

// Connecting also covers the pause before a retry, so a call then does not cut the pause short.
void MonitorConnection::start() {
    if (state_ == State::Open || state_ == State::Connecting)
        return;
    pause_ = std::chrono::milliseconds(0);
    try_login();
}

void MonitorConnection::reconnect_now() {
    close_socket(true);
    // A retry still due would run try_login() again and drop the login begun below.
    retry_->stop();
    pause_ = std::chrono::milliseconds(0);
    try_login();
}

// The list is kept whatever the state: when not Open it goes out after the next login.
void MonitorConnection::set_events(std::vector<std::string> events) {
    events_ = std::move(events);
    if (state_ == State::Open)
        send(setevents_command(), [](const ControlMessage*) {});
}

// Events BW and NOTICE give "SETEVENTS BW NOTICE\r\n". The command replaces tor's earlier list, so
// an empty one turns all events off.
std::string MonitorConnection::setevents_command() const {
    std::string command = "SETEVENTS";
    for (const std::string& e : events_)
        command += " " + e;
    return command + "\r\n";
}

void MonitorConnection::send(std::string command, Reply reply) {
    if (state_ != State::Open) {
        if (reply)
            reply(nullptr);
        return;
    }
    if (!send_now(fd_.get(), command)) {
        // This reply is not in pending_ yet, so it is told here; lose() tells the ones before it.
        // Each hears exactly once.
        if (reply)
            reply(nullptr);
        lose(QStringLiteral("tor's control connection failed"));
        return;
    }
    Pending p{std::move(reply), {}};
    p.since.start();
    pending_.push_back(std::move(p));
    if (!reply_watch_->isActive())
        reply_watch_->start();
}

void MonitorConnection::set_state(State state, QString status) {
    // Compared before the members are overwritten. The signal comes last, so its slots read the
    // new state and text, and a repeated retry with the same text emits nothing.
    const bool changed = state != state_ || status != status_;
    state_ = state;
    status_ = std::move(status);
    if (changed)
        emit state_changed();
}

void MonitorConnection::try_login() {
    close_socket(true);
    refusal_ = Refusal::None;
    // After a loss the page goes on showing Lost during the attempts, until one opens or is
    // refused.
    if (state_ != State::Lost)
        set_state(State::Connecting, QStringLiteral("Connecting to tor's control connection…"));
    // Read afresh for each attempt, so a torrc changed since the last one counts.
    std::optional<TorPorts> ports = read_tor_ports(config_.torrc_path, config_.defaults_torrc_path);
    if (!ports) {
        refuse(Refusal::Unreadable, QStringLiteral("The torrc cannot be read, so Monitor does "
                                                   "not know where tor's control connection is."));
        return;
    }
    // Where the status line looks too.
    ControlPlaces places = control_places(*ports);
    if (places.no_access) {
        refuse(Refusal::NoAccess, {});
        return;
    }
    listeners_.clear();
    // An Auto listener has no known port to connect to. If only such ones were found, the list
    // ends up empty and the second text below is chosen.
    for (const Listener& l : places.listeners)
        if (l.kind != Listener::Kind::Auto)
            listeners_.push_back(l);
    if (listeners_.empty()) {
        refuse(Refusal::NoControl,
               places.listeners.empty()
                   ? QStringLiteral("The torrc names no control port or control socket, so "
                                    "Monitor cannot reach tor.")
                   : QStringLiteral("tor picks its control port itself (auto) and has not "
                                    "written where."));
        return;
    }
    cookie_file_ = std::move(ports->cookie_file);
    tor_ = tor_identity(ports->user);
    login_ =
        new ControlLogin(this, listeners_.front(), true, {cookie_file_, config_.password}, tor_,
                         config_.timeout, [this](ControlLogin::Outcome o) { logged_in(o); });
    login_->start();
}

void MonitorConnection::logged_in(ControlLogin::Outcome outcome) {
    using O = ControlLogin::Outcome;
    ControlLogin* login = login_;
    // Cleared first, so that close_socket(), reached through refuse() or schedule_retry(), does
    // not drop the login whose callback this is.
    login_ = nullptr;
    // Its call is still running.
    login->deleteLater();
    const QString where = q(login->where().text());
    switch (outcome) {
        case O::Closed:
        // Only these two outcomes are tried again by themselves; the refusals below stop the
        // timer.
        case O::Open:
            schedule_retry();
            return;
        case O::Foreign:
            refuse(Refusal::Foreign, where + QStringLiteral(" is not tor's (held by uid ") +
                                         QString::number(login->holder()) +
                                         QStringLiteral("): Monitor sent it no password or "
                                                        "cookie."));
            return;
        case O::OwnerUnknown:
            refuse(Refusal::OwnerUnknown, QStringLiteral("Who holds ") + where +
                                              QStringLiteral(" could not be found out: nothing "
                                                             "was sent to it."));
            return;
        case O::NotTor:
            refuse(Refusal::NotTor,
                   QStringLiteral("What answers at ") + where + QStringLiteral(" is not tor."));
            return;
        case O::NoAccess:
        case O::NoWayIn:
            refuse(Refusal::NoAccess, {});
            return;
        case O::Ready:
            break;
    }
    fd_.reset(login->release_fd());
    where_ = where;
    std::string authenticate = login->take_authenticate();
    const bool sent = send_now(fd_.get(), authenticate);
    // Wiped before the result is looked at, so the secret is cleared after a failed send too.
    wipe(authenticate);
    if (!sent) {
        lose(QStringLiteral("tor's control connection failed"));
        return;
    }
    // A new reader, so half a message or a broken state from the last connection does not spill
    // into this one.
    reader_ = following_reader();
    authenticated_ = false;
    read_ = watch(fd_.get(), QSocketNotifier::Read, this, [this] { readable(); });
}

void MonitorConnection::readable() {
    if (fd_.get() < 0)
        return;
    const ReadStatus got = read_available(fd_.get(), buffer_, READ_SLICE);
    reader_.feed(buffer_);
    buffer_.clear();
    for (ControlMessage& m : reader_.take()) {
        handle(std::move(m));
        // A reply's handler may have closed the connection.
        if (fd_.get() < 0)
            return;
    }
    // Checked after the messages are handled, so replies that came together with the close still
    // reach their handlers.
    if (got == ReadStatus::End || got == ReadStatus::Error || reader_.broken())
        lose(QStringLiteral("tor's control connection closed"));
}

void MonitorConnection::handle(ControlMessage message) {
    if (message.is_event()) {
        if (authenticated_)
            emit event(message);
        return;
    }
    if (!authenticated_) {
        // The reply to AUTHENTICATE.
        if (message.code != 250) {
            refuse(Refusal::NoAccess, {});
            return;
        }
        authenticated_ = true;
        was_open_ = true;
        pause_ = std::chrono::milliseconds(0);
        // Must come before the SETEVENTS below, as send() turns away everything while the state is
        // not Open.
        set_state(State::Open, {});
        if (!events_.empty())
            send(setevents_command(), [](const ControlMessage*) {});
        emit opened();
        return;
    }
    if (pending_.empty())
        return;
    // Taken out of the queue before it is called, because the handler may send again or close the
    // connection, and both change pending_.
    Reply reply = std::move(pending_.front().reply);
    pending_.pop_front();
    if (pending_.empty())
        reply_watch_->stop();
    if (reply)
        reply(&message);
}

// Looking at the front is enough: replies come in order, so it has waited longest.
void MonitorConnection::check_reply_time() {
    if (pending_.empty()) {
        reply_watch_->stop();
        return;
    }
    // A reply that never ends keeps every later one waiting: the connection
    // is made afresh.
    if (pending_.front().since.hasExpired(config_.timeout.count()))
        lose(QStringLiteral("tor did not answer in time"));
}

// was_open_ is never reset. Before the first successful login a failure stays Connecting; after
// it, the page is told Lost, set before schedule_retry() so that its own text is not used.
void MonitorConnection::lose(const QString& why) {
    Q_UNUSED(why);
    close_socket(true);
    if (!was_open_) {
        schedule_retry();
        return;
    }
    set_state(State::Lost, QStringLiteral("tor's control connection closed: reconnecting…"));
    schedule_retry();
}

// A pause_ of zero means no failure since the last login, start() or reconnect_now(), and gives
// first_pause. Starting the single-shot timer again replaces a retry already due.
void MonitorConnection::schedule_retry() {
    close_socket(true);
    // 1 s, 2 s, 4 s, 8 s, then every 10 s.
    pause_ =
        pause_.count() == 0 ? config_.first_pause : std::min(pause_ * 2, config_.longest_pause);
    if (state_ != State::Lost)
        set_state(State::Connecting, QStringLiteral("tor does not answer on its control "
                                                    "connection: trying again…"));
    retry_->start(pause_);
}

void MonitorConnection::refuse(Refusal refusal, const QString& why) {
    close_socket(true);
    retry_->stop();
    // Set before set_state(), so a slot of state_changed reads the matching refusal.
    refusal_ = refusal;
    set_state(State::Refused, why);
}

// Leaves state_ as it is and may be called with nothing open.
void MonitorConnection::close_socket(bool tell_pending) {
    drop_login(login_);
    unwatch(read_);
    fd_.reset();
    authenticated_ = false;
    reply_watch_->stop();
    std::deque<Pending> pending;
    // Moved to a local queue first, so handlers that alter pending_ do not disturb the loop.
    pending.swap(pending_);
    if (tell_pending)
        for (Pending& p : pending)
            if (p.reply)
                p.reply(nullptr);
}

}  // namespace dudirid
