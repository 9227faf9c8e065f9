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

#include "app/config_editor.hpp"
#include "app/dialogs.hpp"
#include "app/dudirid_app.hpp"
#include "system_support.hpp"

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

    // Answers for the next questions, in order. A question without a
    // scripted answer is recorded and answered no.
    void answer(std::initializer_list<bool> answers);
    std::vector<Shown> shown;
    std::deque<bool> answers;
    int unexpected_questions = 0;
    QStringList errors() const;     // "title: text" of each error
    QStringList questions() const;  // titles of each question
};

// A complete window on temporary folders, with scripted dialogs. A test
// that runs plugins may give the test-run a window of its own.
class AppFixture {
  public:
    explicit AppFixture(const Paths& paths, std::vector<std::string> args = {},
                        std::optional<std::chrono::milliseconds> test_window = std::nullopt);
    ~AppFixture();
    DudiridApp& app() { return *app_; }
    DudiridApp* operator->() { return app_.get(); }
    ScriptedDialogs dialogs;
    std::vector<int> exit_requests;
    QWidget root;

  private:
    std::unique_ptr<DudiridApp> app_;
};

QStringList main_log(DudiridApp& app);
QStringList plugin_log(DudiridApp& app);

// Clicks the Plugins page's button with that text (a fatal error when there
// is none).
void click_plugins_button(DudiridApp& app, const QString& text);

}  // namespace dudirid::test
