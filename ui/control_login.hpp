#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "system/control_auth.hpp"
#include "system/fd.hpp"
#include "system/tor_processes.hpp"
#include "system/tor_status.hpp"

class QSocketNotifier;
class QTimer;

namespace dudirid {

// Reaches one port or socket of tor's and, for a control connection, gets
// the authentication ready, without ever holding up the event loop and
// without sending anything to a socket that another user holds: the kernel
// is asked who holds a TCP port before connecting, and who took the
// connection before a secret goes out; a unix socket is asked for its owner
// once connected. The cookie itself never crosses the connection
// (SAFECOOKIE), and a secret goes only over loopback or a unix socket.
class ControlLogin : public QObject {
  public:
    enum class Outcome {
        Closed,        // nothing takes the connection, or it failed
        Foreign,       // another user holds it; nothing was sent (holder())
        OwnerUnknown,  // who holds it could not be found out; nothing was sent
        NoAccess,      // a control socket that lets only root and tor's group in
        Open,          // connected (when not asked to log in)
        NotTor,        // what answered is not tor
        NoWayIn,       // tor, but the program has nothing it takes
        Ready,         // tor: take_authenticate() and release_fd()
    };
    struct Secrets {
        std::string cookie_file;
        // The control password the user typed, or empty.
        std::function<QString()> password;
    };
    // `login`: ask "PROTOCOLINFO 1" and get the authentication ready; else
    // only connect. `timeout` holds for each exchange. `done` hears the
    // outcome once, possibly from within start().
    ControlLogin(QObject* parent, Listener where, bool login, Secrets secrets, ProgramIdentity tor,
                 std::chrono::milliseconds timeout, std::function<void(Outcome)> done);
    ~ControlLogin() override;
    ControlLogin(const ControlLogin&) = delete;
    ControlLogin& operator=(const ControlLogin&) = delete;

    void start();
    // Drops the attempt without a word to its owner.
    void cancel();

    const Listener& where() const { return where_; }
    uid_t holder() const { return holder_; }
    const ProtocolInfo& info() const { return info_; }
    // After Ready: the connected socket, from now on the caller's, and the
    // "AUTHENTICATE …" line to send first (the caller wipes it).
    int release_fd();
    std::string take_authenticate();

  private:
    enum class Phase { Connecting, Info, Challenge };
    bool held_by_tor(const std::vector<SocketHolder>& holders);
    bool listener_is_tors();
    bool connection_is_tors();
    void writable();
    void on_connected();
    void readable();
    bool offers(const char* method) const;
    void authenticate();
    void challenge();
    void answer_challenge(const AuthChallenge& challenge);
    void timed_out();
    void finish(Outcome outcome);
    void forget_cookie();
    void close_socket();

    Listener where_;
    bool login_;
    Secrets secrets_;
    ProgramIdentity tor_;
    std::chrono::milliseconds timeout_;
    std::function<void(Outcome)> done_;
    QTimer* deadline_ = nullptr;
    Fd fd_;
    QSocketNotifier* read_ = nullptr;
    QSocketNotifier* write_ = nullptr;
    Phase phase_ = Phase::Connecting;
    std::string buffer_;
    bool finished_ = false;
    uid_t holder_ = 0;
    ProtocolInfo info_;
    std::string authenticate_;  // Ready: the line to send
    std::string cookie_;        // SAFECOOKIE, until answered
    std::string client_nonce_;  // SAFECOOKIE
};

// Drops a login under way, if any: canceled, deleted once its own call is
// over, and forgotten.
inline void drop_login(ControlLogin*& login) {
    if (login == nullptr)
        return;
    login->cancel();
    login->deleteLater();
    login = nullptr;
}

}  // namespace dudirid
