// The Main tab's "Install tor + torsocks" and "Restart tor service" buttons:
// the question, the log lines and their order. Fakes stand in for apt and
// systemctl; the real systemctl runs only where systemd does not.
#include <unistd.h>

#include <QEvent>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "fake_tools.hpp"
#include "system/tor_ops.hpp"
#include "test_support.hpp"
#include "ui/tor_status_probe.hpp"
#include "ui/widgets.hpp"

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
    // Install asks first: answered no, nothing runs and nothing is logged;
    // answered yes, the commands' output, then the dependency check.
    void install_logs_result_then_deps_data() {
        QTest::addColumn<bool>("proceed");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("install");
        QTest::addColumn<bool>("tools");
        QTest::addColumn<QStringList>("added");
        QTest::newRow("answered no") << false << "exit 0"
                                     << "exit 0" << false << QStringList{};
        QTest::newRow("both silent, tools still missing")
            << true << "exit 0"
            << "exit 0" << false
            << QStringList{INSTALL_LINE, "[install] done.", "[deps] tor: MISSING",
                           "[deps] torsocks: MISSING"};
        QTest::newRow("failed update, install output, tools found")
            << true << "echo 'E: Failed to fetch' >&2; exit 100"
            << "echo 'Setting up tor'; echo 'Setting up torsocks'" << true
            << QStringList{INSTALL_LINE,          "E: Failed to fetch", "Setting up tor",
                           "Setting up torsocks", "[deps] tor: OK",     "[deps] torsocks: OK"};
    }
    void install_logs_result_then_deps() {
        QFETCH(bool, proceed);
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
        app.dialogs.answer({proceed});
        QTest::mouseClick(app.button(QStringLiteral("Install tor + torsocks")), Qt::LeftButton);
        app.wait_idle();
        QCOMPARE(app.dialogs.shown.size(), std::size_t(1));
        QCOMPARE(app.dialogs.questions(), QStringList{"Install tor + torsocks"});
        QCOMPARE(app.dialogs.shown[0].text, INSTALL_TEXT);  // root or not
        QCOMPARE(main_log(app).mid(before), added);
        QCOMPARE(f.bin.calls("apt").size(), std::size_t(proceed ? 2 : 0));
        if (!proceed)
            QVERIFY(f.bin.calls("sudo").empty());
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
            result = lines_of(SYSTEMCTL_WITHOUT_SYSTEMD) << "[tor] Restart failed (rc=1).";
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
        app.wait_idle();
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

    // A restart whose systemctl failed is logged as failed and tor is not
    // followed: the tor that runs (here a process in the probe's process
    // list, pid 4242 started at 100, which a followed restart would report
    // back at once once a new one runs) is the old one. After a restart that
    // worked only a tor that started since is back: the stand-in systemctl
    // starts it (<proc> is the process list). The same for every handler
    // that restarts tor.
    void failed_restart_is_not_followed_data() {
        QTest::addColumn<QString>("handler");  // restart, save, restore
        QTest::addColumn<QString>("systemctl");
        QTest::addColumn<QStringList>("result");
        const std::string later_start =
            "echo '4242 (tor) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 200 0 0' > <proc>/4242/stat";
        for (const char* handler : {"restart", "save", "restore"}) {
            QTest::addRow("%s: failure with a message", handler)
                << handler << "echo 'Failed to restart tor.service: Access denied' >&2; exit 4"
                << QStringList{"Failed to restart tor.service: Access denied",
                               "[tor] Restart failed (rc=4)."};
            QTest::addRow("%s: silent failure", handler)
                << handler << "exit 1"
                << QStringList{"systemctl restart tor (rc=1)", "[tor] Restart failed (rc=1)."};
            QTest::addRow("%s: success, the same pid started later", handler)
                << handler << QString::fromStdString(later_start)
                << QStringList{"systemctl restart tor (rc=0)",
                               "[tor] tor is back: running (pid 4242)."};
        }
        QTest::newRow("restart: success, a new pid")
            << "restart"
            << "mv <proc>/4242 <proc>/4243 && sed -i 's/^4242 /4243 /' <proc>/4243/stat"
            << QStringList{"systemctl restart tor (rc=0)",
                           "[tor] tor is back: running (pid 4243)."};
        QTest::newRow("restart: success, the same pid and start as before")
            << "restart"
            << "exit 0"
            << QStringList{"systemctl restart tor (rc=0)",
                           "[tor] tor did not come back within 1 s: the tor that runs is still the "
                           "one from before the restart (pid 4242)."};
    }
    void failed_restart_is_not_followed() {
        QFETCH(QString, handler);
        QFETCH(QString, systemctl);
        QFETCH(QStringList, result);
        Fakes f;
        TempTree tree;
        const Paths& p = tree.paths();
        const std::string proc = p.BASE_DIR + "/proc";
        f.bin.add_recorder(
            "systemctl",
            systemctl.replace(QStringLiteral("<proc>"), QString::fromStdString("'" + proc + "'"))
                .toStdString());
        // No ports to look at, in the live torrc and in what Restore writes.
        tree.write(p.TORRC_PATH, "SocksPort 0\n");
        tree.write(p.DEFAULT_TORRC, "SocksPort 0\n");
        tree.write(proc + "/4242/comm", "tor\n");
        tree.write(proc + "/4242/stat",
                   "4242 (tor) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
        // Root's, so it counts as tor without an executable to look at.
        tree.write(proc + "/4242/status", "Name:\ttor\nUid:\t0\t0\t0\t0\n");
        TorStatusProbe::Config status = TorStatusProbe::config_for(p, {});
        status.defaults_torrc_path = p.BASE_DIR + "/no-tor-defaults";
        status.proc_dir = proc;
        status.systemd_dir = p.BASE_DIR + "/no-systemd";
        status.follow_interval = std::chrono::milliseconds(100);
        status.follow_limit = std::chrono::seconds(1);
        AppFixture app(p, {}, std::nullopt, status);
        wait_for_startup(app.root);
        const int before = static_cast<int>(main_log(app).size());
        app.dialogs.answer({true});
        if (handler == QLatin1String("restart")) {
            app.main().restart_tor();
        } else if (handler == QLatin1String("save")) {
            app.torrc_editor()->load_file_text("SocksPort 0");
            app.edit().save_live_torrc();
        } else {
            app.edit().restore_default_torrc();
        }
        app.wait_idle();
        QCOMPARE(app.dialogs.errors(), QStringList{});
        QCOMPARE(f.bin.calls("systemctl"), (std::vector<QStringList>{{"restart", "tor"}}));
        // From the restart's result on: tor's check and the handler's own
        // lines come before it.
        auto after_restart = [&] {
            QStringList log = main_log(app).mid(before);
            const qsizetype at = log.indexOf(result.first());
            return at < 0 ? log : log.mid(at);
        };
        if (result.last().startsWith(QLatin1String("[tor] tor "))) {
            QTRY_COMPARE_WITH_TIMEOUT(after_restart(), result, 10000);
            return;
        }
        // tor is looked at once more, not followed; once that look is done,
        // a followed restart would have been reported back.
        auto* probe = app.root.findChild<TorStatusProbe*>();
        QVERIFY(probe != nullptr);
        QVERIFY(!probe->following());
        QTRY_VERIFY_WITH_TIMEOUT(!probe->busy(), 10000);
        QCOMPARE(after_restart(), result);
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
        app.wait_idle();
        app.main_log_view()->viewport()->removeEventFilter(&watch);
        QVERIFY(exists(mark));
        QVERIFY(watch.seen_before_run);
    }
};

QTEST_MAIN(TestMainTab)
#include "test_main_tab.moc"
