/*
 * Probes the local tor in rounds that run on the event loop. refresh() makes a Round, which reads
 * the torrc and then sets going a sliced scan of the process list, PortChecks for the listeners
 * and, where the systemd folder exists, a ServiceCheck. Each part that ends counts pending_ down,
 * and the last one gathers the results and hands them to round_done, which builds the line and
 * emits it. After a restart one timer repeats the probes and another limits them; before_restart
 * has to come first, so that old processes can be told from new ones.
 */
#include "ui/tor_status_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "system/child.hpp"
#include "system/control_values.hpp"
#include "system/failure.hpp"
#include "system/net.hpp"
#include "system/secrets.hpp"
#include "ui/control_login.hpp"
#include "ui/socket_watch.hpp"

namespace dudirid {

namespace {

using Done = std::function<void()>;

// The timer belongs to `owner` and is returned idle; the caller starts it. The handler is
// connected with `owner` as context, so it cannot run once the owner is gone.
QTimer* single_shot(QObject* owner, std::function<void()> handler) {
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(handler));
    return timer;
}

// One port, reached through ControlLogin: nothing is sent to a port that
// another user holds. A SOCKS port of tor's is open once a connection is
// made. A control port of tor's is asked "PROTOCOLINFO 1" and, when the
// program can authenticate, its bootstrap phase, on the same connection.
class PortCheck : public QObject {
  public:
    using Secrets = ControlLogin::Secrets;
    PortCheck(QObject* parent, Listener where, bool control, Secrets secrets,
              const ProgramIdentity& tor, std::chrono::milliseconds timeout, Done done)
        : QObject(parent), timeout_(timeout), done_(std::move(done)) {
        login_ = new ControlLogin(this, std::move(where), control, std::move(secrets), tor, timeout,
                                  [this](ControlLogin::Outcome o) { logged_in(o); });
        // This timer starts only after the login, which has its own use of `timeout`. By then the
        // port is known to be tor's, so running out of time loses the bootstrap phase but still
        // gives Port::Tor.
        deadline_ = single_shot(this, [this] { finish(TorStatus::Port::Tor); });
    }
    ~PortCheck() override { close_socket(); }
    PortCheck(const PortCheck&) = delete;
    PortCheck& operator=(const PortCheck&) = delete;

    void start() {
        if (!finished_)
            login_->start();
    }

    // Drops the check without a word to its owner.
    void cancel() {
        // Cleared before finish(), which would otherwise call done_ and count this check down in a
        // round that is being dropped.
        done_ = nullptr;
        login_->cancel();
        finish(TorStatus::Port::Unknown);
    }

    TorStatus::Port state() const { return state_; }
    uid_t holder() const { return login_->holder(); }
    const ProtocolInfo& info() const { return login_->info(); }
    const std::optional<BootstrapPhase>& bootstrap() const { return bootstrap_; }

  private:
    void logged_in(ControlLogin::Outcome outcome) {
        using O = ControlLogin::Outcome;
        switch (outcome) {
            case O::Closed:
                return finish(TorStatus::Port::Closed);
            case O::Foreign:
                return finish(TorStatus::Port::Foreign);
            case O::OwnerUnknown:
                return finish(TorStatus::Port::OwnerUnknown);
            case O::NoAccess:
                return finish(TorStatus::Port::NoAccess);
            case O::Open:
                return finish(TorStatus::Port::Open);
            case O::NotTor:
                return finish(TorStatus::Port::NotTor);
            // Tor answered but there is no way to authenticate, so the port counts as tor's and
            // bootstrap_ stays empty.
            case O::NoWayIn:
                return finish(TorStatus::Port::Tor);
            case O::Ready:
                break;
        }
        // From here on this object owns the connection, and close_socket() closes it. The two
        // questions go out on the descriptor that ControlLogin has already examined.
        fd_.reset(login_->release_fd());
        std::string command = login_->take_authenticate();
        send_authenticate(command);
    }

    // Sends `command` (an AUTHENTICATE line) with the question for the
    // bootstrap phase, and wipes it.
    void send_authenticate(std::string& command) {
        constexpr std::string_view GETINFO = "GETINFO status/bootstrap-phase\r\n";
        // One buffer of the right size, so no copy of the secret is left
        // behind by a reallocation.
        std::string request;
        request.reserve(command.size() + GETINFO.size());
        request.append(command).append(GETINFO);
        wipe(command);
        // The result is kept in a variable so that the request is wiped on both paths, before a
        // failed send returns.
        const bool sent = send_now(fd_.get(), request);
        wipe(request);
        if (!sent) {
            finish(TorStatus::Port::Tor);
            return;
        }
        read_ = watch(fd_.get(), QSocketNotifier::Read, this, [this] { readable(); });
        deadline_->start(timeout_);
    }

