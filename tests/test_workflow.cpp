// Handlers that wait on a command keep the window answering: while one
// runs, the window takes no other input, repaints, shows what runs and for
// how long, and asks before it closes; apt's lines come as apt prints them;
// tor's check can be canceled. And every change of a live file, through the
// one workflow: its questions, log lines and what it writes.
#include <sys/stat.h>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fstream>

#include "fake_tools.hpp"
#include "system/files.hpp"
#include "system/tor_check.hpp"
#include "tabs/bridges_changes.hpp"
#include "tabs/edit_changes.hpp"
#include "test_support.hpp"
#include "ui/backup_restore.hpp"
#include "ui/busy.hpp"
#include "ui/workflow.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// fromStdString decodes UTF-8, so bytes that are not valid UTF-8 do not survive this. It fits log
// lines, paths and the plain texts here; the test with Latin-1 bytes compares QByteArray instead.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

const QString ACCEPTS = QStringLiteral("[torrc] tor accepts the new configuration.");
// The rc=0 holds because the systemctl script of the tests that expect this line succeeds. The
// number of times it stands in an expected log is also the number of systemctl calls that test
// demands.
const QString RESTARTED = QStringLiteral("systemctl restart tor (rc=0)");
const QString CANCELED = QStringLiteral("[torrc] Check canceled: nothing was written.");
// A bridges block as the Bridges page makes it, and an older one it replaces.
const std::string BLOCK =
    "#Dudirid Bridges\nUseBridges 1\nBridge 192.0.2.3:80\nBridge 192.0.2.4:80\n#Dudirid Bridges "
    "End\n";
// One bridge, at an address BLOCK does not hold, so a block that was left in place or only partly
// replaced shows up as a difference in the file.
const std::string OLD_BLOCK =
    "#Dudirid Bridges\nUseBridges 1\nBridge 192.0.2.9:80\n#Dudirid Bridges End\n";
// A begin line the user wrote above lines of their own, then the real block.
const std::string UNCLEAR = "#Dudirid Bridges\nExitNodes {de}\n\n" + OLD_BLOCK;

// Commands that wait at a gate: each notes that it has started and, where it
// waits, holds until the test opens the gate (at the latest after 30 s, so
// a failing test ends).
class Gate {
  public:
    // The scripts' folder comes first in PATH, so a script here wins over a real program of the
    // same name; /usr/bin and /bin stay for the shell's own helpers, seq and sleep. A new
    // QTemporaryDir is open to its owner only, hence the wider mode on notes_ before any script
    // runs.
    Gate() : path_("PATH", bin.dir() + ":/usr/bin:/bin") {
        // tor's check runs as the tor service's user, who notes its start here.
        ::chmod(notes_.path().toLocal8Bit().constData(), 0777);
        // Runs its arguments as a plain command, without a password or a change of user. Because
        // of exec no extra shell stays in between while the command runs.
        bin.add_recorder("sudo", "exec \"$@\"");
        bin.add("tor", "exit 0");
        bin.add_recorder("systemctl", "exit 0");
    }
    // A script that notes its start, says `say`, waits at the gate, then
    // runs `after`.
    std::string waiting(const std::string& name, const std::string& say,
                        const std::string& after = "exit 0") const {
        // $$ is the script's own process id, written before anything else, so pid() can find the
        // process while it waits. `say` runs ahead of the loop, which puts its output in the log
        // while the gate is still shut. 1500 rounds of 0.02 s make the 30 s limit.
        return "echo $$ > '" + file("started." + name) + "'\n" + say +
               "\nfor i in $(seq 1500); do [ -e '" + file("open") +
               "' ] && break; sleep 0.02; done\n" + after;
    }
    // The default ":" is the shell's command that does nothing. For tor and systemctl this takes
    // the place of the script the constructor put there, so it has to be called before the action
    // under test starts.
    void add_waiting(const std::string& name, const std::string& say = ":") const {
        bin.add(name, waiting(name, say));
    }
    // The note's existence is the signal, not its content: the shell creates the file for the
    // redirection before echo writes the id into it.
    bool started(const std::string& name) const { return exists(file("started." + name)); }
    // The id without its newline, for a path below /proc. Should the note be empty, "/proc/" + ""
    // names a folder that exists on Linux, so a test that expects the process to be gone fails
    // instead of passing by mistake.
    std::string pid(const std::string& name) const {
        std::string text = slurp(file("started." + name));
        return text.substr(0, text.find('\n'));
    }
    // Creates the file the waiting loops look for. Opening twice does no harm, which matters
    // because OpenAtEnd opens the gate again after a test that has already done so.
    void open() const { std::ofstream(file("open")) << "\n"; }
    // The scripts put these paths between single quotes, so neither the folder nor a name passed
    // in may contain one.
    std::string file(const std::string& name) const {
        return notes_.path().toStdString() + "/" + name;
    }

    // Must stay declared before path_: members are initialized in the order of declaration, and
    // path_ is built from bin.dir().
    FakeBin bin;

  private:
    QTemporaryDir notes_;
    EnvGuard path_;
};

// Opens the gate when the test ends, on every path, before the window goes
// (which waits for the step under way).
struct OpenAtEnd {
    const Gate& gate;
    ~OpenAtEnd() { gate.open(); }
};

