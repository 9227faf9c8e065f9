/*
 * Runs the application inside a test, with dialogs scripted instead of shown and its settings
 * pointed at the test's folder. AppFixture fills an AppContext, builds a DudiridApp under root and
 * hands out its pages and widgets. ScriptedDialogs records what would have been shown and replies
 * from queues that the test fills beforehand. WorkflowFixture wires a workflow to the same kind of
 * dialogs without the pages. A test usually starts an action, calls wait_idle and then reads the
 * logs or the recorded dialogs.
 */
#include "test_support.hpp"

#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "ui/widgets.hpp"

namespace dudirid::test {

void ScriptedDialogs::error(const QString& title, const QString& text) {
    shown.push_back({QStringLiteral("error"), title, text});
}

bool ScriptedDialogs::ask_yes_no(const QString& title, const QString& text) {
    shown.push_back({QStringLiteral("question"), title, text});
    // An unplanned question is answered no and counted, so the flow goes on and the test can still
    // detect it.
    if (answers.empty()) {
        ++unexpected_questions;
        return false;
    }
    bool a = answers.front();
    answers.pop_front();
    return a;
}

QString ScriptedDialogs::save_path(const QString& title, const QString& suggested) {
    return next_path(QStringLiteral("save"), title, suggested);
}

QString ScriptedDialogs::open_path(const QString& title, const QString& suggested) {
    return next_path(QStringLiteral("open"), title, suggested);
}

QString ScriptedDialogs::next_path(const QString& kind, const QString& title,
                                   const QString& suggested) {
    // Save and open dialogs draw on one queue, so paths must be queued in the order the dialogs
    // appear. The suggested path is recorded as the text.
    shown.push_back({kind, title, suggested});
    // A null string is also what Qt's own file dialogs return on cancel.
    if (paths.empty())
        return {};
    QString p = paths.front();
    paths.pop_front();
    return p;
}

void ScriptedDialogs::answer(std::initializer_list<bool> list) {
    // Replies are added at the end, so calls add up: answer({true, false}) says yes to the next
    // open question and no to the one after, if none were waiting.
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
                       std::optional<std::chrono::milliseconds> test_window,
                       std::optional<TorStatusProbe::Config> tor_status,
                       std::optional<FollowLimits> bridge_follow,
                       std::function<void(MonitorTab::Settings&)> monitor) {
    // A request to exit is only noted with its status, so the test process lives on. The context
    // holds pointers to this fixture, which therefore must stay at its address.
    AppContext ctx{paths, std::move(args), &dialogs,
                   [this](int status) { exit_requests.push_back(status); }};
    if (test_window)
        ctx.test_window = *test_window;
    // The tor status looks at the test's own files only: no process list,
    // no defaults file, no systemd, whatever runs on the machine.
    TorStatusProbe::Config status = TorStatusProbe::config_for(paths, {});
    status.defaults_torrc_path = join_path(paths.BASE_DIR, "no-tor-defaults");
    status.proc_dir = join_path(paths.BASE_DIR, "no-proc");
    status.systemd_dir = join_path(paths.BASE_DIR, "no-systemd");
    ctx.tor_status = tor_status ? *tor_status : status;
    // Each named program moves into the tree by its last path part: "/usr/bin/abc" becomes
    // "transports/abc" below BASE_DIR. Without a slash, rfind gives npos and adding 1 wraps to 0,
    // so the whole name is kept.
    for (Transport& t : ctx.transports)
        if (!t.program.empty())
            t.program = join_path(join_path(paths.BASE_DIR, "transports"),
                                  t.program.substr(t.program.rfind('/') + 1));
    if (bridge_follow)
        ctx.bridge_follow = *bridge_follow;
    // The Monitor page reads no journal of the machine's, and tries again
    // soon after tor went.
    ctx.monitor = [monitor](MonitorTab::Settings& settings) {
        settings.history.journalctl.clear();
        settings.connection.first_pause = std::chrono::milliseconds(200);
        settings.connection.longest_pause = std::chrono::milliseconds(1000);
        // The test's own function runs last and can override the values above. It is captured by
        // copy, since the parameter is gone once the constructor returns.
        if (monitor)
            monitor(settings);
    };
    // The Onion Services page waits for a new address only briefly.
    ctx.onion = [](OnionTab::Settings& settings) {
        settings.hostname_wait = std::chrono::milliseconds(5000);
    };
    app_ = std::make_unique<DudiridApp>(&root, std::move(ctx));
    // Tests use every page at once, without waiting for the first paint.
    app_->ensure_pages_built();
}

AppFixture::~AppFixture() {
    // The application goes first, while root and dialogs, which it was given pointers to, still
    // exist.
    app_.reset();
}

QTabWidget* AppFixture::pages() {
    return app_->tabs();
}
QWidget* AppFixture::main_page() {
    return &app_->main_tab();
}
QWidget* AppFixture::edit_page() {
    return &app_->edit_tab();
}
QWidget* AppFixture::onion_page() {
    return &app_->onion_tab();
}
QWidget* AppFixture::bridges_page() {
    return &app_->bridges_tab();
}
QWidget* AppFixture::plugins_page() {
    return &app_->plugins_tab();
}
LogView* AppFixture::main_log_view() {
    return named<LogView>(main_page(), "mainLog");
}
LogView* AppFixture::plugin_log_view() {
    return named<LogView>(plugins_page(), "pluginLog");
}
ConfigEditor* AppFixture::torrc_editor() {
    return named<ConfigEditor>(edit_page(), "torrcEditor");
}
ConfigEditor* AppFixture::torsocks_editor() {
    return named<ConfigEditor>(edit_page(), "torsocksEditor");
}
QLineEdit* AppFixture::control_entry() {
    return named<QLineEdit>(edit_page(), "controlPassword");
}
QLabel* AppFixture::hash_label() {
    return named<QLabel>(edit_page(), "hashLabel");
}
QLineEdit* AppFixture::plugin_entry() {
    return named<QLineEdit>(plugins_page(), "pluginPassword");
}

QPushButton* AppFixture::button(const QString& text) {
    app_->ensure_pages_built();
    QPushButton* found = nullptr;
    for (QPushButton* b : root.findChildren<QPushButton*>()) {
        if (b->text() != text)
            continue;
        // Ends the run instead of picking one, since a click on the wrong button would mislead.
        // Where pages share a label, search a single page as click_plugins_button does.
        if (found != nullptr)
            qFatal("two buttons %s", qPrintable(text));
        found = b;
    }
    if (found == nullptr)
        qFatal("no button %s", qPrintable(text));
    return found;
}

void wait_idle(FlowRunner& flows) {
    // Waits for the flow's own end signal; a flow that never ends is the
    // test's time limit in CTest to catch, not a clock here.
    if (!flows.busy())
        return;
    // Reached only while a flow is busy: with none running no end signal would come, and exec()
    // would not return.
    QEventLoop loop;
    QObject::connect(&flows, &FlowRunner::busy_changed, &loop, [&loop](bool busy) {
        if (!busy)
            loop.quit();
    });
    loop.exec();
}

// The workflow is handed dialogs and runner, so both must be declared ahead of it. The restarting
// hook is looked up at call time, so a test may set it after construction or leave it empty.
WorkflowFixture::WorkflowFixture(const Paths& paths)
    : runner(dialogs),
      workflow(paths, dialogs, runner,
               {[this](const QString& line) { log << line; },
                {[this] {
                     if (restarting)
                         restarting();
                 },
                 [this](bool restarted) { tor_changes.push_back(restarted); }}}) {}

void AppFixture::wait_idle() {
    // The full name is needed because the member function hides the free one here.
    dudirid::test::wait_idle(app_->flows());
}

QStringList main_log(AppFixture& f) {
    return lines_of(f.main_log_view()->toPlainText());
}

QStringList plugin_log(AppFixture& f) {
    return lines_of(f.plugin_log_view()->toPlainText());
}

// Takes the first match on the Plugins page alone and returns once the flow it started has ended,
// so the logs can be read straight away.
void click_plugins_button(AppFixture& f, const QString& text) {
    for (QPushButton* b : f.plugins_page()->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            QTest::mouseClick(b, Qt::LeftButton);
            f.wait_idle();
            return;
        }
    }
    qFatal("no button %s", qPrintable(text));
}

}  // namespace dudirid::test
