// Both shipped plugins, generated through the tab, against a real tor daemon
// on a loopback port of its own (DisableNetwork 1, own data folder).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/tor_ops.hpp"
#include "test_support.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// Decodes the bytes as UTF-8, so the non-ASCII password reaches the entry and the comparisons
// unchanged.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// One tor daemon serves all the tests here. initTestCase starts it with a hash of each entry in
// passwords(), the data function turns the same entries into rows, and cleanupTestCase stops it.
class TestPluginsTor : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::string stray_;  // where a password that ran as code would leave files
    // -1 until the daemon is spawned. kill() with -1 would signal every process the user may
    // signal, hence the > 0 test in cleanupTestCase.
    pid_t tor_ = -1;
    QString port_;

    // Each password as one would type it; the ones that would run a command
    // if they became code leave a file in stray_.
    std::vector<std::pair<const char*, std::string>> passwords() const {
        // Reads stray_, so it must be set before the first call: the strings hashed for tor and
        // those typed into the tab have to be identical.
        const std::string s = stray_;
        return {
            {"quotes and backslashes", "it's \"quoted\" \\back\\\\slash\\ \\\" \\n '"},
            {"command substitution and backticks",
             "$(touch " + s + "/a) `touch " + s + "/b` ${IFS} $HOME"},
            {"semicolons and operators",
             "; touch " + s + "/c; echo x > " + s + "/d && true || false | cat & #"},
            {"percent and format specials",
             "100% %s %d %(pw)s {0} {pw!r} \\x41 \\u0041 ''' \"\"\""},
            {"non-ASCII letters", "Grüße Ærø ключ 密码 🔑"},
            {"the token itself", "lmfo-uvjwqxqm"},
        };
    }

  private slots:
    void initTestCase() {
        // tor lies in /usr/sbin, which an unprivileged user's PATH may lack.
        ::setenv("PATH", (std::string(std::getenv("PATH")) + ":/usr/sbin:/sbin").c_str(), 1);
        if (which_path("tor").empty())
            DUDIRID_REQUIRE(false, "tor is not installed");
        stray_ = dir_.path().toStdString() + "/stray";
        const std::string base = dir_.path().toStdString();
        // The folder must exist, or a "touch" or redirect that did run would fail and leave no
        // trace for the test to find.
        QVERIFY(QDir().mkpath(q(stray_)));
        std::string hashed_lines;
        // tor accepts a password that matches any one of its HashedControlPassword lines, so a
        // single daemon can serve every row.
        for (const auto& [name, password] : passwords())
            hashed_lines += "HashedControlPassword " + tor_hash_password(password) + "\n";
        tor_ = spawn_test_tor(base, hashed_lines);
        // A port above 0 is the sign that tor is up; it is polled for at most 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(test_tor_control_port(base) > 0, 30000);
        port_ = QString::number(test_tor_control_port(base));
    }

    void cleanupTestCase() {
        if (tor_ > 0) {
            ::kill(tor_, SIGTERM);
            // Wait for tor to be gone before dir_ is destroyed and removes the folder tor works
            // in.
            wait_for_exit(tor_);
        }
    }

    void hostile_passwords_data() {
        QTest::addColumn<QString>("password");
        // QTest calls this after initTestCase, so stray_ is already filled in.
        for (const auto& [name, password] : passwords())
            QTest::newRow(name) << q(password);
    }
    void hostile_passwords() {
        QFETCH(QString, password);
        EnvGuard path("PATH", "/usr/bin:" + std::string(std::getenv("PATH")));  // Debian's stem
        EnvGuard host("DUDIRID_CONTROL_HOST", std::nullopt);
        EnvGuard port("DUDIRID_CONTROL_PORT", port_.toStdString());
        TempTree tree;
        AppFixture f(tree.paths());
        f.plugin_entry()->insert(password);  // as pasted: keyClicks is ASCII-only
        // Shows that the entry kept the text whole, so a later mismatch comes from generating or
        // running the plugin.
        QCOMPARE(f.plugin_entry()->text(), password);
        click_plugins_button(f, QStringLiteral("Generate rotate-ip.py"));
        click_plugins_button(f, QStringLiteral("Generate rotate-ip.sh"));
        QCOMPARE(f.dialogs.errors(), QStringList{});

        // The password stands verbatim on the data line of each copy, which
        // is the user's own and no one else's.
        for (const char* name : {"rotate-ip.py", "rotate-ip.sh"}) {
            const std::string file = tree.paths().PLUGINS_DIR + "/" + name;
            // The copy holds the password in plain text, so group and others get no access; the
            // owner needs the execute bit to run it.
            QCOMPARE(mode_of(file), 0700);
            struct stat st {};
            QVERIFY(::stat(file.c_str(), &st) == 0);
            QCOMPARE(st.st_uid, ::geteuid());
            const QString copy = q(slurp(file));
            // The line breaks on both sides pin the whole line: a password cut short, escaped or
            // with a doubled backslash would not match.
            QVERIFY(copy.contains(QStringLiteral("\n# dudirid-password: ") + password + u'\n'));
        }

        for (const QString& plugin :
             {QStringLiteral("rotate-ip.py"), QStringLiteral("rotate-ip.sh")}) {
            // The log keeps growing: the second plugin starts after the first one's seven lines,
            // and mid(before) cuts those off.
            int before = plugin_log(f).size();
            click_plugins_button(f, QStringLiteral("Test-run ") + plugin);
            QStringList expected{
                QStringLiteral("[run] %1 (will run for 5 seconds then stop)…").arg(plugin),
                QStringLiteral("Connecting to tor control port 127.0.0.1:%1...").arg(port_),
                QStringLiteral("Connected."),
                QStringLiteral("Authenticated: tor accepted the control password (250 OK)."),
                QStringLiteral("New identity requested: tor accepted NEWNYM (250 OK)."),
                QStringLiteral("Next rotation in 10 s."),
                QStringLiteral("[run] stopped (test window)."),
            };
            // The whole list is compared, so an extra warning fails too. The rotation line appears
            // once because the 5-second window closes before the 10 seconds are up.
            QCOMPARE(plugin_log(f).mid(before), expected);
        }
        QCOMPARE(f.dialogs.shown.size(), std::size_t{0});
        QVERIFY(!f.plugin_log_view()->toPlainText().contains(password));
        // Nothing else ran: no stray file anywhere we can see.
        QCOMPARE(list_dir(stray_), QStringList{});
        // Catches files a password might have created through a relative path, outside stray_.
        QCOMPARE(list_dir(tree.base()), (QStringList{"backups", "defaults", "plugins"}));
        QCOMPARE(list_dir(tree.paths().PLUGINS_DIR), (QStringList{"rotate-ip.py", "rotate-ip.sh"}));
        // Reaping may lag behind the log's last line, so it is polled for.
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 5000);
    }

    // This password matches none of the hashes tor was given, so each plugin must connect, be
    // refused and stop without requesting a new identity.
    void wrong_password_refused() {
        EnvGuard path("PATH", "/usr/bin:" + std::string(std::getenv("PATH")));
        EnvGuard port("DUDIRID_CONTROL_PORT", port_.toStdString());
        TempTree tree;
        AppFixture f(tree.paths());
        f.plugin_entry()->setText(QStringLiteral("not the password"));
        click_plugins_button(f, QStringLiteral("Generate rotate-ip.py"));
        click_plugins_button(f, QStringLiteral("Generate rotate-ip.sh"));
        for (const QString& plugin :
             {QStringLiteral("rotate-ip.py"), QStringLiteral("rotate-ip.sh")}) {
            int before = plugin_log(f).size();
            click_plugins_button(f, QStringLiteral("Test-run ") + plugin);
            QStringList log = plugin_log(f).mid(before);
            // Checked before the indexing below, since QCOMPARE leaves the function on a mismatch.
            // The five lines are run, connecting, connected, error and stopped.
            QCOMPARE(log.size(), 5);
            QCOMPARE(log[2], QStringLiteral("Connected."));
            // The plugin's own words and tor's status code; the rest of the
            // reply is tor's wording.
            QVERIFY2(log[3].startsWith(QStringLiteral("Error: tor refused the password: 515 ")),
                     qPrintable(log[3]));
            QCOMPARE(log[4], QStringLiteral("[run] stopped (test window)."));
        }
        QCOMPARE(f.dialogs.shown.size(), std::size_t{0});
    }
};

QTEST_MAIN(TestPluginsTor)
#include "test_plugins_tor.moc"
