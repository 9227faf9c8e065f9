// The Monitor page against a fake tor on a control port of the test's own:
// messages folded, filtered, bounded and plain whatever tor sends; the
// history from tor's log file or the journal; traffic, circuits, streams
// and relays; New identity answered both ways; the connection made again
// when tor goes or stops answering; and the sentence that says why the
// page cannot reach tor.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <functional>
#include <map>
#include <memory>

#include "fake_control_port.hpp"
#include "system/files.hpp"
#include "system/paths.hpp"
#include "tabs/monitor_tab.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

const std::string FP1 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string FP2 = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string FP3 = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// How the fake tor answers: GETINFO keys from `values` (a value with line
// breaks is sent as data), anything else "250 OK"; every line received is
// kept.
struct FakeTor {
    std::string methods = "NULL";
    std::map<std::string, std::string> values;
    std::vector<std::string> lines;
    // Sent after the reply to a line that starts with the key.
    std::map<std::string, std::string> after;
    // GETINFO of this key begins a reply that never ends.
    std::string never_ends;

    FakeControlPort::Peer peer() {
        FakeControlPort::Peer p;
        p.answer = [this](const std::string& line, bool&) -> std::string {
            lines.push_back(line);
            std::string out = answer(line);
            for (const auto& [start, extra] : after)
                if (line.starts_with(start))
                    out += extra;
            return out;
        };
        return p;
    }

    std::string answer(const std::string& line) {
        if (line == "PROTOCOLINFO 1")
            return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods +
                   "\r\n250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n";
        if (line.starts_with("AUTHENTICATE"))
            return methods == "NULL" ? "250 OK\r\n" : "515 Authentication failed\r\n";
        if (!line.starts_with("GETINFO "))
            return "250 OK\r\n";
        std::string out;
        std::size_t start = 8;
        while (start < line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string::npos)
                end = line.size();
            const std::string key = line.substr(start, end - start);
            start = end + 1;
            if (key == never_ends)
                return "250+" + key + "=\r\nfirst line\r\n";
            auto it = values.find(key);
            if (it == values.end())
                return "552 Unrecognized key \"" + key + "\"\r\n";
            if (it->second.find('\n') == std::string::npos)
                out += "250-" + key + "=" + it->second + "\r\n";
            else
                out += "250+" + key + "=\r\n" + it->second + "\r\n.\r\n";
        }
        return out + "250 OK\r\n";
    }
};

struct Env {
    explicit Env(std::function<void(MonitorTab::Settings&)> monitor = {},
                 const std::string& torrc_extra = {}) {
        port = std::make_unique<FakeControlPort>(tor.peer());
        paths = tree.paths();
        // An empty log file: no history unless a test gives one.
        const std::string log = tree.write("tor-notices.log", "");
        tree.write(paths.TORRC_PATH,
                   "ControlPort 127.0.0.1:" + std::to_string(port->port()) + "\n" +
                       (torrc_extra.empty() ? "Log notice file " + log + "\n" : torrc_extra));
        f = std::make_unique<AppFixture>(paths, std::vector<std::string>{}, std::nullopt,
                                         std::nullopt, std::nullopt, std::move(monitor));
    }
    MonitorTab& open() {
        f->root.show();
        f->pages()->setCurrentIndex(4);
        MonitorTab& m = f->monitor();
        return m;
    }
    bool connected() {
        return f->monitor().connection()->state() == MonitorConnection::State::Open;
    }
    FakeTor tor;
    TempTree tree;
    Paths paths;
    std::unique_ptr<FakeControlPort> port;
    std::unique_ptr<AppFixture> f;
};

std::string tor_event(const std::string& body) {
    return "650 " + body + "\r\n";
}

}  // namespace

