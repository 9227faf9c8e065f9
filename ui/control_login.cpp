/*
 * Takes one connection attempt from an owner lookup to a ready AUTHENTICATE line, driven by socket
 * notifiers and a single-shot timer. start() connects, on_connected() sends the first query, and
 * readable() hands replies to the parser that phase_ selects, which leads to authenticate() and,
 * for SAFECOOKIE, on to challenge() and answer_challenge(). Outcomes go through finish(), where
 * finished_ lets only the first one count. The three ownership checks have already called finish()
 * when they return false, so their callers just return.
 */
#include "ui/control_login.hpp"

#include <unistd.h>
#include <cerrno>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <optional>

#include "system/failure.hpp"
#include "system/net.hpp"
#include "system/paths.hpp"
#include "system/random_password.hpp"
#include "system/secrets.hpp"
#include "ui/socket_watch.hpp"

namespace dudirid {

ControlLogin::ControlLogin(QObject* parent, Listener where, bool login, Secrets secrets,
                           ProgramIdentity tor, std::chrono::milliseconds timeout,
                           std::function<void(Outcome)> done)
    : QObject(parent),
      where_(std::move(where)),
      login_(login),
      secrets_(std::move(secrets)),
      tor_(std::move(tor)),
      timeout_(timeout),
      done_(std::move(done)) {
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, [this] { timed_out(); });
}

ControlLogin::~ControlLogin() {
    close_socket();
    forget_cookie();
    // Still holds the line with its secret if the outcome was Ready but take_authenticate() was
    // not called.
    wipe(authenticate_);
}

void ControlLogin::start() {
    if (finished_)
        return;
    // A unix socket is checked in on_connected() instead, because its peer's credentials exist
    // only once it is connected.
    if (where_.kind == Listener::Kind::Tcp && !listener_is_tors())
        return;
    bool connected = false;
    int error = 0;
    fd_.reset(start_connect(where_, connected, error));
    if (fd_.get() < 0) {
        // tor's control socket lets only root and tor's group in.
        const bool refused = error == EACCES && where_.kind == Listener::Kind::Unix;
        finish(refused && login_ ? Outcome::NoAccess : Outcome::Closed);
        return;
    }
    // Covers the connect and the PROTOCOLINFO reply together; only challenge() starts it afresh.
    deadline_->start(timeout_);
    if (connected) {
        on_connected();
        return;
    }
    // A non-blocking connect reports its end, success or failure, by making the socket writable;
    // writable() finds out which it was.
    write_ = watch(fd_.get(), QSocketNotifier::Write, this, [this] { writable(); });
}

void ControlLogin::cancel() {
    // Cleared first, so that finish() closes the socket but has nobody to tell.
    done_ = nullptr;
    finish(Outcome::Closed);
}

int ControlLogin::release_fd() {
    unwatch(read_);
    unwatch(write_);
    return fd_.release();
}

std::string ControlLogin::take_authenticate() {
    // Moved out, so a second call cannot count on getting the line again.
    return std::move(authenticate_);
}

// Every holder is tor's; else it ends, naming the first that is not.
bool ControlLogin::held_by_tor(const std::vector<SocketHolder>& holders) {
    // An empty list would pass as tor's, so the callers that look sockets up rule it out first.
    for (const SocketHolder& h : holders) {
        if (!socket_is_tors(PROC_DIR, tor_, h)) {
            // Set before finish(), whose callback may already ask for holder().
            holder_ = h.uid;
            finish(Outcome::Foreign);
            return false;
        }
    }
    return true;
}

namespace {

std::vector<SocketHolder> holders_of(const std::vector<SocketEntry>& entries) {
    std::vector<SocketHolder> holders;
    // A socket entry supplies uid and inode, so the pid stays 0; for a unix socket on_connected()
    // fills in the pid and leaves the inode 0.
    for (const SocketEntry& e : entries)
        holders.push_back({e.uid, 0, e.inode});
    return holders;
}

}  // namespace

