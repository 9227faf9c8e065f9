// End to end and offline: a local obfs4 bridge (tor with obfs4proxy) and a
// client tor whose torrc gets the program's bridges block, both in a network
// namespace that has only a loopback device, followed over a real control
// connection until the follow-up gives its sentence: the bridge up and
// bootstrap past 25 %, a corrupted cert, a missing transport program.
//
// Root only. The namespace belongs to this process: the kernel removes it
// when the process ends, however it ends. Every tor is stopped by its pid
// with the transport programs it started, and dies with the test besides
// (the parent-death signal, and __OwningControllerProcess).
#include <poll.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <memory>
#include <thread>

#include "offline_bridge.hpp"
#include "system/bridge_follow.hpp"
#include "system/bridge_lines.hpp"
#include "system/control_auth.hpp"
#include "system/fd.hpp"
#include "system/net.hpp"
#include "system/torrc_ports.hpp"

using namespace dudirid;
using namespace dudirid::test;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

class TestBridgeFollowTor : public QObject {
    Q_OBJECT

    OfflineBridgeWorld world_;

  private slots:
    void initTestCase() {
        DUDIRID_ENTER_OFFLINE_NETWORK(world_.tor);
        const std::string why = world_.start_bridge();
        QVERIFY2(why.empty(), why.c_str());
    }

    void cleanupTestCase() { world_.stop(); }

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
        const std::string pasted =
            cert == "corrupt" ? with_corrupted_cert(world_.line) : world_.line;
        QCOMPARE(pasted != world_.line, cert == "corrupt");
        std::vector<BridgeCheck> checks = check_bridge_lines(pasted);
        QCOMPARE(checks.size(), std::size_t(1));
        if (!checks[0].errors.empty())
            QFAIL(checks[0].errors.front().c_str());
        const BridgeLine line = checks[0].bridge;

        // The client's torrc: its own folder and control port, then the
        // block as Apply writes it.
        static int row = 0;
        const int control_port = 47010 + ++row;
        const std::string client_dir =
            world_.dir.filePath("client" + QString::number(row)).toStdString();
        QVERIFY(QDir().mkdir(q(client_dir)));
        QFile::setPermissions(q(client_dir),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const std::string base = "DataDirectory " + client_dir + "/data\n" + "SocksPort 0\n" +
                                 "ControlPort 127.0.0.1:" + std::to_string(control_port) + "\n" +
                                 "CookieAuthentication 1\n" + "Log notice file " + client_dir +
                                 "/notice.log\n" + "__OwningControllerProcess " +
                                 std::to_string(::getpid()) + "\n";
        const std::string torrc = with_block(
            base, BRIDGES_BLOCK, bridges_block({line}, {{line.transport, program.toStdString()}}));
        QVERIFY(torrc.find("ClientTransportPlugin obfs4 exec " + program.toStdString() + "\n") !=
                std::string::npos);
        TorProcess client(world_.tor, client_dir, torrc);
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
        // It ends by its own limits at the latest.
        while (!follow.finished(elapsed())) {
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

        QVERIFY(report.outcome != FollowOutcome::Following);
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
