// Following tor after bridges were applied, without a peer: recorded
// sessions of a tor 0.4.9 client (a local obfs4 bridge, a missing transport
// program, no transport line, a bridge that is down, a wrong cert) turned
// into their sentence.
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "system/bridge_follow.hpp"
#include "system/control_auth.hpp"
#include "system_support.hpp"

using namespace dudirid;
using namespace std::chrono_literals;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The guard lines, the connection lines and SOCKS_FAILURE are built from this constant, and
// bridge() uses it by default. That keeps tor's recorded words and the configured line on the same
// fingerprint; a different value on one side would no longer describe the same bridge.
const std::string FP = "A0354502BC80F53F488206C7DE6E741430293160";
const std::string FP2 = "2B280B23E1107BB62ABFC40DDCC8824814F80A72";

// The default address is the one that SOCKS_FAILURE and NOT_FOUND name. The sessions are canned
// bytes, so the test opens no connection to it.
BridgeLine bridge(const std::string& fp = FP, const std::string& address = "127.0.0.1:47002") {
    BridgeLine b;
    b.transport = "obfs4";
    b.address = address;
    b.fingerprint = fp;
    b.args = {{"cert", "M8EmnwA14kte3qwmKhv4fSQm88rYJphq6UaMlSIt5MdTOaZZNVa9HrjctR+t7u5+3YjBJQ"},
              {"iat-mode", "0"}};
    return b;
}

// A GETINFO reply as tor 0.4.9 writes it.
std::string info(int progress, const std::string& tag, const std::string& summary,
                 const std::string& guards, const std::string& orconns = "") {
    // One reply with three values: two single lines and, between them, a "250+" data block that
    // ends at a line holding only a dot. The dot is appended directly, so guards must be empty or
    // end with CRLF, or the dot would not stand on a line of its own.
    return "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=" + std::to_string(progress) +
           " TAG=" + tag + " SUMMARY=\"" + summary + "\"\r\n250+entry-guards=\r\n" + guards +
           ".\r\n250-orconn-status=" + orconns + "\r\n250 OK\r\n";
}
// The three replies to the three commands that start() returns at once: one "250 OK" for
// AUTHENTICATE, one for SETEVENTS, then the GETINFO reply. A reply beyond these is one that nobody
// asked for and ends the following.
const std::string STARTING =
    "250 OK\r\n250 OK\r\n" + info(0, "starting", "Starting", "$" + FP + " never-connected\r\n");
// These two steps concern only the local transport program, not the bridge behind it. A session
// that stays at 2 % therefore ends as NoHandshake, while one that never gets this far ends as
// NoAttempt.
const std::string PT2 =
    "650 NOTICE Bootstrapped 1% (conn_pt): Connecting to pluggable transport\r\n"
    "650 NOTICE Bootstrapped 2% (conn_done_pt): Connected to pluggable transport\r\n";
const std::string SOCKS_FAILURE =
    "Proxy Client: unable to connect OR connection (handshaking (proxy)) with 127.0.0.1:47002 "
    "ID=<none> RSA_ID=" +
    FP + " (\"general SOCKS server failure\")";
// The quoted path matters: the row "program AppArmor refuses" passes the same path as refused, and
// that turns this same warning from ProxyFailed into AppArmor.
const std::string MISSING =
    "Managed proxy \"/nonexistent/obfs4proxy\" having PID 84 terminated "
    "with status code 1";
const std::string NO_TRANSPORT =
    "Can't use bridge at [scrubbed]: there is no configured transport called \"obfs4\".";
// This warning does not start the shorter wait after a failure. In the row "local bridge, no
// consensus" it comes at 1600 ms, yet the verdict waits until 9500 ms and not 4600 ms.
const std::string NOT_FOUND =
    "Received http status code 404 (\"Not found\") from server "
    "127.0.0.1:47002 while fetching consensus directory.";

std::string warn(const std::string& message) {
    return "650 WARN " + message + "\r\n";
}

using Session = std::vector<std::pair<int, std::string>>;  // milliseconds, bytes

