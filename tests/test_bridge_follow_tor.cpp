// End to end and offline: a local obfs4 bridge (tor with obfs4proxy) and a
// client tor whose torrc gets the program's bridges block, both in a network
// namespace that has only a loopback device, followed over a real control
// connection until the follow-up gives its sentence: the bridge up and
// bootstrap past 25 %, a corrupted cert, a missing transport program.
//
// Root only. The namespace belongs to this process: the kernel removes it
// when the process ends, however it ends. Every tor is stopped by its pid,
// and dies with the test besides (the parent-death signal, and
// __OwningControllerProcess).
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "system/bridge_follow.hpp"
#include "system/bridge_lines.hpp"
#include "system/fd.hpp"
#include "system/net.hpp"
#include "system/torrc_ports.hpp"
#include "system/transports.hpp"
#include "system_support.hpp"

using namespace dudirid;
using namespace dudirid::test;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The executable `name` on PATH, or empty.
std::string on_path(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && is_executable_file(dir + "/" + name))
            return dir + "/" + name;
    return {};
}

// Switches the loopback device of this namespace on.
bool loopback_up() {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (s.get() < 0 || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0)
        return false;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// The network devices this process sees.
QStringList devices() {
    QStringList out;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i)
            out << i->if_name;
        ::if_freenameindex(list);
    }
    return out;
}