class TestMonitorTab : public QObject {
    Q_OBJECT
  private slots:
    // tor's messages: repeats fold into one row, the filters by severity
    // and text, INFO asked of tor only on request, and whatever a message
    // holds shown as plain, bounded text while the page goes on.
    void messages_fold_filter_and_stay_plain() {
        Env e;
        MonitorTab& m = e.open();
        QCOMPARE(e.f->pages()->tabText(4), QStringLiteral("Monitor"));
        QTRY_VERIFY(e.connected());
        QTRY_VERIFY(std::count(e.tor.lines.begin(), e.tor.lines.end(),
                               "SETEVENTS NOTICE WARN ERR BW CIRC STREAM STATUS_CLIENT") == 1);
        for (int i = 0; i < 12; ++i)
            e.port->push(tor_event("NOTICE Heartbeat: Tor's uptime is 0:10 hours."));
        e.port->push(tor_event("WARN <b>bold</b> <img src=\"file:///etc/passwd\"> & more"));
        e.port->push(tor_event("NOTICE esc \x1b[31mred\x1b[0m and \xff\xfe bytes"));
        e.port->push("650 NOTICE " + std::string(1 << 20, 'x') + "\r\n");
        e.port->push(tor_event("ERR after the long line"));
        e.port->push("650+NOTICE\r\nfirst\r\nsecond\r\n.\r\n650 OK\r\n");
        QTRY_COMPARE(m.shown_messages().size(), 6);
        const QStringList shown = m.shown_messages();
        QVERIFY2(shown[0].endsWith(QStringLiteral("[notice] Heartbeat: Tor's uptime is 0:10 hours. "
                                                  "\u00d712")),
                 qPrintable(shown[0]));
        QVERIFY(shown[1].endsWith(
            QStringLiteral("[warn] <b>bold</b> <img src=\"file:///etc/passwd\"> & more")));
        QVERIFY2(shown[2].endsWith(QStringLiteral("[notice] esc \\x1b[31mred\\x1b[0m and "
                                                  "\ufffd\ufffd bytes")),
                 qPrintable(shown[2]));
        QVERIFY(shown[3].size() < 2100);
        QVERIFY(shown[3].endsWith(QStringLiteral("x…")));
        QVERIFY(shown[4].endsWith(QStringLiteral("[err] after the long line")));
        QVERIFY(shown[5].endsWith(QStringLiteral("[notice] first\nsecond")));
        QVERIFY(e.connected());

        auto* severity = named<QComboBox>(&m, "messageSeverity");
        severity->setCurrentIndex(severity->findText(QStringLiteral("Warnings and errors")));
        QCOMPARE(m.shown_messages().size(), 2);
        auto* filter = named<QLineEdit>(&m, "messageFilter");
        filter->setText(QStringLiteral("AFTER THE"));
        QTRY_COMPARE(m.shown_messages().size(), 1);
        filter->clear();
        severity->setCurrentIndex(severity->findText(QStringLiteral("Info and up")));
        QTRY_VERIFY(std::count(e.tor.lines.begin(), e.tor.lines.end(),
                               "SETEVENTS NOTICE WARN ERR BW CIRC STREAM STATUS_CLIENT INFO") == 1);
        e.port->push(tor_event("INFO an info line"));
        QTRY_COMPARE(m.shown_messages().size(), 7);

        // Save… writes what the list shows.
        const std::string saved = e.tree.base() + "/saved.txt";
        e.f->dialogs.paths.push_back(QString::fromStdString(saved));
        m.save_messages();
        QCOMPARE(QString::fromStdString(read_text_file(saved)),
                 m.shown_messages().join(QLatin1Char('\n')) + QLatin1Char('\n'));
    }

    // At most the set number of rows; the oldest go and a line says how
    // many.
    void rows_are_bounded() {
        Env e([](MonitorTab::Settings& s) { s.max_rows = 50; });
        MonitorTab& m = e.open();
        QTRY_VERIFY(e.connected());
        std::string burst;
        for (int i = 0; i < 120; ++i)
            burst += tor_event("NOTICE message " + std::to_string(i));
        e.port->push(burst);
        QTRY_VERIFY(m.shown_messages().size() == 50 &&
                    m.shown_messages().last().endsWith(QStringLiteral("message 119")));
        QVERIFY(m.shown_messages().first().endsWith(QStringLiteral("message 70")));
        QCOMPARE(m.dropped_text(), QStringLiteral("70 older messages were dropped."));
    }

