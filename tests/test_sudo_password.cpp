// A user whose sudo asks for a password: sudo asks through the program's
// own "Administrator password" dialog, which this test answers with keys as
// a person would (the right password, a wrong one, Cancel). A step sudo
// refuses shows sudo's message and the way out in the action's error dialog
// or log, and nothing is changed, half-written or left behind, and no later
// step asks again; with the right password a whole action asks once; a live
// file anyone may read is loaded without sudo, so nothing asks. The
// password shows in no process's arguments or environment, in no log and in
// no file of the program.
// Runs as the test user only (tests/sudo/as-test-user.sh --asks-password),
// whose sudo rule asks for its password on the stand-in folders given in
// DUDIRID_SUDO_ASKS and DUDIRID_SUDO_ASKS_OK (every command) and
// DUDIRID_SUDO_ASKS_WRITE (only the writes; reads and backups go through).
// The wrapper hands over the password on descriptor 3 and an X display on
// which the dialogs, separate processes of the program, open. With --pty the
// wrapper runs one row under a pseudo-terminal and checks that nothing
// reached it (DUDIRID_EXPECT_TERMINAL=1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "system/askpass_gate.hpp"
#include "system/command.hpp"
#include "system/tor_processes.hpp"
#include "test_support.hpp"
#include "ui/config_editor.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// sudo's own lines for each way of being refused.
const QString CANCELLED =
    QStringLiteral("sudo: no password was provided\nsudo: a password is required");
const QString THREE_WRONG =
    QStringLiteral("Sorry, try again.\nSorry, try again.\nsudo: 3 incorrect password attempts");
const QString WRONG_THEN_CANCELLED = QStringLiteral(
    "Sorry, try again.\nsudo: no password was provided\nsudo: 1 incorrect password attempt");
const QString HINT = QStringLiteral("\nTo work as root without sudo, use Run as Admin.");

// Editor text that tor accepts: tor's check before a write of torrc goes
// through (its sudo rule asks for no password) and the write goes on to
// sudo's question.
const std::string TYPED = "# typed, not saved";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

