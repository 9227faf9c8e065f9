// A user for whom sudo wants a password the program cannot give it: sudo
// runs without a terminal and without a helper, so it fails at once. Every
// action that changes a live file shows sudo's own message in its error
// dialog, and nothing is changed, half-written or left behind; a live file
// anyone may read is loaded without sudo.
// Runs as the test user only (tests/sudo/as-test-user.sh --asks-password),
// whose sudo rule asks for a password on the stand-in folders given in
// DUDIRID_SUDO_ASKS (every command) and DUDIRID_SUDO_ASKS_WRITE (only the
// writes; reads and backups go through).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config_editor.hpp"
#include "system/command.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// What sudo 1.9 prints when it needs a password and has no terminal.
const QString SUDO_ASKS = QStringLiteral(
    "sudo: a terminal is required to read the password; either use the -S option to read from "
    "standard input or configure an askpass helper\n"
    "sudo: a password is required");

// Editor text that tor accepts: tor's check before a write of torrc goes
// through (its sudo rule asks for no password) and the write goes on to
// sudo's question.
const std::string TYPED = "# typed, not saved";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

QPushButton* find_button(QWidget* in, const QString& text, int nth) {
    QList<QPushButton*> found;
    for (QPushButton* b : in->findChildren<QPushButton*>())
        if (b->text() == text)
            found << b;
    return nth < found.size() ? found[nth] : nullptr;
}

// Everything about a file that any change to it, even of its metadata
// alone, would alter.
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
    s.bytes = slurp(path);  // the stand-ins are readable by anyone
    ::lstat(path.c_str(), &s.st);
    return s;
}

}  // namespace

class TestSudoPassword : public QObject {
    Q_OBJECT

    std::string asks_;        // every command asks
    std::string asks_write_;  // only the writes ask

  private slots:
    void initTestCase() {
        if (::geteuid() == 0 || env("DUDIRID_SUDO_ASKS").empty())
            QSKIP("runs as the test user, through tests/sudo/as-test-user.sh --asks-password");
        asks_ = env("DUDIRID_SUDO_ASKS");
        asks_write_ = env("DUDIRID_SUDO_ASKS_WRITE");
        // Else sudo would ask on that terminal and the test would wait.
        int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (tty >= 0)
            ::close(tty);
        QVERIFY2(tty < 0, "the test has a controlling terminal");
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

    void nothing_changes_when_sudo_wants_a_password_data() {
        QTest::addColumn<bool>("writes_only");  // reads and backups go through
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("side");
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
                    // The live files are world-readable: a load needs no sudo,
                    // so it succeeds also where every command asks.
                    const bool load = a.label == nullptr;
                    if (writes_only && load)
                        continue;
                    // tor checks a torrc before a write, the append the live
                    // torrc with the block, read without sudo.
                    const bool checked = torrc && !load;
                    QString error = QLatin1String(a.title) + QStringLiteral(": ") + SUDO_ASKS;
                    if (writes_only)
                        error += kept;
                    if (load)
                        error.clear();
                    QTest::addRow("%s: %s (%s)", writes_only ? "writes ask" : "everything asks",
                                  a.button, side)
                        << writes_only << QString::fromLatin1(a.button) << QString::fromLatin1(side)
                        << (torrc ? a.torrc_questions : a.torsocks_questions) << error
                        << (writes_only ? QString::fromLatin1(a.label) : QString()) << checked;
                }
            }
        }
    }

    void nothing_changes_when_sudo_wants_a_password() {
        QFETCH(bool, writes_only);
        QFETCH(QString, button);
        QFETCH(QString, side);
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
        Paths paths = tree.paths();
        paths.TORRC_PATH = dir + "/torrc";
        paths.TORSOCKS_PATH = dir + "/torsocks.conf";
        AppFixture f(paths);
        QTRY_VERIFY_WITH_TIMEOUT(
            main_log(f).contains(QStringLiteral("[deps] torsocks: OK")) ||
                main_log(f).contains(QStringLiteral("[deps] torsocks: MISSING")),
            10000);
        const int mark = int(main_log(f).size());
        const bool torrc = side == QLatin1String("torrc");
        ConfigEditor* editor = torrc ? f.torrc_editor() : f.torsocks_editor();
        editor->load_file_text(TYPED);
        f.control_entry()->setText(QStringLiteral("typed pw"));
        f.plugin_entry()->setText(QStringLiteral("older"));
        for (int i = 0; i < questions.size(); ++i)
            f.dialogs.answer({true});

        QPushButton* b = find_button(f.edit_page(), button, torrc ? 0 : 1);
        QVERIFY(b != nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
        f.wait_idle();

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
    }
};

QTEST_MAIN(TestSudoPassword)
#include "test_sudo_password.moc"