    // What tor logged before the page opened comes first: from the log
    // file the torrc names, from the journal, or a line saying where it
    // is and who may read it.
    void history_comes_first_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("log file") << "file"
                                  << QStringList{
                                         "Dec 18 09:38:11.000 [notice] Bootstrapped 100% "
                                         "(done): Done",
                                         "Dec 18 09:38:12.000 [warn] <i>odd</i>"};
        QTest::newRow("journal") << "journal"
                                 << QStringList{
                                        "2026-12-18T09:38:11+0000 [notice] Bootstrapped 5% "
                                        "(conn): Connecting to a relay"};
        QTest::newRow("unreadable log file")
            << "unreadable"
            << QStringList{
                   "— [notice] tor's earlier messages are in LOG, which this account may "
                   "not read."};
        QTest::newRow("journal, no journalctl")
            << "no journalctl"
            << QStringList{
                   "— [notice] tor's earlier messages are in the journal (journalctl -u "
                   "tor@default), which root and the groups adm and systemd-journal may "
                   "read."};
    }
    void history_comes_first() {
        QFETCH(QString, source);
        QFETCH(QStringList, expected);
        TempTree outside;
        const std::string log = outside.base() + "/notices.log";
        FakeBin bin;
        std::string torrc;
        if (source == QLatin1String("file")) {
            write_text_file(log,
                            "Dec 18 09:38:11.000 [notice] Bootstrapped 100% (done): Done\n"
                            "Dec 18 09:38:12.000 [warn] <i>odd</i>\n");
            torrc = "Log notice file " + log + "\n";
        } else if (source == QLatin1String("unreadable")) {
            torrc = "Log notice file " + log + "/missing\n";
            for (QString& line : expected)
                line.replace(QStringLiteral("LOG"), QString::fromStdString(log + "/missing"));
        } else {
            torrc = "Log notice syslog\n";
        }
        bin.add_recorder("journalctl",
                         "echo '2026-12-18T09:38:11+0000 host Tor[12]: Bootstrapped 5% (conn): "
                         "Connecting to a relay'");
        const bool journal = source == QLatin1String("journal");
        Env e(
            [&](MonitorTab::Settings& s) {
                if (journal)
                    s.history.journalctl = bin.dir() + "/journalctl";
            },
            torrc);
        MonitorTab& m = e.open();
        QSignalSpy shown(&m, &MonitorTab::history_shown);
        QTRY_VERIFY(e.connected());
        e.port->push(tor_event("NOTICE live"));
        QTRY_COMPARE(m.shown_messages().size(), expected.size() + 1);
        QStringList got = m.shown_messages();
        QVERIFY(got.takeLast().endsWith(QStringLiteral("[notice] live")));
        QCOMPARE(got, expected);
        if (journal)
            QCOMPARE(bin.calls("journalctl"),
                     (std::vector<QStringList>{{"-u", "tor@default", "-n", "200", "-o", "short-iso",
                                                "--no-pager", "-q"}}));
    }

    // Traffic from the cache and BW events, the totals, the circuits with
    // their hops' nicknames and countries, a relay's details, streams with
    // the exit they leave from, and events tor never announced.
    void traffic_circuits_and_streams() {
        Env e;
        e.tor.values = {
            {"status/bootstrap-phase", "NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\""},
            {"traffic/read", "1048576"},
            {"traffic/written", "2048"},
            {"bw-event-cache", "100,10 200,20 300,30"},
            {"circuit-status", "5 BUILT $" + FP1 + "~guard,$" + FP2 + "~middle,$" + FP3 +
                                   "~exit BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL "
                                   "TIME_CREATED=2026-12-18T09:38:11.123456\n"
                                   "7 EXTENDED $" +
                                   FP1 + "~guard PURPOSE=GENERAL"},
            {"stream-status", ""},
            {"ns/id/" + FP1,
             "r guard qqqq rrrr 2026-12-18 09:00:00 192.0.2.1 9001 0\n"
             "s Fast Guard Running Stable Valid\nw Bandwidth=2000"},
            {"ns/id/" + FP3,
             "r exit qqqq rrrr 2026-12-18 09:00:00 198.51.100.7 443 0\n"
             "s Exit Fast Running Valid\nw Bandwidth=50"},
            {"ip-to-country/192.0.2.1", "de"},
            {"ip-to-country/198.51.100.7", "us"},
        };
        MonitorTab& m = e.open();
        QTRY_VERIFY(e.connected());
        auto* views = named<QTabWidget>(&m, "monitorViews");
        views->setCurrentIndex(2);
        QTRY_COMPARE(m.circuit_texts(),
                     (QStringList{"5 GENERAL BUILT: guard (de) → middle (?\?) → exit (us)",
                                  "7 GENERAL EXTENDED: guard (de)"}));
        QCOMPARE(named<QLabel>(&m, "monitorBootstrap")->text(),
                 QStringLiteral("Bootstrapped 100% (done)"));
        // The prefill from the cache and live BW events both count.
        e.port->push(tor_event("BW 4096 512"));
        QTRY_COMPARE(m.totals_text(),
                     QStringLiteral("Since tor started: 1.0 MiB down, 2.5 KiB up"));
        double read = 0, written = 0;
        for (const TrafficHistory::Point& p : m.traffic_points(TrafficHistory::Span::Minutes5)) {
            read += p.known ? p.read : 0;
            written += p.known ? p.written : 0;
        }
        QCOMPARE(read, 100.0 + 200 + 300 + 4096);
        QCOMPARE(written, 10.0 + 20 + 30 + 512);

        // A hop selected shows what tor says of the relay.
        auto* tree = named<QTreeWidget>(&m, "circuits");
        tree->topLevelItem(0)->setExpanded(true);
        tree->setCurrentItem(tree->topLevelItem(0)->child(2));
        QTRY_VERIFY2(named<QLabel>(&m, "relayDetails")
                         ->text()
                         .contains(QStringLiteral("198.51.100.7:443 (us) • flags: Exit Fast "
                                                  "Running Valid • bandwidth: ")),
                     qPrintable(named<QLabel>(&m, "relayDetails")->text()));
        tree->setCurrentItem(tree->topLevelItem(0)->child(1));
        QTRY_VERIFY(named<QLabel>(&m, "relayDetails")
                        ->text()
                        .endsWith(QStringLiteral("tor has not described this relay")));

        // A stream leaves through the exit of its circuit; events for
        // circuits never announced do no harm.
        e.port->push(
            tor_event("STREAM 21 SUCCEEDED 5 192.0.2.80:80 SOURCE_ADDR=127.0.0.1:40000 "
                      "PURPOSE=USER"));
        e.port->push(tor_event("CIRC 99 CLOSED REASON=FINISHED"));
        e.port->push(tor_event("CIRC 8 LAUNCHED BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL"));
        e.port->push(tor_event("CIRC 7 CLOSED $" + FP1 + "~guard PURPOSE=GENERAL REASON=FINISHED"));
        QTRY_COMPARE(m.stream_texts(), (QStringList{"21 192.0.2.80:80 SUCCEEDED via exit (us)"}));
        QTRY_COMPARE(m.circuit_texts(),
                     (QStringList{"5 GENERAL BUILT: guard (de) → middle (?\?) → exit (us)",
                                  "8 GENERAL LAUNCHED: "}));
    }

    // New identity: tor's OK says new circuits; within tor's ten seconds
    // its rate-limit notice becomes the wait; a later one inside the same
    // window says what is left; a restarted tor has no window.
    void new_identity_both_ways() {
        Env e;
        MonitorTab& m = e.open();
        QTRY_VERIFY(e.connected());
        QSignalSpy answered(&m, &MonitorTab::newnym_answered);
        m.new_identity();
        QTRY_COMPARE(answered.size(), 1);
        QCOMPARE(m.newnym_text(), QStringLiteral("tor will use new circuits for new connections."));
        e.tor.after["SIGNAL NEWNYM"] =
            tor_event("NOTICE Rate limiting NEWNYM request: delaying by 9 second(s)");
        m.new_identity();
        QTRY_COMPARE(answered.size(), 2);
        QCOMPARE(m.newnym_text(),
                 QStringLiteral("tor allows one new identity every 10 s: new circuits in 9 s."));
        e.tor.after.clear();
        m.new_identity();
        QTRY_COMPARE(answered.size(), 3);
        QVERIFY2(m.newnym_text().startsWith(
                     QStringLiteral("tor allows one new identity every 10 s: new circuits in ")),
                 qPrintable(m.newnym_text()));
        QCOMPARE(std::count(e.tor.lines.begin(), e.tor.lines.end(), "SIGNAL NEWNYM"), 3);

        // After a restart through the program, inside the old tor's window:
        // the new tor's first one is at once.
        m.tor_restarted();
        QTRY_VERIFY(e.connected());
        m.new_identity();
        QTRY_COMPARE(answered.size(), 4);
        QCOMPARE(m.newnym_text(), QStringLiteral("tor will use new circuits for new connections."));
    }

    // When tor goes the page says so and comes back by itself; a reply that
    // never ends makes the connection afresh instead of holding the page.
    void reconnects_when_tor_goes() {
        Env e(
            [](MonitorTab::Settings& s) { s.connection.timeout = std::chrono::milliseconds(800); });
        MonitorTab& m = e.open();
        // Only the page asks for events (the status line connects too).
        auto logins = [&] {
            return std::count_if(e.tor.lines.begin(), e.tor.lines.end(),
                                 [](const std::string& l) { return l.starts_with("SETEVENTS"); });
        };
        QTRY_VERIFY(e.connected());
        QCOMPARE(logins(), 1);
        e.port->close_all();
        QTRY_COMPARE(m.connection_text(),
                     QStringLiteral("tor's control connection closed: reconnecting…"));
        QTRY_VERIFY(e.connected());
        QCOMPARE(logins(), 2);
        QVERIFY(m.connection_text().startsWith(QStringLiteral("Connected to tor at 127.0.0.1:")));

        // A restart through the program: reached again at once.
        m.tor_restarted();
        QTRY_COMPARE(logins(), 3);
        QTRY_VERIFY(e.connected());

        e.tor.never_ends = "ns/id/" + FP1;
        e.port->push(tor_event("CIRC 9 EXTENDED $" + FP1 + "~guard PURPOSE=GENERAL"));
        QTRY_VERIFY_WITH_TIMEOUT(logins() >= 4, 10000);
        e.tor.never_ends.clear();
        QTRY_VERIFY(e.connected());
    }

    // Without a way in, the page says why and what helps, with the
    // account's own name; nothing else is sent.
    void says_what_gives_access() {
        Env e;
        e.tor.methods = "HASHEDPASSWORD";
        MonitorTab& m = e.open();
        QTRY_VERIFY(e.f->monitor().connection()->state() == MonitorConnection::State::Refused);
        const QString account = QString::fromStdString(own_user_name());
        QCOMPARE(m.connection_text(),
                 QStringLiteral("Monitor needs tor's control connection. Use Run as Admin, type "
                                "the control password in Edit Configuration, or add your account "
                                "to the debian-tor group (sudo adduser ") +
                     account + QStringLiteral(" debian-tor, then log in again)."));
        for (const std::string& line : e.tor.lines)
            QCOMPARE(line, std::string("PROTOCOLINFO 1"));
        QVERIFY(!named<QPushButton>(&m, "newIdentity")->isEnabled());
    }

    // A connection that another user takes gets no password or cookie, and
    // the page says whose it is.
    void foreign_listener_gets_no_secret() {
        DUDIRID_REQUIRE_ROOT("a connection taken by another user needs root");
        Env e;
        FakeControlPort::Peer taken_by_nobody = e.tor.peer();
        taken_by_nobody.accept_as_nobody = true;
        e.port = std::make_unique<FakeControlPort>(taken_by_nobody);
        e.tree.write(e.paths.TORRC_PATH,
                     "ControlPort 127.0.0.1:" + std::to_string(e.port->port()) + "\n");
        MonitorTab& m = e.open();
        QTRY_VERIFY(m.connection()->state() == MonitorConnection::State::Refused);
        QCOMPARE(m.connection()->refusal(), MonitorConnection::Refusal::Foreign);
        QCOMPARE(m.connection_text(), QStringLiteral("127.0.0.1:") +
                                          QString::number(e.port->port()) +
                                          QStringLiteral(" is not tor's (held by uid 65534): "
                                                         "Monitor sent it no password or cookie."));
        for (const std::string& line : e.tor.lines)
            QVERIFY(!line.starts_with("AUTHENTICATE"));
    }
};

QTEST_MAIN(TestMonitorTab)
#include "test_monitor_tab.moc"