std::string read_all(const std::string& path, bool* ok = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (ok != nullptr)
        *ok = bool(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QPushButton* find_button(QWidget* in, const QString& text, int nth) {
    QList<QPushButton*> found;
    for (QPushButton* b : in->findChildren<QPushButton*>())
        if (b->text() == text)
            found << b;
    return nth < found.size() ? found[nth] : nullptr;
}

// Everything about a file that any change to it, even of its metadata
// alone, would alter. A file the user may not read is known by its metadata
// alone: its inode, size and times change with every write.
struct Snapshot {
    std::string bytes;
    struct stat st {};
    bool operator==(const Snapshot& o) const {
        return bytes == o.bytes && st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode &&
               st.st_uid == o.st.st_uid && st.st_gid == o.st.st_gid && st.st_size == o.st.st_size &&
               st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
               st.st_ctim.tv_sec == o.st.st_ctim.tv_sec &&
               st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
    }
};

Snapshot snapshot(const std::string& path) {
    Snapshot s;
    s.bytes = read_all(path);
    ::lstat(path.c_str(), &s.st);
    return s;
}

// Every process's arguments and environment that this user may read, looked
// through for `secret`.
struct ProcessScan {
    QStringList leaks;     // the /proc files that hold it
    int dialogs_read = 0;  // password dialogs whose environment was read
};

ProcessScan scan_processes(const std::string& secret) {
    ProcessScan scan;
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString& pid : pids) {
        const std::string dir = "/proc/" + pid.toStdString();
        for (const char* file : {"/cmdline", "/environ"}) {
            bool ok = false;
            const std::string content = read_all(dir + file, &ok);
            if (!ok)
                continue;
            if (content.find(secret) != std::string::npos)
                scan.leaks << q(dir + file);
            if (std::string_view(file) == "/environ" &&
                content.find(std::string(ASKPASS_COMMAND_VAR) + "=") != std::string::npos &&
                read_all(dir + "/comm") == "dudirid\n")
                ++scan.dialogs_read;
        }
    }
    return scan;
}

// The program's files, wherever the user may read them, that hold `secret`.
QStringList files_holding(const std::string& dir, const std::string& secret) {
    QStringList found;
    QDirIterator it(q(dir), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const std::string path = it.next().toStdString();
        if (read_all(path).find(secret) != std::string::npos)
            found << q(path);
    }
    return found;
}

enum class Answer { right, wrong, cancel };

// Answers the password dialogs on the X display as a person would: keys
// through xdotool, which reads what it types on its standard input, never
// from an argument. Each dialog gets the next answer of the plan; one beyond
// the plan is cancelled and counted. While a typed password is in a dialog,
// the processes are looked through for it.
class AskpassDriver : public QThread {
  public:
    AskpassDriver(std::string password, QList<Answer> plan)
        : password_(std::move(password)), plan_(std::move(plan)) {
        set_askpass_handout_watch([this](pid_t helper, const std::string& command) {
            std::lock_guard<std::mutex> lock(handed_mutex_);
            handed_[helper] = command;
        });
        start();
    }
    ~AskpassDriver() override {
        finish();
        set_askpass_handout_watch({});
    }
    AskpassDriver(const AskpassDriver&) = delete;
    AskpassDriver& operator=(const AskpassDriver&) = delete;

    // The action has ended, and with it every sudo call.
    void finish() {
        stop_ = true;
        wait();
    }

    QStringList commands;  // the command each dialog was about, in order
    int unexpected = 0;
    QStringList problems;
    ProcessScan scan;  // summed over the looks while a password was typed in

  protected:
    void run() override {
        int next = 0;
        // A new dialog may get the window id of the one before, so each is
        // known by its process.
        QString last_pid;
        while (!stop_) {
            const QStringList windows = dialog_windows();
            const QString pid = windows.isEmpty() ? QString() : window_pid(windows.first());
            if (pid.isEmpty() || pid == last_pid) {
                msleep(50);
                continue;
            }
            last_pid = pid;
            Answer a = Answer::cancel;
            if (next < plan_.size())
                a = plan_[next++];
            else
                ++unexpected;
            answer(windows.first(), pid, a, next);
            // Gone before the next one is looked for.
            QDeadlineTimer gone(30000);
            while (running(pid)) {
                if (gone.hasExpired()) {
                    problems << QStringLiteral("a dialog did not close");
                    break;
                }
                msleep(50);
            }
        }
        if (next < plan_.size())
            problems << QStringLiteral("%1 of %2 dialogs opened").arg(next).arg(plan_.size());
    }

  private:
    QByteArray xdotool(const QStringList& args, const QByteArray& input = {}) {
        QProcess p;
        p.start(QStringLiteral("xdotool"), args);
        if (!p.waitForStarted(10000)) {
            problems << QStringLiteral("xdotool did not start");
            return {};
        }
        if (!input.isEmpty())
            p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            problems << QStringLiteral("xdotool %1 did not end").arg(args.first());
        }
        return p.readAllStandardOutput();
    }

    QStringList dialog_windows() {
        return QString::fromLatin1(
                   xdotool({"search", "--onlyvisible", "--name", "^Administrator password$"}))
            .split(u'\n', Qt::SkipEmptyParts);
    }

    QString window_pid(const QString& window) {
        return QString::fromLatin1(xdotool({"getwindowpid", window}).trimmed());
    }

    // Not yet ended (sudo reaps it at once).
    static bool running(const QString& pid) {
        const std::string stat = read_all("/proc/" + pid.toStdString() + "/stat");
        const std::size_t state = stat.rfind(')');
        return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
    }

    void answer(const QString& window, const QString& pid, Answer a, int n) {
        // What the dialog shows as its command comes from this process's
        // gate, which has said what it handed to that dialog; its
        // environment holds only the gate's address.
        {
            std::lock_guard<std::mutex> lock(handed_mutex_);
            const auto given = handed_.find(pid.toInt());
            commands << (given == handed_.end() ? QStringLiteral("(none)") : q(given->second));
        }
        const std::string environ_text = read_all("/proc/" + pid.toStdString() + "/environ");
        const std::string key = std::string(ASKPASS_COMMAND_VAR) + "=";
        const std::size_t at = environ_text.find(key);
        if (at == std::string::npos ||
            !std::string_view(environ_text)
                 .substr(at + key.size())
                 .starts_with("dudirid-askpass/") ||
            environ_text.find(' ', at) < environ_text.find('\0', at))
            problems << QStringLiteral(
                "a password dialog whose environment holds no gate's address");
        const std::optional<pid_t> sudo = parent_of(pid.toInt());
        if (!sudo || read_all("/proc/" + std::to_string(*sudo) + "/comm") != "sudo\n" ||
            parent_of(*sudo) != ::getpid())
            problems << QStringLiteral("a password dialog not started by this process's sudo");
        xdotool({"windowfocus", "--sync", window});
        if (a == Answer::cancel) {
            xdotool({"key", "Escape"});
            return;
        }
        const QByteArray typed = a == Answer::right
                                     ? QByteArray::fromStdString(password_)
                                     : QByteArray("Wrong") + QByteArray::number(n) + "pass";
        xdotool({"type", "--delay", "5", "--file", "-"}, typed);
        ProcessScan now = scan_processes(password_);
        scan.leaks << now.leaks;
        scan.dialogs_read += now.dialogs_read;
        xdotool({"key", "Return"});
    }

    std::string password_;
    QList<Answer> plan_;
    std::atomic<bool> stop_{false};
    std::mutex handed_mutex_;
    std::map<pid_t, std::string> handed_;  // by the gates, to each dialog's process
};