// A tor of the test: started with a torrc of its own and an empty defaults
// file, killed with the test, stopped by its pid.
class TorProcess {
  public:
    TorProcess(const std::string& tor, const std::string& dir, const std::string& torrc)
        : log_(dir + "/tor.out") {
        const std::string torrc_path = dir + "/torrc";
        const std::string defaults = dir + "/defaults-torrc";
        write_text(torrc_path, torrc);
        write_text(defaults, "");
        std::vector<std::string> args = {tor, "-f", torrc_path, "--defaults-torrc", defaults};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~TorProcess() { stop(); }
    TorProcess(const TorProcess&) = delete;
    TorProcess& operator=(const TorProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // What tor printed, for a failure message.
    std::string output() const { return read_text(log_); }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = SteadyClock::now() + 15s;
        while (SteadyClock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

const int BRIDGE_OR_PORT = 47001;
const int BRIDGE_OBFS4_PORT = 47002;

// The bridge's cert with some of its bytes changed: still 70 base64
// characters of 52 bytes, so only the handshake can tell.
std::string corrupted(const std::string& cert) {
    QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(cert + "=="));
    for (int i : {0, 30, 51})
        bytes[i] = char(bytes[i] ^ 0x5a);
    return bytes.toBase64(QByteArray::OmitTrailingEquals).toStdString();
}

}  // namespace

class TestBridgeFollowTor : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::string tor_;
    std::unique_ptr<TorProcess> bridge_;
    std::string bridge_line_;  // as tor wrote it, without "Bridge"

  private slots:
    void initTestCase() {
        DUDIRID_REQUIRE_ROOT(
            "needs root: the bridge and the client tor run in a network namespace with loopback "
            "only");
        tor_ = on_path("tor");
        DUDIRID_REQUIRE(!tor_.empty(), "tor (a test package) is not installed");
        DUDIRID_REQUIRE(is_executable_file("/usr/bin/obfs4proxy"),
                        "obfs4proxy (a test package) is not installed");
        // No tor of this test may reach the internet: from here on this
        // process, and all it starts, has a network of its own.
        DUDIRID_REQUIRE(::unshare(CLONE_NEWNET) == 0,
                        "network namespaces are not allowed here (unshare CLONE_NEWNET)");
        QCOMPARE(devices(), QStringList{"lo"});
        QVERIFY2(loopback_up(), "the namespace's loopback device does not come up");
        QVERIFY(dir_.isValid());

        // The local bridge, as tor 0.4.9 runs one.
        const std::string bridge_dir = dir_.filePath("bridge").toStdString();
        QVERIFY(QDir().mkdir(q(bridge_dir)));
        QFile::setPermissions(q(bridge_dir),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const std::string torrc = "DataDirectory " + bridge_dir + "/data\n" +
                                  "BridgeRelay 1\n"
                                  "PublishServerDescriptor 0\n"
                                  "AssumeReachable 1\n"
                                  "ORPort 127.0.0.1:" +
                                  std::to_string(BRIDGE_OR_PORT) +
                                  "\n"
                                  "ExtORPort auto\n"
                                  "ServerTransportPlugin obfs4 exec /usr/bin/obfs4proxy\n"
                                  "ServerTransportListenAddr obfs4 127.0.0.1:" +
                                  std::to_string(BRIDGE_OBFS4_PORT) +
                                  "\n"
                                  "SocksPort 0\n"
                                  "Nickname LocalObfs4Bridge\n"
                                  "ContactInfo none\n"
                                  "Log notice file " +
                                  bridge_dir + "/notice.log\n" + "__OwningControllerProcess " +
                                  std::to_string(::getpid()) + "\n";
        bridge_ = std::make_unique<TorProcess>(tor_, bridge_dir, torrc);
        QVERIFY(bridge_->started());
        // Its ready line: the one line of DataDirectory/bridgelines that is
        // no comment.
        const std::string lines_file = bridge_dir + "/data/bridgelines";
        const auto deadline = SteadyClock::now() + 60s;
        while (bridge_line_.empty() && SteadyClock::now() < deadline && bridge_->running()) {
            std::istringstream in(read_text(lines_file));
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("Bridge obfs4 ") && line.find("cert=") != std::string::npos)
                    bridge_line_ = line.substr(7);
            if (bridge_line_.empty())
                std::this_thread::sleep_for(100ms);
        }
        QVERIFY2(!bridge_line_.empty(), ("the bridge wrote no ready line:\n" + bridge_->output() +
                                         read_text(bridge_dir + "/notice.log"))
                                            .c_str());
    }

    void cleanupTestCase() {
        if (bridge_)
            bridge_->stop();
    }

    void follow_data() {
        QTest::addColumn<QString>("cert");  // "corrupt": changed bytes
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("sentence");  // a pattern of the whole sentence
        QTest::addColumn<QString>("bridge");    // its state after the address

        QTest::newRow("bridge up")
            << ""
            << "/usr/bin/obfs4proxy" << int(FollowOutcome::Stalled)
            << "stopped at (2[5-9]|[3-9][0-9]) % \\([a-z_]+\\): a bridge answered, but tor got "
               "no further(; tor's last warning: \".*\")?"
            << " (LocalObfs4Bridge): up";
        // obfs4proxy says nothing of a wrong cert for about a minute: the
        // rule of no progress gives the verdict first.
        QTest::newRow("corrupted cert")
            << "corrupt"
            << "/usr/bin/obfs4proxy" << int(FollowOutcome::NoHandshake)
            << "stopped at [0-9] %: the bridge does not answer the handshake: its address or "
               "cert is wrong, or the bridge is down; tor gave no warning"
            << ": not reached";
        QTest::newRow("missing program")
            << ""
            << "/nonexistent/obfs4proxy" << int(FollowOutcome::ProxyFailed)
            << "stopped at 0 %: the transport program failed to start \\(is it installed at the "
               "path its ClientTransportPlugin line gives\\?\\); tor's last warning: \"Managed "
               "proxy \"/nonexistent/obfs4proxy\" having PID [0-9]+ terminated with status code "
               "1\""
            << ": not reached";
    }

    void follow() {
        QFETCH(QString, cert);
        QFETCH(QString, program);
        QFETCH(int, outcome);
        QFETCH(QString, sentence);
        QFETCH(QString, bridge);
        // Short limits: each row ends as soon as its outcome shows, not
        // after the two minutes of the window.
        FollowLimits limits;
        limits.total = 45s;
        limits.no_progress = 10s;
        limits.after_failure = 4s;
        limits.poll = 500ms;

        // The pasted line passes the checks that tor does not make.
        std::string pasted = bridge_line_;
        if (cert == "corrupt") {
            const std::size_t at = pasted.find("cert=") + 5;
            const std::size_t end = pasted.find(' ', at);
            const std::string bad = corrupted(pasted.substr(at, end - at));
            QVERIFY(bad != pasted.substr(at, end - at));
            pasted.replace(at, end - at, bad);
        }
        std::vector<BridgeCheck> checks = check_bridge_lines(pasted);
        QCOMPARE(checks.size(), std::size_t(1));
        if (!checks[0].errors.empty())
            QFAIL(checks[0].errors.front().c_str());
        const BridgeLine line = checks[0].bridge;

        // The client's torrc: its own folder and control port, then the
        // block as Apply writes it.
        static int row = 0;
        const int control_port = 47010 + ++row;
        const std::string client_dir = dir_.filePath("client" + QString::number(row)).toStdString();
        QVERIFY(QDir().mkdir(q(client_dir)));
        QFile::setPermissions(q(client_dir),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const std::string base = "DataDirectory " + client_dir + "/data\n" + "SocksPort 0\n" +
                                 "ControlPort 127.0.0.1:" + std::to_string(control_port) + "\n" +
                                 "CookieAuthentication 1\n" + "Log notice file " + client_dir +
                                 "/notice.log\n" + "__OwningControllerProcess " +
                                 std::to_string(::getpid()) + "\n";
        const std::string torrc = with_bridges_block(
            base, bridges_block({line}, {{line.transport, program.toStdString()}}));
        QVERIFY(torrc.find("ClientTransportPlugin obfs4 exec " + program.toStdString() + "\n") !=
                std::string::npos);
        TorProcess client(tor_, client_dir, torrc);
        QVERIFY(client.started());
        auto fail_text = [&](const std::string& why) {
            return why + "\n--- client:\n" + client.output() +
                   read_text(client_dir + "/notice.log");
        };

        // tor's control port, once it is open and the cookie written.
        int fd = -1;
        std::optional<std::string> cookie;
        const auto open_deadline = SteadyClock::now() + 30s;
        while (fd < 0 && SteadyClock::now() < open_deadline && client.running()) {
            cookie = read_cookie(client_dir + "/data/control_auth_cookie");
            bool connected = false;
            int error = 0;
            if (cookie)
                fd = start_connect({Listener::Kind::Tcp, "127.0.0.1", control_port, {}}, connected,
                                   error);
            if (fd >= 0 && !connected) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 2000) != 1 || connect_error(fd) != 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd < 0)
                std::this_thread::sleep_for(100ms);
        }
        QVERIFY2(fd >= 0, fail_text("the client's control port did not open").c_str());
        Fd conn(fd);

        // The follow-up, driven as the window drives it.
        BridgeFollow follow({line}, limits);
        const auto began = SteadyClock::now();
        auto elapsed = [&] {
            return std::chrono::duration_cast<Elapsed>(SteadyClock::now() - began);
        };
        QVERIFY(send_now(conn.get(), follow.start(authenticate_command(*cookie))));
        while (!follow.finished(elapsed())) {
            QVERIFY2(elapsed() < limits.total + 10s, "the follow-up did not end within its time");
            const std::string query = follow.poll(elapsed());
            if (!query.empty() && !send_now(conn.get(), query))
                follow.connection_lost("the control connection failed", elapsed());
            pollfd p{conn.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            std::string received;
            ReadStatus st = read_available(conn.get(), received, MAX_CONTROL_MESSAGE_BYTES);
            if (!received.empty())
                follow.receive(received, elapsed());
            if (st == ReadStatus::End || st == ReadStatus::Error)
                follow.connection_lost("the control connection closed", elapsed());
        }
        const FollowReport report = follow.report(elapsed());
        qInfo("%s after %.1f s", report.sentence.c_str(),
              std::chrono::duration<double>(elapsed()).count());

        if (int(report.outcome) != outcome)
            QFAIL(fail_text(report.sentence).c_str());
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(sentence));
        QVERIFY2(pattern.match(q(report.sentence)).hasMatch(), report.sentence.c_str());
        QCOMPARE(report.bridges.size(), std::size_t(1));
        QCOMPARE(q(report.bridges[0].text()), q(line.transport + " " + line.address) + bridge);
        if (outcome == int(FollowOutcome::Stalled)) {
            // Past the bridge's descriptor: tor asked it for a consensus.
            QVERIFY2(report.progress >= 25, report.sentence.c_str());
            QVERIFY(q(read_text(client_dir + "/notice.log"))
                        .contains("new bridge descriptor 'LocalObfs4Bridge'"));
        }
        client.stop();
    }
};

QTEST_GUILESS_MAIN(TestBridgeFollowTor)
#include "test_bridge_follow_tor.moc"
