// End to end and offline, from the Monitor page: a small private tor network
// (private_network.hpp) in this process's loopback-only network namespace;
// the program's tor a client of it, on the live torrc of the test's folder,
// started and restarted through the program by a stand-in systemctl; the
// page logged in with the control password typed on Edit Configuration.
// The local web server's page fetched through the SOCKS port shows in the
// traffic graph; a stream held open shows the exit it left from, and its
// circuit its 3 hops; New identity is answered both ways; after a restart
// the page is connected to the new tor.
//
// Root only. The tors, curl and the web server stop by their pids however
// the test ends; the namespace goes with the test's process.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>

#include "private_network.hpp"
#include "system/fd.hpp"
#include "system/paths.hpp"
#include "tabs/monitor_tab.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;
using namespace std::chrono_literals;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

constexpr int SOCKS = 5410, CONTROL = 5411;

// What the graph's last five minutes hold.
struct Sums {
    double read = 0, written = 0;
    int nonzero = 0;  // samples with bytes both ways
};
Sums sums_of(const MonitorTab& m) {
    Sums s;
    for (const TrafficHistory::Point& p : m.traffic_points(TrafficHistory::Span::Minutes5)) {
        if (!p.known)
            continue;
        s.read += p.read;
        s.written += p.written;
        s.nonzero += p.read > 0 && p.written > 0 ? 1 : 0;
    }
    return s;
}

// The pid of the tor on the client's control port.
std::string tor_pid(const std::string& password) {
    ControlClient control;
    if (!control.open(CONTROL, password, 10s).empty())
        return {};
    std::optional<std::vector<std::string>> pid = control.getinfo("process/pid");
    return pid && pid->size() == 1 ? (*pid)[0] : std::string();
}

}  // namespace

class TestMonitorTor : public QObject {
    Q_OBJECT

    PrivateNetworkTools tools_;
    std::unique_ptr<TempTree> tree_;
    std::unique_ptr<PrivateNetwork> network_;
    std::unique_ptr<StandInSystemctl> systemctl_;
    std::optional<TorProcess> tor_;
    std::unique_ptr<AppFixture> f_;
    std::string client_;

    MonitorTab& page() { return f_->monitor(); }
    bool connected() { return page().connection()->state() == MonitorConnection::State::Open; }

    QByteArray fail_text(const QString& why) {
        return (why + "\n--- client:\n" + q(tor_ ? tor_->output() : std::string()) +
                q(read_text(client_ + "/notice.log")) + "\n--- main log:\n" +
                main_log(*f_).join(u'\n') + "\n--- page: " + page().connection_text())
            .toLocal8Bit();
    }

    // Restarts tor through the Main page, as the user would, and takes the
    // tor the stand-in started.
    void restart() {
        const std::size_t before = systemctl_->calls().size();
        f_->main().restart_tor();
        f_->wait_idle();
        QString shown;  // no question, no error
        for (const ScriptedDialogs::Shown& d : f_->dialogs.shown)
            shown += d.title + ": " + d.text + "\n";
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        QCOMPARE(systemctl_->calls().size(), before + 1);
        QCOMPARE(systemctl_->calls().back(), (QStringList{"restart", "tor"}));
        if (tor_) {
            tor_->stop();  // gone already: only reaped
            tor_.reset();
        }
        tor_.emplace(systemctl_->started());
        QVERIFY2(tor_->started(), fail_text("the stand-in systemctl started no tor").constData());
    }

  private slots:
    void initTestCase() {
        DUDIRID_ENTER_PRIVATE_NETWORK(tools_);
        tree_ = std::make_unique<TempTree>();
        network_ = std::make_unique<PrivateNetwork>(tools_, tree_->base() + "/net");
        std::string why = network_->start();
        QVERIFY2(why.empty(), why.c_str());
        why = network_->wait_ready(150s);
        QVERIFY2(why.empty(), (why + network_->logs()).c_str());

        const Paths& p = tree_->paths();
        client_ = tree_->base() + "/client";
        // tor runs as its service's user, as on Debian, who checks the
        // torrc too: it passes through the test's folders and owns the
        // client's.
        const std::string own = network_->own_lines(client_, SOCKS, CONTROL);
        const passwd* tor_user = ::getpwnam(TOR_SERVICE_USER);
        QVERIFY2(tor_user != nullptr, "tor's user is missing");
        for (const std::string& d : {tree_->base() + "/..", tree_->base()})
            QCOMPARE(::chmod(d.c_str(), 0755), 0);
        for (const std::string& d : {client_, client_ + "/data"})
            QCOMPARE(::chown(d.c_str(), tor_user->pw_uid, tor_user->pw_gid), 0);
        tree_->write(p.TORRC_PATH, network_->client_torrc(own + "User " + TOR_SERVICE_USER + "\n"));
        systemctl_ = std::make_unique<StandInSystemctl>(tools_.tor, p.TORRC_PATH, tree_->base());
        f_ = std::make_unique<AppFixture>(p);
        f_->control_entry()->setText(q(network_->control_password()));
        restart();
        if (QTest::currentTestFailed())
            return;

        f_->root.show();
        f_->pages()->setCurrentIndex(4);
        QTRY_VERIFY2_WITH_TIMEOUT(connected(), fail_text("the page did not connect").constData(),
                                  30000);
        QCOMPARE(page().connection_text(),
                 QStringLiteral("Connected to tor at 127.0.0.1:%1.").arg(CONTROL));
        auto* bootstrap = named<QLabel>(&page(), "monitorBootstrap");
        QTRY_VERIFY2_WITH_TIMEOUT(bootstrap->text() == QStringLiteral("Bootstrapped 100% (done)"),
                                  fail_text(bootstrap->text()).constData(), 120000);
    }