QList<Answer> plan_of(const QString& text) {
    QList<Answer> plan;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts))
        plan << (word == QLatin1String("right")   ? Answer::right
                 : word == QLatin1String("wrong") ? Answer::wrong
                                                  : Answer::cancel);
    return plan;
}

// The tree's paths with both live files in `dir`.
Paths live_files_in(const TempTree& tree, const std::string& dir) {
    Paths paths = tree.paths();
    paths.TORRC_PATH = dir + "/torrc";
    paths.TORSOCKS_PATH = dir + "/torsocks.conf";
    return paths;
}

// The window's start-up check has told whether torsocks is there: what it
// logs first is in, and what a test does next is logged after it.
bool startup_checked(AppFixture& f) {
    const QStringList log = main_log(f);
    return log.contains(QStringLiteral("[deps] torsocks: OK")) ||
           log.contains(QStringLiteral("[deps] torsocks: MISSING"));
}

}  // namespace

class TestSudoPassword : public QObject {
    Q_OBJECT

    std::string asks_;        // every command asks
    std::string asks_write_;  // only the writes ask
    std::string asks_ok_;     // every command asks; the right password is given
    std::string password_;

    // Forgets what sudo remembers, so the next sudo command asks.
    void forget_authentication() {
        CmdResult r = run_cmd({"sudo", "-K"});
        QVERIFY2(r.rc == 0, r.out.c_str());
    }

    // Clicks `button` with the dialogs answered by `plan` and waits for its
    // handler to finish; checks that they opened as planned, each about a
    // command that begins with `shown` and names `folder`, and that the
    // password showed nowhere but in the dialog.
    void click_answering(AppFixture& f, QPushButton* button, const QString& plan,
                         const QString& shown, const std::string& folder) {
        QVERIFY(button != nullptr);
        forget_authentication();
        AskpassDriver driver(password_, plan_of(plan));
        QTest::mouseClick(button, Qt::LeftButton);
        f.wait_idle();
        driver.finish();
        QCOMPARE(driver.problems, QStringList{});
        QCOMPARE(driver.unexpected, 0);
        QCOMPARE(driver.commands.size(), plan_of(plan).size());
        for (const QString& command : driver.commands)
            QVERIFY2(
                command.startsWith(shown) && (folder.empty() || command.contains(q(folder) + u'/')),
                qPrintable(command));
        QCOMPARE(driver.scan.leaks, QStringList{});
        if (plan.contains(QLatin1String("right")) || plan.contains(QLatin1String("wrong")))
            QVERIFY2(driver.scan.dialogs_read > 0, "no password dialog was looked at");
        QCOMPARE(scan_processes(password_).leaks, QStringList{});
    }

