// The Bridges page against a test torrc: the transport rows with stand-in
// transport programs, the verdicts on lines as they are pasted, Apply and
// Turn off through tor's check, the question, the backup and the restart,
// and the follow-up of a stand-in tor's control port.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <atomic>
#include <mutex>
#include <thread>

#include "system/bridge_lines.hpp"
#include "test_support.hpp"
#include "ui/qt_text.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

const std::string FP = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
// 70 base64 characters: 52 bytes.
const std::string CERT = "ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hg";
const std::string OBFS4 = "obfs4 192.0.2.3:80 " + FP + " cert=" + CERT + " iat-mode=0";
const std::string OBFS4_B =
    "obfs4 192.0.2.4:443 B1B2C3D4E5F60718293A4B5C6D7E8F9012345678 cert=" + CERT + " iat-mode=1";
const std::string MEEK = "meek_lite 192.0.2.18:80 " + FP + " url=https://m.example/";
const std::string SNOWFLAKE =
    "snowflake 192.0.2.5:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 url=https://b.example/";

// `count` sound obfs4 lines, each its own bridge (address and fingerprint).
std::string many_lines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        char fp[41];
        std::snprintf(fp, sizeof fp, "%040x", i);
        out += "obfs4 10." + std::to_string((i >> 16) & 255) + "." +
               std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ":443 " + fp +
               " cert=" + CERT + " iat-mode=0\n";
    }
    return out;
}

// A transport program that answers tor's handshake for obfs4 and refuses
// every other transport.
const std::string OBFS4PROXY =
    "case \"$TOR_PT_CLIENT_TRANSPORTS\" in\n"
    "  obfs4) echo 'CMETHOD obfs4 socks5 127.0.0.1:40000'; echo 'CMETHODS DONE' ;;\n"
    "  *) echo \"CMETHOD-ERROR $TOR_PT_CLIENT_TRANSPORTS no such method\" ;;\n"
    "esac\n"
    "cat >/dev/null\n";

// The window on a temporary tree whose live torrc is `torrc`, with stand-ins
// first on PATH: sudo (for a run that is not root), systemctl, apt, and tor,
// whose check accepts any torrc. The stand-in obfs4proxy is installed.
class Env {
  public:
    explicit Env(const std::string& torrc = "SocksPort 9050\n") : paths(tree.paths()) {
        bin.add_sudo("[ \"${1-}\" = -u ] && shift 2\nexec \"$@\"");
        bin.add_recorder("systemctl");
        const std::string standin =
            bin.add("tor-standin", slurp(source_dir() + "/tests/sudo/tor-standin.sh"));
        bin.add("tor", "exec '" + standin + "' \"$@\"");
        const char* old = std::getenv("PATH");
        path.emplace("PATH", bin.dir() + ":" + (old ? old : "/usr/bin:/bin"));
        tree.write(paths.TORRC_PATH, torrc);
        obfs4proxy = program("obfs4proxy", OBFS4PROXY);
        f = std::make_unique<AppFixture>(paths);
    }

    // A transport program where the window looks for it.
    std::string program(const std::string& name, const std::string& body) const {
        return tree.write(tree.base() + "/transports/" + name, "#!/bin/bash\n" + body, 0755);
    }
    BridgesTab& tab() { return f->bridges(); }
    TextArea* lines() { return named<TextArea>(f->bridges_page(), "bridgeLines"); }
    // Pastes `text` over the lines and waits for the verdicts on it.
    QStringList paste(const std::string& text) {
        lines()->clear();
        lines()->insertPlainText(qs(text));
        return verdicts();
    }
    // Waits for the verdicts on the lines as they are now, each transport
    // program's answer in, by the page's signal (a check that never ends is
    // CTest's time limit to catch).
    QStringList verdicts() {
        auto done = [this] {
            return tab().verdicts_current() &&
                   !tab().verdict_texts().join(u'\n').contains(QStringLiteral("checking"));
        };
        if (!done()) {
            QEventLoop loop;
            QObject::connect(&tab(), &BridgesTab::verdicts_shown, &loop, [&] {
                if (done())
                    loop.quit();
            });
            loop.exec();
        }
        return tab().verdict_texts();
    }
    std::string torrc() const { return slurp(paths.TORRC_PATH); }
    QStringList log() { return main_log(*f); }
    QStringList backups() const { return list_dir(paths.BACKUPS_DIR); }
    std::string block(const std::vector<std::string>& lines) const {
        std::vector<BridgeLine> bridges;
        for (const std::string& l : lines)
            bridges.push_back(check_bridge_lines(l).at(0).bridge);
        return bridges_block(bridges, {{"obfs4", obfs4proxy}});
    }
    // AppArmor rules that let tor start only Debian's obfs4proxy.
    void apparmor() const {
        tree.write(paths.APPARMOR_TOR_ABSTRACTION, "  /usr/bin/obfs4proxy Pix,\n");
    }
    QString apparmor_warning() const {
        return qs("warning: AppArmor may keep tor from starting " + obfs4proxy +
                  ": add the rule \"" + obfs4proxy + " Pix,\" to " + paths.APPARMOR_TOR_LOCAL);
    }