// Counts the paints a widget gets.
struct PaintCount : QObject {
    int paints = 0;
    // Returning false passes each event on to the widget, so counting does not keep it from
    // painting.
    bool eventFilter(QObject*, QEvent* e) override {
        paints += e->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

BusyLine* busy_line(AppFixture& f) {
    return named<BusyLine>(f.main_page(), "busyLine");
}

// Startup runs its own check of tor and torsocks and logs it. A test that notes the length of the
// log before that has finished would count startup's lines as those of its action. When the wait
// times out, the macro returns from this helper only; the test is marked failed but its caller
// runs on.
void wait_for_startup(AppFixture& f) {
    QTRY_VERIFY_WITH_TIMEOUT(main_log(f).join(u'\n').contains(QStringLiteral("[deps] torsocks")),
                             5000);
    f.wait_idle();
}

// "[torrc] Backup created: /…/backups/torrc.prewrite.2026-…bak" as
// "[torrc] Backup created: torrc.prewrite".
QStringList without_stamps(QStringList lines) {
    // The name may contain dots, so torsocks.conf.prewrite is kept whole, and it ends where the
    // first stamp begins. The optional group accepts a number after the stamp, as in
    // torrc.prewrite.2026-01-02_030405_1.bak. A line that does not fit stays as it is, so a backup
    // line of another form still fails the comparison.
    static const QRegularExpression backup(
        QStringLiteral("^(\\[\\w+\\] Backup created: ).*/([\\w.]+?)\\.\\d{4}-\\d\\d-\\d\\d_\\d{6}"
                       "(_\\d+)?\\.bak$"));
    for (QString& line : lines)
        line.replace(backup, QStringLiteral("\\1\\2"));
    return lines;
}

}  // namespace

// Qt Test runs each slot once for every row that the slot of the same name ending in _data adds.
// The first three tests drive the whole window through AppFixture and hold a command at the Gate;
// the last three need no window and drive the workflow alone through WorkflowFixture, with
// commands that end at once.
class TestWorkflow : public QObject {
    Q_OBJECT
  private slots:
    // While a long action runs, a click on another button and a key in an
    // editor do nothing, the window repaints and its busy line counts the
    // seconds; the lines of apt and systemctl reach the log while they run.
    // Afterwards the window is as before and takes input again.
    void long_action_holds_input_and_repaints_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("waits");  // the command that waits at the gate
        QTest::addColumn<QString>("doing");  // the busy line, before its seconds
        // Empty means that the command prints nothing before it waits, and the test then skips the
        // wait for that line.
        QTest::addColumn<QString>("early");  // a line in the log before the gate opens
        QTest::addColumn<QString>("closing");
        QTest::newRow("install") << "install"
                                 << "apt"
                                 << "Installing tor and torsocks with apt…"
                                 << "Get:1 stand-in bookworm InRelease"
                                 << "[deps] torsocks: OK";
        // The apt script installs nothing, so the check after it still reports obfs4proxy as
        // missing. That line proves that the action went on to its check once apt had ended.
        QTest::newRow("install, Bridges page") << "install-package"
                                               << "apt"
                                               << "Installing obfs4proxy with apt…"
                                               << "Get:1 stand-in bookworm InRelease"
                                               << "[deps] obfs4proxy: MISSING";
        QTest::newRow("tor's check") << "check"
                                     << "tor"
                                     << "tor is checking the editor's torrc…"
                                     << ""
                                     << "[torrc] tor accepts the new configuration.";
        // This action's closing line is looked for in the plugin log, not in the main one.
        QTest::newRow("test-run") << "run"
                                  << "rotate-ip.sh"
                                  << "Test-running rotate-ip.sh…"
                                  << ""
                                  << "[run] stopped (test window).";
        // The same line serves twice: it has to arrive while systemctl still waits and still be in
        // the log at the end.
        QTest::newRow("restart") << "restart"
                                 << "systemctl"
                                 << "Restarting tor…"
                                 << "Job for tor.service queued."
                                 << "Job for tor.service queued.";
    }
    void long_action_holds_input_and_repaints() {
        QFETCH(QString, action);
        QFETCH(QString, waits);
        QFETCH(QString, doing);
        QFETCH(QString, early);
        QFETCH(QString, closing);
        Gate gate;
        TempTree tree;
        const Paths& p = tree.paths();
        tree.write(p.TORRC_PATH, "SocksPort 0\n");
        // Without an early line the script gets the shell's no-op, so that the text spliced into
        // it is a command in both cases.
        const std::string say = early.isEmpty() ? ":" : "echo '" + early.toStdString() + "'";
        // The test-run starts a file from the plugins folder instead of a command found through
        // PATH, so its waiting script is written there and needs the execute bit of mode 0700.
        if (action == QLatin1String("run"))
            tree.write(p.PLUGINS_DIR + "/rotate-ip.sh", gate.waiting("rotate-ip.sh", say), 0700);
        else
            gate.add_waiting(waits.toStdString(), say);
        // Gate brings no torsocks of its own; with this one the check after the install can log
        // "[deps] torsocks: OK", the closing line of that row.
        gate.bin.add("torsocks", "exit 0");
        AppFixture f(p, {}, std::chrono::minutes(10));
        // Has to come after f: locals are destroyed in reverse order, so the gate opens first and
        // f then finds a command that can end. The other way round, f would wait for a script that
        // holds until its own limit.
        const OpenAtEnd open_at_end{gate};
        f.root.show();
        // Paint events reach only a window that is exposed on the screen, and the repaint check
        // further down depends on them.
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        wait_for_startup(f);
        const int before = int(main_log(f).size());
        // Queued before the click, because the question comes up while the action starts. Only the
        // two install rows ask; in the others this answer stays unused.
        f.dialogs.answer({true});

        if (action == QLatin1String("install")) {
            QTest::mouseClick(f.button(QStringLiteral("Install tor + torsocks")), Qt::LeftButton);
        } else if (action == QLatin1String("install-package")) {
            // The pages are 0 for the main page, 1 for the editors, 2 for the plugins and 3 for
            // the bridges. The page has to be in front before one of its buttons is clicked.
            f.pages()->setCurrentIndex(3);
            QPushButton* install = nullptr;
            // Searched by accessible name and within this page only, since the name tells which
            // package the button installs.
            for (QPushButton* b : f.bridges_page()->findChildren<QPushButton*>())
                if (b->accessibleName() == QLatin1String("Install obfs4proxy"))
                    install = b;
            QVERIFY(install != nullptr);
            QTest::mouseClick(install, Qt::LeftButton);
        } else if (action == QLatin1String("check")) {
            f.pages()->setCurrentIndex(1);
            f.torrc_editor()->load_file_text("SocksPort 0");
            QTest::mouseClick(f.button(QStringLiteral("Check")), Qt::LeftButton);
        } else if (action == QLatin1String("run")) {
            f.pages()->setCurrentIndex(2);
            QTest::mouseClick(f.button(QStringLiteral("Test-run rotate-ip.sh")), Qt::LeftButton);
        } else {
            QTest::mouseClick(f.button(QStringLiteral("Restart tor service")), Qt::LeftButton);
        }
        // From here on the command is known to sit at the gate, so what follows is tested during
        // the action and not before or after it.
        QTRY_VERIFY_WITH_TIMEOUT(gate.started(waits.toStdString()), 10000);
        QVERIFY(f.app().flows().busy());
        // The page tabs still lead to the busy line.
        QTest::mouseClick(f.pages()->tabBar(), Qt::LeftButton, {},
                          f.pages()->tabBar()->tabRect(0).center());
        QCOMPARE(f.pages()->currentIndex(), 0);
        if (!early.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(main_log(f).contains(early), 10000);

        // The busy line names what runs and counts its seconds.
        BusyLine* line = busy_line(f);
        QTRY_VERIFY_WITH_TIMEOUT(line->isVisible(), 5000);
        QVERIFY2(line->text().startsWith(doing + u' '), qPrintable(line->text()));
        // The count shows this value for one second only. A slow step added between the start of
        // the command and this line could let it pass on to 2, and the wait would then time out.
        QTRY_COMPARE_WITH_TIMEOUT(line->text(), doing + QStringLiteral(" 1 s"), 5000);
        QVERIFY(QApplication::overrideCursor() != nullptr);
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
        // Only tor's check and the test-run can be broken off. For apt and systemctl the button
        // stays hidden, as those steps run to their end.
        QCOMPARE(line->cancel_button()->isVisible(),
                 action == QLatin1String("check") || action == QLatin1String("run"));

        // Other input does nothing.
        const QStringList log_now = main_log(f);
        // Changing the page by a call is not input and therefore works during the action. Each
        // target is brought to the front first, so that a click without effect is due to the held
        // input and not to a hidden button.
        f.pages()->setCurrentIndex(0);
        QTest::mouseClick(f.button(QStringLiteral("Check tor/torsocks")), Qt::LeftButton);
        f.pages()->setCurrentIndex(1);
        const QString torsocks_text = f.torsocks_editor()->toPlainText();
        QTest::keyClicks(f.torsocks_editor(), QStringLiteral("x"));
        QTest::mouseClick(f.button(QStringLiteral("Generate Random")), Qt::LeftButton);
        // Lets the event loop run, so that an effect delivered late would show before the
        // comparisons.
        QTest::qWait(100);
        QCOMPARE(main_log(f), log_now);
        QCOMPARE(f.torsocks_editor()->toPlainText(), torsocks_text);
        // Still empty, so the click on Generate Random was dropped. The same click at the end of
        // the test fills the field with 20 characters, which proves that the button itself works.
        QCOMPARE(f.control_entry()->text(), QString());
        // Only the question of the action itself may have been asked; a click that got through
        // could have added another.
        QCOMPARE(f.dialogs.questions(),
                 action == QLatin1String("install") ? QStringList{"Install tor + torsocks"}
                 : action == QLatin1String("install-package") ? QStringList{"Install obfs4proxy"}
                                                              : QStringList{});

        // The window repaints.
        PaintCount count;
        // A scroll area's content is painted on its viewport, so the filter has to sit there and
        // not on the log view itself.
        f.main_log_view()->viewport()->installEventFilter(&count);
        // A hidden page gets no paint events, so the main page is brought back before update()
        // asks for a repaint. The update is only scheduled; the wait after it runs the event loop
        // that carries it out.
        f.pages()->setCurrentIndex(0);
        f.main_log_view()->viewport()->update();
        QTRY_VERIFY_WITH_TIMEOUT(count.paints > 0, 5000);
        f.main_log_view()->viewport()->removeEventFilter(&count);
        // Guards the test itself: the checks above say something about a running action only if
        // nothing has opened the gate yet.
        QVERIFY(!exists(gate.file("open")));

        gate.open();
        f.wait_idle();
        const QStringList log = action == QLatin1String("run") ? plugin_log(f) : main_log(f);
        QVERIFY2(log.contains(closing), qPrintable(log.join(u'\n')));
        // The line and the cursor belong to the action, so both have to be gone once it is idle;
        // an override cursor left behind would cover the whole application.
        QVERIFY(!line->isVisible());
        QVERIFY(QApplication::overrideCursor() == nullptr);
        // Only the action's own check of tor and torsocks, never the click's.
        QCOMPARE(main_log(f).mid(before).filter(QStringLiteral("[deps] tor: ")).size(),
                 action == QLatin1String("install") ? 1 : 0);
        QCOMPARE(f.dialogs.errors(), QStringList{});

        // And input works again.
        QTest::mouseClick(f.button(QStringLiteral("Generate Random")), Qt::LeftButton);
        QCOMPARE(f.control_entry()->text().size(), 20);
    }

    // Cancel ends tor's check at once (its process too) and the action with
    // it, as if tor had refused: nothing asked, backed up, written or
    // restarted.
    void cancel_of_tor_check_writes_nothing_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("escape");  // the key instead of the button
        // Five actions that reach tor's check by different ways. They share the checks below,
        // since a canceled check has to leave the same nothing behind for each.
        for (const char* action : {"save", "restore", "append", "restart", "check"})
            QTest::newRow(action) << action << false;
        QTest::newRow("save, Escape") << "save" << true;
    }
    void cancel_of_tor_check_writes_nothing() {
        QFETCH(QString, action);
        QFETCH(bool, escape);
        DUDIRID_REQUIRE_ROOT("the live files are the test's own");
        Gate gate;
        gate.bin.add("tor", gate.waiting("tor", ":"));
        TempTree tree;
        const Paths& p = tree.paths();
        const std::string before = "SocksPort 0\n";
        tree.write(p.TORRC_PATH, before);
        AppFixture f(p);
        const OpenAtEnd open_at_end{gate};
        wait_for_startup(f);
        const int mark = int(main_log(f).size());
        // Two yeses lie ready although none may be used. If a question came up after the cancel,
        // it would be answered and the action could go on to write, which the checks at the end
        // would catch.
        f.dialogs.answer({true, true});
        // Differs from the live file, so a save that went through in spite of the cancel would
        // change the bytes compared below.
        f.torrc_editor()->load_file_text("SocksPort 9050");
        f.control_entry()->setText(QStringLiteral("pw"));
        if (action == QLatin1String("save"))
            f.edit().save_live_torrc();
        else if (action == QLatin1String("restore"))
            f.edit().restore_default_torrc();
        else if (action == QLatin1String("append"))
            f.edit().append_custom_torrc();
        else if (action == QLatin1String("restart"))
            f.main().restart_tor();
        else
            QTest::mouseClick(f.button(QStringLiteral("Check")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(gate.started("tor"), 10000);
        QPushButton* cancel = busy_line(f)->cancel_button();
        // The window is never shown in this test, so isVisible() would be false throughout.
        // isVisibleTo asks whether the button would show if the main page did.
        QTRY_VERIFY_WITH_TIMEOUT(cancel->isVisibleTo(f.main_page()), 5000);
        // The key goes to an editor, not to the button: Escape has to cancel wherever the focus
        // is, although other keys are held back during the action.
        if (escape)
            QTest::keyClick(f.torrc_editor(), Qt::Key_Escape);
        else
            QTest::mouseClick(cancel, Qt::LeftButton);
        f.wait_idle();

        // The gate was never opened, so the action ended because of the cancel and not because tor
        // finished.
        QVERIFY(!exists(gate.file("open")));
        QVERIFY(!exists("/proc/" + gate.pid("tor")));
        // Being the last line also shows that no later step logged anything.
        QCOMPARE(main_log(f).mid(mark).last(), CANCELED);
        // Catches both the line that tor accepts the text and any other verdict that starts with
        // the same words.
        QCOMPARE(main_log(f).mid(mark).filter(QStringLiteral("[torrc] tor")), QStringList{});
        // Holds for the append and the restore as well, so their questions have to come after
        // tor's check, not before it.
        QCOMPARE(f.dialogs.shown.size(), std::size_t(0));
        QCOMPARE(slurp(p.TORRC_PATH), before);
        QCOMPARE(list_dir(p.BACKUPS_DIR), QStringList{});
        QCOMPARE(gate.bin.calls("systemctl"), std::vector<QStringList>{});
        // A canceled check has no verdict, so the editor page must not show one either.
        QCOMPARE(named<QWidget>(f.edit_page(), "checkVerdict")->property("text").toString(),
                 QString());
    }

    // Closing the window while work runs asks first. No keeps it working;
    // yes lets the step under way end whole (a check of tor's at once) and
    // runs nothing after it. An idle window closes without a word.
    void closing_during_work_asks_first_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("waits");
        QTest::addColumn<QString>("question");
        // The two rows differ in how a yes treats the step under way: apt is left to finish, tor's
        // check is ended. The question names the step that is running.
        QTest::newRow("install")
            << "install"
            << "apt"
            << "The install of tor and torsocks is still running. Quit anyway?";
        QTest::newRow("save, tor's check")
            << "save"
            << "tor"
            << "tor's check of the new torrc is still running. Quit anyway?";
    }
    void closing_during_work_asks_first() {
        QFETCH(QString, action);
        QFETCH(QString, waits);
        QFETCH(QString, question);
        DUDIRID_REQUIRE_ROOT("the live files are the test's own");
        Gate gate;
        gate.add_waiting(waits.toStdString());
        TempTree tree;
        const Paths& p = tree.paths();
        tree.write(p.TORRC_PATH, "SocksPort 0\n");
        AppFixture f(p);
        const OpenAtEnd open_at_end{gate};
        f.root.show();
        wait_for_startup(f);
        const int mark = int(main_log(f).size());
        if (action == QLatin1String("install")) {
            // The install asks before it starts apt. The save is still at tor's check, which
            // precedes its question, so it needs no answer here.
            f.dialogs.answer({true});
            f.main().install_deps();
        } else {
            f.torrc_editor()->load_file_text("SocksPort 9050");
            f.edit().save_live_torrc();
        }
        QTRY_VERIFY_WITH_TIMEOUT(gate.started(waits.toStdString()), 10000);
        // The dialogs so far, 1 for the install and 0 for the save; the closing questions are
        // counted from here.
        const std::size_t asked = f.dialogs.shown.size();

        f.dialogs.answer({false});
        // close() returns false when the window refuses the close event.
        QVERIFY(!f.root.close());
        QCOMPARE(f.dialogs.shown.size(), asked + 1);
        QCOMPARE(f.dialogs.shown.back().title, QStringLiteral("Work in progress"));
        QCOMPARE(f.dialogs.shown.back().text, question);
        QVERIFY(f.root.isVisible());
        QVERIFY(f.app().flows().busy());
        QVERIFY(f.exit_requests.empty());

        f.dialogs.answer({true});
        // Still false after a yes: the event is refused again, the window only hides and an exit
        // with code 0 is requested. All this happens while the command still waits at the gate,
        // and the fixture collects the request, so the test can go on.
        QVERIFY(!f.root.close());
        QCOMPARE(f.dialogs.shown.size(), asked + 2);
        QCOMPARE(f.exit_requests, std::vector<int>{0});
        QVERIFY(!f.root.isVisible());
        // In the save row the gate stays shut, so idleness can be reached in time only if the yes
        // itself ended tor's check.
        if (action == QLatin1String("install"))
            gate.open();  // apt is never stopped half-way
        f.wait_idle();
        QVERIFY(!exists("/proc/" + gate.pid(waits.toStdString())));
        // Nothing after the step under way: no check of tor and torsocks,
        // no question, backup or write.
        QCOMPARE(f.dialogs.shown.size(), asked + 2);
        const QStringList log = main_log(f).mid(mark);
        // An install left alone goes on to check tor and torsocks and logs [deps] lines; after the
        // yes there must be none.
        QCOMPARE(log.filter(QStringLiteral("[deps]")), QStringList{});
        QCOMPARE(slurp(p.TORRC_PATH), std::string("SocksPort 0\n"));
        QCOMPARE(list_dir(p.BACKUPS_DIR), QStringList{});

        // Idle: closed at once.
        f.root.show();
        // With nothing running close() returns true, and the number of dialogs stays the same.
        QVERIFY(f.root.close());
        QCOMPARE(f.dialogs.shown.size(), asked + 2);
    }

    // Every change of a live file through the one workflow, each described
    // once: its questions, its log lines (backups by their label), what the
    // live file holds afterwards, and whether tor was restarted, the window
    // told so right before systemctl ran. tor accepts every text here; "C"
    // stands for its line, "R" for the restart's.
    void every_change_of_a_live_file_data() {
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("answers");  // "y" or "n"
        // Each entry is "title|text", with a leading "!" for an error dialog. TEMPLATE and TORRC
        // are replaced by the paths of the test's own tree when the row runs.
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QStringList>("log");
        // BLOCK and UNCLEAR stand for the constants of those names and are put in before the
        // comparison.
        QTest::addColumn<QString>("after");  // the live file afterwards
        const QStringList yes{"y"};
        QTest::newRow("Save to Live, torrc")
            << "save" << "torrc" << yes
            << QStringList{"Write live torrc|Backup current torrc and write editor content to "
                           "/etc/tor/torrc?"}
            << QStringList{"C", "[torrc] Backup created: torrc.prewrite",
                           "[torrc] Wrote live /etc/tor/torrc", "R"}
            << "typed\n";
        // A change of torsocks.conf has neither "C" nor "R": tor does not check this file and is
        // not restarted for it.
        QTest::newRow("Save to Live, torsocks.conf")
            << "save" << "torsocks.conf" << yes
            << QStringList{"Write live torsocks.conf|Backup current torsocks.conf and write editor "
                           "content to /etc/tor/torsocks.conf?"}
            << QStringList{"[torsocks] Backup created: torsocks.conf.prewrite",
                           "[torsocks] Wrote live /etc/tor/torsocks.conf"}
            << "typed\n";
        // The log still has tor's line, as the check comes before the question: a text tor refuses
        // need not be asked about. After a no there is no backup either.
        QTest::newRow("Save to Live, no")
            << "save" << "torrc" << QStringList{"n"}
            << QStringList{"Write live torrc|Backup current torrc and write editor content to "
                           "/etc/tor/torrc?"}
            << QStringList{"C"} << "live\n";
        QTest::newRow("Restore Defaults, torrc")
            << "restore" << "torrc" << yes
            << QStringList{"Restore Default torrc|This will overwrite live /etc/tor/torrc with "
                           "defaults/torrc (after backup).\nProceed?"}
            << QStringList{"C", "[torrc] Backup created: torrc.prerestore",
                           "[torrc] Restored defaults -> live /etc/tor/torrc", "R"}
            << "template\n";
        QTest::newRow("Restore Defaults, torsocks.conf")
            << "restore" << "torsocks.conf" << yes
            << QStringList{"Restore Default torsocks.conf|This will overwrite live "
                           "/etc/tor/torsocks.conf with defaults/torsocks.conf (after "
                           "backup).\nProceed?"}
            << QStringList{"[torsocks] Backup created: torsocks.conf.prerestore",
                           "[torsocks] Restored defaults -> live /etc/tor/torsocks.conf"}
            << "template\n";
        // The run deletes the template first. The change ends with the error dialog before tor
        // checks anything, so the log stays empty.
        QTest::newRow("Restore Defaults, no template")
            << "restore-missing"
            << "torrc" << QStringList{}
            << QStringList{"!Missing defaults|Default template not found:\nTEMPLATE"}
            << QStringList{} << "live\n";
        // The block goes after the live text with an empty line between them. The entry for the
        // plugin password comes from a callback of the test and has to follow the restart.
        QTest::newRow("Append") << "append" << "torrc" << yes
                                << QStringList{"Append custom block|This will append a custom "
                                               "block to TORRC and restart tor.\nProceed?"}
                                << QStringList{"C", "[torrc] Backup created: torrc.preappend",
                                               "[torrc] Appended Dudirid custom configuration "
                                               "block.",
                                               "R", "(plugin password)"}
                                << "live\n\n#Dudirid Custom Configuration\nHashedControlPassword "
                                   "16:AB\nCookieAuthentication 0\n";
        // The second question comes only after the backup, so a no to it leaves a backup behind
        // while the live file stays as it was and tor is not restarted.
        QTest::newRow("Append, block exists, no")
            << "append-again" << "torrc" << QStringList{"y", "n"}
            << QStringList{
                   "Append custom block|This will append a custom block to TORRC and restart "
                   "tor.\nProceed?",
                   "Block exists|A Dudirid custom block already exists in torrc.\nAppend another "
                   "anyway?"}
            << QStringList{"C", "[torrc] Backup created: torrc.preappend",
                           "[torrc] Append canceled (block already exists)."}
            << "#Dudirid Custom Configuration\n";
        QTest::newRow("Backups window, torrc")
            << "backup" << "torrc" << yes
            << QStringList{"Restore backup|Put the torrc backup of 2026-01-02 03:04:05 (prewrite) "
                           "back over /etc/tor/torrc?\nThe live file is backed up first. tor is "
                           "restarted afterwards."}
            << QStringList{"C", "[torrc] Backup created: torrc.prerollback",
                           "[torrc] Restored live /etc/tor/torrc from backup of 2026-01-02 "
                           "03:04:05.",
                           "R"}
            << "backup\n";
        QTest::newRow("Backups window, torsocks.conf")
            << "backup" << "torsocks.conf" << yes
            << QStringList{"Restore backup|Put the torsocks.conf backup of 2026-01-02 03:04:05 "
                           "(prewrite) back over /etc/tor/torsocks.conf?\nThe live file is "
                           "backed up first."}
            << QStringList{"[torsocks] Backup created: torsocks.conf.prerollback",
                           "[torsocks] Restored live /etc/tor/torsocks.conf from backup of "
                           "2026-01-02 03:04:05."}
            << "backup\n";
        QTest::newRow("Apply bridges")
            << "bridges" << "torrc" << yes
            << QStringList{"Apply bridges|This will write 2 bridges into /etc/tor/torrc (after "
                           "backup) and restart tor.\nProceed?"}
            << QStringList{"C", "[torrc] Backup created: torrc.prebridges",
                           "[torrc] Bridges applied: 2 bridges.", "R", "(tor followed)"}
            << "live\n\nBLOCK";
        // The new block takes the place of the old one, so the file ends up the same as after a
        // first apply. The two lines quoted in the question are handed to the change by the test;
        // the live file of this row does not hold them.
        QTest::newRow("Apply bridges over the old block, lines outside it")
            << "bridges-again" << "torrc" << yes
            << QStringList{"Apply bridges|This will write 2 bridges into /etc/tor/torrc (after "
                           "backup) and restart tor.\n\nThese lines outside the program's block "
                           "stay and apply too:\nUseBridges 1\nBridge 192.0.2.7:80\nProceed?"}
            << QStringList{"C", "[torrc] Backup created: torrc.prebridges",
                           "[torrc] Bridges applied: 2 bridges.", "R", "(tor followed)"}
            << "live\n\nBLOCK";
        // Only the block itself goes. The empty line that stood before it stays, hence two
        // newlines after "live".
        QTest::newRow("Turn off bridges")
            << "bridges-off" << "torrc" << yes
            << QStringList{"Turn off bridges|This will remove the bridges block from "
                           "/etc/tor/torrc (after backup) and restart tor.\nProceed?"}
            << QStringList{"C", "[torrc] Backup created: torrc.prebridges",
                           "[torrc] Bridges turned off.", "R"}
            << "live\n\n";
        // A hand-written begin line above the user's own lines: what the
        // block holds is unclear, so nothing is asked, backed up or written.
        const QString unplaced =
            "It is not clear which lines of torrc are the program's bridges block: it is the "
            "line \"#Dudirid Bridges\" and, after it, the line \"#Dudirid Bridges End\", each "
            "once and alone on its line. These lines do not fit that:\nLine 1: #Dudirid "
            "Bridges\nLine 4: #Dudirid Bridges\nLine 7: #Dudirid Bridges End\nNothing was "
            "changed; mend torrc in the editor first.";
        QTest::newRow("Apply bridges, markers unclear")
            << "bridges-unclear"
            << "torrc" << QStringList{} << QStringList{} << QStringList{unplaced} << "UNCLEAR";
        QTest::newRow("Turn off bridges, markers unclear")
            << "bridges-off-unclear"
            << "torrc" << QStringList{} << QStringList{} << QStringList{unplaced} << "UNCLEAR";
        QTest::newRow("Turn off bridges, no block")
            << "bridges-off-none"
            << "torrc" << QStringList{} << QStringList{}
            << QStringList{"[torrc] No bridges block in /etc/tor/torrc: nothing to turn off."}
            << "live\n";
        QTest::newRow("Restart tor service")
            << "restart"
            << "torrc" << QStringList{} << QStringList{}
            << QStringList{"[tor] Restarting tor service…", "R"} << "live\n";
        // Checks a text without touching the live file: no question, no backup and no restart.
        QTest::newRow("Check") << "check"
                               << "torrc" << QStringList{} << QStringList{}
                               << QStringList{"C", "(verdict shown)"} << "live\n";
    }
    void every_change_of_a_live_file() {
        QFETCH(QString, flow);
        QFETCH(QString, file);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, questions);
        QFETCH(QStringList, log);
        QFETCH(QString, after);
        DUDIRID_REQUIRE_ROOT("the live files are the test's own");
        Fakes fakes;
        fakes.bin.add("tor", "exit 0");
        fakes.bin.add_recorder("systemctl", "exit 0");
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        // The result is used without a test for null, so the file column has to name a known live
        // file.
        const LiveFile& live = *live_file_named(file.toStdString());
        // path is a pointer to a member of Paths, so one description of a live file serves every
        // tree; the tree's own p turns it into a real path.
        const std::string live_path = p.*live.path;
        // "bridges-off" is compared whole and not as a prefix, so "bridges-off-none" falls through
        // to a file without a block.
        tree.write(live_path,
                   flow == QLatin1String("append-again") ? "#Dudirid Custom Configuration\n"
                   : flow == QLatin1String("bridges-again") || flow == QLatin1String("bridges-off")
                       ? "live\n\n" + OLD_BLOCK
                   : flow.endsWith(QLatin1String("-unclear")) ? UNCLEAR
                                                              : "live\n");
        tree.write(p.*live.template_path, "template\n");
        // The stamp 2026-01-02_030405 and the label prewrite are the ones the Backups window rows
        // show as "2026-01-02 03:04:05 (prewrite)".
        const std::string backup = file.toStdString() + ".prewrite.2026-01-02_030405.bak";
        tree.write(p.BACKUPS_DIR + "/" + backup, "backup\n");
        WorkflowFixture wf(p);
        // How often systemctl had run each time the window heard of a restart.
        std::vector<std::size_t> systemctl_runs;
        // Set before the change starts, as it is called during it. A recorded 0 means that the
        // window heard of the restart before systemctl ran; a notice that came too late would
        // record 1.
        wf.restarting = [&] { systemctl_runs.push_back(fakes.bin.calls("systemctl").size()); };
        // Queued one by one, as each question takes its own answer; the row with "y" and "n" thus
        // says yes to the first question and no to the second.
        for (const QString& a : answers)
            wf.dialogs.answer({a == QLatin1String("y")});

        if (flow == QLatin1String("save")) {
            wf.workflow.change(live_changes::save_to_live(live, "typed\n"));
        } else if (flow.startsWith(QLatin1String("restore"))) {
            if (flow == QLatin1String("restore-missing"))
                QVERIFY(QFile::remove(q(p.*live.template_path)));
            wf.workflow.change(live_changes::restore_defaults(live, p, wf.dialogs));
        } else if (flow.startsWith(QLatin1String("append"))) {
            wf.workflow.change(live_changes::append_block(
                p, wf.dialogs, [] { return std::string("16:AB"); },
                [&] { wf.log << QStringLiteral("(plugin password)"); },
                [&](const QString& line) { wf.log << line; }));
        } else if (flow == QLatin1String("backup")) {
            wf.workflow.change(live_changes::restore_backup(live, backup, "backup\n",
                                                            QStringLiteral("2026-01-02 03:04:05"),
                                                            QStringLiteral("prewrite")));
        } else if (flow.startsWith(QLatin1String("bridges"))) {
            auto note = [&](const QString& line) { wf.log << line; };
            // The prefix covers all three flows that turn bridges off. The 2 given to
            // apply_bridges has to match the two Bridge lines in BLOCK, since the question and the
            // log name that number.
            LiveChange change =
                flow.startsWith(QLatin1String("bridges-off"))
                    ? live_changes::turn_off_bridges(note, note)
                    : live_changes::apply_bridges(
                          BLOCK, 2,
                          flow == QLatin1String("bridges-again")
                              ? std::vector<std::string>{"UseBridges 1", "Bridge 192.0.2.7:80"}
                              : std::vector<std::string>{},
                          note);
            // As the page follows tor once it is restarted with the block.
            if (!flow.startsWith(QLatin1String("bridges-off")))
                change.after_restart.deliver = [&](bool restarted) {
                    if (restarted)
                        wf.log << QStringLiteral("(tor followed)");
                };
            wf.workflow.change(std::move(change));
        } else if (flow == QLatin1String("restart")) {
            wf.workflow.restart_tor();
        } else {
            // The verdict is null when the check ended without one, so the note is written only
            // when there is something to show.
            wf.workflow.check_text("SocksPort 0\n", [&](const TorVerdict* verdict) {
                if (verdict != nullptr)
                    wf.log << QStringLiteral("(verdict shown)");
            });
        }
        // The change goes on after the call returns, and its callbacks hold references to locals
        // of this test. Nothing may be compared, and the test may not end, before it is idle.
        wf.wait_idle();

        QStringList shown;
        for (const ScriptedDialogs::Shown& d : wf.dialogs.shown)
            shown << (d.kind == QLatin1String("error") ? QStringLiteral("!") : QString()) +
                         d.title + u'|' + d.text;
        questions.replaceInStrings(QStringLiteral("TEMPLATE"), q(p.*live.template_path));
        questions.replaceInStrings(QStringLiteral("TORRC"), q(p.TORRC_PATH));
        QCOMPARE(shown, questions);
        QCOMPARE(wf.dialogs.unexpected_questions, 0);
        // Anchored to the whole entry: a plain replacement of "C" or "R" would also hit capitals
        // inside other lines, such as the R of "Restored".
        log.replaceInStrings(QRegularExpression(QStringLiteral("^C$")), ACCEPTS);
        log.replaceInStrings(QRegularExpression(QStringLiteral("^R$")), RESTARTED);
        QCOMPARE(without_stamps(wf.log), log);
        after.replace(QStringLiteral("UNCLEAR"), q(UNCLEAR));
        after.replace(QStringLiteral("BLOCK"), q(BLOCK));
        QCOMPARE(q(slurp(live_path)), after);
        // Counted in the expected log, so a restart that was made but not logged fails here.
        QCOMPARE(fakes.bin.calls("systemctl").size(), std::size_t(log.count(RESTARTED)));
        QCOMPARE(wf.tor_changes,
                 log.contains(RESTARTED) ? std::vector<bool>{true} : std::vector<bool>{});
        // One restart notice, given when systemctl had run 0 times, or no notice at all where no
        // restart is expected.
        QCOMPARE(systemctl_runs, log.contains(RESTARTED) ? std::vector<std::size_t>{0}
                                                         : std::vector<std::size_t>{});
        // Where no dialog was shown nothing may be backed up either, so the folder holds only the
        // backup the test put there.
        if (questions.isEmpty())
            QCOMPARE(list_dir(p.BACKUPS_DIR), QStringList{q(backup)});
    }