    void cleanupTestCase() {
        f_.reset();
        tor_.reset();
        systemctl_.reset();
        network_.reset();
        tree_.reset();
    }

    // A page fetched through the SOCKS port: the graph's samples hold
    // bytes both ways, and at least the page's more than before.
    void graph_shows_the_traffic() {
        const Sums before = sums_of(page());
        const LocalWebServer& web = network_->web();
        const Fetched fetched = fetch(tools_.curl, SOCKS, web.url());
        QVERIFY2(fetched.rc == 0, fail_text(q("curl ended with " + std::to_string(fetched.rc) +
                                              ": " + fetched.errors))
                                      .constData());
        QCOMPARE(fetched.body, web.page());
        QTRY_VERIFY_WITH_TIMEOUT(sums_of(page()).read >= before.read + double(web.page().size()),
                                 5000);
        const Sums after = sums_of(page());
        QVERIFY(after.nonzero > 0);
        QVERIFY(after.written > before.written);
    }

    // A stream held open (to a port that takes the connection and never
    // answers) shows with the exit it left from; its circuit shows built,
    // with 3 hops, that exit the last.
    void stream_and_circuit_show_the_exit() {
        int port = 0;
        const Fd listening(hold_loopback_port(true, port));
        const std::string target = "127.0.0.1:" + std::to_string(port);
        const pid_t curl =
            start_child({tools_.curl, "-s", "--max-time", "60", "--socks5-hostname",
                         "127.0.0.1:" + std::to_string(SOCKS), "http://" + target + "/"},
                        tree_->base() + "/held-curl.out");
        QVERIFY(curl > 0);
        const auto stop_curl = qScopeGuard([curl] { stop_process_tree(curl); });

        MonitorTab& m = page();
        named<QTabWidget>(&m, "monitorViews")->setCurrentIndex(2);
        const QRegularExpression stream_line(
            QRegularExpression::anchoredPattern("[0-9]+ " + QRegularExpression::escape(q(target)) +
                                                " SUCCEEDED via (\\S+) \\(\\S+\\)"));
        auto held = [&]() -> QRegularExpressionMatch {
            for (const QString& line : m.stream_texts())
                if (QRegularExpressionMatch match = stream_line.match(line); match.hasMatch())
                    return match;
            return {};
        };
        QTRY_VERIFY2_WITH_TIMEOUT(held().hasMatch(),
                                  fail_text(m.stream_texts().join(u'\n')).constData(), 30000);
        const QString exit = held().captured(1);
        const std::vector<Router> exits = network_->with_role(RouterRole::Exit);
        QVERIFY2(std::any_of(exits.begin(), exits.end(),
                             [&](const Router& r) { return q(r.nickname) == exit; }),
                 qPrintable(exit + " is not an exit of the network"));

        std::string circuit;
        for (const auto& [id, s] : m.circuits().streams())
            if (s.line.target == target)
                circuit = s.line.circuit_id;
        QVERIFY(!circuit.empty());
        const QString hop = QStringLiteral("\\S+ \\(\\S+\\)");
        const QRegularExpression circuit_line(QRegularExpression::anchoredPattern(
            q(circuit) + " [A-Z_]+ BUILT: " + hop + " → " + hop + " → " +
            QRegularExpression::escape(exit) + " \\(\\S+\\)"));
        auto shown = [&] {
            const QStringList lines = m.circuit_texts();
            return std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
                return circuit_line.match(line).hasMatch();
            });
        };
        QTRY_VERIFY2_WITH_TIMEOUT(
            shown(),
            fail_text("circuit " + q(circuit) + ":\n" + m.circuit_texts().join(u'\n')).constData(),
            5000);
    }

    // tor's answers to New identity: at once the first time; within its
    // ten seconds the rate-limit notice, turned into the wait.
    void new_identity_both_ways() {
        MonitorTab& m = page();
        QSignalSpy answered(&m, &MonitorTab::newnym_answered);
        m.new_identity();
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 10000);
        QCOMPARE(m.newnym_text(), QStringLiteral("tor will use new circuits for new connections."));
        m.new_identity();
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 2, 10000);
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(
                                        "tor allows one new identity every 10 s: new circuits "
                                        "in ([1-9]|10) s\\."))
                     .match(m.newnym_text())
                     .hasMatch(),
                 qPrintable(m.newnym_text()));
        // The notice itself is among tor's messages.
        QTRY_VERIFY(m.shown_messages()
                        .filter(QRegularExpression(
                            "\\[notice\\] Rate limiting NEWNYM request: delaying by [0-9]+ "
                            "second\\(s\\)$"))
                        .size() == 1);
    }

    // A restart through the program: a new tor, and the page connected to
    // it afresh.
    void reconnects_after_a_restart() {
        const std::string old_pid = tor_pid(network_->control_password());
        QVERIFY(!old_pid.empty());
        MonitorTab& m = page();
        QSignalSpy filled(&m, &MonitorTab::filled);
        restart();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(filled.size() >= 1 && connected(),
                                  fail_text("the page did not connect again").constData(), 30000);
        const std::string new_pid = tor_pid(network_->control_password());
        QVERIFY(!new_pid.empty());
        QVERIFY(new_pid != old_pid);
        // The new tor has granted no new identity yet: its answer is at once.
        QSignalSpy answered(&m, &MonitorTab::newnym_answered);
        m.new_identity();
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 10000);
        QCOMPARE(m.newnym_text(), QStringLiteral("tor will use new circuits for new connections."));
    }
};

QTEST_MAIN(TestMonitorTor)
#include "test_monitor_tor.moc"
