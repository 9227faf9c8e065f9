// tor's check of a torrc before it is written or tor restarts. The same
// binary runs as root (tor run directly) and as the unprivileged test user
// through the real sudo (test_tor_check_as_user); the verdicts come from the
// real tor, the command line and the reading of tor's output also from a
// fake tor.
#include <QRegularExpression>
#include <QTest>
#include <string>

#include "fake_tools.hpp"
#include "system/paths.hpp"
#include "system/tor_check.hpp"
#include "system/tor_ops.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

using State = TorVerdict::State;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A literal with its NUL bytes, without the closing one.
template <std::size_t N>
QByteArray bytes(const char (&literal)[N]) {
    return QByteArray(literal, N - 1);
}

QStringList verdict_lines(const TorVerdict& v) {
    QStringList out;
    for (const std::string& line : v.lines)
        out << q(line);
    return out;
}

QStringList temp_files(const std::string& dir) {
    return list_dir(dir).filter(QRegularExpression(QStringLiteral("^\\.dudirid_tmp_")));
}

// Says what a verdict holds when a comparison fails.
QByteArray shown(const TorVerdict& v) {
    static const char* names[] = {"accepted", "rejected", "not_installed", "failed"};
    return QByteArray(names[static_cast<int>(v.state)]) + ": " +
           verdict_lines(v).join(QStringLiteral(" | ")).toUtf8() + " " +
           QByteArray(v.failure.c_str());
}

std::string template_torrc() {
    return slurp(source_dir() + "/defaults/torrc");
}

// The shipped template with the block "Append to Live torrc" adds: the
// text's white space at its end removed, then the marker, a real hash and
// cookie authentication switched off.
std::string with_append_block(const std::string& hashed) {
    std::string text = template_torrc();
    while (!text.empty() && std::string(" \t\r\n").find(text.back()) != std::string::npos)
        text.pop_back();
    return text + "\n\n#Dudirid Custom Configuration\nHashedControlPassword " + hashed +
           "\nCookieAuthentication 0\n";
}

// About 20 MB of comment lines, then `last`.
QByteArray twenty_megabytes(const QByteArray& last) {
    QByteArray line = "# " + QByteArray(97, 'x') + "\n";
    return line.repeated(200000) + last;
}

bool tor_installed() {
    return !which_path("tor").empty();
}

// A fake tor that keeps what it was given: its arguments (recorded), the
// text of its -f file as "seen" and that file's mode as "mode" in its
// folder; then it prints and exits as `body` says.
void add_fake_tor(const FakeBin& bin, const QString& body) {
    const std::string dir = bin.dir();
    bin.add_recorder("tor",
                     "f=; prev=; for a in \"$@\"; do [ \"$prev\" = -f ] && f=$a; prev=$a; "
                     "done\n"
                     "cp \"$f\" '" +
                         dir + "/seen'; stat -c %a \"$f\" > '" + dir + "/mode'\n" +
                         body.toStdString());
}

}  // namespace