    // A change's work after tor's restart runs on the worker, once
    // systemctl has run (as a page reads a root-only file the new tor
    // wrote), and its result reaches the GUI thread; work that fails ends
    // the change with its error dialog, and nothing is delivered.
    void work_after_the_restart_data() {
        QTest::addColumn<bool>("written");  // tor wrote the file on restart
        QTest::addColumn<QStringList>("delivered");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("read") << true << QStringList{"restarted|abc.onion\n|GUI thread"}
                              << QStringList{};
        // In this row systemctl succeeds but writes no file, so the restart is fine and only the
        // work after it fails.
        QTest::newRow("missing") << false << QStringList{}
                                 << QStringList{"Test failed|names hostname"};
    }
    void work_after_the_restart() {
        QFETCH(bool, written);
        QFETCH(QStringList, delivered);
        QFETCH(QStringList, errors);
        DUDIRID_REQUIRE_ROOT("the live files are the test's own");
        Fakes fakes;
        fakes.bin.add("tor", "exit 0");
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        tree.write(p.TORRC_PATH, "live\n");
        const std::string hostname = p.BASE_DIR + "/hostname";
        // The file comes into being only when systemctl runs, so work that read it before the
        // restart would fail in the first row too.
        fakes.bin.add_recorder("systemctl",
                               written ? "echo abc.onion > '" + hostname + "'" : "exit 0");
        WorkflowFixture wf(p);
        wf.dialogs.answer({true});
        const QThread* gui = QThread::currentThread();
        QStringList log;
        QStringList got;
        // A small change with a fixed text: the part before the restart only has to succeed, since
        // this test is about what comes after it.
        LiveChange change{.file = &LIVE_TORRC,
                          .failed = QStringLiteral("Test failed"),
                          .ask_title = QStringLiteral("Test"),
                          .ask_text = QStringLiteral("Write?"),
                          .backup_label = "pretest",
                          .done = QStringLiteral("(written)"),
                          .bytes = source::Given{"SocksPort 0\n"}};
        // The template argument is the type the work returns; that value is handed to the second
        // function together with whether tor was restarted.
        change.after_restart = after_restart<std::string>(
            {QStringLiteral("Reading hostname…"), QStringLiteral("The read of hostname")},
            [&](WorkContext&, bool) {
                // Written by the GUI thread only before the flow started
                // and read by it only once it has ended.
                log << (QThread::currentThread() == gui ? QStringLiteral("work on GUI thread")
                                                        : QStringLiteral("work on worker"));
                // Notes from within the work how often systemctl has run, so the order of restart
                // and work is checked and not just that both took place.
                log << QString::number(fakes.bin.calls("systemctl").size());
                return read_text_file(hostname);
            },
            [&](std::string text, bool restarted) {
                got << (restarted ? QStringLiteral("restarted|")
                                  : QStringLiteral("not restarted|")) +
                           q(text) + u'|' +
                           (QThread::currentThread() == gui ? QStringLiteral("GUI thread")
                                                            : QStringLiteral("worker"));
                log << QStringLiteral("delivered");
            });
        change.succeeded = [&] { log << QStringLiteral("succeeded"); };
        wf.workflow.change(std::move(change));
        wf.wait_idle();

        QCOMPARE(got, delivered);
        // When the read fails the list ends with the two entries of the work: neither the delivery
        // nor succeeded may follow. When it works, the delivery comes before succeeded.
        QStringList steps{"work on worker", "1"};  // systemctl ran once before the work
        if (written)
            steps << QStringLiteral("delivered") << QStringLiteral("succeeded");
        QCOMPARE(log, steps);
        QStringList shown;
        // The error text holds a path that changes with each run, so only the fact that it names
        // the file is kept for the comparison.
        for (const ScriptedDialogs::Shown& d : wf.dialogs.shown)
            if (d.kind == QLatin1String("error"))
                shown << d.title + (d.text.contains(q(hostname)) ? QStringLiteral("|names hostname")
                                                                 : QString());
        QCOMPARE(shown, errors);
        // True in both rows: the restart had already succeeded when the read failed, and the
        // failure does not take that back.
        QCOMPARE(wf.tor_changes, std::vector<bool>{true});
    }

