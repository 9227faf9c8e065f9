#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/bridge_follow.hpp"
#include "system/fd.hpp"
#include "system/tor_status.hpp"
#include "ui/control_login.hpp"

class QSocketNotifier;
class QTimer;

namespace dudirid {

// Follows tor after bridges were applied: reaches its control port (or,
// where the torrc names none, its control socket) through ControlLogin, as
// the status probe does, and drives a BridgeFollow with what tor sends until
// it gives its verdict. Sockets never block: the event loop watches them.
class BridgeFollowWatch : public QObject {
  public:
    struct Config {
        std::string torrc_path;
        std::string defaults_torrc_path = TOR_SERVICE_DEFAULTS_TORRC;
        // The control password the user typed, or empty.
        std::function<QString()> password;
        FollowLimits limits;
        // While tor starts, its control port is tried again this often, for
        // at most `connect_limit`; `timeout` holds for each exchange of the
        // login.
        std::chrono::milliseconds retry{500};
        std::chrono::milliseconds connect_limit{20000};
        std::chrono::milliseconds timeout{5000};
        // How often the follow-up is asked whether it is over.
        std::chrono::milliseconds tick{250};
    };
    // `progress` hears the report while tor is followed, `done` once at the
    // end; neither may delete the watch.
    BridgeFollowWatch(Config config, std::vector<BridgeLine> bridges,
                      std::vector<std::string> apparmor_refused,
                      std::function<void(const FollowReport&)> progress,
                      std::function<void(const FollowReport&)> done, QObject* parent = nullptr);
    ~BridgeFollowWatch() override;
    BridgeFollowWatch(const BridgeFollowWatch&) = delete;
    BridgeFollowWatch& operator=(const BridgeFollowWatch&) = delete;

    void start();
    bool running() const { return running_; }

  private:
    Elapsed now() const;
    void try_login();
    void logged_in(ControlLogin::Outcome outcome);
    void readable();
    void tick();
    void lose(const std::string& why);
    void finish();
    void close_socket();

    Config config_;
    BridgeFollow follow_;
    std::function<void(const FollowReport&)> progress_;
    std::function<void(const FollowReport&)> done_;
    std::vector<Listener> listeners_;
    std::string cookie_file_;
    ProgramIdentity tor_;
    std::string last_error_;  // why the last try did not get in
    QElapsedTimer clock_;
    QTimer* ticker_ = nullptr;
    ControlLogin* login_ = nullptr;  // until logged in
    Fd fd_;                          // once logged in
    QSocketNotifier* read_ = nullptr;
    std::string buffer_;
    Elapsed next_try_{0};
    std::string last_shown_;  // the sentence and bridges last told
    bool running_ = false;
};

}  // namespace dudirid
