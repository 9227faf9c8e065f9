// The Main tab's "Install tor + torsocks" and "Restart tor service" buttons:
// the question, the log lines and their order. Fakes stand in for apt and
// systemctl; the real systemctl runs only where systemd does not.
#include <unistd.h>

#include <QEvent>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include "app/widgets.hpp"
#include "fake_tools.hpp"
#include "system/tor_ops.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

const QString INSTALL_TEXT = QStringLiteral(
    "This will run:\n\nsudo apt update\nsudo apt install tor torsocks -y\n\nProceed?");
const QString INSTALL_LINE = QStringLiteral("[install] Running apt update/install…");
const QString RESTART_LINE = QStringLiteral("[tor] Restarting tor service…");

void wait_for_startup(QWidget& root) {
    auto log = [&] { return lines_of(named<LogView>(&root, "mainLog")->toPlainText()); };
    QTRY_VERIFY_WITH_TIMEOUT(
        log().size() > 4 && !log().last().startsWith(QStringLiteral("[startup]")), 5000);
}

}  // namespace

class TestMainTab : public QObject {
    Q_OBJECT
  private slots:
    void install_answered_no_runs_nothing() {
        Fakes f;
        add_apt(f.bin, "exit 0", "exit 0");
        TempTree tree;
        AppFixture app(tree.paths());
        wait_for_startup(app.root);
        QStringList before = main_log(app);
        app.dialogs.answer({false});
        QTest::mouseClick(app.button(QStringLiteral("Install tor + torsocks")), Qt::LeftButton);
        QCOMPARE(app.dialogs.shown.size(), std::size_t(1));
        QCOMPARE(app.dialogs.shown[0].kind, QStringLiteral("question"));
        QCOMPARE(app.dialogs.shown[0].title, QStringLiteral("Install tor + torsocks"));
        QCOMPARE(app.dialogs.shown[0].text, INSTALL_TEXT);
        QCOMPARE(main_log(app), before);
        QVERIFY(f.bin.calls("apt").empty());
        QVERIFY(f.bin.calls("sudo").empty());
    }

    void install_logs_result_then_deps_data() {
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("install");
        QTest::addColumn<bool>("tools");
        QTest::addColumn<QStringList>("added");
        QTest::newRow("both silent, tools still missing")
            << "exit 0"
            << "exit 0" << false
            << QStringList{INSTALL_LINE, "[install] done.", "[deps] tor: MISSING",
                           "[deps] torsocks: MISSING"};
        QTest::newRow("failed update, install output, tools found")
            << "echo 'E: Failed to fetch' >&2; exit 100"
            << "echo 'Setting up tor'; echo 'Setting up torsocks'" << true
            << QStringList{INSTALL_LINE,          "E: Failed to fetch", "Setting up tor",
                           "Setting up torsocks", "[deps] tor: OK",     "[deps] torsocks: OK"};
    }
    void install_logs_result_then_deps() {
        QFETCH(QString, update);
        QFETCH(QString, install);
        QFETCH(bool, tools);
        QFETCH(QStringList, added);
        Fakes f(false);  // tor and torsocks are found only when the row puts them here
        add_apt(f.bin, update, install);
        TempTree tree;
        AppFixture app(tree.paths());
        wait_for_startup(app.root);
        if (tools) {
            f.bin.add("tor", "exit 0");
            f.bin.add("torsocks", "exit 0");
        }
        int before = static_cast<int>(main_log(app).size());
        app.dialogs.answer({true});
        QTest::mouseClick(app.button(QStringLiteral("Install tor + torsocks")), Qt::LeftButton);
        QCOMPARE(app.dialogs.questions(), QStringList{"Install tor + torsocks"});
        QCOMPARE(app.dialogs.shown[0].text, INSTALL_TEXT);  // root or not
        QVERIFY(app.dialogs.errors().isEmpty());
        QCOMPARE(main_log(app).mid(before), added);
        QCOMPARE(f.bin.calls("apt").size(), std::size_t(2));
    }

    // tor checks the live torrc first: an accepted one adds nothing to the
    // log, one that cannot be read says so and tor restarts all the same.
    void restart_logs_the_result_data() {
        QTest::addColumn<bool>("real");
        QTest::addColumn<bool>("live_torrc");
        QTest::newRow("fake systemctl, silent success") << false << true;
        QTest::newRow("real systemctl") << true << true;
        QTest::newRow("no live torrc to check") << false << false;
    }
    void restart_logs_the_result() {
        QFETCH(bool, real);
        QFETCH(bool, live_torrc);
        if (live_torrc)
            DUDIRID_REQUIRE(!which_path("tor").empty(), "tor is not installed");
        std::optional<Fakes> f;
        std::optional<EnvGuard> path;
        QStringList result{"systemctl restart tor (rc=0)"};
        if (real) {
            DUDIRID_REQUIRE_HARMLESS_SYSTEMCTL();
            path.emplace("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
            QString message = real_restart_message();
            QVERIFY2(!message.isEmpty(), "systemctl printed nothing");
            result = lines_of(message);
        } else {
            f.emplace();
            f->bin.add_recorder("systemctl", "exit 0");
        }
        TempTree tree;
        const std::string torrc = tree.paths().TORRC_PATH;
        if (live_torrc)
            tree.write(torrc, "SocksPort 127.0.0.1:9050\n");
        AppFixture app(tree.paths());
        wait_for_startup(app.root);
        int before = static_cast<int>(main_log(app).size());
        QTest::mouseClick(app.button(QStringLiteral("Restart tor service")), Qt::LeftButton);
        QStringList log = main_log(app).mid(before);
        if (!live_torrc) {
            const QString unchecked = log.isEmpty() ? QString() : log.takeFirst();
            QVERIFY2(unchecked.startsWith(
                         QStringLiteral("[torrc] The configuration could not be checked: ")) &&
                         unchecked.contains(QString::fromStdString(torrc)),
                     qPrintable(unchecked));
        }
        QCOMPARE(log, QStringList{RESTART_LINE} + result);
        QVERIFY(app.dialogs.shown.empty());
    }

    // The line logged before a long command is painted before the command
    // starts: the fake leaves a mark when it runs, and every paint of the log
    // notes whether the line was there before that mark.
    void line_is_on_screen_before_the_command_runs_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("line");
        QTest::newRow("install") << "apt" << INSTALL_LINE;
        QTest::newRow("restart") << "systemctl" << RESTART_LINE;
    }
    void line_is_on_screen_before_the_command_runs() {
        QFETCH(QString, program);
        QFETCH(QString, line);
        Fakes f;
        const std::string mark = f.bin.dir() + "/ran";
        f.bin.add_recorder(program.toStdString(), ": >> '" + mark + "'");
        TempTree tree;
        AppFixture app(tree.paths());
        app.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app.root));
        wait_for_startup(app.root);
        QTest::qWait(50);

        struct PaintWatch : QObject {
            TextArea* log;
            QString line;
            std::string mark;
            bool seen_before_run = false;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint && !exists(mark) &&
                    log->toPlainText().contains(line))
                    seen_before_run = true;
                return false;
            }
        } watch;
        watch.log = app.main_log_view();
        watch.line = line;
        watch.mark = mark;
        app.main_log_view()->viewport()->installEventFilter(&watch);
        app.dialogs.answer({true});
        if (program == "apt")
            app.main().install_deps();
        else
            app.main().restart_tor();
        app.main_log_view()->viewport()->removeEventFilter(&watch);
        QVERIFY(exists(mark));
        QVERIFY(watch.seen_before_run);
    }
};

QTEST_MAIN(TestMainTab)
#include "test_main_tab.moc"
