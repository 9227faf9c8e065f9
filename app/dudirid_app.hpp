#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/window_place.hpp"
#include "system/bridge_follow.hpp"
#include "system/paths.hpp"
#include "system/transports.hpp"
#include "tabs/monitor_tab.hpp"
#include "tabs/onion_tab.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/tor_status_probe.hpp"

class QFrame;
class QLabel;
class QPushButton;
class QTabWidget;
class QWidget;

// The main window: its header, its pages, the status line and Run as
// Admin.
namespace dudirid {

class BridgesTab;
class Dialogs;
class EditTab;
class ExitWatch;
class FlowRunner;
class LiveFileWorkflow;
class WindowHold;
class MainTab;
class PluginsTab;
class RootDisplayAccess;
class StreamTail;

// What the application object needs from outside: the paths, its own
// command-line arguments, the dialogs, and how to end the program.
struct AppContext {
    Paths paths;
    std::vector<std::string> args;  // after the program name
    Dialogs* dialogs = nullptr;
    // Ends the program with the given status once the handler returns.
    std::function<void(int)> exit_program;
    // The Python 3 interpreter that runs rotate-ip.py and is asked for stem.
    std::string python = "python3";
    // How long a plugin test-run reads the plugin's output before stopping
    // it. Tests shorten it; the program keeps five seconds.
    std::chrono::milliseconds test_window{5000};
    // Where the tor status is looked for, when not the machine's own tor
    // (tests). The password is always the Edit Configuration page's.
    std::optional<TorStatusProbe::Config> tor_status = std::nullopt;
    // The transports a bridge line may name, with their programs (tests put
    // the programs elsewhere).
    std::vector<Transport> transports = known_transports();
    // How long the Bridges page follows tor after Apply. Tests shorten it;
    // the program keeps two minutes.
    FollowLimits bridge_follow{};
    // Changes the Monitor page's settings after the program's own (tests
    // shorten its pauses and point its history elsewhere).
    std::function<void(MonitorTab::Settings&)> monitor = {};
    // Changes the Onion Services page's settings (tests shorten its wait).
    std::function<void(OnionTab::Settings&)> onion = {};
};

// The window: the header with the privilege line and Run as Admin, and the
// pages, which it builds and joins.
class DudiridApp {
  public:
    // Throws Failure when the working folders cannot be created.
    DudiridApp(QWidget* root, AppContext context);
    DudiridApp(const DudiridApp&) = delete;
    DudiridApp& operator=(const DudiridApp&) = delete;
    ~DudiridApp();

    const Paths& paths() const { return ctx_.paths; }
    QWidget* window() const { return root_; }
    QTabWidget* tabs() const { return tabs_; }
    MainTab& main_tab() const { return *main_tab_; }
    // Runs every handler's work, one at a time; busy() while one runs.
    FlowRunner& flows() const { return *flows_; }
    // The other pages, built first if they were not yet.
    EditTab& edit_tab();
    PluginsTab& plugins_tab();
    BridgesTab& bridges_tab();
    MonitorTab& monitor_tab();
    OnionTab& onion_tab();

    void log_main(const QString& msg);
    void log_plugins(const QString& msg);
    void refresh_status();
    void startup_sequence();

    // Relaunch as root.
    void on_escalate();
    void relaunch_as_root();
    std::vector<std::string> relaunch_argv() const;

    // Builds the Edit Configuration, Plugins, Bridges and Onion Services pages once. The window
    // shows the Main page first, so they are built when something needs them: the start-up check,
    // one of them being shown before it, or a handler.
    void ensure_pages_built();

  private:
    void apply_dark_theme();
    void show_privilege();
    // A page changed tor: the status is looked at again, and after a
    // restart tor is followed until it is back.
    void tor_changed(bool restarted);
    void build_layout();
    QFrame* make_header();
    // pkexec of a relaunch has ended: `code` is its status as a command
    // result code, unless `error` says why that could not be read; `output`
    // is the end of what it and the root instance wrote on standard error.
    void relaunch_ended(int code, const std::string& error, const std::string& output);
    // The window's busy state follows the runner.
    void follow_flows();
    void show_work();
    // The window was asked to close while work runs.
    void close_while_busy();

    AppContext ctx_;
    Colors colors_;
    QWidget* root_;
    QLabel* privilege_ = nullptr;
    QPushButton* escalate_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    MainTab* main_tab_ = nullptr;
    EditTab* edit_tab_ = nullptr;
    PluginsTab* plugins_tab_ = nullptr;
    BridgesTab* bridges_tab_ = nullptr;
    MonitorTab* monitor_tab_ = nullptr;
    OnionTab* onion_tab_ = nullptr;
    ExitWatch* relaunch_watch_ = nullptr;                // while pkexec runs
    StreamTail* relaunch_output_ = nullptr;              // pkexec's standard error, meanwhile
    std::unique_ptr<RootDisplayAccess> display_access_;  // root's, meanwhile
    WindowPlace place_;                                  // the window's, while the relaunch runs
    TorStatusProbe* tor_status_ = nullptr;
    std::unique_ptr<FlowRunner> flows_;
    std::unique_ptr<LiveFileWorkflow> workflow_;
    std::unique_ptr<WindowHold> hold_;
    // The busy line and cursor show once a step has run for a moment, so a
    // quick one does not flicker.
    QTimer show_work_;
    QElapsedTimer step_started_;
};

// Builds the window. When it cannot start (the working folders cannot be
// made), says so on standard error and in the "Start-up failed" dialog, since
// a program started from the menu has no terminal, and returns null.
std::unique_ptr<DudiridApp> open_window(QWidget* root, AppContext context);

}  // namespace dudirid
