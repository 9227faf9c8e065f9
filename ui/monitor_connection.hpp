#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "system/control_protocol.hpp"
#include "system/fd.hpp"
#include "system/tor_processes.hpp"
#include "system/tor_status.hpp"
#include "ui/control_login.hpp"

class QSocketNotifier;
class QTimer;

namespace dudirid {

// The Monitor page's one control connection, kept open while the window
// lives: reached where the status line reaches tor (the torrc's control
// ports, else the control socket), through ControlLogin, so nothing goes to
// a listener that is not tor's. Events arrive as tor sends them; commands
// are answered in the order sent. When tor goes away it is reached again
// after a pause that grows from `first_pause` to `longest_pause`, or at once
// after a restart through the program. The socket never blocks: the event
// loop watches it.
class MonitorConnection : public QObject {
    Q_OBJECT
  public:
    struct Config {
        std::string torrc_path;
        std::string defaults_torrc_path = TOR_SERVICE_DEFAULTS_TORRC;
        // The control password the user typed, or empty.
        std::function<QString()> password;
        // For each exchange of the login, and for each reply.
        std::chrono::milliseconds timeout{5000};
        std::chrono::milliseconds first_pause{1000};
        std::chrono::milliseconds longest_pause{10000};
    };
    enum class State {
        Idle,        // not started
        Connecting,  // trying (again)
        Open,        // logged in
        Lost,        // was open; tries again after a pause
        Refused,     // tor cannot be reached this way; tried again when asked
    };
    // Why the program may not use tor's control connection.
    enum class Refusal { None, NoAccess, Foreign, OwnerUnknown, NotTor, NoControl, Unreadable };
    using Reply = std::function<void(const ControlMessage* reply)>;

    explicit MonitorConnection(Config config, QObject* parent = nullptr);
    ~MonitorConnection() override;
    MonitorConnection(const MonitorConnection&) = delete;
    MonitorConnection& operator=(const MonitorConnection&) = delete;

    // Starts reaching tor, unless already open or under way.
    void start();
    // Drops what there is and reaches tor now (after a restart, or once the
    // password was typed).
    void reconnect_now();
    // Sends `command` (ending in CRLF); `reply` hears its reply, or nullptr
    // when the connection went first. Nothing is sent while not Open: the
    // reply hears nullptr at once.
    void send(std::string command, Reply reply);
    // The events asked for, sent again on each new connection.
    void set_events(std::vector<std::string> events);

    State state() const { return state_; }
    Refusal refusal() const { return refusal_; }
    // What the page says about the connection ("" while open).
    QString status_text() const { return status_; }
    // Where it was reached, once open.
    QString where() const { return where_; }

  signals:
    void state_changed();
    // A new connection is open and the events are set: the page asks what
    // it shows afresh.
    void opened();
    void event(const dudirid::ControlMessage& message);

  private:
    void try_login();
    void logged_in(ControlLogin::Outcome outcome);
    void readable();
    void handle(ControlMessage message);
    void lose(const QString& why);
    void refuse(Refusal refusal, const QString& why);
    void set_state(State state, QString status);
    void close_socket(bool tell_pending);
    void schedule_retry();
    void check_reply_time();
    std::string setevents_command() const;

    Config config_;
    ProgramIdentity tor_;
    std::vector<Listener> listeners_;
    std::string cookie_file_;
    std::vector<std::string> events_;
    State state_ = State::Idle;
    Refusal refusal_ = Refusal::None;
    QString status_;
    QString where_;
    std::chrono::milliseconds pause_{0};
    QTimer* retry_ = nullptr;
    QTimer* reply_watch_ = nullptr;
    ControlLogin* login_ = nullptr;
    Fd fd_;
    QSocketNotifier* read_ = nullptr;
    ControlReader reader_;
    std::string buffer_;
    bool authenticated_ = false;
    struct Pending {
        Reply reply;
        QElapsedTimer since;
    };
    std::deque<Pending> pending_;
    bool was_open_ = false;
};

}  // namespace dudirid