class TestTorCheck : public QObject {
    Q_OBJECT
  private slots:
    // What the real tor says of each text, checked with the Debian
    // service's defaults as root: `fragment` stands in one of its lines.
    void real_tor_verdict_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("fragment");  // "" for no line at all
        const int accepted = static_cast<int>(State::accepted);
        const int rejected = static_cast<int>(State::rejected);
        const QString unknown = QStringLiteral("Unknown option 'BogusOption'");
        QTest::newRow("minimal") << QByteArray("SocksPort 127.0.0.1:9050\n") << accepted << "";
        QTest::newRow("unknown option")
            << QByteArray("SocksPort 9050\nBogusOption 1\n") << rejected << unknown;
        QTest::newRow("port out of range")
            << QByteArray("SocksPort 99999999\n") << rejected << "SocksPort";
        QTest::newRow("port not a number")
            << QByteArray("SocksPort abc\n") << rejected << "\"abc\"";
        // tor skips the empty option with a warning and starts.
        QTest::newRow("ControlPort without a number")
            << QByteArray("ControlPort\n") << accepted << "'ControlPort' has no value";
        QTest::newRow("shipped template")
            << QByteArray::fromStdString(template_torrc()) << accepted << "";
        QTest::newRow("shipped template with a hash that is not tor's")
            << QByteArray::fromStdString(with_append_block("16:ABCD")) << rejected
            << "Bad HashedControlPassword";
        // tor reads a file up to its first NUL, at the start as here.
        QTest::newRow("NUL before a bad line")
            << bytes("SocksPort 9050\n\0BogusOption 1\n") << accepted << "";
        QTest::newRow("NUL after a bad line")
            << bytes("BogusOption 1\n\0\n") << rejected << unknown;
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe 1\n") << rejected
                                   << QStringLiteral("Unknown option '\uFFFD\uFFFD'");
        QTest::newRow("20 MB, then a bad line")
            << twenty_megabytes("BogusOption 1\n") << rejected << unknown;
        QTest::newRow("20 MB of comments")
            << twenty_megabytes("SocksPort 9050\n") << accepted << "";
    }
    void real_tor_verdict() {
        QFETCH(QByteArray, text);
        QFETCH(int, state);
        QFETCH(QString, fragment);
        DUDIRID_REQUIRE(tor_installed(), "tor is not installed");
        TempTree tree;
        TorVerdict v = check_torrc_text(tree.paths(), text.toStdString());
        QVERIFY2(static_cast<int>(v.state) == state, shown(v).constData());
        QStringList lines = verdict_lines(v);
        if (fragment.isEmpty())
            QVERIFY2(lines.isEmpty(), shown(v).constData());
        else
            QVERIFY2(!lines.filter(fragment).isEmpty(), shown(v).constData());
        // tor's own tags, without the time stamps before them; a refusal
        // has at least one error.
        const QRegularExpression tagged(QStringLiteral("\\A\\[(warn|err)\\] \\S"));
        for (const QString& line : lines)
            QVERIFY2(tagged.match(line).hasMatch(), qPrintable(line));
        if (v.state == State::rejected)
            QVERIFY2(!lines.filter(QRegularExpression(QStringLiteral("\\A\\[err\\] "))).isEmpty(),
                     shown(v).constData());
        QCOMPARE(temp_files(tree.base()), QStringList());
    }

    // The block "Append to Live torrc" writes, with tor's own hash.
    void real_tor_accepts_the_append_block() {
        DUDIRID_REQUIRE(tor_installed(), "tor is not installed");
        TempTree tree;
        TorVerdict v =
            check_torrc_text(tree.paths(), with_append_block(tor_hash_password("a password")));
        QVERIFY2(v.state == State::accepted && v.lines.empty(), shown(v).constData());
    }

    // The live torrc is read as "Load Live" reads it (through sudo as the
    // test user), then checked.
    void live_torrc_data() {
        QTest::addColumn<QByteArray>("content");  // "missing" for no file
        QTest::addColumn<int>("state");
        QTest::newRow("refused") << QByteArray("SocksPort abc\n")
                                 << static_cast<int>(State::rejected);
        QTest::newRow("shipped template")
            << QByteArray::fromStdString(template_torrc()) << static_cast<int>(State::accepted);
        QTest::newRow("missing") << QByteArray("missing") << static_cast<int>(State::failed);
    }
    void live_torrc() {
        QFETCH(QByteArray, content);
        QFETCH(int, state);
        DUDIRID_REQUIRE(tor_installed(), "tor is not installed");
        TempTree tree;
        LiveFiles live(tree);
        Paths paths = live.paths_for(tree);
        if (content != "missing")
            live.make("torrc", content.toStdString(), 0600);
        TorVerdict v = check_live_torrc(paths);
        QVERIFY2(static_cast<int>(v.state) == state, shown(v).constData());
        if (v.state == State::failed)
            QVERIFY2(v.failure.find("No such file or directory") != std::string::npos,
                     v.failure.c_str());
        QCOMPARE(temp_files(tree.base()), QStringList());
    }

    void tor_not_installed() {
        TempTree tree;
        FakeBin empty;
        EnvGuard path("PATH", empty.dir());
        QCOMPARE(check_torrc_text(tree.paths(), "SocksPort 9050\n").state, State::not_installed);
        // Nothing is read either: the live file does not even exist.
        QCOMPARE(check_live_torrc(tree.paths()).state, State::not_installed);
        QCOMPARE(temp_files(tree.base()), QStringList());
    }

    // The command tor gets and the file it reads, with and without the
    // service's defaults.
    void command_and_file_data() {
        QTest::addColumn<bool>("defaults_exist");
        QTest::newRow("service defaults") << true;
        QTest::newRow("no service defaults") << false;
    }
    void command_and_file() {
        QFETCH(bool, defaults_exist);
        TempTree tree;
        Paths paths = tree.paths();
        paths.TOR_SERVICE_DEFAULTS = tree.etc() + "/tor-service-defaults-torrc";
        if (defaults_exist)
            tree.write(paths.TOR_SERVICE_DEFAULTS, "User debian-tor\n");
        Fakes f;
        add_fake_tor(f.bin, "echo 'Configuration was valid'");
        const std::string text = bytes("HashedControlPassword 16:00\n\0\xff tail").toStdString();
        QCOMPARE(check_torrc_text(paths, text).state, State::accepted);

        std::vector<QStringList> calls = f.bin.calls("tor");
        QCOMPARE(calls.size(), std::size_t(1));
        QStringList args = calls[0];
        QStringList expected{"--verify-config"};
        if (defaults_exist)
            expected << "--defaults-torrc" << q(paths.TOR_SERVICE_DEFAULTS);
        const int file_at = static_cast<int>(expected.size()) + 1;
        QVERIFY(args.size() > file_at);
        expected << "-f" << args[file_at] << "--RunAsDaemon"
                 << "0";
        QCOMPARE(args, expected);
        // A fresh name of the program's temporary form in its own folder,
        // owner-only, holding the text byte for byte, gone afterwards.
        QVERIFY2(
            QRegularExpression("\\A" + QRegularExpression::escape(q(tree.base())) +
                               "/\\.dudirid_tmp_\\d{4}-\\d{2}-\\d{2}_\\d{6}_[0-9a-f]{16}\\.txt\\z")
                .match(args[file_at])
                .hasMatch(),
            qPrintable(args[file_at]));
        QCOMPARE(slurp(f.bin.dir() + "/seen"), text);
        QCOMPARE(slurp(f.bin.dir() + "/mode"), std::string("600\n"));
        QCOMPARE(f.bin.calls("sudo"), f.expected_sudo({QStringList{"tor"} + args}));
        QCOMPARE(temp_files(tree.base()), QStringList());
    }

    // How tor's output and status become a verdict. In `lines` and
    // `failure`, "|" separates lines.
    void reading_tor_output_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QString>("failure");
        const QString notices =
            "echo 'Dec 15 20:00:00.000 [notice] Tor 0.4.9 running on Linux.'\n"
            "echo 'Dec 15 20:00:00.001 [notice] Read configuration file \"/x/[warn] y\".'\n";
        QTest::newRow("accepted: notices and a quoted tag are no lines")
            << notices + "echo 'Configuration was valid'" << static_cast<int>(State::accepted) << ""
            << "";
        QTest::newRow("accepted with a warning")
            << notices +
                   "echo \"Dec  5 09:00:00.002 [warn] Linelist option 'ControlPort' has no value. "
                   "Skipping.\"\necho 'Configuration was valid'"
            << static_cast<int>(State::accepted)
            << "[warn] Linelist option 'ControlPort' has no value. Skipping."
            << "";
        QTest::newRow("refused")
            << notices +
                   "echo \"Dec 15 20:00:00.003 [warn] Failed to parse/validate config: Unknown "
                   "option 'x'.  Failing.\"\n"
                   "echo 'Dec 15 20:00:00.003 [err] Reading config failed--see warnings above.'\n"
                   "exit 1"
            << static_cast<int>(State::rejected)
            << "[warn] Failed to parse/validate config: Unknown option 'x'.  Failing.|"
               "[err] Reading config failed--see warnings above."
            << "";
        // sudo's own refusals come without tor's lines: no verdict. Through
        // sudo, the way out is added.
        QTest::newRow("sudo asks for a password")
            << "echo 'sudo: a terminal is required to read the password' >&2\n"
               "echo 'sudo: a password is required' >&2; exit 1"
            << static_cast<int>(State::failed) << ""
            << "sudo: a terminal is required to read the password|sudo: a password is "
               "required{hint}";
        QTest::newRow("silent failure") << "exit 3" << static_cast<int>(State::failed) << ""
                                        << "tor --verify-config (rc=3)";
        QTest::newRow("killed after its warnings")
            << "echo 'Dec 15 20:00:00.000 [warn] x'; kill -KILL $$"
            << static_cast<int>(State::failed) << ""
            << "Dec 15 20:00:00.000 [warn] x";
    }
    void reading_tor_output() {
        QFETCH(QString, body);
        QFETCH(int, state);
        QFETCH(QString, lines);
        QFETCH(QString, failure);
        TempTree tree;
        Fakes f;
        add_fake_tor(f.bin, body);
        TorVerdict v = check_torrc_text(tree.paths(), "SocksPort 9050\n");
        QVERIFY2(static_cast<int>(v.state) == state, shown(v).constData());
        failure.replace(QStringLiteral("{hint}"),
                        running_as_root()
                            ? QString()
                            : QStringLiteral("|To work as root without sudo, use Run as Admin."));
        QCOMPARE(q(v.failure), failure.replace('|', '\n'));
        QCOMPARE(verdict_lines(v), lines.isEmpty() ? QStringList() : lines.split('|'));
        QCOMPARE(temp_files(tree.base()), QStringList());
    }

    // One warning for each of thousands of lines: the verdict keeps the
    // first and the last 20, where the reason for a refusal stands.
    void a_flood_of_warnings_keeps_its_ends() {
        TempTree tree;
        Fakes f;
        add_fake_tor(f.bin,
                     "for i in $(seq 5000); do echo \"Dec 15 20:00:00.000 [warn] $i\"; done\n"
                     "echo 'Dec 15 20:00:00.000 [err] end'; exit 1");
        TorVerdict v = check_torrc_text(tree.paths(), "ControlPort\n");
        QStringList expected;
        for (int i = 1; i <= 20; ++i)
            expected << QStringLiteral("[warn] %1").arg(i);
        expected << QStringLiteral("… 4961 more lines like these …");
        for (int i = 4982; i <= 5000; ++i)
            expected << QStringLiteral("[warn] %1").arg(i);
        expected << QStringLiteral("[err] end");
        QCOMPARE(v.state, State::rejected);
        QCOMPARE(verdict_lines(v), expected);
    }

    // The real sudo refuses what its rule does not name (here the check
    // without the service's defaults) and, with no terminal, cannot ask for
    // a password: that is no verdict, and sudo's own words say why.
    void sudo_refuses() {
        if (running_as_root())
            QSKIP("the sudo route runs as the test user (test_tor_check_as_user)");
        DUDIRID_REQUIRE(tor_installed(), "tor is not installed");
        TempTree tree;
        Paths paths = tree.paths();
        paths.TOR_SERVICE_DEFAULTS = tree.etc() + "/missing";
        TorVerdict v = check_torrc_text(paths, "SocksPort 9050\n");
        QVERIFY2(v.state == State::failed && v.failure.rfind("sudo: ", 0) == 0,
                 shown(v).constData());
        QCOMPARE(temp_files(tree.base()), QStringList());
    }

    // The program's folder cannot take the temporary file: tor never runs.
    void no_temporary_file() {
        TempTree tree;
        Paths paths = tree.paths();
        paths.BASE_DIR = tree.base() + "/gone";
        Fakes f;
        add_fake_tor(f.bin, "exit 0");
        TorVerdict v = check_torrc_text(paths, "SocksPort 9050\n");
        QCOMPARE(v.state, State::failed);
        QCOMPARE(q(v.failure), "No such file or directory: '" + q(paths.BASE_DIR) + "'");
        QCOMPARE(f.bin.calls("tor"), std::vector<QStringList>{});
    }
};

QTEST_GUILESS_MAIN(TestTorCheck)
#include "test_tor_check.moc"
