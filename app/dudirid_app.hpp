#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme.hpp"
#include "system/paths.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QWidget;

namespace dudirid {

// Text from the system side (UTF-8) as Qt text.
inline QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

class Dialogs;
class ConfigEditor;
class ExitWatch;
class TextArea;
struct WriteOutcome;

// A text value shown by one widget: setting it shows at once, typing into
// the widget changes it. Readers strip it themselves; writers store as is.
template <class W>
class TextVar {
  public:
    void bind(W* widget) { widget_ = widget; }
    QString get() const { return widget_->text(); }
    void set(const QString& value) { widget_->setText(value); }
    W* widget() const { return widget_; }

  private:
    W* widget_ = nullptr;
};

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
};

// The window and every handler.
class DudiridApp {
  public:
    // Throws Failure when the working folders cannot be created.
    DudiridApp(QWidget* root, AppContext context);
    DudiridApp(const DudiridApp&) = delete;
    DudiridApp& operator=(const DudiridApp&) = delete;
    ~DudiridApp();

    const Paths& paths() const { return ctx_.paths; }

    // Window, theme, logs, start-up check (shell).
    static QString scaled_geometry(const QString& geom, double scale);
    QString _scaled(const QString& geom) const;
    void _apply_dark_theme();
    void _build_layout();
    void _build_tab_main();
    void log_main(const QString& msg);
    void log_plugins(const QString& msg);
    void _log_banner();
    void refresh_status();
    void startup_sequence();
    bool check_deps(bool startup = false);

    // Relaunch as root.
    void on_escalate();
    void relaunch_as_root();
    std::vector<std::string> relaunch_argv() const;

    // Tor packages and service.
    void install_deps();
    void restart_tor();

    // Edit Configuration tab.
    void _build_tab_edit();
    // Builds the Edit Configuration and Plugins pages once. The window shows
    // the Main page first, so they are built when something needs them: the
    // start-up check, or one of them being shown before it.
    void ensure_pages_built();
    bool _vcmd_25(const QString& proposed) const;
    void load_live_torrc();
    void save_live_torrc();
    void restore_default_torrc();
    void load_live_torsocks();
    void save_live_torsocks();
    void restore_default_torsocks();
    void generate_random_pass();
    void generate_hash();
    void append_custom_torrc();

    // Plugins tab.
    void _build_tab_plugins();
    void sync_pass();
    static QString _template_replace_password(const QString& text, const QString& password);
    void gen_rotate_py();
    void gen_rotate_sh();
    void reset_plugins();
    void run_rotate_py();
    void run_rotate_sh();
    bool _python_has_module(const QString& name);

    // The palette and the three text variables.
    Colors colors;
    TextVar<QLineEdit> ctrl_pass;
    TextVar<QLabel> hash_out;
    TextVar<QLineEdit> plugin_pass;

    // Widgets, owned by root.
    QWidget* root;
    QLabel* title_lbl = nullptr;
    QLabel* sub_lbl = nullptr;
    QLabel* root_status = nullptr;
    QPushButton* btn_escalate = nullptr;
    QPushButton* btn_refresh = nullptr;
    QTabWidget* nb = nullptr;
    QWidget* tab_main = nullptr;
    QWidget* tab_edit = nullptr;
    QWidget* tab_plugins = nullptr;
    QLabel* lbl_banner = nullptr;
    QLabel* lbl_paths = nullptr;
    TextArea* log = nullptr;
    QPushButton* btn_check = nullptr;
    QPushButton* btn_install = nullptr;
    QPushButton* btn_restart = nullptr;

    // Edit Configuration tab.
    ConfigEditor* torrc_text = nullptr;
    ConfigEditor* torsocks_text = nullptr;
    QLineEdit* ctrl_entry = nullptr;
    QLabel* hash_lbl = nullptr;

    // Plugins tab.
    QLineEdit* plugin_entry = nullptr;
    TextArea* plugin_log = nullptr;

  private:
    struct EditorSide;
    void load_live(const EditorSide& side);
    void save_live(const EditorSide& side);
    void restore_default(const EditorSide& side);
    // One more line after a write that could not replace the live file.
    void log_in_place(const char* tag, const std::string& shown, const WriteOutcome& wrote);

    struct PluginSide;
    void gen_plugin(const PluginSide& side);
    void run_plugin(const PluginSide& side);

    void append_to(TextArea* area, const QString& msg);
    // Reaps test-run children left running, a little later.
    void reap_later();
    // pkexec of a relaunch has ended: `code` is its status as a command
    // result code, unless `error` says why that could not be read.
    void relaunch_ended(int code, const std::string& error);

    AppContext ctx_;
    QTimer* reaper_ = nullptr;
    ExitWatch* relaunch_watch_ = nullptr;  // while pkexec runs
    bool pages_built_ = false;
};

// Builds the window. When it cannot start (the working folders cannot be
// made), says so on standard error and in the "Start-up failed" dialog, since
// a program started from the menu has no terminal, and returns null.
std::unique_ptr<DudiridApp> open_window(QWidget* root, AppContext context);

}  // namespace dudirid
