// End to end and offline, from the Bridges page: a local obfs4 bridge's
// ready line pasted into the page; Apply through tor's own check, the
// question, the backup and the write of a live torrc in a test folder; the
// restart through a stand-in systemctl that starts the client tor, as
// Debian's service runs it (User debian-tor), in the test's network
// namespace with loopback only; then the page's follow-up on tor's control
// port says how it went: the bridge up past 25 %, a corrupted cert, a
// transport program gone before tor started it.
//
// Root only. Every tor is stopped by its pid with the transport programs it
// started; the namespace goes with the test's process.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <memory>

#include "offline_bridge.hpp"
#include "system/tor_status.hpp"
#include "test_support.hpp"
#include "ui/status_line.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;
using namespace std::chrono_literals;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The index of the first line of `log` that starts with `prefix`, or -1.
qsizetype first_line(const QStringList& log, const QString& prefix) {
    for (qsizetype i = 0; i < log.size(); ++i)
        if (log[i].startsWith(prefix))
            return i;
    return -1;
}

}  // namespace

class TestBridgesTabTor : public QObject {
    Q_OBJECT

    OfflineBridgeWorld world_;

  private slots:
    void initTestCase() {
        DUDIRID_ENTER_OFFLINE_NETWORK(world_.tor);
        const std::string why = world_.start_bridge();
        QVERIFY2(why.empty(), why.c_str());
    }

    void cleanupTestCase() { world_.stop(); }

    void apply_and_follow_data() {
        QTest::addColumn<bool>("corrupt_cert");
        QTest::addColumn<bool>("program_gone");
        QTest::addColumn<QString>("sentence");  // a pattern; <program>: the transport program
        QTest::addColumn<QString>("bridge");    // its state after the address
        QTest::newRow("bridge up")
            << false << false
            << "stopped at (2[5-9]|[3-9][0-9]) % \\([a-z_]+\\): a bridge answered, but tor got "
               "no further(; tor's last warning: \".*\")?"
            << " (LocalObfs4Bridge): up";
        QTest::newRow("corrupted cert")
            << true << false
            << "stopped at [0-9] %: the bridge does not answer the handshake: its address or "
               "cert is wrong, or the bridge is down; tor gave no warning"
            << ": not reached";
        // The page refuses a line whose program is missing: here it goes
        // after the page's checks, before tor starts it.
        QTest::newRow("transport program gone")
            << false << true
            << "stopped at 0 %: the transport program failed to start \\(is it installed at the "
               "path its ClientTransportPlugin line gives\\?\\); tor's last warning: \"Managed "
               "proxy \"<program>\" having PID [0-9]+ terminated with status code 1\""
            << ": not reached";
    }

