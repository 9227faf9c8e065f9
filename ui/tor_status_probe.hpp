#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <string>

#include "system/paths.hpp"
#include "system/tor_status.hpp"

class QTimer;

namespace dudirid {

// Finds out whether the local tor runs and answers, without ever holding up
// the event loop: the process list is read a few entries per turn of the
// loop, systemctl runs as a child whose output the loop watches, and every
// port is tried with a non-blocking socket that the loop watches, each with
// its own time limit. No thread, no sudo, no dialog: what cannot be found
// out is left out of the line. The password and the cookie's proof go only
// to a socket that root or tor's user holds.
class TorStatusProbe : public QObject {
    Q_OBJECT
  public:
    struct Config {
        std::string torrc_path;
        std::string defaults_torrc_path = TOR_SERVICE_DEFAULTS_TORRC;
        std::string proc_dir = "/proc";
        // systemctl is asked only while this folder exists.
        std::string systemd_dir = SYSTEMD_RUNTIME_DIR;
        // The control password the user typed, or empty; asked each time
        // the control port wants one.
        std::function<QString()> password;
        // For each port: connecting and tor's first reply, and again its
        // replies after authentication. Also systemctl's limit.
        std::chrono::milliseconds timeout{500};
        // How often a restart is looked after, and for how long.
        std::chrono::milliseconds follow_interval{500};
        std::chrono::milliseconds follow_limit{std::chrono::seconds(15)};
    };
    // The program's own setting: the live torrc of `paths`.
    static Config config_for(const Paths& paths, std::function<QString()> password);

    explicit TorStatusProbe(Config config, QObject* parent = nullptr);
    ~TorStatusProbe() override;
    TorStatusProbe(const TorStatusProbe&) = delete;
    TorStatusProbe& operator=(const TorStatusProbe&) = delete;

    // Starts finding out afresh; a probe still running is dropped. `updated`
    // tells the line once this one is done.
    void refresh();
    bool busy() const { return round_ != nullptr; }

    // The last complete result and its line ("" before the first).
    const TorStatus& status() const { return status_; }
    QString line() const { return line_; }

    // Just before a restart: notes which tor processes run, so that the
    // follow-up counts tor as back only once another one runs (the one
    // that answers may still be the old one). Reads the process list at
    // once: a few milliseconds.
    void before_restart();
    // After a restart: probes every follow_interval until a tor started
    // since before_restart is back, or `limit` (follow_limit) has passed,
    // then tells `restart_outcome` once. Asking again starts over; without
    // before_restart no tor counts as new.
    void follow_restart();
    void follow_restart(std::chrono::milliseconds limit);
    bool following() const { return following_; }

  signals:
    // The status line after each completed probe.
    void updated(const QString& line);
    // The one log line after follow_restart.
    void restart_outcome(const QString& line);

  private:
    class Round;
    void round_done(Round* round);
    void stop_following();

    Config config_;
    Round* round_ = nullptr;
    TorStatus status_;
    QString line_;

    bool following_ = false;
    ProcessSnapshot restart_before_;  // from before_restart, for the next follow-up
    ProcessSnapshot follow_before_;   // what the running follow-up compares with
    std::chrono::milliseconds follow_limit_{0};
    QTimer* follow_poll_ = nullptr;
    QTimer* follow_deadline_ = nullptr;
};

}  // namespace dudirid
