// tor's check of a torrc before it is written or tor restarts. The same
// binary runs as root (tor run as the service's user directly) and as the
// unprivileged test user through the real sudo (test_tor_check_as_user); the
// verdicts come from the real tor, the command line and the reading of tor's
// output also from a fake tor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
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
    static const char* names[] = {"accepted", "rejected", "not_installed", "failed", "timed_out"};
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

// A fake tor that keeps what it was given: its arguments (recorded), its
// standard input as "seen" and the user it runs as as "user" in its folder;
// then it prints and exits as `body` says. As root the check runs it as the
// tor service's user, who may write there too.
void add_fake_tor(const FakeBin& bin, const QString& body) {
    const std::string dir = bin.dir();
    if (running_as_root())
        ::chmod(dir.c_str(), 0777);
    bin.add_recorder(
        "tor", "cat > '" + dir + "/seen'; id -un > '" + dir + "/user'\n" + body.toStdString());
}

// A temporary folder that the tor service's user may pass through, as it
// may /etc/tor.
struct OpenDir {
    QTemporaryDir dir;
    OpenDir() { ::chmod(path().c_str(), 0755); }
    std::string path() const { return dir.path().toStdString(); }
    // A folder in it that anyone may write.
    std::string writable(const std::string& name) const {
        std::string p = path() + "/" + name;
        QDir().mkpath(QString::fromStdString(p));
        ::chmod(p.c_str(), 0777);
        return p;
    }
};

const std::string SECRET = "SecretOption 1\n";

// A root-owned file with SECRET that only root may read, in a folder that
// anyone may pass through, as /etc/tor.
std::string root_only_file(const TempTree& tree, const LiveFiles& live) {
    if (running_as_root()) {
        ::chmod(QFileInfo(QString::fromStdString(tree.etc())).path().toLocal8Bit().constData(),
                0755);
        ::chmod(tree.etc().c_str(), 0755);
    }
    return live.make("secret", SECRET, 0600);
}