// Before connecting: the socket that would take the connection.
bool ControlLogin::listener_is_tors() {
    const std::optional<Endpoint> to = endpoint_of(where_);
    if (!to) {
        finish(Outcome::Closed);  // a name: never looked up
        return false;
    }
    const std::optional<std::vector<SocketEntry>> sockets = listening_sockets(to->port);
    // A failed lookup is not the same as an empty one: the first leaves the owner unknown, the
    // second means that nothing listens there.
    if (!sockets) {
        finish(Outcome::OwnerUnknown);
        return false;
    }
    const std::vector<SocketEntry> found = listeners(*sockets, *to);
    if (found.empty()) {
        finish(Outcome::Closed);
        return false;
    }
    return held_by_tor(holders_of(found));
}

// Before authenticating: the other end of this very connection, which the
// peer has accepted by now, since it answered. The port may have changed
// hands since the listener was looked up.
bool ControlLogin::connection_is_tors() {
    const std::optional<Endpoint> local = local_endpoint(fd_.get());
    const std::optional<Endpoint> peer = peer_endpoint(fd_.get());
    const std::optional<std::vector<SocketEntry>> sockets =
        local && peer ? connection_sockets(*peer, *local) : std::nullopt;
    const std::vector<SocketEntry> found =
        sockets ? server_ends(*sockets, *peer, *local) : std::vector<SocketEntry>{};
    // A missing endpoint or a failed lookup also ends up here as an empty list, so any doubt stops
    // the login before a secret is sent.
    if (found.empty()) {
        finish(Outcome::OwnerUnknown);
        return false;
    }
    return held_by_tor(holders_of(found));
}

void ControlLogin::writable() {
    if (finished_)
        return;
    // A connected socket stays writable nearly all the time, so the notifier would keep firing.
    unwatch(write_);
    if (connect_error(fd_.get()) != 0) {
        finish(Outcome::Closed);
        return;
    }
    on_connected();
}

void ControlLogin::on_connected() {
    if (where_.kind == Listener::Kind::Unix) {
        const std::optional<PeerCredentials> peer = unix_peer(fd_.get());
        if (!peer) {
            finish(Outcome::OwnerUnknown);
            return;
        }
        if (!held_by_tor({{peer->uid, peer->pid, 0}}))
            return;
    }
    if (!login_) {
        // finish() closes the socket for this outcome; the caller learns only that the connection
        // worked.
        finish(Outcome::Open);
        return;
    }
    phase_ = Phase::Info;
    if (!send_now(fd_.get(), "PROTOCOLINFO 1\r\n")) {
        finish(Outcome::NotTor);
        return;
    }
    read_ = watch(fd_.get(), QSocketNotifier::Read, this, [this] { readable(); });
}

void ControlLogin::readable() {
    if (finished_)
        return;
    const ReadStatus got = read_available(fd_.get(), buffer_, MAX_REPLY_BYTES);
    // The end of the stream counts only if the reply is still incomplete: a peer that answers in
    // full and closes at once is still understood.
    const bool more = got == ReadStatus::Data || got == ReadStatus::Again;
    if (phase_ == Phase::Info) {
        const ReplyState reply = parse_protocolinfo(buffer_, info_);
        if (reply == ReplyState::Complete)
            authenticate();
        else if (reply == ReplyState::NotTor || !more)
            finish(Outcome::NotTor);
        // authenticate() may just have moved phase_ to Challenge and emptied buffer_; going on
        // would parse that empty buffer as the next reply.
        return;
    }
    AuthChallenge challenge;
    const ReplyState reply = parse_authchallenge(buffer_, challenge);
    if (reply == ReplyState::Complete)
        answer_challenge(challenge);
    else if (reply == ReplyState::NotTor || !more)
        finish(Outcome::NotTor);
}

bool ControlLogin::offers(const char* method) const {
    return std::find(info_.methods.begin(), info_.methods.end(), method) != info_.methods.end();
}

