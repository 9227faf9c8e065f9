#include "ui/tor_status_probe.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/net.hpp"
#include "system/random_password.hpp"

namespace dudirid {

namespace {

using Done = std::function<void()>;

// Overwrites a secret before its memory goes back to the heap.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

QSocketNotifier* watch(int fd, QSocketNotifier::Type type, QObject* owner,
                       std::function<void()> handler) {
    auto* notifier = new QSocketNotifier(fd, type, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, std::move(handler));
    return notifier;
}

// Stops watching before the descriptor is closed; the notifier may be the
// one whose signal is being handled, so it goes later.
void unwatch(QSocketNotifier*& notifier) {
    if (notifier == nullptr)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

QTimer* single_shot(QObject* owner, std::function<void()> handler) {
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(handler));
    return timer;
}

// One port. Nothing is sent to a port that another user holds: the kernel
// is asked who holds a TCP port before connecting, and a unix socket is
// asked for its owner once connected. A SOCKS port of tor's is open once a
// connection is made. A control port of tor's is asked "PROTOCOLINFO 1"
// and, when the program can authenticate, its bootstrap phase, on the same
// connection.
class PortCheck : public QObject {
  public:
    struct Secrets {
        std::string cookie_file;
        std::function<QString()> password;
    };
    PortCheck(QObject* parent, Listener where, bool control, Secrets secrets,
              std::vector<uid_t> tor_uids, std::chrono::milliseconds timeout, Done done)
        : QObject(parent),
          where_(std::move(where)),
          control_(control),
          secrets_(std::move(secrets)),
          tor_uids_(std::move(tor_uids)),
          timeout_(timeout),
          done_(std::move(done)) {
        deadline_ = single_shot(this, [this] { timed_out(); });
    }
    ~PortCheck() override {
        close_socket();
        forget_cookie();
    }
    PortCheck(const PortCheck&) = delete;
    PortCheck& operator=(const PortCheck&) = delete;

    void start() {
        if (finished_)
            return;
        if (where_.kind == Listener::Kind::Tcp && !listener_is_tors())
            return;
        bool connected = false;
        int error = 0;
        fd_ = start_connect(where_, connected, error);
        if (fd_ < 0) {
            // tor's control socket lets only root and tor's group in.
            const bool refused = error == EACCES && where_.kind == Listener::Kind::Unix;
            finish(refused && control_ ? TorStatus::Port::NoAccess : TorStatus::Port::Closed);
            return;
        }
        deadline_->start(timeout_);
        if (connected) {
            on_connected();
            return;
        }
        write_ = watch(fd_, QSocketNotifier::Write, this, [this] { writable(); });
    }

    // Drops the check without a word to its owner.
    void cancel() {
        done_ = nullptr;
        finish(TorStatus::Port::Unknown);
    }

    TorStatus::Port state() const { return state_; }
    uid_t holder() const { return holder_; }
    const ProtocolInfo& info() const { return info_; }
    const std::optional<BootstrapPhase>& bootstrap() const { return bootstrap_; }

  private:
    enum class Phase { Connecting, Info, Challenge, Bootstrap };

    // Every one of `uids` is tor's; else the check ends, naming the first
    // that is not.
    bool held_by_tor(const std::vector<uid_t>& uids) {
        for (uid_t uid : uids) {
            if (std::find(tor_uids_.begin(), tor_uids_.end(), uid) == tor_uids_.end()) {
                holder_ = uid;
                finish(TorStatus::Port::Foreign);
                return false;
            }
        }
        return true;
    }

    // Before connecting: the socket that would take the connection.
    bool listener_is_tors() {
        const std::optional<Endpoint> to = endpoint_of(where_);
        if (!to) {
            finish(TorStatus::Port::Closed);  // a name: never looked up
            return false;
        }
        const std::optional<std::vector<SocketEntry>> sockets = listening_sockets(to->port);
        if (!sockets) {
            finish(TorStatus::Port::OwnerUnknown);
            return false;
        }
        const std::vector<uid_t> uids = listener_uids(*sockets, *to);
        if (uids.empty()) {
            finish(TorStatus::Port::Closed);
            return false;
        }
        return held_by_tor(uids);
    }