// A client that reaches the local bridge: 25 % within a second, then 30 %,
// where it stays (the bridge has no consensus to serve).
Session local_bridge() {
    // The last step forward is the 30 % event at 1500 ms. The GETINFO reply at 3200 ms repeats 30
    // % and so does not restart the wait for progress; it does show the bridge as up.
    return {
        {40, STARTING},
        {500, PT2},
        {520,
         "650 NOTICE Bootstrapped 10% (conn_done): Connected to a relay\r\n"
         "650 NOTICE Bootstrapped 14% (handshake): Handshaking with a relay\r\n"},
        {600,
         "650 NOTICE Bootstrapped 15% (handshake_done): Handshake with a relay done\r\n650 "
         "NOTICE Bootstrapped 20% (onehop_create): Establishing an encrypted directory "
         "connection\r\n"},
        {610,
         "650 NOTICE Bootstrapped 25% (requesting_status): Asking for networkstatus "
         "consensus\r\n"},
        {620, "650 NOTICE new bridge descriptor 'LocalObfs4Bridge' (fresh): $" + FP +
                  "~LocalObfs4Bridge [MQ0M1Mzk8T+igWl0jIq+AoD1BweT+i7Wn7c1MVMxxMc] at "
                  "127.0.0.1\r\n"},
        {1500, "650 NOTICE Bootstrapped 30% (loading_status): Loading networkstatus consensus\r\n"},
        {1600, warn(NOT_FOUND)},
        {3200,
         info(30, "loading_status", "Loading networkstatus consensus",
              "$" + FP + "~LocalObfs4Bridge up\r\n", "$" + FP + "~LocalObfs4Bridge CONNECTED")},
    };
}

}  // namespace

// Qt Test keeps row values in QVariant, so a type of our own must be known to Qt's meta-type
// system before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Session)
Q_DECLARE_METATYPE(dudirid::FollowLimits)

class TestBridgeFollow : public QObject {
    Q_OBJECT

