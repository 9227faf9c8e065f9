// tor's control protocol without a peer: replies and events framed as they
// arrive in pieces, GETINFO values, and the values tor reports (bootstrap
// phase, entry guards, OR connections, log events) read from them.
#include <QTest>
#include <string>
#include <vector>

#include "system/control_protocol.hpp"
#include "system/control_values.hpp"

using namespace dudirid;

namespace {

// Bytes outside printable ASCII as "\xNN", to compare what was kept.
QString escaped(std::string_view s) {
    // The cast matters: where char is signed, 0xff would widen to a negative int and print as
    // "\xffffffff" instead of "\xff". Tab and DEL lie outside 0x20..0x7e, so they are escaped as
    // well.
    QString out;
    for (char c : s) {
        if (c >= 0x20 && c <= 0x7e)
            out += QChar(c);
        else
            out += QString::asprintf("\\x%02x", static_cast<unsigned char>(c));
    }
    return out;
}

// Decodes as UTF-8, so bytes that are not valid UTF-8 do not survive the trip. Rows that check
// such bytes render them with escaped() instead.
QString q(std::string_view s) {
    return QString::fromStdString(std::string(s));
}

// Both fingerprints are 40 upper-case hex digits. Rows derive their variants from them with
// toLower() or left(39), so the digits have to stay upper case and at full length.
const std::string FP = "A0354502BC80F53F488206C7DE6E741430293160";
const std::string FP2 = "2B280B23E1107BB62ABFC40DDCC8824814F80A72";
const std::string MISSING =
    "Managed proxy \"/nonexistent/obfs4proxy\" having PID 84 terminated with status code 1";

// A message as "code keyword: line, line[data, data]".
QString shown(const ControlMessage& m) {
    // Renders the whole message into one string, so a single QCOMPARE covers the code, the
    // keyword, the line order and the data blocks, and a failure prints both sides readably.
    QStringList lines;
    for (const ControlMessage::Line& l : m.lines) {
        QString line = q(l.text);
        // An absent data block and an empty one look different: the first adds nothing, the second
        // adds "[]".
        if (l.data) {
            QStringList data;
            for (const std::string& d : *l.data)
                data << q(d);
            line += "[" + data.join(", ") + "]";
        }
        lines << line;
    }
    // A reply has an empty keyword here, which gives "250 : OK" with a blank before the colon. An
    // event shows its first word twice, as in "650 BW: BW 10 20", because the keyword also stays
    // in the line's text.
    return QString::number(m.code) + " " + q(m.keyword()) + ": " + lines.join(", ");
}

}  // namespace

// Qt Test runs each private slot as a test and pairs it by name with the slot ending in _data,
// which fills the table first. The test then runs once per row. Renaming one slot of a pair
// without the other cuts the test off from its rows.
class TestControlProtocol : public QObject {
    Q_OBJECT