    // A change to a block keeps every byte outside it: a Latin-1 folder
    // name (another name would be another onion service) and CR LF.
    void changes_keep_every_byte_outside_the_block_data() {
        QTest::addColumn<QString>("flow");
        // Bytes instead of QString, because a conversion to text would lose just the ones this
        // test is about.
        QTest::addColumn<QByteArray>("live");
        QTest::addColumn<QByteArray>("after");
        const std::string before =
            "HiddenServiceDir /var/lib/tor/caf\xe9/\r\nHiddenServicePort 80 127.0.0.1:80\r\n\r\n";
        // 0xFF and 0xFE never occur in valid UTF-8, so a change that decodes the file and encodes
        // it again would alter this line.
        const std::string rest = "ExitNodes {de}\r\n# \xff\xfe\r\n";
        auto b = [](const std::string& s) { return QByteArray::fromStdString(s); };
        QTest::newRow("Apply") << "apply" << b(before + OLD_BLOCK + rest)
                               << b(before + BLOCK + rest);
        // The block is put at the end after one added newline. Both use a bare LF, even though the
        // lines before them end in CR LF and keep doing so.
        QTest::newRow("Apply, no block yet")
            << "apply" << b(before + rest) << b(before + rest + "\n" + BLOCK);
        // The text before and after the block closes up with no byte added or removed, as the
        // block's own lines are all that goes.
        QTest::newRow("Turn off") << "off" << b(before + OLD_BLOCK + rest) << b(before + rest);
        QTest::newRow("Append") << "append" << b(before + rest)
                                << b(before + rest +
                                     "\n#Dudirid Custom Configuration\nHashedControlPassword "
                                     "16:AB\nCookieAuthentication "
                                     "0\n");
    }
    void changes_keep_every_byte_outside_the_block() {
        QFETCH(QString, flow);
        QFETCH(QByteArray, live);
        QFETCH(QByteArray, after);
        DUDIRID_REQUIRE_ROOT("the live files are the test's own");
        Fakes fakes;
        fakes.bin.add("tor", "exit 0");
        fakes.bin.add_recorder("systemctl", "exit 0");
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        tree.write(p.TORRC_PATH, live.toStdString());
        WorkflowFixture wf(p);
        wf.dialogs.answer({true});
        auto note = [&](const QString& line) { wf.log << line; };
        if (flow == QLatin1String("apply"))
            wf.workflow.change(live_changes::apply_bridges(BLOCK, 2, {}, note));
        else if (flow == QLatin1String("off"))
            wf.workflow.change(live_changes::turn_off_bridges(note, note));
        else
            wf.workflow.change(live_changes::append_block(
                p, wf.dialogs, [] { return std::string("16:AB"); }, [] {}, note));
        wf.wait_idle();
        // The one question and nothing else: an error dialog or a second question would raise the
        // count.
        QCOMPARE(wf.dialogs.shown.size(), std::size_t(1));
        QCOMPARE(QByteArray::fromStdString(slurp(p.TORRC_PATH)), after);
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestWorkflow)
#include "test_workflow.moc"