  private slots:
    void initTestCase() {
        if (::geteuid() == 0 || env("DUDIRID_SUDO_ASKS").empty())
            QSKIP("runs as the test user, through tests/sudo/as-test-user.sh --asks-password");
        DUDIRID_REQUIRE(which("xdotool"), "xdotool is not installed");
        asks_ = env("DUDIRID_SUDO_ASKS");
        asks_write_ = env("DUDIRID_SUDO_ASKS_WRITE");
        asks_ok_ = env("DUDIRID_SUDO_ASKS_OK");
        QVERIFY(!asks_write_.empty() && !asks_ok_.empty());
        // The password, from the wrapper, and no longer open.
        QVERIFY2(::fcntl(3, F_GETFD) >= 0, "no password on descriptor 3");
        char buf[256];
        ssize_t n = ::read(3, buf, sizeof buf);
        ::close(3);
        QVERIFY(n > 0);
        password_.assign(buf, static_cast<std::size_t>(n));
        while (!password_.empty() && password_.back() == '\n')
            password_.pop_back();
        QVERIFY(password_.size() >= 16);
        // With a controlling terminal only when the wrapper gave one: sudo
        // must not reach it either way.
        int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (tty >= 0)
            ::close(tty);
        QCOMPARE(tty >= 0, env("DUDIRID_EXPECT_TERMINAL") == "1");
        // The dialogs sudo starts show on the display; the test's own
        // window stays offscreen.
        QVERIFY2(!env("DISPLAY").empty(), "no X display for the password dialogs");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The rule of this suite is in force: the writes are allowed (with a
        // password), and so is the backup in the second folder. Listing
        // needs no password, as other rules of the user need none. (The
        // rule file is shared with other checkouts' runs, which may put an
        // older one in its place meanwhile.)
        const std::string tmp = ".dudirid_tmp_2026-01-01_000000_0123456789abcdef.txt";
        const std::vector<std::vector<std::string>> listed{
            {"/usr/bin/install", "-m", "0644", "/tmp/x/app/" + tmp, asks_ + "/" + tmp},
            {"/usr/bin/install", "-m", "0644", "/tmp/x/app/" + tmp, asks_write_ + "/" + tmp},
            {"/usr/bin/cp", "-a", "--remove-destination", asks_write_ + "/torrc",
             "/tmp/x/app/backups/" + tmp},
        };
        for (const std::vector<std::string>& cmd : listed) {
            std::vector<std::string> argv{"sudo", "-n", "-l"};
            argv.insert(argv.end(), cmd.begin(), cmd.end());
            CmdResult r = run_cmd(argv);
            QVERIFY2(
                r.rc == 0,
                qPrintable("sudo does not list " + q(cmd[0]) + " on " + q(cmd.back()) +
                           ": was /etc/sudoers.d/dudirid-test replaced? Run again. " + q(r.out)));
        }
        // tor hashes the password of an append; it lies outside the user's PATH.
        ::setenv("PATH", (env("PATH") + ":/usr/sbin:/sbin").c_str(), 1);
    }

    void nothing_changes_when_sudo_refuses_data() {
        QTest::addColumn<bool>("writes_only");  // reads and backups go through
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("side");
        QTest::addColumn<QString>("plan");   // the answers to the password dialogs
        QTest::addColumn<QString>("shown");  // what each dialog's command begins with
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("backup");  // the backup's label, or none
        QTest::addColumn<bool>("checked");    // tor's check logs its verdict

        const QString kept = QStringLiteral("\nThe live file was not changed.");
        struct Action {
            const char* button;
            const char* title;
            const char* label;  // of the backup; none for a load
            // The question asked on each side; an empty list where the
            // action has no such side.
            QStringList torrc_questions;
            QStringList torsocks_questions;
        };
        const Action actions[] = {
            {"Load Live", "Load failed", nullptr, {}, {}},
            {"Save to Live",
             "Save failed",
             "prewrite",
             {"Write live torrc"},
             {"Write live torsocks.conf"}},
            {"Restore Defaults",
             "Restore failed",
             "prerestore",
             {"Restore Default torrc"},
             {"Restore Default torsocks.conf"}},
            {"Append to Live torrc", "Append failed", "preappend", {"Append custom block"}, {}},
        };
        for (bool writes_only : {false, true}) {
            for (const Action& a : actions) {
                for (const char* side : {"torrc", "torsocks.conf"}) {
                    const bool torrc = QLatin1String(side) == QLatin1String("torrc");
                    if (a.label != nullptr && !torrc && a.torsocks_questions.isEmpty())
                        continue;  // the append changes torrc alone
                    // Where reads are allowed the files are readable by
                    // anyone: a load goes without sudo, so nothing asks.
                    const bool load = a.label == nullptr;
                    if (writes_only && load) {
                        QTest::addRow("writes ask, nothing asked: %s (%s)", a.button, side)
                            << true << QString::fromLatin1(a.button) << QString::fromLatin1(side)
                            << QString() << QString() << QStringList{} << QString() << QString()
                            << false;
                        continue;
                    }
                    const bool append = QLatin1String(a.button) == "Append to Live torrc";
                    // tor checks a torrc before a write; the append checks the
                    // live torrc, whose refused read ends it first.
                    const bool checked = torrc && a.label != nullptr && (writes_only || !append);
                    QStringList questions = torrc ? a.torrc_questions : a.torsocks_questions;
                    if (append && !writes_only)
                        questions.clear();
                    // The first step sudo asks for: the read, the backup or
                    // the write.
                    const QString shown =
                        a.label == nullptr || (append && !writes_only) ? QStringLiteral("sudo cat ")
                        : writes_only ? QStringLiteral("sudo install -m 0644 ")
                                      : QStringLiteral("sudo cp -a --remove-destination ");
                    QString error =
                        QLatin1String(a.title) + QStringLiteral(": ") + CANCELLED + HINT;
                    if (writes_only)
                        error += kept;
                    QTest::addRow("%s, Cancel: %s (%s)",
                                  writes_only ? "writes ask" : "everything asks", a.button, side)
                        << writes_only << QString::fromLatin1(a.button) << QString::fromLatin1(side)
                        << QStringLiteral("cancel") << shown << questions << error
                        << (writes_only ? QString::fromLatin1(a.label) : QString()) << checked;
                }
            }
        }
        // Wrong passwords: the same for sudo's other refusals.
        QTest::addRow("writes ask, three wrong passwords: Save to Live (torsocks.conf)")
            << true << "Save to Live"
            << "torsocks.conf"
            << "wrong wrong wrong"
            << "sudo install -m 0644 " << QStringList{"Write live torsocks.conf"}
            << "Save failed: " + THREE_WRONG + HINT + kept << "prewrite" << false;
        QTest::addRow("writes ask, a wrong password, then Cancel: Save to Live (torrc)")
            << true << "Save to Live"
            << "torrc"
            << "wrong cancel"
            << "sudo install -m 0644 " << QStringList{"Write live torrc"}
            << "Save failed: " + WRONG_THEN_CANCELLED + HINT + kept << "prewrite" << true;
    }

    void nothing_changes_when_sudo_refuses() {
        QFETCH(bool, writes_only);
        QFETCH(QString, button);
        QFETCH(QString, side);
        QFETCH(QString, plan);
        QFETCH(QString, shown);
        QFETCH(QStringList, questions);
        QFETCH(QString, error);
        QFETCH(QString, backup);
        QFETCH(bool, checked);

        if (checked || button == QLatin1String("Append to Live torrc"))
            DUDIRID_REQUIRE(which("tor"), "tor is not installed");
        const std::string dir = writes_only ? asks_write_ : asks_;
        const Snapshot torrc_before = snapshot(dir + "/torrc");
        const Snapshot torsocks_before = snapshot(dir + "/torsocks.conf");

        TempTree tree;
        const Paths paths = live_files_in(tree, dir);
        AppFixture f(paths);
        QTRY_VERIFY_WITH_TIMEOUT(startup_checked(f), 10000);
        const int mark = int(main_log(f).size());
        const bool torrc = side == QLatin1String("torrc");
        ConfigEditor* editor = torrc ? f.torrc_editor() : f.torsocks_editor();
        editor->load_file_text(TYPED);
        f.control_entry()->setText(QStringLiteral("typed pw"));
        f.plugin_entry()->setText(QStringLiteral("older"));
        for (int i = 0; i < questions.size(); ++i)
            f.dialogs.answer({true});

        click_answering(f, find_button(f.edit_page(), button, torrc ? 0 : 1), plan, shown, dir);

        QCOMPARE(f.dialogs.errors(), error.isEmpty() ? QStringList{} : QStringList{error});
        QCOMPARE(f.dialogs.questions(), questions);
        QCOMPARE(f.dialogs.unexpected_questions, 0);

        // The live files as they were, to their metadata.
        QVERIFY(snapshot(dir + "/torrc") == torrc_before);
        QVERIFY(snapshot(dir + "/torsocks.conf") == torsocks_before);
        QCOMPARE(list_dir(dir), (QStringList{"torrc", "torsocks.conf"}));
        const bool loaded = error.isEmpty();
        QCOMPARE(editor->file_text(),
                 loaded ? (torrc ? torrc_before : torsocks_before).bytes : TYPED);
        QCOMPARE(f.plugin_entry()->text(), QStringLiteral("older"));

        // No temporary file anywhere; a backup only when sudo let it be made,
        // and then it holds the live file as it was.
        QCOMPARE(list_dir(tree.base()), (QStringList{"backups", "defaults", "plugins"}));
        const QStringList backups = list_dir(paths.BACKUPS_DIR);
        QStringList log;
        if (loaded)
            log << (torrc ? QStringLiteral("[torrc] Loaded live /etc/tor/torrc")
                          : QStringLiteral("[torsocks] Loaded live /etc/tor/torsocks.conf"));
        if (checked)
            log << QStringLiteral("[torrc] tor accepts the new configuration.");
        if (backup.isEmpty()) {
            QCOMPARE(backups, QStringList{});
        } else {
            QCOMPARE(backups.size(), 1);
            const QRegularExpression name(
                QStringLiteral("^%1\\.%2\\.\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.bak$")
                    .arg(QRegularExpression::escape(side), backup));
            QVERIFY2(name.match(backups.first()).hasMatch(), qPrintable(backups.first()));
            const std::string path = paths.BACKUPS_DIR + "/" + backups.first().toStdString();
            QCOMPARE(slurp(path), (torrc ? torrc_before : torsocks_before).bytes);
            QCOMPARE(mode_of(path), 0644);
            log << (torrc ? QStringLiteral("[torrc] Backup created: ")
                          : QStringLiteral("[torsocks] Backup created: ")) +
                       q(path);
        }
        // Nothing written is logged, and tor is not restarted.
        QCOMPARE(main_log(f).mid(mark), log);
        QCOMPARE(files_holding(tree.base(), password_), QStringList{});
    }

    // The Main page logs instead of asking: sudo's message and the way out,
    // and no further step (no restart after a refused check, no install
    // after a refused update).
    void main_page_stops_at_a_refusal_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QStringList>("log");  // patterns of the lines logged
        QTest::newRow("Restart, Cancel at the read of torrc")
            << "Restart tor service"
            << "cancel"
            << "sudo cat " << QStringList{}
            << QStringList{
                   "\\[torrc\\] The configuration could not be checked: sudo: no password "
                   "was provided",
                   "sudo: a password is required",
                   "To work as root without sudo, use Run as Admin\\."};
        QTest::newRow("Install, the right password, apt not allowed")
            << "Install tor + torsocks"
            << "right"
            << "sudo apt update" << QStringList{"Install tor + torsocks"}
            << QStringList{"\\[install\\] Running apt update/install…",
                           "Sorry, user dudirid-test is not allowed to execute '/usr/bin/apt "
                           "update' as root on .+\\.",
                           "To work as root without sudo, use Run as Admin\\.",
                           "\\[deps\\] tor: OK", "\\[deps\\] torsocks: (OK|MISSING)"};
    }