  private slots:
    // The one framer, fed all at once and a byte at a time: the same
    // messages, and broken at the same byte.
    void framer_data() {
        // Values streamed into a row are matched to the columns by position and type, and QFETCH
        // looks them up by column name, so a new column needs a value at the same place in every
        // row.
        QTest::addColumn<QByteArray>("bytes");
        // The zero-based index of the byte whose feed() first returns false when bytes come one at
        // a time.
        QTest::addColumn<int>("broken_at");     // -1: never
        QTest::addColumn<QString>("messages");  // "|" between
        QTest::addColumn<QString>("pending");   // unfinished message and line
        QTest::newRow("reply and event")
            << QByteArray("250 OK\r\n650 BW 10 20\r\n") << -1 << "250 : OK|650 BW: BW 10 20"
            << "";
        QTest::newRow("multi-line reply")
            << QByteArray("250-version=0.4.9.11\r\n250-config-file=/etc/tor/torrc\r\n250 OK\r\n")
            << -1 << "250 : version=0.4.9.11, config-file=/etc/tor/torrc, OK"
            << "";
        // A lone "." ends the block, and a data line that starts with a dot arrives with one more
        // in front. So "..x" is kept as ".x" and ".." as ".", and neither ends the block early.
        QTest::newRow("data with dots")
            << QByteArray("250+circuit-status=\r\n1 BUILT $A\r\n..x\r\n..\r\n.\r\n250 OK\r\n") << -1
            << "250 : circuit-status=[1 BUILT $A, .x, .], OK"
            << "";
        QTest::newRow("multi-line event")
            << QByteArray("650-CIRC 1 BUILT\r\n650 OK\r\n") << -1 << "650 CIRC: CIRC 1 BUILT, OK"
            << "";
        QTest::newRow("event between replies")
            << QByteArray(
                   "250 OK\r\n650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=5 TAG=conn\r\n"
                   "552 Unrecognized key\r\n")
            << -1
            << "250 : OK|650 STATUS_CLIENT: STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=5 "
               "TAG=conn|552 : Unrecognized key"
            << "";
        // Three things are in flight at once: the line a=b, the closed data block of c, and the
        // piece "250 O" that has no line end yet. The first two belong to the unfinished message,
        // the last is the pending line, and " / " separates them.
        QTest::newRow("unfinished") << QByteArray("250-a=b\r\n250+c=\r\nd\r\n250 O") << -1 << ""
                                    << "a=b, c=[d] / 250 O";
        // The CR is held back from the pending text: it shows "250 OK", since only the next byte
        // tells whether the CR belongs to a line end.
        QTest::newRow("CR waiting for its LF") << QByteArray("250 OK\r") << -1 << ""
                                               << "250 OK";
        // Each byte is printable, so nothing is refused until the line is complete. The text takes
        // 0 to 23, CR is 24, and the LF at 25 is where the missing status code shows.
        QTest::newRow("HTTP") << QByteArray("HTTP/1.1 400 Bad Request\r\n") << 25 << ""
                              << "";
        QTest::newRow("POP3") << QByteArray("+OK POP3 ready\r\n") << 15 << ""
                              << "";
        // The LF at index 6 follows "250 OK" with no CR before it, which the strict framing
        // refuses on the spot.
        QTest::newRow("bare LF") << QByteArray("250 OK\n") << 6 << ""
                                 << "";
        // Refused at index 4, as soon as the byte arrives and without waiting for a line end. The
        // blank after \x01 also stops the hex escape from taking in further characters.
        QTest::newRow("control byte before the line ends") << QByteArray("250-\x01 more") << 4 << ""
                                                           << "";
        // The first line takes bytes 0 to 6 and the second ends with the LF at 13. Only then is
        // its code 650 compared with the 250 of the message still open.
        QTest::newRow("code changes") << QByteArray("250-a\r\n650 b\r\n") << 13 << ""
                                      << "";
        // The reader gives up while the line is still growing: index MAX_CONTROL_LINE_BYTES + 1
        // comes before this row's CR, which sits at MAX_CONTROL_LINE_BYTES + 9. A peer that sends
        // no line end therefore cannot fill memory.
        QTest::newRow("line over the cap")
            << "650 WARN " + QByteArray(int(MAX_CONTROL_LINE_BYTES), 'x') + "\r\n"
            << int(MAX_CONTROL_LINE_BYTES) + 1 << ""
            << "";
    }
    void framer() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, broken_at);
        QFETCH(QString, messages);
        QFETCH(QString, pending);
        // Collects what is complete so far. It runs after every single byte below, so take() has
        // to hand over each message once; otherwise the bytewise list would repeat messages and
        // differ from the whole one.
        auto render = [](ControlReader& r, QStringList& got) {
            for (const ControlMessage& m : r.take())
                got << shown(m);
        };
        auto unfinished = [](const ControlReader& r) {
            QStringList lines;
            // shown() gives "250 : a=b, c=[d]" and section() drops everything up to the first ":
            // ", leaving "a=b, c=[d]" to compare.
            if (r.unfinished())
                lines << shown(*r.unfinished()).section(": ", 1);
            if (!r.pending().empty())
                lines << q(r.pending());
            return lines.join(" / ");
        };
        ControlReader whole;
        QStringList got_whole;
        QCOMPARE(whole.feed(bytes.toStdString()), broken_at < 0);
        render(whole, got_whole);
        ControlReader bytewise;
        QStringList got_bytewise;
        int broke = -1;
        // Stops at the first refused byte. A broken reader refuses all that follows, so going on
        // would overwrite the index with a later one.
        for (int i = 0; i < bytes.size() && broke < 0; ++i) {
            if (!bytewise.feed(std::string(1, bytes[i])))
                broke = i;
            render(bytewise, got_bytewise);
        }
        QCOMPARE(broke, broken_at);
        // Rows that break are checked for the position only. Their messages and pending columns
        // are not compared.
        if (broken_at >= 0)
            return;
        QCOMPARE(got_whole.join("|"), messages);
        QCOMPARE(got_bytewise.join("|"), messages);
        QCOMPARE(unfinished(whole), pending);
        QCOMPARE(unfinished(bytewise), pending);
    }

    // The short exchanges read all that came at once, capped.
    void received_data() {
        // read says whether a result comes back at all. The two counts are compared only when it
        // does.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("read");
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("lines");
        QTest::newRow("nothing") << QByteArray() << true << 0 << 0;
        // Complete lines count even when their message is still open: OK, a=b, OK and x make 4
        // lines, but only the two messages closed by "250 OK" count. The trailing "25" has no line
        // end and counts for neither.
        QTest::newRow("two replies, a third begun")
            << QByteArray("250 OK\r\n250-a=b\r\n250 OK\r\n250-x\r\n25") << true << 2 << 4;
        // "250-X " is 6 bytes, so the total is exactly MAX_REPLY_BYTES and is accepted. Without a
        // line end there is no line and no message to count.
        QTest::newRow("at the cap")
            << "250-X " + QByteArray(int(MAX_REPLY_BYTES) - 6, 'a') << true << 0 << 0;
        // One byte more than the row above and otherwise the same, so size alone decides the
        // refusal.
        QTest::newRow("past the cap, valid so far")
            << "250-X " + QByteArray(int(MAX_REPLY_BYTES) - 5, 'a') << false << 0 << 0;
        QTest::newRow("garbage") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << false << 0 << 0;
    }
    void received() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, read);
        QFETCH(int, messages);
        QFETCH(int, lines);
        const std::optional<Received> got = read_received(bytes.toStdString());
        QCOMPARE(bool(got), read);
        if (!got)
            return;
        QCOMPARE(int(got->messages.size()), messages);
        QCOMPARE(int(got->line_count()), lines);
    }

    void getinfo_command() {
        // The qualified name is needed: inside the class, the slot getinfo_command hides the free
        // function of the same name.
        QCOMPARE(dudirid::getinfo_command({"circuit-status", "traffic/read"}),
                 std::string("GETINFO circuit-status traffic/read\r\n"));
    }

    // The GETINFO value and the STATUS_CLIENT event read by one parser.
    void bootstrap_phase_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("progress");  // -1: none
        QTest::addColumn<QString>("tag");
        QTest::newRow("GETINFO") << QByteArray(
                                        "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=45 "
                                        "TAG=loading_descriptors SUMMARY=\"Loading\"\r\n250 OK\r\n")
                                 << 45 << "loading_descriptors";
        QTest::newRow("event") << QByteArray(
                                      "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done "
                                      "SUMMARY=\"Done\"\r\n")
                               << 100 << "done";
        // The keyword fits but the action is not BOOTSTRAP, so the parser yields no phase instead
        // of one with progress 0.
        QTest::newRow("another status event")
            << QByteArray("650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n") << -1 << "";
        // The words after the severity look like a phase, but the event's keyword is NOTICE and
        // not STATUS_CLIENT, so they must not be taken for one.
        QTest::newRow("a log event")
            << QByteArray("650 NOTICE BOOTSTRAP PROGRESS=5 TAG=x\r\n") << -1 << "";
    }
    void bootstrap_phase() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, progress);
        QFETCH(QString, tag);
        ControlReader r;
        QVERIFY(r.feed(bytes.toStdString()));
        const std::vector<ControlMessage> m = r.take();
        // Has to come before m[0] is used: QCOMPARE returns from the slot on failure, so an empty
        // vector is not indexed.
        QCOMPARE(m.size(), std::size_t(1));
        std::optional<BootstrapPhase> phase;
        if (m[0].is_event()) {
            phase = bootstrap_event(m[0]);
        } else {
            // The result holds one list of lines per key asked for, in the order asked. The phase
            // is a single line, so exactly one is required before it is parsed.
            const auto values = getinfo_values(m[0], {"status/bootstrap-phase"});
            QVERIFY(values && (*values)[0].size() == 1);
            phase = parse_bootstrap_phase((*values)[0][0]);
        }
        // A missing phase becomes -1 and an empty tag, which lets rows with and without a phase
        // share the same two comparisons.
        QCOMPARE(phase ? phase->progress : -1, progress);
        QCOMPARE(phase ? q(phase->tag) : QString(), tag);
    }

    void reader_data() {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("messages");  // code:first line text, "|" between
        auto row = [](const char* name, QStringList chunks, bool ok, const char* messages) {
            QTest::newRow(name) << chunks << ok << QString(messages);
        };
        row("one line", {"250 OK\r\n"}, true, "250:OK");
        // The cuts fall inside the code, between CR and LF, and inside the text, and the last
        // chunk ends one message and brings another. Only the first line of each message is
        // listed, so "250:a=b" stands for the lines a=b and OK.
        row("split anywhere", {"25", "0-a=b\r", "\n250 O", "K\r\n650 WARN x\r\n"}, true,
            "250:a=b|650:WARN x");
        row("data block", {"250+entry-guards=\r\n$AB up\r\n..dot\r\n.\r\n250 OK\r\n"}, true,
            "250:entry-guards=");
        row("unfinished", {"250-a=b\r\n250 O"}, true, "");
        row("bare LF", {"250 OK\n"}, false, "");
        row("CR inside a line", {"250 O\rK\r\n"}, false, "");
        row("not printable", {"650 WARN caf\xc3\xa9\r\n"}, false, "");
        row("code changes", {"250-a=b\r\n251 OK\r\n"}, false, "");
        row("no code", {"OK\r\n"}, false, "");
        row("1xx", {"150 OK\r\n"}, false, "");
        row("bad separator", {"250/OK\r\n"}, false, "");
        row("line over the cap", {"650 WARN " + QString(5000, 'x') + "\r\n"}, false, "");
        // The same length as the row above but without a line end: the cap also holds for the rest
        // that is still waiting.
        row("rest over the cap", {"650 WARN " + QString(5000, 'x')}, false, "");
        QString many;
        // Each line is 4008 bytes with its line end, 80160 in all. The lines have to stay below
        // the line cap while the sum exceeds the message cap, or the row would test the wrong
        // limit.
        for (int i = 0; i < 20; ++i)
            many += "250-k=" + QString(4000, 'y') + "\r\n";
        row("message over the cap", {many}, false, "");
    }
    void reader() {
        QFETCH(QStringList, chunks);
        QFETCH(bool, ok);
        QFETCH(QString, messages);
        ControlReader r;
        bool fed = true;
        QStringList got;
        for (const QString& c : chunks) {
            // feed() stands left of && so that every chunk is fed even after one was refused; the
            // other way round, && would skip it. toLatin1() turns the decoded e-acute of the "not
            // printable" row into the single byte 0xe9, which is still outside printable ASCII.
            fed = r.feed(c.toLatin1().toStdString()) && fed;
            for (const ControlMessage& m : r.take())
                got << QString::number(m.code) + ":" + q(m.lines.front().text);
        }
        QCOMPARE(fed, ok);
        QCOMPARE(r.broken(), !ok);
        if (ok)
            QCOMPARE(got.join("|"), messages);
        // Once broken it takes nothing more.
        if (!ok)
            QVERIFY(!r.feed("250 OK\r\n"));
    }

    void data_lines_unescaped() {
        ControlReader r;
        QVERIFY(r.feed("250+entry-guards=\r\n$AB up\r\n..dot\r\n.\r\n250 OK\r\n"));
        std::vector<ControlMessage> m = r.take();
        QCOMPARE(m.size(), std::size_t(1));
        QCOMPARE(m[0].lines.size(), std::size_t(2));
        QVERIFY(m[0].lines[0].data);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(*m[0].lines[0].data, (std::vector<std::string>{"$AB up", ".dot"}));
        // The closing OK line carries no data block at all, which is not the same as carrying an
        // empty one.
        QVERIFY(!m[0].lines[1].data);
    }

    void getinfo_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("values");  // lines joined by ",", keys by "|"
        auto row = [](const char* name, const std::string& reply, bool ok, const char* values) {
            QTest::newRow(name) << q(reply) << ok << QString::fromUtf8(values);
        };
        // Covers both ways a value arrives: on the key's own line, and as a data block after
        // "key=". The string built for the expected values lives until the call ends, and row()
        // copies it into a QString before that.
        row("recorded",
            "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=30 TAG=loading_status "
            "SUMMARY=\"x\"\r\n250+entry-guards=\r\n$" +
                FP + "~Nick up\r\n.\r\n250-orconn-status=$" + FP + " NEW\r\n250 OK\r\n",
            true,
            ("NOTICE BOOTSTRAP PROGRESS=30 TAG=loading_status SUMMARY=\"x\"|$" + FP + "~Nick up|$" +
             FP + " NEW")
                .c_str());
        row("error", "552 Unrecognized key \"entry-guards\"\r\n", false, "");
        row("missing key",
            "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=0 TAG=starting\r\n250 OK\r\n",
            false, "");
        // The same three keys as the test asks for, but with the first two swapped. Values are
        // returned by position, so another order is refused and not sorted out.
        row("keys out of order",
            "250-entry-guards=\r\n250-status/bootstrap-phase=x\r\n"
            "250-orconn-status=\r\n250 OK\r\n",
            false, "");
        // The third key sits on the line that ends the message, where the closing OK is required.
        row("no closing OK",
            "250-status/bootstrap-phase=x\r\n250-entry-guards=\r\n"
            "250 orconn-status=\r\n",
            false, "");
        // A value is either on the key's line or in the data block. Here "y" and "z" give both,
        // and the whole reply is refused.
        row("data line after its key's value",
            "250-status/bootstrap-phase=x\r\n"
            "250+entry-guards=y\r\nz\r\n.\r\n"
            "250-orconn-status=\r\n250 OK\r\n",
            false, "");
        // An empty value is a valid answer and keeps its place, so the three keys join to "x||".
        row("empty values",
            "250-status/bootstrap-phase=x\r\n250-entry-guards=\r\n"
            "250-orconn-status=\r\n250 OK\r\n",
            true, "x||");
    }
    void getinfo() {
        QFETCH(QString, reply);
        QFETCH(bool, ok);
        QFETCH(QString, values);
        ControlReader r;
        QVERIFY(r.feed(reply.toStdString()));
        std::vector<ControlMessage> m = r.take();
        QCOMPARE(m.size(), std::size_t(1));
        auto got =
            getinfo_values(m[0], {"status/bootstrap-phase", "entry-guards", "orconn-status"});
        // One bad key refuses the whole reply; there is no partial result to look at, hence the
        // early return for such rows.
        QCOMPARE(bool(got), ok);
        if (!ok)
            return;
        QStringList keys;
        for (const std::vector<std::string>& v : *got) {
            QStringList lines;
            for (const std::string& l : v)
                lines << q(l);
            keys << lines.join(",");
        }
        QCOMPARE(keys.join("|"), values);
    }

    void entry_guards_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("parsed");  // fp/nick/status/since, ";" between; "-": refused
        auto row = [](const char* name, QStringList lines, const QString& parsed) {
            QTest::newRow(name) << lines << parsed;
        };
        const QString fp = q(FP);
        row("none", {}, "");
        // Absent fields stay as empty strings between the slashes: no nickname gives "//" and no
        // time leaves the last slash bare.
        row("never connected", {"$" + fp + " never-connected"}, fp + "//never-connected/");
        row("up with nickname", {"$" + fp + "~LocalObfs4Bridge up"}, fp + "/LocalObfs4Bridge/up/");
        row("old named form", {"$" + fp + "=Named up"}, fp + "/Named/up/");
        // The fingerprint is accepted in lower case but comes out in upper case, so entries can be
        // compared as plain strings.
        row("lower-case fingerprint", {"$" + fp.toLower() + " up"}, fp + "//up/");
        row("down since", {"$" + fp + " down 2025-01-02 03:04:05", "$" + q(FP2) + "~B up"},
            fp + "//down/2025-01-02 03:04:05;" + q(FP2) + "/B/up/");
        row("no dollar", {fp + " up"}, "-");
        // 39 hex digits, one fewer than a fingerprint has.
        row("short fingerprint", {"$" + fp.left(39) + " up"}, "-");
        row("no status", {"$" + fp}, "-");
        row("upper-case status", {"$" + fp + " UP"}, "-");
        row("bad time", {"$" + fp + " down yesterday"}, "-");
        row("long nickname", {"$" + fp + "~" + QString(20, 'n') + " up"}, "-");
        row("two blanks", {"$" + fp + "  up"}, "-");
        QStringList many;
        // The <= makes one line more than MAX_LISTED_ENTRIES. The lines are well formed, so the
        // count is what gets the list refused.
        for (std::size_t i = 0; i <= MAX_LISTED_ENTRIES; ++i)
            many << "$" + fp + " up";
        row("over the cap", many, "-");
    }
    void entry_guards() {
        QFETCH(QStringList, lines);
        QFETCH(QString, parsed);
        std::vector<std::string> in;
        for (const QString& l : lines)
            in.push_back(l.toStdString());
        auto got = parse_entry_guards(in);
        // "-" and "" are different outcomes: "-" expects no result at all, while "" expects a
        // result that holds no entries, as when tor lists no guards.
        if (parsed == "-") {
            QVERIFY(!got);
            return;
        }
        QVERIFY(got);
        QStringList out;
        for (const GuardEntry& g : *got)
            out << q(g.relay.fingerprint + "/" + g.relay.nickname + "/" + g.status + "/" + g.since);
        QCOMPARE(out.join(";"), parsed);
    }

    void orconn_status_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("parsed");  // fp/nick or address, status; "-": refused
        auto row = [](const char* name, QStringList lines, const QString& parsed) {
            QTest::newRow(name) << lines << parsed;
        };
        const QString fp = q(FP);
        row("none", {}, "");
        row("connected", {"$" + fp + "~LocalObfs4Bridge CONNECTED"},
            fp + "/LocalObfs4Bridge CONNECTED");
        row("launched", {"$" + fp + " LAUNCHED"}, fp + "/ LAUNCHED");
        // A connection may be listed by address and port instead of by relay. IPv4 and bracketed
        // IPv6 are accepted, while the host name further down is refused.
        row("by address", {"127.0.0.1:47002 NEW", "[2001:db8::1]:443 LAUNCHED"},
            "127.0.0.1:47002 NEW;[2001:db8::1]:443 LAUNCHED");
        row("lower-case status", {"$" + fp + " connected"}, "-");
        row("no status", {"$" + fp}, "-");
        row("host name", {"bridge.example:443 NEW"}, "-");
        // A "~" promises a nickname, so an empty one after it refuses the entry.
        row("bad relay", {"$" + fp + "~ NEW"}, "-");
    }
    void orconn_status() {
        QFETCH(QStringList, lines);
        QFETCH(QString, parsed);
        std::vector<std::string> in;
        for (const QString& l : lines)
            in.push_back(l.toStdString());
        auto got = parse_orconn_status(in);
        if (parsed == "-") {
            QVERIFY(!got);
            return;
        }
        QVERIFY(got);
        QStringList out;
        // An entry carries either a relay or an address. The relay is tested first because it is
        // optional and may only be dereferenced when set.
        for (const OrConnEntry& c : *got)
            out << q((c.relay ? c.relay->fingerprint + "/" + c.relay->nickname : c.address) + " " +
                     c.status);
        QCOMPARE(out.join(";"), parsed);
    }

    void log_events_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>(
            "parsed");  // severity word, ":" and the text; "-": not a log line
        auto row = [](const char* name, const std::string& event, const std::string& parsed) {
            QTest::newRow(name) << q(event) << q(parsed);
        };
        row("warning", "650 WARN " + MISSING + "\r\n", "warn:" + MISSING);
        row("notice", "650 NOTICE Bootstrapped 2% (conn_done_pt): x\r\n",
            "notice:Bootstrapped 2% (conn_done_pt): x");
        // From tor 0.4.9 after "SIGNAL NEWNYM" twice and a wrong SETCONF.
        row("tor's newnym notice",
            "650 NOTICE Rate limiting NEWNYM request: delaying by 9 second(s)\r\n",
            "notice:Rate limiting NEWNYM request: delaying by 9 second(s)");
        row("tor's warning", "650 WARN Couldn't parse address \"bogus:x\" for SocksPort\r\n",
            "warn:Couldn't parse address \"bogus:x\" for SocksPort");
        row("tor's info",
            "650 INFO should_delay_dir_fetches(): Delaying dir fetches (DisableNetwork is set)\r\n",
            "info:should_delay_dir_fetches(): Delaying dir fetches (DisableNetwork is set)");
        row("debug and err", "650 ERR x\r\n", "err:x");
        // The blank after the severity is what makes this a log line with empty text. The
        // "severity alone" row lacks that blank and is no log line.
        row("empty message", "650 WARN \r\n", "warn:");
        // Data lines are joined with a newline and no trailing one, after the doubled dot is
        // undone: "a" and "..b" give "a\n.b". The closing OK is not part of the text.
        row("multi-line data", "650+WARN\r\na\r\n..b\r\n.\r\n650 OK\r\n", "warn:a\n.b");
        // The control byte 0x01 becomes the four visible characters \x01, while the tab is kept as
        // it is.
        row("data lines made plain", "650+NOTICE\r\n\x01\tx\r\n.\r\n650 OK\r\n", "notice:\\x01\tx");
        row("other event", "650 CIRC 1 LAUNCHED\r\n", "-");
        row("lower case keyword", "650 notice x\r\n", "notice:x");
        row("severity without blank", "650 WARNx\r\n", "-");
        row("severity alone", "650 WARN\r\n", "-");
        row("multi-line", "650-WARN a\r\n650 OK\r\n", "-");
        // A log line has its text either after the severity or in the data block. With both, as
        // here, it is not taken.
        row("data after words", "650+WARN a\r\nb\r\n.\r\n650 OK\r\n", "-");
        row("a reply", "250 WARN a\r\n", "-");
    }
    void log_events() {
        QFETCH(QString, event);
        QFETCH(QString, parsed);
        ControlReader r;
        // Rows go through the strict reader first. Only an event holding byte 0x01 may be refused
        // there.
        QVERIFY(r.feed(event.toStdString()) || event.contains(QChar(1)));
        // The reader is replaced, not reused, because the refusal above left it broken and it
        // would take nothing more.
        if (event.contains(QChar(1))) {
            // Control bytes come only through the lenient reader.
            r = ControlReader(MAX_CONTROL_LINE_BYTES, MAX_CONTROL_MESSAGE_BYTES, Framing::Lenient);
            QVERIFY(r.feed(event.toStdString()));
        }
        std::vector<ControlMessage> m = r.take();
        QCOMPARE(m.size(), std::size_t(1));
        std::optional<LogEvent> line = log_event(m[0]);
        if (parsed == "-") {
            QVERIFY(!line);
            return;
        }
        QVERIFY(line);
        QCOMPARE(QString(severity_word(line->severity)) + ":" + q(line->text), parsed);
    }

    // The lenient reader: every row fed at once and in 1-byte pieces, with
    // caps of 16 bytes a line and 64 a message unless the row says 0.
    void lenient_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("small_caps");
        QTest::addColumn<QString>(
            "messages");                     // code:line|line{data;data}, "!" when truncated; "/"
        QTest::addColumn<QString>("after");  // "broken", or the unfinished message
        auto row = [](const char* name, const QByteArray& input, bool small, const char* messages,
                      const char* after = "") {
            QTest::newRow(name) << input << small << QString(messages) << QString(after);
        };
        row("tor's log line", "650 NOTICE Bootstrapped 0% (starting): Starting\r\n", false,
            "650:NOTICE Bootstrapped 0% (starting): Starting");
        row("invalid utf-8", "650 NOTICE a\xff\xfe\xc3(\r\n", false,
            "650:NOTICE a\\xff\\xfe\\xc3(");
        row("html", "650 WARN <b>x</b>&amp;<script>\r\n", false, "650:WARN <b>x</b>&amp;<script>");
        // The length 24 is given because the text holds a NUL byte, at which a plain C string
        // would end. The CR before "c" is not followed by LF, so it stays in the line as content.
        row("control characters", QByteArray("650 WARN a\x01\x1b[31mb\rc\x7f\0d\r\n", 24), false,
            "650:WARN a\\x01\\x1b[31mb\\x0dc\\x7f\\x00d");
        row("bare LF", "650 NOTICE a\n650 NOTICE b\r\n", false, "650:NOTICE a/650:NOTICE b");
        // The 16 bytes include the code and the separator: "650 NOTICE 01234" is 4 + 7 + 5. What
        // follows is dropped up to the line end, and the next message is read normally.
        row("long line cut", "650 NOTICE 0123456789abcdef\r\n650 WARN y\r\n", true,
            "650:NOTICE 01234/650:WARN y");
        // The cut line keeps "250-" and 12 bytes of text. It still counts as a middle line, so the
        // message goes on until "250 OK".
        row("cut line still ends the message", "250-0123456789abcdefghij\r\n250 OK\r\n", true,
            "250:0123456789ab|OK");
        row("1 MiB line", "650 NOTICE " + QByteArray(1 << 20, 'x') + "\r\n650 WARN y\r\n", false,
            ("650:NOTICE " + std::string(MAX_CONTROL_LINE_BYTES - 11, 'x') + "/650:WARN y")
                .c_str());
        // Each line costs 14 bytes with its code, separator and line end. Four make 56 and a fifth
        // would make 70, over 64. Once a line is dropped the later ones are too, even the short
        // OK, but that OK still ends the message and the next one arrives intact.
        row("long message keeps its first lines",
            "250-aaaaaaaa\r\n250-bbbbbbbb\r\n250-cccccccc\r\n250-dddddddd\r\n250-eeeeeeee\r\n250 "
            "OK\r\n"
            "650 WARN z\r\n",
            true, "250:aaaaaaaa|bbbbbbbb|cccccccc|dddddddd!/650:WARN z");
        // "650+WARN" costs 10 bytes with its line end and each data line up to 10 more, so five
        // fit within 64 and the sixth does not. The closing OK is dropped as well, but it still
        // completes the message.
        row("long data keeps its first lines",
            "650+WARN\r\naaaaaaaa\r\nbbbbbbbb\r\n..cccccc\r\ndddddddd\r\neeeeeeee\r\nffffffff\r\n."
            "\r\n"
            "650 OK\r\n",
            true, "650:WARN{aaaaaaaa;bbbbbbbb;.cccccc;dddddddd;eeeeeeee}!");
        // 180000 bytes without an end: three lines of 18 bytes make 54, a fourth would make 72.
        // The message stays unfinished and marked as truncated, and the reader is not broken.
        row("a reply that never ends", QByteArray("250-aaaaaaaaaaaa\r\n").repeated(10000), true, "",
            "250:aaaaaaaaaaaa|aaaaaaaaaaaa|aaaaaaaaaaaa!");
        row("data that never ends", "650+WARN\r\n" + QByteArray("xxxxxxxxxxxx\r\n").repeated(10000),
            true, "", "650:WARN{xxxxxxxxxxxx;xxxxxxxxxxxx;xxxxxxxxxxxx}!");
        // Lenient framing forgives bytes and lengths, not structure: a line without a status code
        // still breaks the reader, as does a code that changes within a message.
        row("not tor", "HTTP/1.1 400 Bad Request\r\n", false, "", "broken");
        row("status code changes", "250-a\r\n251 b\r\n", false, "", "broken");
    }
    void lenient() {
        QFETCH(QByteArray, input);
        QFETCH(bool, small_caps);
        QFETCH(QString, messages);
        QFETCH(QString, after);
        const std::size_t max_line = small_caps ? 16 : MAX_CONTROL_LINE_BYTES;
        const std::size_t max_message = small_caps ? 64 : MAX_CONTROL_MESSAGE_BYTES;
        // Hides the file's shown() within this test. It uses escaped() so that raw bytes can be
        // compared, and adds "!" for a truncated message.
        auto shown = [](const ControlMessage& m) {
            QString out = QString::number(m.code) + ":";
            for (std::size_t i = 0; i < m.lines.size(); ++i) {
                out += (i ? "|" : "") + escaped(m.lines[i].text);
                if (m.lines[i].data) {
                    QStringList data;
                    for (const std::string& d : *m.lines[i].data)
                        data << escaped(d);
                    out += "{" + data.join(";") + "}";
                }
            }
            return out + (m.truncated ? "!" : "");
        };
        for (const std::size_t piece : {std::size_t(0), std::size_t(1)}) {
            ControlReader r(max_line, max_message, Framing::Lenient);
            QStringList got;
            bool ok = true;
            // Built from pointer and size so that the NUL byte in one row does not end the input
            // early.
            const std::string_view all(input.constData(), std::size_t(input.size()));
            // A piece of 0 means everything in one step: at then advances by the whole size and
            // the loop ends after one pass.
            for (std::size_t at = 0; at < all.size() && ok; at += piece ? piece : all.size()) {
                ok = r.feed(all.substr(at, piece ? piece : all.size()));
                // What the reader holds stays within its caps.
                QVERIFY(r.pending().size() <= max_line);
                // Checked after every feed, not only at the end, so a reader that overshoots and
                // trims later would fail. The 2 added to each line stands for its line end.
                std::size_t held = 0;
                if (r.unfinished())
                    for (const ControlMessage::Line& l : r.unfinished()->lines) {
                        held += l.text.size() + 2;
                        if (l.data)
                            for (const std::string& d : *l.data)
                                held += d.size() + 2;
                    }
                QVERIFY(held <= max_message);
            }
            // Taken once after all pieces, so finished messages wait in the reader. They are not
            // part of the held sum, which covers only the unfinished one.
            for (const ControlMessage& m : r.take())
                got << shown(m);
            QCOMPARE(got.join("/"), messages);
            QCOMPARE(!ok, after == "broken");
            QCOMPARE(r.broken(), after == "broken");
            if (after != "broken")
                QCOMPARE(r.unfinished() ? shown(*r.unfinished()) : QString(), after);
        }
    }
    // The strict reader still refuses what the lenient one keeps.
    void strict_refuses_what_lenient_keeps() {
        for (const char* input :
             {"650 NOTICE a\xff\r\n", "650 NOTICE a\x01\r\n", "650 NOTICE a\n"}) {
            ControlReader r;
            QVERIFY2(!r.feed(input), input);
        }
        // The same caps as the small rows above, but strict framing: the line of 27 bytes is
        // refused where the lenient reader cuts it to 16.
        ControlReader r(16, 64);
        QVERIFY(!r.feed("650 NOTICE 0123456789abcdef\r\n"));
    }

    void bootstrapped_notice_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("progress");  // -1: not one
        QTest::addColumn<QString>("tag");
        QTest::newRow("25") << "Bootstrapped 25% (requesting_status): Asking for networkstatus "
                               "consensus"
                            << 25 << "requesting_status";
        QTest::newRow("done") << "Bootstrapped 100% (done): Done" << 100 << "done";
        QTest::newRow("no summary") << "Bootstrapped 5% (conn)" << 5 << "conn";
        // The range ends at 100: that row is accepted, and 101 yields no phase instead of being
        // clamped.
        QTest::newRow("over 100") << "Bootstrapped 101% (done): Done" << -1 << "";
        QTest::newRow("no percent") << "Bootstrapped 25 (x): y" << -1 << "";
        QTest::newRow("no number") << "Bootstrapped % (x): y" << -1 << "";
        QTest::newRow("bad tag") << "Bootstrapped 5% (a b): y" << -1 << "";
        QTest::newRow("junk after tag") << "Bootstrapped 5% (conn)x" << -1 << "";
        // The words at the end look like a phase, but the message has to begin with
        // "Bootstrapped", so a report of being stuck is not read as progress.
        QTest::newRow("other") << "Problem bootstrapping. Stuck at 5% (conn)" << -1 << "";
    }
    void bootstrapped_notice() {
        QFETCH(QString, message);
        QFETCH(int, progress);
        QFETCH(QString, tag);
        std::optional<BootstrapPhase> p = parse_bootstrapped_notice(message.toStdString());
        QCOMPARE(p ? p->progress : -1, progress);
        // The tag is compared only when a phase came back; for refused rows the -1 above is the
        // whole check.
        if (p)
            QCOMPARE(q(p->tag), tag);
    }
};

// Supplies main() with a QCoreApplication, so the test runs without a display. The .moc include
// after it is needed because the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_GUILESS_MAIN(TestControlProtocol)
#include "test_control_protocol.moc"
