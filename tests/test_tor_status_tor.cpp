// The tor status probe against a real tor on loopback ports of its own
// (DisableNetwork 1, own data folder, a hashed control password and a
// cookie, and a control socket): running and bootstrapping, a wrong
// password, the cookie through SAFECOOKIE, the control socket without a
// control port, a closed control port, a restart that brings tor back, and
// tor stopped.
// With DisableNetwork set tor takes control connections only, so its SOCKS
// port shows closed throughout; an open one is seen in test_tor_status_probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "system/child.hpp"
#include "system/command.hpp"
#include "system/tor_ops.hpp"
#include "test_support.hpp"
#include "ui/tor_status_probe.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

using namespace std::chrono_literals;

QString u8(const std::string& s) {
    return QString::fromStdString(s);
}

const char* const PASSWORD = "status pw ä";

// One blocking conversation with tor's control port, for what the test
// must know independently of the probe: the password's hex, the commands,
// and QUIT; tor's whole answer.
std::string ask_tor(int port, const std::string& commands) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<in_port_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request =
            authenticate_command(PASSWORD).append(commands).append("QUIT\r\n");
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Passes the connections it takes on to tor's control port and keeps what
// the other side sent to tor. Runs on a thread of its own, so the probe on
// the test's event loop meets it as it would meet tor.
class Relay {
  public:
    explicit Relay(int tor_port) : tor_port_(tor_port) {
        listening_ = hold_loopback_port(true, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(listening_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int port() const { return port_; }
    std::string sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listening_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int tor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<in_port_t>(tor_port_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(tor, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                pass_on(client, tor);
            ::close(tor);
            ::close(client);
        }
    }
    void pass_on(int client, int tor) {
        pollfd p[2] = {{client, POLLIN, 0}, {tor, POLLIN, 0}};
        while (!stop_) {
            if (::poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0)
                    continue;
                char buf[4096];
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                if (i == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sent_.append(buf, static_cast<std::size_t>(n));
                }
                if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
        }
    }

    int tor_port_;
    int listening_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string sent_;
};

QString captured(const std::string& text, const char* pattern) {
    return QRegularExpression(QString::fromLatin1(pattern)).match(u8(text)).captured(1);
}

}  // namespace

class TestTorStatusTor : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::string base_;
    pid_t tor_ = -1;
    int control_ = 0;
    // tor opens no SOCKS port while DisableNetwork is set (only control
    // connections are taken), so its SOCKS port stays closed; this socket
    // holds it, bound and never listening, so no one else opens it.
    int socks_holder_ = -1;
    int socks_ = 0;
    QString version_;

    std::string port_file() const { return base_ + "/control-port"; }
    std::string cookie_file() const { return base_ + "/cookie"; }
    std::string control_socket() const { return base_ + "/control"; }

    void start_tor() {
        ::unlink(port_file().c_str());
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        tor_ = spawn_process({"tor", "-f", base_ + "/torrc", "--defaults-torrc", base_ + "/empty"},
                             devnull, devnull);
        ::close(devnull);
        QTRY_VERIFY_WITH_TIMEOUT(
            exists(port_file()) && slurp(port_file()).find('\n') != std::string::npos, 30000);
        control_ = captured(slurp(port_file()), ":(\\d+)").toInt();
        QVERIFY(control_ > 0);
    }

    void stop_tor() {
        if (tor_ > 0) {
            ::kill(tor_, SIGTERM);
            wait_for_exit(tor_);
            tor_ = -1;
        }
    }

    // The probe's view: the live torrc names tor's ports; the control port
    // as "auto" with the file tor writes it into. tor runs as this test's
    // user, which the live torrc names as tor's.
    TorStatusProbe::Config config(const std::string& torrc, const QString& password) const {
        std::ofstream(base_ + "/live-torrc") << "User " << own_user_name() << "\n" << torrc;
        TorStatusProbe::Config c;
        c.torrc_path = base_ + "/live-torrc";
        c.defaults_torrc_path = base_ + "/empty";
        c.systemd_dir = base_ + "/no-systemd";
        c.password = [password] { return password; };
        // What the line says is under test, not how fast: on a machine
        // that builds beside the suite a real tor may take longer than the
        // program's half second to answer.
        c.timeout = std::chrono::seconds(5);
        return c;
    }
    std::string live_torrc(bool cookie = false) const {
        std::string t = "SocksPort 127.0.0.1:" + std::to_string(socks_) +
                        "\nControlPort 127.0.0.1:auto\nControlPortWriteToFile " + port_file() +
                        "\n";
        if (cookie)
            t += "CookieAuthentication 1\nCookieAuthFile " + cookie_file() + "\n";
        return t;
    }

    static TorStatus probe(const TorStatusProbe::Config& c) {
        TorStatusProbe p(c);
        QSignalSpy spy(&p, &TorStatusProbe::updated);
        p.refresh();
        if (!spy.wait(10000))
            qWarning("no status line within 10 s");
        return p.status();
    }

    // tor answering at `where` ("127.0.0.1:9051", "unix:/run/tor/control").
    QString control_part(const QString& where) const {
        return QStringLiteral("control %1: tor %2, auth COOKIE,SAFECOOKIE,HASHEDPASSWORD")
            .arg(where, version_);
    }
    QString control_part() const {
        return control_part(QStringLiteral("127.0.0.1:%1").arg(control_));
    }
    QString socks_part(const char* state) const {
        return QStringLiteral("SOCKS 127.0.0.1:%1 %2").arg(socks_).arg(QLatin1String(state));
    }
    // The parts after the process's, which lists other tor processes of the
    // machine too.
    static QStringList parts_after_process(const TorStatus& s) {
        QStringList parts;
        for (const std::string& p : status_parts(s))
            parts << u8(p);
        if (!parts.isEmpty() && parts.first().startsWith(QStringLiteral("tor: ")))
            parts.removeFirst();
        return parts;
    }
    bool lists_our_tor(const TorStatus& s) const {
        return s.pids && std::find(s.pids->begin(), s.pids->end(), tor_) != s.pids->end();
    }

  private slots:
    void initTestCase() {
        // tor lies in /usr/sbin, which an unprivileged user's PATH may lack.
        ::setenv("PATH", (std::string(std::getenv("PATH")) + ":/usr/sbin:/sbin").c_str(), 1);
        if (which_path("tor").empty())
            DUDIRID_REQUIRE(false, "tor is not installed");
        base_ = dir_.path().toStdString();
        version_ =
            captured(run_cmd({"tor", "--version"}).out, "Tor version ([0-9]+(?:\\.[0-9]+)*)");
        QVERIFY(!version_.isEmpty());
        socks_holder_ = hold_loopback_port(false, socks_);
        std::ofstream(base_ + "/torrc")
            << "SocksPort 127.0.0.1:" << socks_ << "\n"
            << "ControlPort 127.0.0.1:auto\n"
            << "ControlPortWriteToFile " << port_file() << "\n"
            << "ControlSocket " << control_socket() << "\n"
            << "DataDirectory " << base_ << "/data\n"
            << "DisableNetwork 1\n"
            << "CookieAuthentication 1\n"
            << "CookieAuthFile " << cookie_file() << "\n"
            << "HashedControlPassword " << tor_hash_password(PASSWORD) << "\n"
            << "Log notice file " << base_
            << "/tor.log\n"
            // tor ends by itself should this test die without stopping it.
            << "__OwningControllerProcess " << ::getpid() << "\n";
        std::ofstream(base_ + "/empty") << "";
        start_tor();
    }

    void cleanupTestCase() {
        stop_tor();
        if (socks_holder_ >= 0)
            ::close(socks_holder_);
    }

    // Below 100 % with the network off: the phase is the one tor reports.
    void running_and_bootstrapping() {
        const TorStatus s = probe(config(live_torrc(), u8(PASSWORD)));
        QVERIFY(lists_our_tor(s));
        const std::string told = ask_tor(control_, "GETINFO status/bootstrap-phase\r\n");
        const QString progress = captured(told, "PROGRESS=(\\d+)");
        const QString tag = captured(told, "TAG=(\\w+)");
        QVERIFY2(!tag.isEmpty() && progress.toInt() < 100, told.c_str());
        QCOMPARE(parts_after_process(s),
                 (QStringList{socks_part("closed"), control_part(),
                              QStringLiteral("bootstrapping %1% (%2)").arg(progress, tag)}));
    }

    void wrong_password() {
        const TorStatus s = probe(config(live_torrc(), QStringLiteral("not the password")));
        QCOMPARE(parts_after_process(s), (QStringList{socks_part("closed"), control_part()}));
    }

    // The cookie without a password, used through SAFECOOKIE: on tor's
    // control port; through a relay that sees what the probe sends (tor's own
    // challenge, and never the cookie); and Debian's way, no control port but
    // a control socket in the service's defaults file with the cookie.
    void cookie_without_password_data() {
        QTest::addColumn<QString>("route");
        QTest::newRow("control port") << "port";
        QTest::newRow("through a relay") << "relay";
        QTest::newRow("control socket") << "socket";
    }
    void cookie_without_password() {
        QFETCH(QString, route);
        std::optional<Relay> relay;
        TorStatusProbe::Config c;
        QStringList expected;
        if (route == QStringLiteral("port")) {
            c = config(live_torrc(true), QString());
            expected = QStringList{socks_part("closed"), control_part()};
        } else if (route == QStringLiteral("relay")) {
            relay.emplace(control_);
            c = config("SocksPort 0\nControlPort " + std::to_string(relay->port()) +
                           "\nCookieAuthentication 1\nCookieAuthFile " + cookie_file() + "\n",
                       QString());
            expected = QStringList{QStringLiteral("SOCKS off"),
                                   control_part(QStringLiteral("127.0.0.1:%1").arg(relay->port()))};
        } else {
            c = config("SocksPort 0\n", QString());
            std::ofstream(base_ + "/service-defaults")
                << "ControlSocket " << control_socket() << " GroupWritable RelaxDirModeCheck\n"
                << "CookieAuthentication 1\nCookieAuthFileGroupReadable 1\nCookieAuthFile "
                << cookie_file() << "\n";
            c.defaults_torrc_path = base_ + "/service-defaults";
            expected = QStringList{QStringLiteral("SOCKS off"),
                                   control_part("unix:" + u8(control_socket()))};
        }
        const TorStatus s = probe(c);
        const QStringList parts = parts_after_process(s);
        QCOMPARE(parts.mid(0, 2), expected);
        QVERIFY2(parts.size() == 3 && parts[2].startsWith(QStringLiteral("bootstrapping ")),
                 qPrintable(parts.join(u'|')));
        if (!relay)
            return;
        const QByteArray sent = QByteArray::fromStdString(relay->sent());
        QVERIFY2(QRegularExpression(QStringLiteral("^PROTOCOLINFO 1\r\nAUTHCHALLENGE SAFECOOKIE "
                                                   "[0-9a-f]{64}\r\nAUTHENTICATE [0-9a-f]{64}\r\n"
                                                   "GETINFO status/bootstrap-phase\r\n$"))
                     .match(QString::fromLatin1(sent))
                     .hasMatch(),
                 sent.constData());
        const QByteArray cookie = QByteArray::fromStdString(slurp(cookie_file()));
        QCOMPARE(cookie.size(), 32);
        QVERIFY(!sent.toLower().contains(cookie.toHex()));
    }

    void control_port_closed() {
        int port = 0;
        const int held = hold_loopback_port(false, port);
        const TorStatus s = probe(config(
            "SocksPort " + std::to_string(socks_) + "\nControlPort " + std::to_string(port) + "\n",
            u8(PASSWORD)));
        ::close(held);
        QCOMPARE(parts_after_process(s),
                 (QStringList{socks_part("closed"),
                              QStringLiteral("control 127.0.0.1:%1 closed").arg(port)}));
    }

    // tor stops and a new one starts (on new ports) while the probe follows;
    // the old one is noted before, from the machine's own process list.
    void restart_comes_back() {
        TorStatusProbe p(config(live_torrc(), u8(PASSWORD)));
        p.before_restart();
        stop_tor();
        QSignalSpy outcome(&p, &TorStatusProbe::restart_outcome);
        p.follow_restart(30s);
        start_tor();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 1, 30000);
        const QString line = outcome.at(0).at(0).toString();
        QVERIFY2(
            QRegularExpression(QStringLiteral("^\\[tor\\] tor is back: bootstrapped \\d+%\\.$"))
                .match(line)
                .hasMatch(),
            qPrintable(line));
        QVERIFY(!line.contains(u8(PASSWORD)));
    }

    void tor_stopped() {
        const std::string torrc = live_torrc();
        const int control = control_;
        stop_tor();
        const TorStatus s = probe(config(torrc, u8(PASSWORD)));
        QVERIFY(s.pids);
        QVERIFY(!lists_our_tor(s));
        // The port file may still name the last port, or be gone.
        QStringList expected{socks_part("closed")};
        expected << (exists(port_file())
                         ? QStringLiteral("control 127.0.0.1:%1 closed").arg(control)
                         : QStringLiteral("control 127.0.0.1:auto: port not known"));
        QCOMPARE(parts_after_process(s), expected);
    }
};

QTEST_MAIN(TestTorStatusTor)
#include "test_tor_status_tor.moc"