    void readable() {
        if (finished_)
            return;
        // buffer_ gathers the reply over several calls. It is parsed even when the connection has
        // just ended, because the whole reply may have come with the end. An incomplete reply ends
        // the check only if no more data can follow.
        const ReadStatus got = read_available(fd_.get(), buffer_, MAX_REPLY_BYTES);
        const bool more = got == ReadStatus::Data || got == ReadStatus::Again;
        BootstrapReply reply;
        const ReplyState state = parse_bootstrap_reply(buffer_, reply);
        if (state == ReplyState::Complete)
            bootstrap_ = reply.phase;
        if (state != ReplyState::Incomplete || !more)
            finish(TorStatus::Port::Tor);
    }

    // The single way out, whether by answer, deadline or cancel(). The first call wins: a later
    // one returns at once, so done_ runs at most once and state_ does not change again. done_
    // comes last because it may complete the round, which reads state_ and bootstrap_.
    void finish(TorStatus::Port state) {
        if (finished_)
            return;
        finished_ = true;
        state_ = state;
        deadline_->stop();
        close_socket();
        if (done_)
            done_();
    }

    void close_socket() {
        unwatch(read_);
        fd_.reset();
    }

    ControlLogin* login_ = nullptr;
    std::chrono::milliseconds timeout_;
    Done done_;
    QTimer* deadline_ = nullptr;
    Fd fd_;
    QSocketNotifier* read_ = nullptr;
    std::string buffer_;
    bool finished_ = false;
    TorStatus::Port state_ = TorStatus::Port::Unknown;
    std::optional<BootstrapPhase> bootstrap_;
};

// `systemctl is-active tor@default` as a child whose output the loop
// watches; no answer within the limit leaves the service out.
class ServiceCheck : public QObject {
  public:
    ServiceCheck(QObject* parent, std::chrono::milliseconds timeout, Done done)
        : QObject(parent), timeout_(timeout), done_(std::move(done)) {
        // The child is told to end before finish() lets go of it. state_ is still empty then, so
        // the status carries no service state.
        deadline_ = single_shot(this, [this] {
            if (child_)
                child_->terminate();
            finish();
        });
    }
    ~ServiceCheck() override { stop(); }
    ServiceCheck(const ServiceCheck&) = delete;
    ServiceCheck& operator=(const ServiceCheck&) = delete;

    void start() {
        if (finished_)
            return;
        try {
            child_ = std::make_unique<MergedChild>(
                std::vector<std::string>{"systemctl", "is-active", TOR_SERVICE_UNIT});
        } catch (const Failure&) {
            // A systemctl that cannot be started still has to count as a finished part; without
            // this call pending_ would not reach zero and the round would not end.
            finish();
            return;
        }
        // The other flags are read first and kept. In blocking mode, a read with nothing waiting
        // would hold up the whole event loop.
        const int fd = child_->fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        notifier_ = watch(fd, QSocketNotifier::Read, this, [this] { readable(); });
        deadline_->start(timeout_);
    }

    void cancel() {
        done_ = nullptr;
        finish();
    }

    const std::optional<std::string>& state() const { return state_; }

  private:
    void readable() {
        if (finished_)
            return;
        // The answer may come in pieces, such as "act" and then "ive", so it is parsed only once
        // the child has closed its output. Any status other than Data, Again or End finishes the
        // check without a state.
        const ReadStatus got = read_available(child_->fd(), output_, 256);
        if (got == ReadStatus::End)
            state_ = parse_service_state(output_);
        if (got != ReadStatus::Data && got != ReadStatus::Again)
            finish();
    }

    void finish() {
        if (finished_)
            return;
        finished_ = true;
        deadline_->stop();
        stop();
        if (done_)
            done_();
    }

    // The pipe is closed; a child that has not ended yet is reaped later by
    // reap_children().
    void stop() {
        unwatch(notifier_);
        child_.reset();
    }

    std::chrono::milliseconds timeout_;
    Done done_;
    QTimer* deadline_ = nullptr;
    std::unique_ptr<MergedChild> child_;
    QSocketNotifier* notifier_ = nullptr;
    std::string output_;
    std::optional<std::string> state_;
    bool finished_ = false;
};

// Process-list entries read in one turn of the event loop: a few hundred
// microseconds.
constexpr std::size_t SCAN_SLICE = 64;

}  // namespace

// One probe: every check under way together, the line made when the last ends.
class TorStatusProbe::Round : public QObject {
  public:
    Round(TorStatusProbe* probe, const Config& config)
        : QObject(probe), probe_(probe), config_(config) {}
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