QString file_state(const LiveFiles& live, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return QStringLiteral("missing");
    return QStringLiteral("uid %1 mode %2 ").arg(st.st_uid).arg(st.st_mode & 07777, 0, 8) +
           q(live.read(path));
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
        // tor reads as the service's user, and tells nothing of a file that
        // user may not read.
        QTest::newRow("%include of a root-only file")
            << QByteArray("SocksPort 9050\n%include @SECRET@\n") << rejected
            << "Error reading included configuration file";
        // Nor may it write one, whatever the text says: the User line is set
        // aside, /root is then no data folder of that user's, and no port
        // file is written.
        QTest::newRow("User root, DataDirectory /root, port file of root")
            << QByteArray(
                   "User root\nDataDirectory /root\nControlPort 127.0.0.1:auto\n"
                   "ControlPortWriteToFile @SECRET@\n")
            << rejected << "Couldn't access private data directory \"/root\"";
        // Every file tor makes when it runs, in a folder the service's user
        // may write: the check makes none of them.
        QTest::newRow("files tor writes when it runs")
            << QByteArray(
                   "PidFile @DIR@/pid\nLog notice file @DIR@/log\nDataDirectory @DIR@/data\n"
                   "CacheDirectory @DIR@/cache\nKeyDirectory @DIR@/keys\n"
                   "CookieAuthentication 1\nCookieAuthFile @DIR@/cookie\n"
                   "ControlPort 127.0.0.1:auto\nControlPortWriteToFile @DIR@/port\n"
                   "ControlSocket @DIR@/control\nSocksPort unix:@DIR@/socks\n"
                   "ExtORPort 127.0.0.1:auto\nExtORPortCookieAuthFile @DIR@/extcookie\n"
                   "HiddenServiceDir @DIR@/hs\nHiddenServicePort 80 127.0.0.1:8080\n")
            << accepted << "";
    }
    void real_tor_verdict() {
        QFETCH(QByteArray, text);
        QFETCH(int, state);
        QFETCH(QString, fragment);
        DUDIRID_REQUIRE(tor_installed(), "tor is not installed");
        TempTree tree;
        LiveFiles live(tree);
        const std::string secret = root_only_file(tree, live);
        const QString secret_before = file_state(live, secret);
        OpenDir open;
        const std::string writable = open.writable("w");
        text.replace("@SECRET@", QByteArray::fromStdString(secret))
            .replace("@DIR@", QByteArray::fromStdString(writable));
        TorVerdict v = check_torrc_text(tree.paths(), text.toStdString());
        QCOMPARE(file_state(live, secret), secret_before);
        QCOMPARE(list_dir(writable), QStringList());
        QVERIFY2(!shown(v).contains("SecretOption"), shown(v).constData());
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

    // A running tor's port file stays as it is when a torrc that names it
    // is checked; tor's check would write it anew, empty while it checks.
    void real_tor_check_leaves_a_running_tors_port_file() {
        DUDIRID_REQUIRE(tor_installed(), "tor is not installed");
        TempTree tree;
        OpenDir open;
        const std::string data = open.path() + "/data";
        QDir().mkpath(QString::fromStdString(data));
        ::chmod(data.c_str(), 0700);
        const std::string empty = tree.write("empty-torrc", "");
        const std::string port_file = open.writable("run") + "/control-port";
        QProcess tor;
        tor.setProcessChannelMode(QProcess::MergedChannels);
        tor.start(
            QStringLiteral("tor"),
            {"--defaults-torrc", q(empty), "-f", q(empty), "--DataDirectory", q(data),
             "--SocksPort", "0", "--ControlPort", "127.0.0.1:auto", "--ControlPortWriteToFile",
             q(port_file), "--DisableNetwork", "1", "--RunAsDaemon", "0",
             "--__OwningControllerProcess", QString::number(::getpid())});
        QTRY_VERIFY_WITH_TIMEOUT(
            exists(port_file) && slurp(port_file).rfind("PORT=127.0.0.1:", 0) == 0, 60000);
        const std::string before = slurp(port_file);
        TorVerdict v = check_torrc_text(
            tree.paths(), "ControlPort 127.0.0.1:auto\nControlPortWriteToFile " + port_file + "\n");
        QVERIFY2(v.state == State::accepted, shown(v).constData());
        QCOMPARE(slurp(port_file), before);
        tor.terminate();
        QVERIFY(tor.waitForFinished(30000));
    }

    // tor reading a FIFO that nobody writes is ended at the limit, and
    // nothing of it is left reading.
    void real_tor_check_ends_at_its_limit() {
        DUDIRID_REQUIRE(tor_installed(), "tor is not installed");
        TempTree tree;
        OpenDir open;
        const std::string fifo = open.path() + "/fifo";
        QCOMPARE(::mkfifo(fifo.c_str(), 0644), 0);
        TorVerdict v = check_torrc_text(tree.paths(), "SocksPort 9050\n%include " + fifo + "\n",
                                        std::chrono::seconds(2));
        QVERIFY2(v.state == State::timed_out, shown(v).constData());
        QCOMPARE(
            q(tor_check_text::before_change(v)),
            QStringLiteral("[torrc] tor did not finish checking within 2 s: nothing was written."));
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        QVERIFY2(fd < 0 && err == ENXIO, "tor still reads the FIFO");
        // The program's own limit.
        TorVerdict program;
        program.state = State::timed_out;
        program.limit = TOR_CHECK_LIMIT;
        QCOMPARE(q(tor_check_text::editor_check(program)),
                 QStringLiteral(
                     "[torrc] tor did not finish checking within 60 s: nothing was written."));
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

    // The command tor gets, the user it runs as and the text it reads, with
    // and without the service's defaults.
    void command_and_input_data() {
        QTest::addColumn<bool>("defaults_exist");
        QTest::newRow("service defaults") << true;
        QTest::newRow("no service defaults") << false;
    }
    void command_and_input() {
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
        QStringList expected{"--verify-config", "-f", "-", "--RunAsDaemon", "0"};
        expected << "--User"
                 << ""
                 << "--ControlPortWriteToFile"
                 << "";
        if (defaults_exist)
            expected << "--defaults-torrc" << q(paths.TOR_SERVICE_DEFAULTS);
        QCOMPARE(calls[0], expected);
        QCOMPARE(slurp(f.bin.dir() + "/seen"), text);
        if (running_as_root())
            QCOMPARE(slurp(f.bin.dir() + "/user"), std::string("debian-tor\n"));
        QCOMPARE(f.bin.calls("sudo"),
                 f.expected_sudo({QStringList{"-u", "debian-tor", "tor"} + expected}));
        QCOMPARE(temp_files(tree.base()), QStringList());
    }

    // The one line of a refusal that says why. In `lines`, "|" separates
    // lines.
    void first_error_data() {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QString>("reason");
        QTest::newRow("an error") << "[warn] w|[err] Unknown option 'X'.  Failing."
                                  << "Unknown option 'X'.  Failing.";
        QTest::newRow("the warning the error points to")
            << "[warn] a|[warn] Failed to parse/validate config: bad|[err] Reading config "
               "failed--see warnings above."
            << "Failed to parse/validate config: bad";
        QTest::newRow("pointing up, nothing above")
            << "[err] Reading config failed--see warnings above."
            << "Reading config failed--see warnings above.";
        QTest::newRow("warnings alone: the first") << "[warn] a|[warn] b"
                                                   << "a";
        QTest::newRow("nothing") << ""
                                 << "";
    }
    void first_error() {
        QFETCH(QString, lines);
        QFETCH(QString, reason);
        std::vector<std::string> in;
        for (const QString& l : lines.split(u'|', Qt::SkipEmptyParts))
            in.push_back(l.toStdString());
        QCOMPARE(QString::fromStdString(dudirid::first_error(in)), reason);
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

    // The check keeps no file of its own: without the program's folder tor
    // still gives its verdict.
    void no_program_folder() {
        TempTree tree;
        Paths paths = tree.paths();
        paths.BASE_DIR = tree.base() + "/gone";
        Fakes f;
        add_fake_tor(f.bin, "exit 0");
        TorVerdict v = check_torrc_text(paths, "SocksPort 9050\n");
        QCOMPARE(v.state, State::accepted);
        QCOMPARE(slurp(f.bin.dir() + "/seen"), std::string("SocksPort 9050\n"));
    }
};

QTEST_GUILESS_MAIN(TestTorCheck)
#include "test_tor_check.moc"
