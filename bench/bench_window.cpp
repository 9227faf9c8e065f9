/*
 * Runs the real application on a temporary folder with nobody at the screen. The dialogs print to
 * standard error and answer no, so that no question holds up a run, and errors are counted for the
 * caller. Building a BenchWindow handles events until the window is exposed and its start-up work
 * has had time to finish.
 */
#include "bench/bench_window.hpp"

#include "tabs/plugins_tab.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <cstdio>

namespace dudirid::bench {

void QuietDialogs::error(const QString& title, const QString& text) {
    ++errors;
    std::fprintf(stderr, "dialog: %s: %s\n", qPrintable(title), qPrintable(text));
}

bool QuietDialogs::ask_yes_no(const QString& title, const QString&) {
    std::fprintf(stderr, "question answered no: %s\n", qPrintable(title));
    return false;
}

BenchWindow::BenchWindow(int x) {
    const std::string base = dir_.path().toStdString();
    Paths paths =
        Paths::under(base, base + "/dudirid", base + "/etc/torrc", base + "/etc/torsocks.conf");
    AppContext ctx{paths, {}, &dialogs, [](int) {}};
    app_ = std::make_unique<DudiridApp>(&root_, std::move(ctx));
    root_.move(x, 0);
    root_.show();
    QElapsedTimer t;
    t.start();
    // The native window may not exist yet, hence the null test. After 10 s the wait ends even if
    // the window was not exposed.
    while (!(root_.windowHandle() != nullptr && root_.windowHandle()->isExposed()) &&
           t.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // The start-up check runs 150 ms after the window was built.
    settle(400);
}

BenchWindow::~BenchWindow() {
    // The application was given pointers to root_ and dialogs and works in dir_, so it goes while
    // all three still exist.
    app_.reset();
}

LogView* main_log(DudiridApp& app) {
    return app.window()->findChild<LogView*>(QStringLiteral("mainLog"));
}

LogView* plugin_log(DudiridApp& app) {
    return app.plugins_tab().findChild<LogView*>(QStringLiteral("pluginLog"));
}

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    // processEvents returns at once when nothing is pending, so this polls until the full time is
    // over.
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool on_x_server() {
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return true;
    std::fprintf(stderr, "this part measures on an X server; the platform is %s\n",
                 qPrintable(QGuiApplication::platformName()));
    return false;
}

}  // namespace dudirid::bench