// What tor offers that the program has: no authentication at all; else, on
// a loopback port or a unix socket, SAFECOOKIE when the cookie can be read,
// or the password the user typed.
void ControlLogin::authenticate() {
    if (where_.kind == Listener::Kind::Tcp && !connection_is_tors())
        return;
    // Tested before the loopback rule, because this line carries no secret and may go to a remote
    // address too.
    if (offers("NULL")) {
        authenticate_ = authenticate_command({});
        finish(Outcome::Ready);
        return;
    }
    const std::optional<Endpoint> to = endpoint_of(where_);
    const bool private_line = where_.kind == Listener::Kind::Unix || (to && to->is_loopback());
    if (!private_line) {
        finish(Outcome::NoWayIn);
        return;
    }
    if (offers("SAFECOOKIE")) {
        // An unreadable cookie is not the end: the typed password is tried next.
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
        // An empty password counts as none, so the login ends in NoWayIn without a useless
        // attempt.
        if (!password.empty()) {
            authenticate_ = authenticate_command(password);
            wipe(password);
            finish(Outcome::Ready);
            return;
        }
    }
    finish(Outcome::NoWayIn);
}

void ControlLogin::challenge() {
    client_nonce_.assign(SAFECOOKIE_NONCE_BYTES, '\0');
    // Without random bytes there is no nonce to send; the failure becomes an outcome here rather
    // than an exception thrown into the event loop.
    try {
        fill_secure_random(reinterpret_cast<unsigned char*>(client_nonce_.data()),
                           client_nonce_.size());
    } catch (const Failure&) {
        finish(Outcome::NoWayIn);
        return;
    }
    if (!send_now(fd_.get(), authchallenge_command(client_nonce_))) {
        finish(Outcome::NoWayIn);
        return;
    }
    phase_ = Phase::Challenge;
    // Drops the PROTOCOLINFO reply, which would otherwise be parsed as the start of the answer to
    // the challenge.
    buffer_.clear();
    deadline_->start(timeout_);
}

// tor must prove that it knows the cookie before the program proves it.
void ControlLogin::answer_challenge(const AuthChallenge& challenge) {
    if (challenge.refused) {
        finish(Outcome::NoWayIn);
        return;
    }
    if (!safecookie_server_proven(cookie_, client_nonce_, challenge)) {
        finish(Outcome::NotTor);
        return;
    }
    std::string hash = safecookie_client_hash(cookie_, client_nonce_, challenge.server_nonce);
    // Only after the hash, which needs both the cookie and the client nonce that this clears.
    forget_cookie();
    if (hash.empty()) {
        finish(Outcome::NoWayIn);
        return;
    }
    authenticate_ = authenticate_command(hash);
    wipe(hash);
    finish(Outcome::Ready);
}

void ControlLogin::timed_out() {
    // How far the exchange got decides what silence means: no connection is Closed, no
    // PROTOCOLINFO reply is NotTor, and a peer that stalls after that reply is taken for tor,
    // hence NoWayIn.
    switch (phase_) {
        case Phase::Connecting:
            finish(Outcome::Closed);
            return;
        case Phase::Info:
            finish(Outcome::NotTor);
            return;
        case Phase::Challenge:
            finish(Outcome::NoWayIn);
            return;
    }
}

void ControlLogin::finish(Outcome outcome) {
    if (finished_)
        return;
    finished_ = true;
    deadline_->stop();
    forget_cookie();
    // The socket stays open for release_fd(), but its notifiers go, so nothing here reads bytes
    // meant for the new owner.
    if (outcome == Outcome::Ready) {
        unwatch(read_);
        unwatch(write_);
    } else {
        close_socket();
    }
    // Last, with the state settled: the callback may take the socket and the line, or drop this
    // login, which drop_login() deletes only later.
    if (done_)
        done_(outcome);
}

void ControlLogin::forget_cookie() {
    wipe(cookie_);
    // Cleared without wiping, since the nonce was sent over the connection and is no secret.
    client_nonce_.clear();
}

void ControlLogin::close_socket() {
    // The notifiers go before the descriptor closes, so none is left watching a number that the
    // system may hand out again.
    unwatch(read_);
    unwatch(write_);
    fd_.reset();
}

}  // namespace dudirid