    void main_page_stops_at_a_refusal() {
        QFETCH(QString, button);
        QFETCH(QString, plan);
        QFETCH(QString, shown);
        QFETCH(QStringList, questions);
        QFETCH(QStringList, log);
        DUDIRID_REQUIRE(which("tor"), "tor is not installed");
        TempTree tree;
        const Paths paths = live_files_in(tree, asks_);
        const Snapshot torrc_before = snapshot(paths.TORRC_PATH);
        AppFixture f(paths);
        QTRY_VERIFY_WITH_TIMEOUT(startup_checked(f), 10000);
        const int mark = int(main_log(f).size());
        for (int i = 0; i < questions.size(); ++i)
            f.dialogs.answer({true});

        click_answering(f, f.button(button), plan, shown,
                        shown.startsWith(QLatin1String("sudo cat")) ? asks_ : std::string());

        QCOMPARE(f.dialogs.errors(), QStringList{});
        QCOMPARE(f.dialogs.questions(), questions);
        const QStringList logged = main_log(f).mid(mark);
        QCOMPARE(logged.size(), log.size());
        for (int i = 0; i < log.size(); ++i)
            QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(log[i]))
                         .match(logged[i])
                         .hasMatch(),
                     qPrintable(logged[i]));
        QVERIFY(snapshot(paths.TORRC_PATH) == torrc_before);
        QCOMPARE(files_holding(tree.base(), password_), QStringList{});
    }

    // The right password, after a wrong one, is asked for once for the
    // whole save (tor's check, the backup, the copy and the rename), and
    // sudo remembers it for the next save of the same instance.
    void right_password_asked_once() {
        DUDIRID_REQUIRE(which("tor"), "tor is not installed");
        TempTree tree;
        const Paths paths = live_files_in(tree, asks_ok_);
        AppFixture f(paths);
        QTRY_VERIFY_WITH_TIMEOUT(startup_checked(f), 10000);
        f.torrc_editor()->load_file_text(TYPED);
        f.dialogs.answer({true});
        click_answering(f, find_button(f.edit_page(), QStringLiteral("Save to Live"), 0),
                        QStringLiteral("wrong right"),
                        QStringLiteral("sudo cp -a --remove-destination "), asks_ok_);
        QCOMPARE(f.dialogs.errors(), QStringList{});
        QCOMPARE(f.dialogs.questions(), QStringList{"Write live torrc"});
        QCOMPARE(slurp(paths.TORRC_PATH), TYPED + "\n");
        QCOMPARE(mode_of(paths.TORRC_PATH), 0644);
        QCOMPARE(list_dir(paths.BACKUPS_DIR).size(), 1);
        QVERIFY(main_log(f).contains("[torrc] Wrote live /etc/tor/torrc"));

        // Asked nothing more: sudo remembers the user for this instance.
        f.torsocks_editor()->load_file_text(TYPED);
        f.dialogs.answer({true});
        {
            AskpassDriver driver(password_, {});
            QTest::mouseClick(find_button(f.edit_page(), QStringLiteral("Save to Live"), 1),
                              Qt::LeftButton);
            f.wait_idle();
            driver.finish();
            QCOMPARE(driver.problems, QStringList{});
            QCOMPARE(driver.unexpected, 0);
        }
        QCOMPARE(f.dialogs.errors(), QStringList{});
        QCOMPARE(slurp(paths.TORSOCKS_PATH), TYPED + "\n");
        QCOMPARE(list_dir(paths.BACKUPS_DIR).size(), 2);
        for (const QString& line : main_log(f))
            QVERIFY(!line.contains(q(password_)));
        QCOMPARE(files_holding(tree.base(), password_), QStringList{});
        QCOMPARE(scan_processes(password_).leaks, QStringList{});
    }
};

QTEST_MAIN(TestSudoPassword)
#include "test_sudo_password.moc"