    void apply_and_follow() {
        QFETCH(bool, corrupt_cert);
        QFETCH(bool, program_gone);
        QFETCH(QString, sentence);
        QFETCH(QString, bridge);

        TempTree tree;
        const Paths& p = tree.paths();
        // tor's check and the client tor run as tor's user, who passes
        // through the test's folders and owns the client's.
        for (const std::string& d : {tree.base() + "/..", tree.base()})
            QCOMPARE(::chmod(d.c_str(), 0755), 0);
        const passwd* tor_user = ::getpwnam(TOR_SERVICE_USER);
        QVERIFY2(tor_user != nullptr, "tor's user is missing");
        const std::string client = tree.base() + "/client";
        QCOMPARE(::mkdir(client.c_str(), 0700), 0);
        QCOMPARE(::chown(client.c_str(), tor_user->pw_uid, tor_user->pw_gid), 0);
        const std::string transports = tree.base() + "/transports";
        QCOMPARE(::mkdir(transports.c_str(), 0755), 0);
        const std::string program = transports + "/obfs4proxy";
        QCOMPARE(::symlink(OBFS4PROXY, program.c_str()), 0);

        static int row = 0;
        const int control_port = 47010 + ++row;
        const std::string own =
            "DataDirectory " + client + "/data\nUser " + TOR_SERVICE_USER +
            "\nSocksPort 0\nControlPort 127.0.0.1:" + std::to_string(control_port) +
            "\nCookieAuthentication 1\nLog notice file " + client +
            "/notice.log\n__OwningControllerProcess " + std::to_string(::getpid()) + "\n";
        tree.write(p.TORRC_PATH, own);

        // The restart: the client tor on the live torrc, in the background,
        // its pid noted for the test to stop it.
        const StandInSystemctl systemctl(world_.tor, p.TORRC_PATH, tree.base(),
                                         program_gone ? "rm '" + program + "'" : "");
        TorProcess tor = systemctl.started();
        auto fail_text = [&](const QString& why) {
            return (why + "\n--- client:\n" + q(tor.output()) +
                    q(read_text(client + "/notice.log")))
                .toLocal8Bit();
        };

        // Short limits: each row ends as soon as its outcome shows, not
        // after the two minutes of the window.
        FollowLimits limits;
        limits.total = 45s;
        limits.no_progress = 10s;
        limits.after_failure = 4s;
        limits.poll = 500ms;
        AppFixture f(p, {}, std::nullopt, std::nullopt, limits);
        BridgesTab& page = f.bridges();

        // Pasted as tor wrote it, checked by the page (the real obfs4proxy
        // answers its handshake).
        const std::string pasted = corrupt_cert ? with_corrupted_cert(world_.line) : world_.line;
        QCOMPARE(pasted != world_.line, corrupt_cert);
        named<TextArea>(f.bridges_page(), "bridgeLines")->setPlainText(q("Bridge " + pasted));
        page.check_lines_now();
        QTRY_VERIFY_WITH_TIMEOUT(
            page.verdicts_current() && !page.verdict_texts().join(u'\n').contains("checking"),
            30000);
        QCOMPARE(page.verdict_texts(), QStringList{"Line 1: ok"});

        f.dialogs.answer({true});
        page.apply_bridges();
        f.wait_idle();
        QCOMPARE(f.dialogs.questions(), QStringList{"Apply bridges"});
        QCOMPARE(f.dialogs.errors(), QStringList{});
        QCOMPARE(systemctl.calls(), (std::vector<QStringList>{{"restart", "tor"}}));
        QVERIFY(slurp(p.TORRC_PATH)
                    .find("ClientTransportPlugin obfs4 exec " + program + "\nBridge " + pasted +
                          "\n") != std::string::npos);
        QVERIFY2(tor.started(), fail_text("the stand-in systemctl started no tor").constData());

        // The follow-up ends by its own limits at the latest.
        while (page.following())
            QTest::qWait(100);

        const QStringList log = main_log(f);
        const QStringList told = log.filter(QStringLiteral("[tor] Bridges: "));
        QVERIFY2(told.size() == 1, fail_text(log.join(u'\n')).constData());
        const QString said = told[0].mid(15).chopped(1);
        sentence.replace(QStringLiteral("<program>"), QRegularExpression::escape(q(program)));
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(sentence))
                     .match(said)
                     .hasMatch(),
                 fail_text(said).constData());
        // In the order of the flow: backup, write, restart, the answer.
        const qsizetype backup = first_line(log, QStringLiteral("[torrc] Backup created: "));
        const qsizetype written = first_line(log, QStringLiteral("[torrc] Bridges applied: 1 "));
        const qsizetype restarted = first_line(log, QStringLiteral("systemctl restart tor (rc=0)"));
        const qsizetype answered = first_line(log, QStringLiteral("[tor] Bridges: "));
        QVERIFY2(0 <= backup && backup < written && written < restarted && restarted < answered,
                 qPrintable(log.join(u'\n')));
        // The page says the same, and the bridge's state.
        QCOMPARE(named<StatusLine>(f.bridges_page(), "bridgesResult")->full_text(),
                 QStringLiteral("Bridges: ") + said);
        QCOMPARE(named<QLabel>(f.bridges_page(), "bridgeStates")->text(),
                 q("obfs4 127.0.0.1:" + std::to_string(LocalObfs4Bridge::OBFS4_PORT)) + bridge);
        if (!corrupt_cert && !program_gone)
            // Past the bridge's descriptor: tor asked it for a consensus.
            QVERIFY(q(read_text(client + "/notice.log"))
                        .contains("new bridge descriptor 'LocalObfs4Bridge'"));
        tor.stop();
    }
};

QTEST_MAIN(TestBridgesTabTor)
#include "test_bridges_tab_tor.moc"
