#pragma once

// Test helpers for the window: scripted dialogs, a whole window on temporary
// folders, its logs. The system helpers come along.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/dudirid_app.hpp"
#include "system_support.hpp"
#include "tabs/bridges_tab.hpp"
#include "tabs/edit_tab.hpp"
#include "tabs/main_tab.hpp"
#include "tabs/plugins_tab.hpp"
#include "ui/config_editor.hpp"
#include "ui/dialogs.hpp"
#include "ui/flow.hpp"
#include "ui/log_view.hpp"
#include "ui/workflow.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace dudirid::test {

// Scripted answers for the modal dialogs, and a record of every dialog shown.
class ScriptedDialogs : public Dialogs {
  public:
    struct Shown {
        QString kind;  // "error" or "question"
        QString title;
        QString text;
    };
    void error(const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    // The next scripted path (recorded as kind "save"); empty without one.
    QString save_path(const QString& title, const QString& suggested) override;
    // The next scripted path too (recorded as kind "open").
    QString open_path(const QString& title, const QString& suggested) override;

    // Answers for the next questions, in order. A question without a
    // scripted answer is recorded and answered no.
    void answer(std::initializer_list<bool> answers);
    std::vector<Shown> shown;
    std::deque<bool> answers;
    std::deque<QString> paths;
    int unexpected_questions = 0;
    QStringList errors() const;     // "title: text" of each error
    QStringList questions() const;  // titles of each question

  private:
    QString next_path(const QString& kind, const QString& title, const QString& suggested);
};

// A complete window on temporary folders, with scripted dialogs. A test
// that runs plugins may give the test-run a window of its own. Tests reach
// the pages' handlers through their classes and the widgets through their
// object names.
class AppFixture {
  public:
    // `tor_status`: where the status line looks (default: the test's own
    // files only, so nothing on the machine shows). The transport programs
    // are looked for in the tree's "transports" folder, empty unless the
    // test puts programs there. `bridge_follow`: how long the Bridges page
    // follows tor (default: as the program).
    explicit AppFixture(const Paths& paths, std::vector<std::string> args = {},
                        std::optional<std::chrono::milliseconds> test_window = std::nullopt,
                        std::optional<TorStatusProbe::Config> tor_status = std::nullopt,
                        std::optional<FollowLimits> bridge_follow = std::nullopt,
                        std::function<void(MonitorTab::Settings&)> monitor = {});
    ~AppFixture();
    DudiridApp& app() { return *app_; }
    MainTab& main() { return app_->main_tab(); }
    EditTab& edit() { return app_->edit_tab(); }
    PluginsTab& plugins() { return app_->plugins_tab(); }
    BridgesTab& bridges() { return app_->bridges_tab(); }
    MonitorTab& monitor() { return app_->monitor_tab(); }
    OnionTab& onion() { return app_->onion_tab(); }

    QTabWidget* pages();
    QWidget* main_page();
    QWidget* edit_page();
    QWidget* plugins_page();
    QWidget* bridges_page();
    QWidget* onion_page();
    LogView* main_log_view();
    LogView* plugin_log_view();
    ConfigEditor* torrc_editor();
    ConfigEditor* torsocks_editor();
    QLineEdit* control_entry();
    QLabel* hash_label();
    QLineEdit* plugin_entry();
    // The window's only button with that text (a fatal error when there is
    // none or more than one).
    QPushButton* button(const QString& text);
    // Turns the event loop until no handler runs any more: a handler returns
    // at its first wait and goes on while the loop turns.
    void wait_idle();

    ScriptedDialogs dialogs;
    std::vector<int> exit_requests;
    QWidget root;

  private:
    std::unique_ptr<DudiridApp> app_;
};

// Turns the event loop until `flows` runs nothing (a fatal error after a
// minute).
void wait_idle(FlowRunner& flows);

// The workflow of the live files on its own, with scripted dialogs: what it
// logs, each time it said tor changed (true: restarted), and what
// `restarting` (when set) does when it says tor is about to be restarted.
class WorkflowFixture {
  public:
    explicit WorkflowFixture(const Paths& paths);
    void wait_idle() { dudirid::test::wait_idle(runner); }

    ScriptedDialogs dialogs;
    FlowRunner runner;
    QStringList log;
    std::vector<bool> tor_changes;
    std::function<void()> restarting;
    LiveFileWorkflow workflow;
};

QStringList main_log(AppFixture& f);
QStringList plugin_log(AppFixture& f);

// The widget of that type and object name below `in` (a fatal error when
// there is none).
template <class W>
W* named(QWidget* in, const char* object_name) {
    W* w = in->findChild<W*>(QString::fromLatin1(object_name));
    if (w == nullptr)
        qFatal("no widget named %s", object_name);
    return w;
}

// Clicks the Plugins page's button with that text (a fatal error when there
// is none) and waits for its handler to finish.
void click_plugins_button(AppFixture& f, const QString& text);

}  // namespace dudirid::test
