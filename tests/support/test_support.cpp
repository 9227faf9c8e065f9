#include "test_support.hpp"

#include <QPushButton>
#include <QTest>

#include "app/widgets.hpp"

namespace dudirid::test {

void ScriptedDialogs::error(const QString& title, const QString& text) {
    shown.push_back({QStringLiteral("error"), title, text});
}

bool ScriptedDialogs::ask_yes_no(const QString& title, const QString& text) {
    shown.push_back({QStringLiteral("question"), title, text});
    if (answers.empty()) {
        ++unexpected_questions;
        return false;
    }
    bool a = answers.front();
    answers.pop_front();
    return a;
}

void ScriptedDialogs::answer(std::initializer_list<bool> list) {
    answers.insert(answers.end(), list.begin(), list.end());
}

QStringList ScriptedDialogs::errors() const {
    QStringList out;
    for (const Shown& s : shown)
        if (s.kind == QLatin1String("error"))
            out << s.title + QStringLiteral(": ") + s.text;
    return out;
}

QStringList ScriptedDialogs::questions() const {
    QStringList out;
    for (const Shown& s : shown)
        if (s.kind == QLatin1String("question"))
            out << s.title;
    return out;
}

AppFixture::AppFixture(const Paths& paths, std::vector<std::string> args,
                       std::optional<std::chrono::milliseconds> test_window) {
    AppContext ctx{paths, std::move(args), &dialogs,
                   [this](int status) { exit_requests.push_back(status); }};
    if (test_window)
        ctx.test_window = *test_window;
    app_ = std::make_unique<DudiridApp>(&root, std::move(ctx));
    // Tests use every page at once, without waiting for the first paint.
    app_->ensure_pages_built();
}

AppFixture::~AppFixture() {
    app_.reset();
}

QStringList main_log(DudiridApp& app) {
    return lines_of(app.log->toPlainText());
}
void click_plugins_button(DudiridApp& app, const QString& text) {
    for (QPushButton* b : app.tab_plugins->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
    }
    qFatal("no button %s", qPrintable(text));
}

QStringList plugin_log(DudiridApp& app) {
    return lines_of(app.plugin_log->toPlainText());
}

}  // namespace dudirid::test