    // Before authenticating: the other end of this very connection, which
    // the peer has accepted by now, since it answered. The port may have
    // changed hands since the listener was looked up.
    bool connection_is_tors() {
        const std::optional<Endpoint> local = local_endpoint(fd_);
        const std::optional<Endpoint> peer = peer_endpoint(fd_);
        const std::optional<std::vector<SocketEntry>> sockets =
            local && peer ? connection_sockets(*peer, *local) : std::nullopt;
        const std::vector<uid_t> uids =
            sockets ? connection_uids(*sockets, *peer, *local) : std::vector<uid_t>{};
        if (uids.empty()) {
            finish(TorStatus::Port::OwnerUnknown);
            return false;
        }
        return held_by_tor(uids);
    }

    void writable() {
        if (finished_)
            return;
        unwatch(write_);
        if (connect_error(fd_) != 0) {
            finish(TorStatus::Port::Closed);
            return;
        }
        on_connected();
    }

    void on_connected() {
        if (where_.kind == Listener::Kind::Unix) {
            const std::optional<uid_t> uid = unix_peer_uid(fd_);
            if (!uid) {
                finish(TorStatus::Port::OwnerUnknown);
                return;
            }
            if (!held_by_tor({*uid}))
                return;
        }
        if (!control_) {
            finish(TorStatus::Port::Open);
            return;
        }
        phase_ = Phase::Info;
        if (!send_now(fd_, "PROTOCOLINFO 1\r\n")) {
            finish(TorStatus::Port::NotTor);
            return;
        }
        read_ = watch(fd_, QSocketNotifier::Read, this, [this] { readable(); });
    }

    void readable() {
        if (finished_)
            return;
        const ReadStatus got = read_available(fd_, buffer_, MAX_REPLY_BYTES);
        const bool more = got == ReadStatus::Data || got == ReadStatus::Again;
        if (phase_ == Phase::Info) {
            const ReplyState reply = parse_protocolinfo(buffer_, info_);
            if (reply == ReplyState::Complete)
                authenticate();
            else if (reply == ReplyState::NotTor || !more)
                finish(TorStatus::Port::NotTor);
            return;
        }
        if (phase_ == Phase::Challenge) {
            AuthChallenge challenge;
            const ReplyState reply = parse_authchallenge(buffer_, challenge);
            if (reply == ReplyState::Complete)
                answer_challenge(challenge);
            else if (reply == ReplyState::NotTor || !more)
                finish(TorStatus::Port::NotTor);
            return;
        }
        BootstrapReply reply;
        const ReplyState state = parse_bootstrap_reply(buffer_, reply);
        if (state == ReplyState::Complete)
            bootstrap_ = reply.phase;
        if (state != ReplyState::Incomplete || !more)
            finish(TorStatus::Port::Tor);
    }

    bool offers(const char* method) const {
        return std::find(info_.methods.begin(), info_.methods.end(), method) != info_.methods.end();
    }