    FakeBin bin;
    std::optional<EnvGuard> path;
    EnvGuard accept_any{"DUDIRID_ACCEPT_ANY_TORRC", "1"};
    TempTree tree;
    Paths paths;
    std::string obfs4proxy;
    std::unique_ptr<AppFixture> f;
};

// A tor control port served from a thread: no authentication, then every
// GETINFO answered with bootstrap done and the bridge FP up as "Nick".
class FakeTorControl {
  public:
    FakeTorControl() {
        fd_ = hold_loopback_port(true, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeTorControl() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

  private:
    static std::string answer(const std::string& line) {
        if (line == "PROTOCOLINFO 1")
            return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                   "250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n";
        if (line.starts_with("GETINFO "))
            return "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100 TAG=done "
                   "SUMMARY=\"Done\"\r\n250+entry-guards=\r\n$" +
                   FP + "~Nick up\r\n.\r\n250-orconn-status=$" + FP +
                   "~Nick CONNECTED\r\n250 OK\r\n";
        return "250 OK\r\n";
    }
    void serve() {
        int conn = -1;
        std::string in;
        while (!stop_) {
            pollfd p{conn < 0 ? fd_ : conn, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            if (conn < 0) {
                conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) {
                ::close(conn);
                conn = -1;
                continue;
            }
            in.append(buf, std::size_t(n));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, std::size_t(n));
            }
            for (std::size_t end; (end = in.find("\r\n")) != std::string::npos;) {
                const std::string out = answer(in.substr(0, end));
                in.erase(0, end + 2);
                ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
        if (conn >= 0)
            ::close(conn);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

}  // namespace

class TestBridgesTab : public QObject {
    Q_OBJECT
  private slots:
    // One row per listed transport: its package, its program, and its
    // answer to the handshake once the page is shown; one Install per
    // package, needed only while a program is missing.
    void transport_rows() {
        Env e;
        e.f->root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&e.f->root));
        QCOMPARE(e.f->pages()->tabText(3), QStringLiteral("Bridges"));
        e.f->pages()->setCurrentIndex(3);
        QWidget* page = e.f->bridges_page();
        auto text = [&](const char* name) { return named<QLabel>(page, name)->text(); };
        QTRY_COMPARE(text("transport-obfs4-check"), QStringLiteral("answers"));
        QTRY_COMPARE(text("transport-meek_lite-check"), QStringLiteral("refuses: no such method"));
        const QStringList expected{"obfs4proxy",
                                   "installed",
                                   "obfs4proxy",
                                   "installed",
                                   "snowflake-client",
                                   "not installed",
                                   "—",
                                   "not packaged in Debian 12",
                                   "—"};
        QCOMPARE(
            (QStringList{text("transport-obfs4-package"), text("transport-obfs4-program"),
                         text("transport-meek_lite-package"), text("transport-meek_lite-program"),
                         text("transport-snowflake-package"), text("transport-snowflake-program"),
                         text("transport-snowflake-check"), text("transport-webtunnel-package"),
                         text("transport-webtunnel-program")}),
            expected);
        QVERIFY(!named<QLabel>(page, "transport-webtunnel-package")->isEnabled());
        QStringList installs;
        for (QPushButton* b : page->findChildren<QPushButton*>())
            if (b->text() == QLatin1String("Install"))
                installs << b->accessibleName() + (b->isEnabled() ? "" : " (disabled)");
        QCOMPARE(installs,
                 (QStringList{"Install obfs4proxy (disabled)", "Install snowflake-client"}));
    }

    // Install runs apt for the one package, as the Main page's Install does,
    // and the row then shows the program.
    void install_runs_apt_for_the_package() {
        Env e;
        const std::string snowflake = e.tree.base() + "/transports/snowflake-client";
        e.bin.add_recorder("apt", "[ \"$1\" = install ] && printf '#!/bin/sh\\ncat\\n' > '" +
                                      snowflake + "' && chmod 755 '" + snowflake + "'\nexit 0");
        e.f->dialogs.answer({true});
        e.tab().install_package("snowflake-client");
        e.f->wait_idle();
        QCOMPARE(e.f->dialogs.shown.at(0).title, QStringLiteral("Install snowflake-client"));
        QCOMPARE(e.f->dialogs.shown.at(0).text,
                 QStringLiteral("This will run:\n\nsudo apt update\nsudo apt install "
                                "snowflake-client -y\n\nProceed?"));
        QCOMPARE(e.bin.calls("apt"),
                 (std::vector<QStringList>{{"update"}, {"install", "-y", "snowflake-client"}}));
        QCOMPARE(e.log().mid(e.log().size() - 3),
                 (QStringList{"[install] Running apt update/install…", "[install] done.",
                              "[deps] snowflake-client: OK"}));
        QCOMPARE(named<QLabel>(e.f->bridges_page(), "transport-snowflake-program")->text(),
                 QStringLiteral("installed"));
    }

    // A verdict on each line as it is pasted: the line checker's errors and
    // the program's own checks of the transport program and AppArmor.
    void verdicts_as_pasted_data() {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<bool>("apparmor");
        QTest::addColumn<QStringList>("verdicts");
        QTest::newRow("ok, comments and blank lines skipped")
            << qs("# mine\n\nBridge " + OBFS4 + "\n") << false << QStringList{"Line 3: ok"};
        QTest::newRow("no port")
            << qs("obfs4 192.0.2.3 " + FP + " cert=" + CERT + " iat-mode=0") << false
            << QStringList{
                   "Line 1: the address has no port: tor would quietly use 443; add "
                   "\":PORT\""};
        QTest::newRow("program missing")
            << qs(SNOWFLAKE) << false << QStringList{"@missing snowflake-client"};
        QTest::newRow("program refuses the transport")
            << qs(MEEK) << false
            << QStringList{"@obfs4proxy refuses the transport meek_lite: no such method"};
        QTest::newRow("AppArmor") << qs(OBFS4) << true << QStringList{"@apparmor"};
        QTest::newRow("several") << qs(OBFS4 + "\n" + OBFS4 + "\n" + OBFS4_B) << true
                                 << QStringList{"@apparmor", "Line 2: the same bridge as line 1",
                                                "@apparmor"};
    }
    void verdicts_as_pasted() {
        QFETCH(QString, pasted);
        QFETCH(bool, apparmor);
        QFETCH(QStringList, verdicts);
        Env e;
        if (apparmor)
            e.apparmor();
        for (int i = 0; i < verdicts.size(); ++i) {
            const QString line = QStringLiteral("Line %1: ").arg(i + 1);
            verdicts[i].replace(QStringLiteral("@apparmor"), line + e.apparmor_warning());
            verdicts[i].replace(
                QStringLiteral("@missing snowflake-client"),
                line + qs(e.tree.base() + "/transports/snowflake-client is not installed: "
                                          "install snowflake-client above"));
            verdicts[i].replace(QStringLiteral("@obfs4proxy"), line + qs(e.obfs4proxy));
        }
        QCOMPARE(e.paste(pasted.toStdString()), verdicts);
    }

    // A paste of thousands of lines gets a verdict on each, in one list, in
    // the colour of its style; the duplicate check names the first line.
    void many_lines_get_their_verdicts() {
        Env e;
        const QStringList verdicts =
            e.paste(many_lines(10'000) + OBFS4 + "\n" + OBFS4_B + "\n" + many_lines(1));
        QCOMPARE(verdicts.size(), 10'003);
        QCOMPARE(verdicts.filter(QStringLiteral(": ok")).size(), 10'002);
        QCOMPARE(verdicts.first(), QStringLiteral("Line 1: ok"));
        QCOMPARE(verdicts[10'000], QStringLiteral("Line 10001: ok"));
        QCOMPARE(verdicts.last(), QStringLiteral("Line 10003: the same bridge as line 1"));
        const QAbstractItemModel* shown =
            named<QListView>(e.f->bridges_page(), "bridgeVerdicts")->model();
        QCOMPARE(shown->rowCount(), 10'003);
        const Colors colors;
        QCOMPARE(shown->index(9'999, 0).data(Qt::DisplayRole).toString(),
                 QStringLiteral("Line 10000: ok"));
        QCOMPARE(shown->index(9'999, 0).data(Qt::ForegroundRole).value<QColor>(),
                 colors[Color::ACCENT]);
        QCOMPARE(shown->index(10'002, 0).data(Qt::ForegroundRole).value<QColor>(),
                 colors[Color::DANGER]);
    }

    // The check of a text that changed while it was checked is never shown:
    // the list goes from the old verdicts straight to those of the new text.
    void a_check_of_an_older_text_is_dropped() {
        Env e;
        QCOMPARE(e.paste(OBFS4), QStringList{"Line 1: ok"});
        const QAbstractItemModel* shown =
            named<QListView>(e.f->bridges_page(), "bridgeVerdicts")->model();
        QList<int> rows_shown;
        QObject::connect(shown, &QAbstractItemModel::modelReset,
                         [&] { rows_shown << shown->rowCount(); });
        e.lines()->setPlainText(qs(many_lines(10'000)));
        e.tab().check_lines_now();
        QVERIFY(!e.tab().verdicts_current());
        e.lines()->setPlainText(qs("# mine\n" + OBFS4_B));
        e.tab().check_lines_now();
        QCOMPARE(e.verdicts(), QStringList{"Line 2: ok"});
        QVERIFY(!rows_shown.contains(10'000));
        QVERIFY(e.tab().verdicts_current());
    }

    // Apply pressed before the lines as they are now were checked waits for
    // their verdicts and goes by those, never by the older ones on show.
    void apply_goes_by_the_current_lines_data() {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("now");
        QTest::addColumn<bool>("written");
        QTest::newRow("now with an error") << qs(OBFS4) << qs("obfs4 192.0.2.9:80 " + FP) << false;
        QTest::newRow("now sound") << qs("obfs4 192.0.2.9:80 " + FP) << qs(OBFS4_B) << true;
        QTest::newRow("now many lines") << qs(OBFS4) << qs(many_lines(10'000)) << true;
    }
    void apply_goes_by_the_current_lines() {
        QFETCH(QString, shown);
        QFETCH(QString, now);
        QFETCH(bool, written);
        Env e;
        // obfs4proxy has answered, so no verdict waits for it.
        QCOMPARE(e.paste(OBFS4), QStringList{"Line 1: ok"});
        e.paste(shown.toStdString());
        e.lines()->setPlainText(now);
        e.f->dialogs.answer({true});
        e.tab().apply_bridges();
        QVERIFY(!e.f->app().flows().busy());
        e.verdicts();
        e.f->wait_idle();
        QVERIFY(e.tab().verdicts_current());
        if (written) {
            QCOMPARE(e.f->dialogs.questions(), QStringList{"Apply bridges"});
            std::vector<std::string> bridges;
            for (const BridgeCheck& c : check_bridge_lines(now.toStdString()))
                bridges.push_back(c.source);
            QCOMPARE(e.torrc(), "SocksPort 9050\n\n" + e.block(bridges));
        } else {
            QCOMPARE(e.f->dialogs.questions(), QStringList{});
            QCOMPARE(e.f->dialogs.errors().size(), 1);
            QVERIFY(e.f->dialogs.errors()[0].startsWith(
                QStringLiteral("Bridges not applied: These lines have errors:\n\nLine 1: obfs4 "
                               "needs cert=")));
            QCOMPARE(e.torrc(), "SocksPort 9050\n");
        }
    }

    // Apply writes exactly the block after the torrc's own lines, with a
    // "prebridges" backup and a restart, and tor is followed; Apply again
    // replaces the block; Turn off removes it.
    void apply_replace_and_turn_off() {
        FakeTorControl tor;
        // The stand-in's user counts as tor's: the control port is its.
        const std::string own = "SocksPort 9050\nControlPort " + std::to_string(tor.port()) +
                                "\nUser " + ::getpwuid(::geteuid())->pw_name + "\n";
        Env e(own);
        QCOMPARE(e.paste(OBFS4), QStringList{"Line 1: ok"});
        e.f->dialogs.answer({true});
        e.tab().apply_bridges();
        e.f->wait_idle();
        QCOMPARE(e.f->dialogs.questions(), QStringList{"Apply bridges"});
        QCOMPARE(e.f->dialogs.shown.back().text,
                 QStringLiteral(
                     "This will write 1 bridge into /etc/tor/torrc (after backup) and restart "
                     "tor.\nProceed?"));
        QCOMPARE(e.torrc(), own + "\n" + e.block({OBFS4}));
        QCOMPARE(e.backups().size(), 1);
        QVERIFY(e.backups()[0].contains(QStringLiteral("prebridges")));
        QCOMPARE(slurp(e.paths.BACKUPS_DIR + "/" + e.backups()[0].toStdString()), own);
        QCOMPARE(e.bin.calls("systemctl"), (std::vector<QStringList>{{"restart", "tor"}}));
        QVERIFY(e.log().contains(QStringLiteral("[torrc] Bridges applied: 1 bridge.")));
        // tor, followed on its control port, says it is done.
        QTRY_VERIFY(
            e.log().contains(QStringLiteral("[tor] Bridges: bootstrapped 100 % through bridges.")));
        QCOMPARE(named<StatusLine>(e.f->bridges_page(), "bridgesResult")->full_text(),
                 QStringLiteral("Bridges: bootstrapped 100 % through bridges"));
        QCOMPARE(named<QLabel>(e.f->bridges_page(), "bridgeStates")->text(),
                 QStringLiteral("obfs4 192.0.2.3:80 (Nick): up"));
        QVERIFY(tor.received().starts_with("PROTOCOLINFO 1\r\nAUTHENTICATE\r\n"));

        QCOMPARE(e.paste(OBFS4 + "\n" + OBFS4_B), (QStringList{"Line 1: ok", "Line 2: ok"}));
        e.f->dialogs.answer({true});
        e.tab().apply_bridges();
        e.f->wait_idle();
        QCOMPARE(e.torrc(), own + "\n" + e.block({OBFS4, OBFS4_B}));
        QVERIFY(e.log().contains(QStringLiteral("[torrc] Bridges applied: 2 bridges.")));

        e.f->dialogs.answer({true});
        e.tab().turn_off_bridges();
        e.f->wait_idle();
        QCOMPARE(e.f->dialogs.questions().last(), QStringLiteral("Turn off bridges"));
        // Every byte outside the block stays, the empty line before it too.
        QCOMPARE(e.torrc(), own + "\n");
        QCOMPARE(e.log().filter(QStringLiteral("[torrc] Bridges turned off.")).size(), 1);
        QCOMPARE(e.backups().size(), 3);
        QCOMPARE(e.bin.calls("systemctl").size(), std::size_t(3));
        // Nothing left to turn off: no question, no backup, no restart.
        e.tab().turn_off_bridges();
        e.f->wait_idle();
        QCOMPARE(
            e.log().last(),
            QStringLiteral("[torrc] No bridges block in /etc/tor/torrc: nothing to turn off."));
        QCOMPARE(e.f->dialogs.questions().size(), 3);
        QCOMPARE(e.backups().size(), 3);
    }

    // Apply and Turn off note tor's processes right before systemctl, as
    // every restart does: the window then counts only a tor started since as
    // back. tor ran as pid 4242 (started at 100); the stand-in systemctl
    // starts a new one, pid 4243.
    void restart_is_noted_before_systemctl_data() {
        QTest::addColumn<bool>("apply");
        QTest::newRow("Apply") << true;
        QTest::newRow("Turn off") << false;
    }
    void restart_is_noted_before_systemctl() {
        QFETCH(bool, apply);
        Env e("SocksPort 0\n");
        if (!apply)
            e.tree.write(e.paths.TORRC_PATH, "SocksPort 0\n\n" + e.block({OBFS4}));
        const std::string proc = e.tree.base() + "/proc";
        e.tree.write(proc + "/4242/comm", "tor\n");
        e.tree.write(proc + "/4242/stat",
                     "4242 (tor) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
        // Root's, so it counts as tor without an executable to look at.
        e.tree.write(proc + "/4242/status", "Name:\ttor\nUid:\t0\t0\t0\t0\n");
        e.bin.add_recorder("systemctl", "mv '" + proc + "/4242' '" + proc +
                                            "/4243' && sed -i 's/^4242 /4243 /' '" + proc +
                                            "/4243/stat'");
        TorStatusProbe::Config status = TorStatusProbe::config_for(e.paths, {});
        status.defaults_torrc_path = e.tree.base() + "/no-tor-defaults";
        status.proc_dir = proc;
        status.systemd_dir = e.tree.base() + "/no-systemd";
        status.follow_interval = std::chrono::milliseconds(100);
        e.f.reset();
        e.f =
            std::make_unique<AppFixture>(e.paths, std::vector<std::string>{}, std::nullopt, status);
        if (apply)
            QCOMPARE(e.paste(OBFS4), QStringList{"Line 1: ok"});
        e.f->dialogs.answer({true});
        if (apply)
            e.tab().apply_bridges();
        else
            e.tab().turn_off_bridges();
        e.f->wait_idle();
        QCOMPARE(e.bin.calls("systemctl"), (std::vector<QStringList>{{"restart", "tor"}}));
        QTRY_COMPARE_WITH_TIMEOUT(e.log().filter(QStringLiteral("[tor] tor ")),
                                  QStringList{"[tor] tor is back: running (pid 4243)."}, 20000);
    }

    // Where the follow-up has no control connection to use, it says why at
    // once: it looks where the status line looks.
    void follow_up_without_a_control_connection_data() {
        QTest::addColumn<QString>("torrc");
        QTest::addColumn<QString>("why");
        QTest::newRow("none") << "SocksPort 0\n"
                              << "the torrc names no control port or control socket";
        // The port file that would tell is not there; a control socket
        // beside it is not used, as by the status line.
        QTest::newRow("a port tor picks itself")
            << "SocksPort 0\nControlPort auto\nControlSocket /run/tor/control\n"
            << "tor picks its control port itself (auto) and has not written where";
    }
    void follow_up_without_a_control_connection() {
        QFETCH(QString, torrc);
        QFETCH(QString, why);
        Env e(torrc.toStdString());
        QCOMPARE(e.paste(OBFS4), QStringList{"Line 1: ok"});
        e.f->dialogs.answer({true});
        e.tab().apply_bridges();
        e.f->wait_idle();
        QCOMPARE(e.log().last(), QStringLiteral("[tor] Bridges: could not follow tor: ") + why +
                                     QStringLiteral("."));
        QVERIFY(!e.tab().following());
    }

    // A line with an error is never applied; a warning asks first.
    void errors_refuse_and_warnings_ask_data() {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<bool>("written");
        QTest::newRow("error") << qs(OBFS4 + "\nobfs4 192.0.2.9:80 " + FP) << QList<bool>{}
                               << QStringList{} << false;
        QTest::newRow("nothing pasted") << QString() << QList<bool>{} << QStringList{} << false;
        QTest::newRow("warning, no")
            << qs(OBFS4) << QList<bool>{false} << QStringList{"Bridge warnings"} << false;
        QTest::newRow("warning, yes") << qs(OBFS4) << QList<bool>{true, true}
                                      << QStringList{"Bridge warnings", "Apply bridges"} << true;
    }
    void errors_refuse_and_warnings_ask() {
        QFETCH(QString, pasted);
        QFETCH(QList<bool>, answers);
        QFETCH(QStringList, questions);
        QFETCH(bool, written);
        Env e;
        e.apparmor();
        if (!pasted.isEmpty())
            e.paste(pasted.toStdString());
        for (bool a : answers)
            e.f->dialogs.answers.push_back(a);
        e.tab().apply_bridges();
        e.f->wait_idle();
        QCOMPARE(e.f->dialogs.questions(), questions);
        QCOMPARE(e.torrc() != "SocksPort 9050\n", written);
        QCOMPARE(e.backups().size(), written ? 1 : 0);
        if (questions.isEmpty()) {
            QCOMPARE(e.f->dialogs.errors().size(), 1);
            QVERIFY(e.f->dialogs.errors()[0].startsWith(QStringLiteral("Bridges not applied: ")));
        } else {
            QCOMPARE(e.f->dialogs.shown.at(0).text,
                     QStringLiteral("These lines have warnings:\n\nLine 1: ") +
                         e.apparmor_warning() + QStringLiteral("\n\nApply them anyway?"));
        }
    }

    // Where the marker lines leave unclear which lines are the program's
    // block, Apply and Turn off ask nothing and write nothing, and the page
    // names the lines.
    void unclear_markers_change_nothing_data() {
        QTest::addColumn<bool>("apply");
        QTest::addColumn<QByteArray>("torrc");
        QTest::addColumn<QString>("lines");
        const std::string block = bridges_block({check_bridge_lines(MEEK).at(0).bridge},
                                                {{"meek_lite", "/usr/bin/obfs4proxy"}});
        const std::string hand_written =
            "#Dudirid Bridges\nExitNodes {de}\nStrictNodes 1\nHiddenServiceDir "
            "/var/lib/tor/hs/\nHiddenServicePort 80 127.0.0.1:8080\n\n" +
            block;
        const QString hand_written_lines =
            "Line 1: #Dudirid Bridges\nLine 7: #Dudirid "
            "Bridges\nLine 11: #Dudirid Bridges End\n";
        QTest::newRow("Apply, hand-written marker above the user's lines")
            << true << QByteArray::fromStdString(hand_written) << hand_written_lines;
        QTest::newRow("Turn off, hand-written marker above the user's lines")
            << false << QByteArray::fromStdString(hand_written) << hand_written_lines;
        QTest::newRow("Turn off, begin line without an end line")
            << false << QByteArray("SocksPort 9050\n#Dudirid Bridges\nBridge X\nExitNodes {de}\n")
            << QStringLiteral("Line 2: #Dudirid Bridges\n");
    }
    void unclear_markers_change_nothing() {
        QFETCH(bool, apply);
        QFETCH(QByteArray, torrc);
        QFETCH(QString, lines);
        Env e(torrc.toStdString());
        if (apply) {
            QCOMPARE(e.paste(OBFS4), QStringList{"Line 1: ok"});
            e.tab().apply_bridges();
        } else {
            e.tab().turn_off_bridges();
        }
        e.f->wait_idle();
        QCOMPARE(e.f->dialogs.shown.size(), std::size_t(0));
        QCOMPARE(QByteArray::fromStdString(e.torrc()), torrc);
        QCOMPARE(e.backups(), QStringList{});
        QCOMPARE(e.bin.calls("systemctl"), std::vector<QStringList>{});
        auto* shown = named<QLabel>(e.f->bridges_page(), "bridgesOutside");
        QVERIFY(!shown->isHidden());
        QVERIFY2(shown->text().contains(QStringLiteral("These lines do not fit that:\n") + lines +
                                        QStringLiteral("Nothing was changed")),
                 qPrintable(shown->text()));
        QCOMPARE(named<StatusLine>(e.f->bridges_page(), "bridgesResult")->full_text(),
                 QStringLiteral("Bridges: nothing was changed."));
    }

    // Bridge lines in torrc outside the program's block are shown, named in
    // the question, and left as they are; the page opens with the block's
    // own lines.
    void lines_outside_the_block_are_shown_and_kept() {
        const std::string own = "UseBridges 1\nBridge " + OBFS4_B + "\n";
        Env e(own + "\n" +
              bridges_block({check_bridge_lines(MEEK).at(0).bridge},
                            {{"meek_lite", "/usr/bin/obfs4proxy"}}));
        QCOMPARE(named<TextArea>(e.f->bridges_page(), "bridgeLines")->toPlainText(), qs(MEEK));
        auto* outside = named<QLabel>(e.f->bridges_page(), "bridgesOutside");
        const QString listed = qs("UseBridges 1\nBridge " + OBFS4_B);
        QCOMPARE(outside->text(),
                 QStringLiteral("torrc also has these lines outside the program's bridges block; "
                                "they are left as they are and apply too:\n") +
                     listed);
        QVERIFY(!outside->isHidden());
        e.paste(OBFS4);
        e.f->dialogs.answer({true});
        e.tab().apply_bridges();
        e.f->wait_idle();
        QVERIFY(e.f->dialogs.shown.at(0).text.contains(
            QStringLiteral("These lines outside the program's block stay and apply too:\n") +
            listed + QStringLiteral("\nProceed?")));
        QCOMPARE(e.torrc(), own + "\n" + e.block({OBFS4}));
    }
};

QTEST_MAIN(TestBridgesTab)
#include "test_bridges_tab.moc"