  private slots:
    // Recorded sessions and the sentence each ends with, at the moment it
    // ends (not a moment before).
    void follow_data() {
        QTest::addColumn<Session>("session");
        QTest::addColumn<FollowLimits>("limits");
        QTest::addColumn<QStringList>("apparmor_refused");
        QTest::addColumn<int>("ends_at");  // ms
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("bridges");
        // The rows that use the default limits fix two of them: 30 s after a failure (a warning at
        // 900 ms ends at 30900 ms) and 90 s without progress (30 % at 1500 ms ends at 91500 ms).
        // Changing a default moves these expected times.
        const FollowLimits standard;
        // Short limits let a row tell which rule ended it: 3 s after the first failure, or 8 s
        // after the last progress. The times are simulated, so a longer limit would not make the
        // test slower.
        FollowLimits short_limits;
        short_limits.no_progress = 8s;
        short_limits.after_failure = 3s;
        const QString down = "obfs4 127.0.0.1:47002: not reached";

        // The session still holds the NOT_FOUND warning from 1600 ms, but the sentence of a
        // success leaves tor's last warning out.
        Session done = local_bridge();
        done.emplace_back(5000, "650 NOTICE Bootstrapped 100% (done): Done\r\n");
        QTest::newRow("bootstrapped")
            << done << standard << QStringList() << 5000 << int(FollowOutcome::Bootstrapped)
            << "bootstrapped 100 % through bridges"
            << "obfs4 127.0.0.1:47002 (LocalObfs4Bridge): up";
        // No bootstrap event arrives here: tor was done before the events were asked for. Only the
        // first GETINFO reply can tell, which is why start() asks for the state as well as the
        // events.
        QTest::newRow("already bootstrapped")
            << Session{{30,
                        "250 OK\r\n250 OK\r\n" + info(100, "done", "Done", "$" + FP + "~B up\r\n",
                                                      "$" + FP + "~B CONNECTED")}}
            << standard << QStringList() << 30 << int(FollowOutcome::Bootstrapped)
            << "bootstrapped 100 % through bridges"
            << "obfs4 127.0.0.1:47002 (B): up";
        // Progress at 1500 ms plus 8 s without any more gives 9500 ms.
        QTest::newRow("local bridge, no consensus")
            << local_bridge() << short_limits << QStringList() << 9500
            << int(FollowOutcome::Stalled)
            << q("stopped at 30 % (loading_status): a bridge answered, but tor got no further; "
                 "tor's last warning: \"" +
                 NOT_FOUND + "\"")
            << "obfs4 127.0.0.1:47002 (LocalObfs4Bridge): up";
        QTest::newRow("local bridge, time up")
            << local_bridge() << standard << QStringList() << 91500 << int(FollowOutcome::Stalled)
            << q("stopped at 30 % (loading_status): a bridge answered, but tor got no further; "
                 "tor's last warning: \"" +
                 NOT_FOUND + "\"")
            << "obfs4 127.0.0.1:47002 (LocalObfs4Bridge): up";

        Session missing = {{40, STARTING}};
        // The warnings come at 900, 1900, 2900 and 3900 ms. The wait runs from the first, so
        // repeated ones do not put the verdict off: 900 + 3000 = 3900 ms with the short limits.
        for (int t = 900; t < 4000; t += 1000)
            missing.emplace_back(t, warn(MISSING));
        const QString missing_sentence =
            q("stopped at 0 %: the transport program failed to start (is it installed at the "
              "path its ClientTransportPlugin line gives?); tor's last warning: \"" +
              MISSING + "\"");
        QTest::newRow("missing program")
            << missing << standard << QStringList() << 30900 << int(FollowOutcome::ProxyFailed)
            << missing_sentence << down;
        QTest::newRow("missing program, short limit")
            << missing << short_limits << QStringList() << 3900 << int(FollowOutcome::ProxyFailed)
            << missing_sentence << down;
        QTest::newRow("program AppArmor refuses")
            << missing << short_limits << QStringList{"/nonexistent/obfs4proxy"} << 3900
            << int(FollowOutcome::AppArmor)
            << q("stopped at 0 %: AppArmor did not let tor start the transport program (add the "
                 "rule \"/nonexistent/obfs4proxy Pix,\" to /etc/apparmor.d/local/system_tor); "
                 "tor's last warning: \"" +
                 MISSING + "\"")
            << down;
        const std::string not_permitted =
            "Managed proxy at '/opt/pt/obfs4proxy' failed: Operation not permitted";
        // No path was passed as refused here; the words "Operation not permitted" in a managed
        // proxy's failure are enough. The sentence then speaks of "its rule" without spelling the
        // rule out.
        QTest::newRow("operation not permitted")
            << Session{{40, STARTING}, {700, warn(not_permitted)}} << short_limits << QStringList()
            << 3700 << int(FollowOutcome::AppArmor)
            << q("stopped at 0 %: AppArmor did not let tor start the transport program (add its "
                 "rule to /etc/apparmor.d/local/system_tor); tor's last warning: \"" +
                 not_permitted + "\"")
            << down;
        const std::string keepalive = "Could not set keepalive: Operation not permitted";
        // The same words in a warning that is not about a managed proxy are no failure of the
        // transport. The row therefore runs to the limit of no progress at 8000 ms, not to 3700
        // ms, though the sentence still quotes the warning.
        QTest::newRow("operation not permitted elsewhere")
            << Session{{40, STARTING}, {700, warn(keepalive)}} << short_limits << QStringList()
            << 8000 << int(FollowOutcome::NoAttempt)
            << q("stopped at 0 %: tor did not begin to connect to any bridge; tor's last "
                 "warning: \"" +
                 keepalive + "\"")
            << down;
        QTest::newRow("no transport line")
            << Session{{40, STARTING}, {1000, warn(NO_TRANSPORT)}} << standard << QStringList()
            << 31000 << int(FollowOutcome::NoTransport)
            << q("stopped at 0 %: no ClientTransportPlugin line serves the bridge's transport; "
                 "tor's last warning: \"" +
                 NO_TRANSPORT + "\"")
            << down;

        // The first failure at 600 ms sets the end at 30600 ms. Neither the second warning at 1600
        // ms nor the reply at 3100 ms, still at 2 %, moves it.
        Session refused = {{40, STARTING}, {600, PT2 + warn(SOCKS_FAILURE)}};
        refused.emplace_back(1600, warn(SOCKS_FAILURE));
        refused.emplace_back(3100, info(2, "conn_done_pt", "Connected to pluggable transport",
                                        "$" + FP + " never-connected\r\n", "$" + FP + " LAUNCHED"));
        const QString handshake =
            "stopped at 2 %: the bridge does not answer the handshake: its address or cert is "
            "wrong, or the bridge is down";
        QTest::newRow("bridge down")
            << refused << standard << QStringList() << 30600 << int(FollowOutcome::NoHandshake)
            << handshake + q("; tor's last warning: \"" + SOCKS_FAILURE + "\"") << down;

        Session silent = {{40, STARTING}, {500, PT2}};
        // The replies at 3100 and 6100 ms answer queries that follow() gets from poll() at those
        // moments. Spacing them closer than the poll interval would make them unasked replies and
        // end the session as Lost.
        for (int t = 3100; t < 9000; t += 3000)
            silent.emplace_back(t, info(2, "conn_done_pt", "Connected to pluggable transport",
                                        "$" + FP + " never-connected\r\n", "$" + FP + " LAUNCHED"));
        // No warning arrives, so only the limit of no progress can end it: 2 % was reached at 500
        // ms, plus 8 s gives 8500 ms.
        QTest::newRow("wrong cert, silent")
            << silent << short_limits << QStringList() << 8500 << int(FollowOutcome::NoHandshake)
            << handshake + "; tor gave no warning" << down;
        Session late = silent;
        late.emplace_back(60600, warn(SOCKS_FAILURE));
        // A warning this late does not earn a wait of its own: 60600 + 30000 would be 90600 ms,
        // but 90 s without progress since 500 ms run out first, at 90500 ms. The warning still
        // gets into the sentence.
        QTest::newRow("wrong cert, tor's warning after a minute")
            << late << standard << QStringList() << 90500 << int(FollowOutcome::NoHandshake)
            << handshake + q("; tor's last warning: \"" + SOCKS_FAILURE + "\"") << down;

        // With no progress at all the wait counts from the start, not from the first reply at 40
        // ms, so the end is 90000 ms and not 90040 ms.
        QTest::newRow("no attempt")
            << Session{{40, STARTING}} << standard << QStringList() << 90000
            << int(FollowOutcome::NoAttempt)
            << "stopped at 0 %: tor did not begin to connect to any bridge; tor gave no warning"
            << down;

        // Two bridges: one down, the other answers; the failure of the first
        // is no verdict.
        Session two = {{40, STARTING}, {600, PT2 + warn(SOCKS_FAILURE)}};
        // Without this step the failure at 600 ms would end the session at 3600 ms. Progress to 25
        // % sets that aside, and the wait for progress runs from here: 2000 + 8000 = 10000 ms.
        two.emplace_back(2000, "650 NOTICE Bootstrapped 25% (requesting_status): x\r\n");
        two.emplace_back(2100, info(25, "requesting_status", "x",
                                    "$" + FP + " never-connected\r\n$" + FP2 + "~Other up\r\n",
                                    "$" + FP2 + "~Other CONNECTED"));
        QTest::newRow("one of two bridges down")
            << two << short_limits << QStringList() << 10000 << int(FollowOutcome::Stalled)
            << q("stopped at 25 % (requesting_status): a bridge answered, but tor got no "
                 "further; tor's last warning: \"" +
                 SOCKS_FAILURE + "\"")
            << down + "|obfs4 192.0.2.9:443 (Other): up";

        // A refusal ends the following at the moment its bytes arrive, without waiting for any
        // limit, and tor's own line goes into the sentence.
        QTest::newRow("authentication refused")
            << Session{{20,
                        "515 Authentication failed: Wrong length on authentication "
                        "cookie.\r\n"}}
            << standard << QStringList() << 20 << int(FollowOutcome::Lost)
            << "could not follow tor: tor refused the authentication (\"515 Authentication "
               "failed: Wrong length on authentication cookie.\")"
            << down;
        QTest::newRow("not tor") << Session{{20, "HTTP/1.0 400 Bad Request\r\n"}} << standard
                                 << QStringList() << 20 << int(FollowOutcome::Lost)
                                 << "could not follow tor: tor's reply was not understood" << down;
        // STARTING has already answered the three commands, so this "250 OK" belongs to none.
        // Replies are matched to commands by their order, and after a surplus one that order can
        // no longer be relied on.
        QTest::newRow("reply nobody asked for")
            << Session{{40, STARTING}, {500, "250 OK\r\n"}} << standard << QStringList() << 500
            << int(FollowOutcome::Lost) << "could not follow tor: tor's reply was not understood"
            << down;
        // Every other part of the reply is well formed; one guard line without a "$" fingerprint
        // is enough to end the following as Lost, rather than being skipped.
        QTest::newRow("guards not in tor's form")
            << Session{{40, "250 OK\r\n250 OK\r\n" + info(0, "starting", "Starting", "junk\r\n")}}
            << standard << QStringList() << 40 << int(FollowOutcome::Lost)
            << "could not follow tor: tor's reply was not understood" << down;
    }
    void follow() {
        QFETCH(Session, session);
        QFETCH(FollowLimits, limits);
        QFETCH(QStringList, apparmor_refused);
        QFETCH(int, ends_at);
        QFETCH(int, outcome);
        QFETCH(QString, sentence);
        QFETCH(QString, bridges);
        // The second bridge is configured only for rows whose expected text names its address, so
        // that the table needs no column for it.
        std::vector<BridgeLine> lines{bridge()};
        if (bridges.contains("192.0.2.9"))
            lines.push_back(bridge(FP2, "192.0.2.9:443"));
        std::vector<std::string> refused;
        for (const QString& p : apparmor_refused)
            refused.push_back(p.toStdString());
        BridgeFollow f(lines, limits, refused);
        const std::string first = f.start(authenticate_command("secret"));
        // The password goes out in hexadecimal: "secret" is 73 65 63 72 65 74. SETEVENTS stands
        // before GETINFO, so a change that comes after the state was read still arrives as an
        // event.
        QCOMPARE(q(first),
                 "AUTHENTICATE 736563726574\r\nSETEVENTS WARN NOTICE\r\n"
                 "GETINFO status/bootstrap-phase entry-guards orconn-status\r\n");
        for (const auto& [ms, bytes] : session) {
            // One millisecond before each recorded entry the following must still be open. This
            // catches a limit that fires too early anywhere in the session, not only at its end.
            QVERIFY2(!f.finished(Elapsed(ms - 1)), qPrintable(q(f.report(Elapsed(ms)).sentence)));
            // The caller sends a GETINFO whenever one is due.
            f.poll(Elapsed(ms));
            // Polling comes before the bytes are handed over because a recorded GETINFO reply
            // needs its query outstanding. In the other order the reply would be taken for one
            // that nobody asked for.
            f.receive(bytes, Elapsed(ms));
        }
        // A verdict of time (not of tor's last bytes) comes at its moment.
        if (ends_at > session.back().first)
            QVERIFY2(!f.finished(Elapsed(ends_at - 1)),
                     qPrintable(q(f.report(Elapsed(ends_at - 1)).sentence)));
        QVERIFY(f.finished(Elapsed(ends_at)));
        FollowReport r = f.report(Elapsed(ends_at));
        QCOMPARE(int(r.outcome), outcome);
        QCOMPARE(q(r.sentence), sentence);
        QStringList states;
        for (const BridgeState& s : r.bridges)
            states << q(s.text());
        // The states come in the order of the configured lines, which is why the row with two
        // bridges expects the one that is down first.
        QCOMPARE(states.join("|"), bridges);
        // The verdict holds: later bytes change nothing.
        f.receive("650 NOTICE Bootstrapped 100% (done): Done\r\n", Elapsed(ends_at + 1));
        // The time passed here is a second later as well, so the sentence must not be worked out
        // afresh from the clock. The empty poll() after it means the caller has nothing more to
        // send.
        QCOMPARE(q(f.report(Elapsed(ends_at + 1000)).sentence), sentence);
        QVERIFY(f.poll(Elapsed(ends_at + 100000)).empty());
    }