    // What tor offers that the program has: no authentication at all; else,
    // on a loopback port or a unix socket, SAFECOOKIE when the cookie can be
    // read, or the password the user typed. The cookie itself never crosses
    // the connection.
    void authenticate() {
        if (where_.kind == Listener::Kind::Tcp && !connection_is_tors())
            return;
        if (offers("NULL")) {
            send_authenticate(authenticate_command({}));
            return;
        }
        const std::optional<Endpoint> to = endpoint_of(where_);
        const bool private_line = where_.kind == Listener::Kind::Unix || (to && to->is_loopback());
        if (!private_line) {
            finish(TorStatus::Port::Tor);
            return;
        }
        if (offers("SAFECOOKIE")) {
            if (std::optional<std::string> cookie = read_cookie(secrets_.cookie_file)) {
                cookie_ = std::move(*cookie);
                challenge();
                return;
            }
        }
        if (offers("HASHEDPASSWORD") && secrets_.password) {
            QByteArray bytes = secrets_.password().toUtf8();
            std::string password(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            bytes.fill('\0');
            if (!password.empty()) {
                std::string request = authenticate_command(password);
                wipe(password);
                send_authenticate(request);
                return;
            }
        }
        finish(TorStatus::Port::Tor);
    }

    void challenge() {
        client_nonce_.assign(SAFECOOKIE_NONCE_BYTES, '\0');
        try {
            fill_secure_random(reinterpret_cast<unsigned char*>(client_nonce_.data()),
                               client_nonce_.size());
        } catch (const Failure&) {
            finish(TorStatus::Port::Tor);
            return;
        }
        if (!send_now(fd_, authchallenge_command(client_nonce_))) {
            finish(TorStatus::Port::Tor);
            return;
        }
        phase_ = Phase::Challenge;
        buffer_.clear();
        deadline_->start(timeout_);
    }

    // tor must prove that it knows the cookie before the program proves it.
    void answer_challenge(const AuthChallenge& challenge) {
        if (challenge.refused) {
            finish(TorStatus::Port::Tor);
            return;
        }
        if (!safecookie_server_proven(cookie_, client_nonce_, challenge)) {
            finish(TorStatus::Port::NotTor);
            return;
        }
        std::string hash = safecookie_client_hash(cookie_, client_nonce_, challenge.server_nonce);
        forget_cookie();
        if (hash.empty()) {
            finish(TorStatus::Port::Tor);
            return;
        }
        std::string request = authenticate_command(hash);
        wipe(hash);
        send_authenticate(request);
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
        const bool sent = send_now(fd_, request);
        wipe(request);
        if (!sent) {
            finish(TorStatus::Port::Tor);
            return;
        }
        phase_ = Phase::Bootstrap;
        buffer_.clear();
        deadline_->start(timeout_);
    }
    void send_authenticate(std::string&& command) { send_authenticate(command); }

    void timed_out() {
        switch (phase_) {
            case Phase::Connecting:
                finish(TorStatus::Port::Closed);
                return;
            case Phase::Info:
                finish(TorStatus::Port::NotTor);
                return;
            case Phase::Challenge:
            case Phase::Bootstrap:
                finish(TorStatus::Port::Tor);
                return;
        }
    }

    void finish(TorStatus::Port state) {
        if (finished_)
            return;
        finished_ = true;
        state_ = state;
        deadline_->stop();
        close_socket();
        forget_cookie();
        if (done_)
            done_();
    }

    void forget_cookie() {
        wipe(cookie_);
        client_nonce_.clear();
    }

    void close_socket() {
        unwatch(read_);
        unwatch(write_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    Listener where_;
    bool control_;
    Secrets secrets_;
    std::vector<uid_t> tor_uids_;
    std::chrono::milliseconds timeout_;
    Done done_;
    QTimer* deadline_ = nullptr;
    int fd_ = -1;
    QSocketNotifier* read_ = nullptr;
    QSocketNotifier* write_ = nullptr;
    Phase phase_ = Phase::Connecting;
    std::string buffer_;
    bool finished_ = false;
    TorStatus::Port state_ = TorStatus::Port::Unknown;
    uid_t holder_ = 0;
    ProtocolInfo info_;
    std::optional<BootstrapPhase> bootstrap_;
    std::string cookie_;        // SAFECOOKIE, until answered
    std::string client_nonce_;  // SAFECOOKIE
};

// `systemctl is-active tor@default` as a child whose output the loop
// watches; no answer within the limit leaves the service out.
class ServiceCheck : public QObject {
  public:
    ServiceCheck(QObject* parent, std::chrono::milliseconds timeout, Done done)
        : QObject(parent), timeout_(timeout), done_(std::move(done)) {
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
            finish();
            return;
        }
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
        pending_ = 1;  // the process list
        std::optional<TorPorts> ports =
            read_tor_ports(config_.torrc_path, config_.defaults_torrc_path);
        status_.torrc_readable = ports.has_value();
        ProgramIdentity tor = tor_identity(ports ? ports->user : std::string());
        const std::vector<uid_t> tor_uids = tor.uids;
        scan_ = std::make_unique<ProcessScan>(config_.proc_dir, std::move(tor));
        std::vector<PortCheck*> to_start;
        if (ports) {
            const PortCheck::Secrets secrets{ports->cookie_file, config_.password};
            auto add = [&](const std::vector<Listener>& listeners,
                           std::vector<TorStatus::PortState>& states,
                           std::vector<PortCheck*>& checks, bool control) {
                for (const Listener& where : listeners) {
                    states.push_back({where, TorStatus::Port::Unknown, {}});
                    PortCheck* check = nullptr;
                    if (where.kind != Listener::Kind::Auto) {
                        check = new PortCheck(this, where, control, secrets, tor_uids,
                                              config_.timeout, [this] { part_done(); });
                        ++pending_;
                        to_start.push_back(check);
                    }
                    checks.push_back(check);
                }
            };
            add(ports->socks, status_.socks, socks_, false);
            add(ports->control, status_.control, control_, true);
            // Without a control port, tor's control socket (Debian's
            // service opens one), when the program may read its cookie.
            if (ports->control.empty() && !ports->control_sockets.empty()) {
                if (may_read_cookie(ports->cookie_file)) {
                    add(ports->control_sockets, status_.control, control_, true);
                } else {
                    status_.control.push_back(
                        {ports->control_sockets.front(), TorStatus::Port::NoAccess, {}});
                    control_.push_back(nullptr);
                }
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
        if (service_ != nullptr)
            QTimer::singleShot(0, service_, [check = service_] { check->start(); });
        scan_timer_ = new QTimer(this);
        scan_timer_->setInterval(0);
        connect(scan_timer_, &QTimer::timeout, this, [this] { scan_step(); });
        scan_timer_->start();
    }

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
        scan_timer_->stop();
        status_.pids = scan_->result();
        if (status_.pids)
            status_.processes = scan_->started();
        part_done();
    }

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
            if (!status_.bootstrap)
                status_.bootstrap = control_[i]->bootstrap();
        }
        if (service_ != nullptr)
            status_.service = service_->state();
        probe_->round_done(this);
    }

    TorStatusProbe* probe_;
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
    follow_deadline_ = single_shot(this, [this] {
        if (!following_)
            return;
        stop_following();
        const auto ms = follow_limit_.count();
        const int seconds = static_cast<int>((ms + 999) / 1000);
        emit restart_outcome(QString::fromStdString(restart_missing_line(
            status_, follow_before_, seconds, path_exists(config_.systemd_dir))));
    });
}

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
    round_ = new Round(this, config_);
    round_->start();
}

void TorStatusProbe::round_done(Round* round) {
    if (round != round_)
        return;
    status_ = round->status();
    line_ = QString::fromStdString(status_line(status_));
    round_ = nullptr;
    round->deleteLater();
    // systemctl has closed its output by now, and ends right after.
    QTimer::singleShot(100, this, [] { reap_children(); });
    emit updated(line_);
    if (!following_)
        return;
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
    follow_before_ = std::exchange(restart_before_, std::nullopt);
    following_ = true;
    follow_limit_ = limit;
    follow_deadline_->start(limit);
    follow_poll_->start(config_.follow_interval);
    refresh();
}

void TorStatusProbe::stop_following() {
    following_ = false;
    follow_poll_->stop();
    follow_deadline_->stop();
}

}  // namespace dudirid