    void start() {
        // Counts the parts still under way. The scan is counted here, since it runs in every
        // round, and the checks are added as they are made.
        pending_ = 1;  // the process list
        // The torrc is read first because the checks and the scan both need tor's identity, which
        // depends on the user named there. If it cannot be read, no port is checked, but the scan
        // and the service check still run.
        std::optional<TorPorts> ports =
            read_tor_ports(config_.torrc_path, config_.defaults_torrc_path);
        status_.torrc_readable = ports.has_value();
        ProgramIdentity tor = tor_identity(ports ? ports->user : std::string());
        scan_ = std::make_unique<ProcessScan>(config_.proc_dir, tor);
        std::vector<PortCheck*> to_start;
        if (ports) {
            const PortCheck::Secrets secrets{ports->cookie_file, config_.password};
            // Adds to `states` and `checks` together, so that index i means the same listener in
            // both; part_done() relies on this. For one fixed port and one Auto listener, both get
            // two entries, the second check is null, and pending_ grows by one.
            auto add = [&](const std::vector<Listener>& listeners,
                           std::vector<TorStatus::PortState>& states,
                           std::vector<PortCheck*>& checks, bool control) {
                for (const Listener& where : listeners) {
                    states.push_back({where, TorStatus::Port::Unknown, {}});
                    PortCheck* check = nullptr;
                    if (where.kind != Listener::Kind::Auto) {
                        check = new PortCheck(this, where, control, secrets, tor, config_.timeout,
                                              [this] { part_done(); });
                        ++pending_;
                        to_start.push_back(check);
                    }
                    checks.push_back(check);
                }
            };
            add(ports->socks, status_.socks, socks_, false);
            // Without a control port, tor's control socket (Debian's
            // service opens one), when the program may read its cookie.
            const ControlPlaces control = control_places(*ports);
            // The state is already settled here, so no check is made; the null entry keeps
            // control_ in step with status_.control and tells part_done() to leave the state
            // alone.
            if (control.no_access) {
                status_.control.push_back(
                    {control.listeners.front(), TorStatus::Port::NoAccess, {}});
                control_.push_back(nullptr);
            } else {
                add(control.listeners, status_.control, control_, true);
            }
        }
        if (path_exists(config_.systemd_dir)) {
            service_ = new ServiceCheck(this, config_.timeout, [this] { part_done(); });
            ++pending_;
        }
        // Each connect or spawn in a turn of its own: a loopback connect
        // makes the kernel do the whole handshake before it returns. All are
        // counted before the first starts, since a check may end at once.
        for (PortCheck* check : to_start)
            QTimer::singleShot(0, check, [check] { check->start(); });
        // The check is the context object of its own queued start: if it is deleted first, the
        // start is dropped, and if it is only cancelled, start() sees finished_ and returns.
        if (service_ != nullptr)
            QTimer::singleShot(0, service_, [check = service_] { check->start(); });
        scan_timer_ = new QTimer(this);
        // A zero interval gives one slice per pass of the event loop, so sockets and painting get
        // their turn between slices.
        scan_timer_->setInterval(0);
        connect(scan_timer_, &QTimer::timeout, this, [this] { scan_step(); });
        scan_timer_->start();
    }

    // Silences the round: the scan timer stops and each check loses its done_, so part_done() is
    // not reached again and round_done() is not called for it. The pointers are tested because
    // Auto listeners have none and the service check is optional.
    void cancel() {
        if (scan_timer_ != nullptr)
            scan_timer_->stop();
        for (PortCheck* check : socks_)
            if (check != nullptr)
                check->cancel();
        for (PortCheck* check : control_)
            if (check != nullptr)
                check->cancel();
        if (service_ != nullptr)
            service_->cancel();
    }

    const TorStatus& status() const { return status_; }

  private:
    void scan_step() {
        if (!scan_->step(SCAN_SLICE))
            return;
        // Stopped before part_done(), since another timeout would count the scan down twice.
        scan_timer_->stop();
        status_.pids = scan_->result();
        if (status_.pids)
            status_.processes = scan_->started();
        part_done();
    }

    // With a SOCKS port, a control port and the service, pending_ starts at 1 + 2 + 1 = 4; three
    // calls return early and the fourth collects. Results are copied only here, so status_ is not
    // handed on half filled.
    void part_done() {
        if (--pending_ > 0)
            return;
        for (std::size_t i = 0; i < socks_.size(); ++i) {
            if (socks_[i] == nullptr)
                continue;
            status_.socks[i].state = socks_[i]->state();
            status_.socks[i].holder = socks_[i]->holder();
        }
        for (std::size_t i = 0; i < control_.size(); ++i) {
            if (control_[i] == nullptr)
                continue;
            status_.control[i].state = control_[i]->state();
            status_.control[i].holder = control_[i]->holder();
            status_.control[i].info = control_[i]->info();
            // With several control ports, the first in listing order that gave a phase decides.
            if (!status_.bootstrap)
                status_.bootstrap = control_[i]->bootstrap();
        }
        if (service_ != nullptr)
            status_.service = service_->state();
        probe_->round_done(this);
    }