    // One GETINFO at a time, each after the poll interval.
    void polls() {
        FollowLimits limits;
        limits.poll = 1s;
        BridgeFollow f({bridge()}, limits);
        QVERIFY(f.poll(5s).empty());  // not started
        f.start("");
        QVERIFY(f.poll(2s).empty());  // the first is still unanswered
        f.receive("250 OK\r\n" + info(0, "starting", "Starting", ""), 2s);
        const std::string query = "GETINFO status/bootstrap-phase entry-guards orconn-status\r\n";
        // The interval of 1 s has passed since the first query, so the next is due as soon as that
        // one is answered.
        QCOMPARE(f.poll(2s), query);
        QVERIFY(f.poll(2400ms).empty());
        f.receive(info(1, "conn_pt", "x", ""), 2500ms);
        QCOMPARE(int(f.report(2500ms).outcome), int(FollowOutcome::Following));
        QCOMPARE(q(f.report(2500ms).sentence), "following tor: 1 % (conn_pt)");
        QVERIFY(f.poll(Elapsed(2999)).empty());
        // The interval counts from the sending of the last query at 2 s, not from its reply at
        // 2500 ms: nothing is due at 2999 ms, and a query is at 3000 ms.
        QCOMPARE(f.poll(3s), query);
        // A connection lost ends it.
        f.connection_lost("the control connection closed", 5s);
        QVERIFY(f.finished(5s));
        // The last known progress is added in brackets, here the 1 % of the second reply. The Lost
        // rows above, which end before any progress, have no such ending.
        QCOMPARE(q(f.report(5s).sentence),
                 "could not follow tor: the control connection closed (it was at 1 %)");
    }

    void long_warning_cut() {
        FollowLimits limits;
        limits.total = 1s;
        BridgeFollow f({bridge()}, limits);
        f.start("");
        f.receive("250 OK\r\n" + warn(std::string(400, 'w')), 10ms);
        // The report alone reaches the verdict when the total of 1 s is up; finished() need not be
        // called first.
        FollowReport r = f.report(1s);
        // The sentence keeps the first 300 of the 400 characters and marks the cut with an
        // ellipsis, while the report's warning field keeps the whole text.
        QVERIFY(
            r.sentence.ends_with("; tor's last warning: \"" + std::string(300, 'w') + "\u2026\""));
        QCOMPARE(r.warning, std::string(400, 'w'));
    }
};

QTEST_GUILESS_MAIN(TestBridgeFollow)
#include "test_bridge_follow.moc"