    TorStatusProbe* probe_;
    // Refers to the probe's own settings, so a round must not read them after the probe is gone.
    const Config& config_;
    TorStatus status_;
    std::unique_ptr<ProcessScan> scan_;  // made once the torrc tells tor's user
    QTimer* scan_timer_ = nullptr;
    std::vector<PortCheck*> socks_;  // beside status_.socks; null for "auto"
    std::vector<PortCheck*> control_;
    ServiceCheck* service_ = nullptr;
    int pending_ = 0;
};

TorStatusProbe::Config TorStatusProbe::config_for(const Paths& paths,
                                                  std::function<QString()> password) {
    Config config;
    config.torrc_path = paths.TORRC_PATH;
    config.password = std::move(password);
    return config;
}

TorStatusProbe::TorStatusProbe(Config config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
    follow_poll_ = new QTimer(this);
    connect(follow_poll_, &QTimer::timeout, this, [this] {
        // A probe that is still running is not cut short.
        if (round_ == nullptr)
            refresh();
    });
    // Reports that tor is not back, judged by the last completed probe. Following stops before the
    // signal, so a slot may start a new follow-up without having it stopped here.
    follow_deadline_ = single_shot(this, [this] {
        if (!following_)
            return;
        stop_following();
        const auto ms = follow_limit_.count();
        // Rounded up to whole seconds: 15000 ms gives 15, and 1500 ms gives 2499 / 1000 = 2.
        const int seconds = static_cast<int>((ms + 999) / 1000);
        emit restart_outcome(QString::fromStdString(restart_missing_line(
            status_, follow_before_, seconds, path_exists(config_.systemd_dir))));
    });
}

// Cancelling first keeps the checks from calling back into a probe that is being destroyed, and
// drops a systemctl child before the children are reaped. The round itself goes as a child object.
TorStatusProbe::~TorStatusProbe() {
    if (round_ != nullptr)
        round_->cancel();
    reap_children();
}

void TorStatusProbe::refresh() {
    if (round_ != nullptr) {
        round_->cancel();
        round_->deleteLater();
    }
    // round_ is set before start(), and the parts report only from later turns of the loop, so
    // round_done() finds the new round here.
    round_ = new Round(this, config_);
    round_->start();
}

void TorStatusProbe::round_done(Round* round) {
    if (round != round_)
        return;
    status_ = round->status();
    line_ = QString::fromStdString(status_line(status_));
    // Cleared before the signals: a slot that calls refresh() then starts a fresh round instead of
    // cancelling this finished one. The round is deleted later because its own part_done() is
    // still on the call stack.
    round_ = nullptr;
    round->deleteLater();
    // systemctl has closed its output by now, and ends right after.
    QTimer::singleShot(100, this, [] { reap_children(); });
    emit updated(line_);
    if (!following_)
        return;
    // Any completed probe can end the follow-up, including one asked for through refresh(). The
    // log line comes after `updated` for the same result.
    if (std::optional<std::string> back = restart_back_line(status_, follow_before_)) {
        stop_following();
        emit restart_outcome(QString::fromStdString(*back));
    }
}

void TorStatusProbe::before_restart() {
    // Every process called tor, whoever runs it: none of the old ones may
    // pass for a new one.
    restart_before_ = processes_named(config_.proc_dir, "tor");
}

void TorStatusProbe::follow_restart() {
    follow_restart(config_.follow_limit);
}

void TorStatusProbe::follow_restart(std::chrono::milliseconds limit) {
    // The snapshot is used up, so it serves one follow-up; the next restart needs its own
    // before_restart().
    follow_before_ = std::exchange(restart_before_, std::nullopt);
    following_ = true;
    follow_limit_ = limit;
    follow_deadline_->start(limit);
    follow_poll_->start(config_.follow_interval);
    // Probes at once rather than after the first interval, and replaces a running probe that may
    // have read the process list before the restart. With the default settings the poll timer then
    // fires every 500 ms for up to 15 s, about 30 times.
    refresh();
}

void TorStatusProbe::stop_following() {
    following_ = false;
    follow_poll_->stop();
    follow_deadline_->stop();
}

}  // namespace dudirid
