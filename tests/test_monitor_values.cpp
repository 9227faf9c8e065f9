// The values the Monitor page reads from tor, against lines a tor 0.4.9
// wrote and the forms of its control protocol.

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <vector>

#include "system/monitor_values.hpp"

using namespace dudirid;

namespace {

// Takes a string_view so that literals and the program's std::string fields can be passed alike.
// The bytes are read as UTF-8, which lets results be compared with expected text such as "…" or
// "ü".
QString q(std::string_view s) {
    return QString::fromStdString(std::string(s));
}

// Gives the bytes to a ControlReader in one piece and hands back the message it completes. With no
// complete message, or more than one, the result is a default ControlMessage, so an input row has
// to hold exactly one whole message, its \r\n included, for bw_event to see the text under test.
ControlMessage read_one(const std::string& bytes) {
    ControlReader r(MAX_CONTROL_LINE_BYTES, MAX_CONTROL_MESSAGE_BYTES, Framing::Lenient);
    r.feed(bytes);
    std::vector<ControlMessage> m = r.take();
    return m.size() == 1 ? m[0] : ControlMessage{};
}

// Fingerprints as the control protocol writes them, a $ and 40 hex digits; the parts add up to 40
// each time (40, 39 + 1, 38 + 2). FP_C ends in a lower-case f on purpose: the circuit rows expect
// 2F there, so they also check that parsing makes fingerprints upper case.
const std::string FP_A = "$" + std::string(40, 'A');
const std::string FP_B = "$" + std::string(39, 'B') + "1";
const std::string FP_C = "$" + std::string(38, 'C') + "2f";

// Lines given here must be well formed. One that does not parse becomes a default CircuitLine
// without failing the test at this point, and the table under test would be handed that instead.
CircuitLine circuit(const std::string& line) {
    std::optional<CircuitLine> c = parse_circuit_line(line);
    return c ? *c : CircuitLine{};
}

// As with circuits, an ill-formed line turns into a default StreamLine and not into a failed
// check.
StreamLine stream(const std::string& line) {
    std::optional<StreamLine> s = parse_stream_line(line);
    return s ? *s : StreamLine{};
}

}  // namespace

// Checks the parsers and containers of monitor_values one by one, without a tor running. Qt Test
// pairs the slots by name: a slot with a _data partner runs once for each row the partner adds, so
// the two have to be renamed together. Many tables write a parsed result as one joined string and
// use "-" for "no value", which keeps a refused input apart from one that parsed to something
// empty. The traffic, circuit table and cap tests instead drive one object through a sequence of
// calls, where each check depends on the steps before it.
class TestMonitorValues : public QObject {
    Q_OBJECT

  private slots:
    // The cap counts characters of the result, the closing "…" among them: "abcdef" at 5 gives
    // four letters and the mark, while "abcde" fits and stays whole.
    void shown_text_cases_data() {
        // A row's values must have exactly the column's type. A bare literal is stored as a
        // QString, which suits the shown column, so the raw bytes have to be wrapped in
        // QByteArray.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArray("Bootstrapped 5%") << 100 << "Bootstrapped 5%";
        QTest::newRow("html stays text") << QByteArray("<b>&amp;") << 100 << "<b>&amp;";
        QTest::newRow("tab kept") << QByteArray("a\tb") << 100 << "a\tb";
        // Line ends are escaped like other control bytes, so a message cannot spread over several
        // lines of the list. The tab in the row above is the exception.
        QTest::newRow("controls") << QByteArray("a\x01\x1b\r\nb\x7f") << 100
                                  << "a\\x01\\x1b\\x0d\\x0ab\\x7f";
        // U+0085 takes two bytes in UTF-8, c2 85, but the escape names the character, \x85, not
        // its bytes.
        QTest::newRow("C1 control") << QByteArray("a\xc2\x85z") << 100 << "a\\x85z";
        // Three bad bytes give three U+FFFD: ff and fe cannot occur in UTF-8, and c3 opens a
        // two-byte character that the end of the input cuts off. The space after \xfe also ends
        // the C++ hex escape; a letter b right behind it would be read as another digit.
        QTest::newRow("invalid utf-8")
            << QByteArray("a\xff\xfe b\xc3") << 100
            << QString::fromUtf8("a\xef\xbf\xbd\xef\xbf\xbd b\xef\xbf\xbd");
        QTest::newRow("utf-8 kept")
            << QByteArray("Zürich ✓") << 100 << QString::fromUtf8("Zürich ✓");
        QTest::newRow("at the cap") << QByteArray("abcde") << 5 << "abcde";
        QTest::newRow("over the cap") << QByteArray("abcdef") << 5 << QString::fromUtf8("abcd…");
        // Seven é are 14 bytes. A cap on bytes would cut at 3 in the middle of the second é;
        // counted in characters, two é and the mark remain.
        QTest::newRow("cap counts characters")
            << QByteArray("ééééééé") << 3 << QString::fromUtf8("éé…");
        // The cap applies after escaping: the three input bytes become the six characters ab\x01,
        // more than 4, so three of them and the mark are kept, even though that splits the escape.
        QTest::newRow("escape cut") << QByteArray("ab\x01") << 4 << QString::fromUtf8("ab\\…");
    }
    void shown_text_cases() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, max);
        QFETCH(QString, shown);
        QCOMPARE(q(shown_text(bytes.toStdString(), std::size_t(max))), shown);
    }
    // Each \x01 grows to four characters, so the escaped text would be 4 MiB long. The call
    // without a cap argument has to fall back on MAX_SHOWN_MESSAGE, with the "…" counted in it.
    void shown_text_of_a_mebibyte() {
        const std::string shown = shown_text(std::string(1 << 20, '\x01'));
        QCOMPARE(count_code_points(shown), MAX_SHOWN_MESSAGE);
        QVERIFY(shown.ends_with("…"));
    }

    // Two formats share the table, and the journal column picks the parser. The file form is tor's
    // own date, a bracketed severity and the text; the journal form starts with an ISO time, the
    // host and the program with its pid.
    void history_lines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("journal");
        QTest::addColumn<QString>("parsed");  // severity|time|text; "-": none
        auto row = [](const char* name, const char* line, bool journal, const char* parsed) {
            QTest::newRow(name) << QString::fromUtf8(line) << journal << QString::fromUtf8(parsed);
        };
        // Lines tor 0.4.9 wrote to its log file.
        row("file notice", "Dec 18 09:41:21.000 [notice] Bootstrapped 0% (starting): Starting",
            false, "notice|Dec 18 09:41:21.000|Bootstrapped 0% (starting): Starting");
        row("file warn",
            "Dec 18 09:41:21.000 [warn] You are running Tor as root. You don't need to, and you "
            "probably shouldn't.",
            false,
            "warn|Dec 18 09:41:21.000|You are running Tor as root. You don't need to, and you "
            "probably shouldn't.");
        row("file milliseconds", "Dec 18 09:41:21.456 [notice] Read configuration file \"/x\".",
            false, "notice|Dec 18 09:41:21.456|Read configuration file \"/x\".");
        row("file one-digit day", "Jan 1 00:00:01.000 [err] x", false, "err|Jan 1 00:00:01.000|x");
        // History text gets the same escaping as live messages: the byte 01 comes out as the four
        // characters \x01.
        row("file control bytes", "Dec 18 09:41:21.000 [info] a\x01", false,
            "info|Dec 18 09:41:21.000|a\\x01");
        row("file no severity", "Dec 18 09:41:21.000 text", false, "-");
        row("file unknown severity", "Dec 18 09:41:21.000 [loud] text", false, "-");
        row("file not a time", "Dec 18 nine [notice] text", false, "-");
        // Through syslog the text carries no severity, so none is reported and the expected string
        // begins with an empty part before the first "|".
        row("journal syslog",
            "2026-12-18T09:38:11+0000 host tor[123]: Bootstrapped 100% (done): Done", true,
            "|2026-12-18T09:38:11+0000|Bootstrapped 100% (done): Done");
        row("journal Tor", "2026-12-18T09:38:11+0000 host Tor[9]: [warn] Problem bootstrapping.",
            true, "warn|2026-12-18T09:38:11+0000|Problem bootstrapping.");
        // When the journal has caught tor's standard output, the line holds two times. The
        // journal's is kept, tor's own date is taken off the text, and the severity still comes
        // from the brackets behind it.
        row("journal stdout",
            "2026-12-18T09:38:11+0000 host tor[9]: Dec 18 09:38:11.000 [notice] Tor 0.4.9.11 "
            "opening "
            "log file.",
            true, "notice|2026-12-18T09:38:11+0000|Tor 0.4.9.11 opening log file.");
        // Lines of other programs about tor, such as systemd's, are refused by the program name,
        // although the word tor appears in their text.
        row("journal other program", "2026-12-18T09:38:11+0000 host systemd[1]: Started tor.", true,
            "-");
        // The pid in brackets is part of the form: without it the line is refused, even with the
        // right program name.
        row("journal no pid", "2026-12-18T09:38:11+0000 host tor: x", true, "-");
        row("journal no time", "-- Boot 1234 --", true, "-");
    }
    void history_lines() {
        QFETCH(QString, line);
        QFETCH(bool, journal);
        QFETCH(QString, parsed);
        const std::string l = line.toStdString();
        // One result type for both parsers lets the rest of the slot treat them alike.
        std::optional<HistoryLine> h = journal ? parse_journal_line(l) : parse_log_file_line(l);
        if (parsed == "-") {
            QVERIFY(!h);
            return;
        }
        // QVERIFY returns from the slot when it fails, so the dereferences below are reached with
        // a value in h.
        QVERIFY(h);
        QCOMPARE((h->severity ? QString(severity_word(*h->severity)) : QString()) + "|" +
                     q(h->time) + "|" + q(h->text),
                 parsed);
    }

    // Each row gives two torrc texts, the defaults and the user's, because what tor logs depends
    // on both. The file column is the log that would hold notices, the syslog column whether the
    // syslog gets any.
    void log_options_data() {
        QTest::addColumn<QString>("defaults");
        QTest::addColumn<QString>("torrc");
        QTest::addColumn<QString>("file");  // "-": none
        QTest::addColumn<bool>("syslog");
        QTest::newRow("none") << ""
                              << ""
                              << "-" << false;
        QTest::newRow("notice file") << ""
                                     << "Log notice file /var/log/tor/notices.log\n"
                                     << "/var/log/tor/notices.log" << false;
        // A range counts when notice lies within it. notice-err starts at notice, so the file
        // holds notices; a single severity means that one and everything more severe.
        QTest::newRow("range") << ""
                               << "Log notice-err file /a\n"
                               << "/a" << false;
        QTest::newRow("info includes notices") << ""
                                               << "Log info file /a\n"
                                               << "/a" << false;
        QTest::newRow("warn only") << ""
                                   << "Log warn file /a\n"
                                   << "-" << false;
        // Here the range ends at info, one step below notice, so the file would hold no notices
        // and is not offered.
        QTest::newRow("debug-info") << ""
                                    << "Log debug-info file /a\n"
                                    << "-" << false;
        // Severities can be given per domain. The last part, [*]notice, covers the general
        // messages, so the file qualifies although the first part names one domain alone.
        QTest::newRow("domains") << ""
                                 << "Log [handshake]debug [*]notice file /a\n"
                                 << "/a" << false;
        // /w comes first in the torrc but starts at warn, so it is passed over. Of the two files
        // that hold notices, the earlier one, /n, is taken.
        QTest::newRow("first file that holds notices")
            << ""
            << "Log warn file /w\nLog notice file /n\nLog notice file /m\n"
            << "/n" << false;
        QTest::newRow("syslog") << "Log notice syslog\n"
                                << ""
                                << "-" << true;
        // A plain Log line in the torrc discards the Log lines of the defaults, so the syslog is
        // no longer in use and the last column is false.
        QTest::newRow("torrc replaces defaults") << "Log notice syslog\n"
                                                 << "Log notice file /a\n"
                                                 << "/a" << false;
        // With the + prefix the torrc's line is added to the defaults. Both destinations are then
        // in force: /a as the file, and the syslog too.
        QTest::newRow("torrc adds to defaults") << "Log notice syslog\n"
                                                << "+Log notice file /a\n"
                                                << "/a" << true;
        QTest::newRow("stdout") << ""
                                << "Log notice stdout\n"
                                << "-" << false;
        // A file destination with its path missing is treated as no file, not as a file with an
        // empty name.
        QTest::newRow("file without path") << ""
                                           << "Log notice file\n"
                                           << "-" << false;
    }
    void log_options() {
        QFETCH(QString, defaults);
        QFETCH(QString, torrc);
        QFETCH(QString, file);
        QFETCH(bool, syslog);
        const auto d = parse_torrc_lines(defaults.toStdString());
        const auto t = parse_torrc_lines(torrc.toStdString());
        // Both questions are asked of the same pair of parsed lists, defaults first. The order
        // matters, since the second list may replace the first.
        std::optional<std::string> got = notice_log_file(d, t);
        QCOMPARE(got ? q(*got) : QString("-"), file);
        QCOMPARE(logs_to_syslog(d, t), syslog);
    }

    // last_lines has two limits, a number of lines and a number of bytes read from the end of the
    // file. The expected column joins the lines with "|", without their line ends, whether \n or
    // \r\n.
    void last_lines_cases_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("max_bytes");
        QTest::addColumn<QString>("lines");
        QTest::newRow("all") << QByteArray("a\nb\nc\n") << 10 << 100 << "a|b|c";
        QTest::newRow("last two") << QByteArray("a\nb\nc\n") << 2 << 100 << "b|c";
        QTest::newRow("no last line end") << QByteArray("a\nb") << 10 << 100 << "a|b";
        QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << 10 << 100 << "a|b";
        // The content is 11 bytes, so the last 7 begin at offset 4, on the line end of aaaa. What
        // is left of that first line is an empty remnant, which has to be dropped and not returned
        // as a line.
        QTest::newRow("cut first line dropped")
            << QByteArray("aaaa\nbb\ncc\n") << 10 << 7 << "bb|cc";
        // With 6 bytes the window begins at offset 5, exactly on bb. That line is whole and must
        // stay, so dropping the first line of every window would be wrong; the byte before the
        // window tells the two cases apart.
        QTest::newRow("window starts at a line")
            << QByteArray("aaaa\nbb\ncc\n") << 10 << 6 << "bb|cc";
        // An empty file is readable and has no lines: the result holds a value, an empty list,
        // unlike the missing file checked in the slot below.
        QTest::newRow("empty") << QByteArray() << 10 << 100 << "";
    }
    void last_lines_cases() {
        QFETCH(QByteArray, content);
        QFETCH(int, count);
        QFETCH(int, max_bytes);
        QFETCH(QString, lines);
        QTemporaryDir dir;
        QFile f(dir.filePath("log"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // The write is buffered by QFile; closing puts the bytes on disk before last_lines opens
        // the same path itself.
        f.close();
        auto got =
            last_lines(f.fileName().toStdString(), std::size_t(count), std::size_t(max_bytes));
        QVERIFY(got);
        QStringList l;
        for (const std::string& s : *got)
            l << q(s);
        QCOMPARE(l.join("|"), lines);
        // A path that cannot be read as a file gives no value, which lets a caller tell it from an
        // empty log. The directory on the next line counts as such a path too.
        QVERIFY(!last_lines(dir.filePath("missing").toStdString(), 1));
        QVERIFY(!last_lines(dir.path().toStdString(), 1));
    }

    // Rows added one by one to a list of at most 3: "n:text" or "w:text"
    // (notice, warning), "h:" for history; the rows shown as text×count.
    void log_rows_data() {
        QTest::addColumn<QString>("added");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("folded");  // per add: "f" folded, "d" dropped one, "." neither
        QTest::addColumn<int>("dropped");
        QTest::newRow("same text folds") << "n:a n:a n:a"
                                         << "a×3"
                                         << ".ff" << 0;
        // Folding asks for equal text and equal severity, so a warning between two notices of the
        // same text makes three rows.
        QTest::newRow("other severity does not") << "n:a w:a n:a"
                                                 << "a×1 a×1 a×1"
                                                 << "..." << 0;
        // Only a direct repeat folds. The second a is not joined to the first, because b stands
        // between them and the order of events would be lost.
        QTest::newRow("only the last row") << "n:a n:b n:a"
                                           << "a×1 b×1 a×1"
                                           << "..." << 0;
        // The two rows have the same text and severity and differ in the history flag alone, which
        // is enough to keep them apart.
        QTest::newRow("history does not fold into live") << "h:a n:a"
                                                         << "a×1 a×1"
                                                         << ".." << 0;
        // With room for three rows, the fourth and fifth add each push out the oldest one: a goes,
        // then b, and the count of dropped rows reaches 2.
        QTest::newRow("cap drops the oldest") << "n:a n:b n:c n:d n:e"
                                              << "c×1 d×1 e×1"
                                              << "...dd" << 2;
        // The first d pushes out a; the second folds into the d at the end. A fold adds no row, so
        // nothing more is dropped and the total stays at 1.
        QTest::newRow("fold after a drop") << "n:a n:b n:c n:d n:d"
                                           << "b×1 c×1 d×2"
                                           << "...df" << 1;
    }
    void log_rows() {
        QFETCH(QString, added);
        QFETCH(QString, rows);
        QFETCH(QString, folded);
        QFETCH(int, dropped);
        LogRows list(3);
        QString marks;
        int second = 0;
        // Each word is a kind letter, a colon and the text, hence mid(2). The running number
        // serves as the row's time, so that the check below can tell which of several folded rows
        // gave its time.
        for (const QString& a : added.split(' ')) {
            LogRow row;
            row.severity = a[0] == 'w' ? LogSeverity::Warn : LogSeverity::Notice;
            row.history = a[0] == 'h';
            row.text = a.mid(2).toStdString();
            row.time = std::to_string(second++);
            // The returned Added says what this one add did. A view that mirrors the rows can
            // follow it step by step, which is why the marks are compared per add and not just the
            // final list.
            LogRows::Added r = list.add(row);
            marks += r.folded ? "f" : r.dropped ? "d" : ".";
        }
        QStringList shown;
        for (const LogRow& r : list.rows())
            shown << q(r.text) + "×" + QString::number(r.count);
        QCOMPARE(shown.join(" "), rows);
        QCOMPARE(marks, folded);
        QCOMPARE(list.dropped(), std::size_t(dropped));
        // A fold takes the time of the last repeat.
        QCOMPARE(list.rows().back().time, std::to_string(second - 1));
        // Clearing also sets the count of dropped rows back to 0, not just the rows.
        list.clear();
        QVERIFY(list.rows().empty());
        QCOMPARE(list.dropped(), std::size_t(0));
    }
    // The texts are all different, so nothing folds and 5001 adds are 5001 rows for a default cap
    // of 5000. The row with text 0 is the one lost, leaving 1 in front.
    void log_rows_default_cap() {
        LogRows list;
        for (int i = 0; i < 5001; ++i)
            list.add({LogSeverity::Notice, std::to_string(i), "", 1, false});
        QCOMPARE(list.rows().size(), std::size_t(5000));
        QCOMPARE(list.rows().front().text, std::string("1"));
        QCOMPARE(list.dropped(), std::size_t(1));
    }

    void newnym_delay_cases_data() {
        QTest::addColumn<QString>("notice");
        QTest::addColumn<int>("seconds");  // -1: not one
        // As tor 0.4.9 sent it after "SIGNAL NEWNYM" twice.
        QTest::newRow("tor") << "Rate limiting NEWNYM request: delaying by 9 second(s)" << 9;
        QTest::newRow("ten") << "Rate limiting NEWNYM request: delaying by 10 second(s)" << 10;
        QTest::newRow("no number") << "Rate limiting NEWNYM request: delaying by x second(s)" << -1;
        // 99999999999 does not fit a 32-bit int. The notice is then treated as one without a
        // number, instead of giving a wrapped or clipped delay.
        QTest::newRow("huge") << "Rate limiting NEWNYM request: delaying by 99999999999 second(s)"
                              << -1;
        QTest::newRow("other") << "Bootstrapped 100% (done): Done" << -1;
    }
    void newnym_delay_cases() {
        QFETCH(QString, notice);
        QFETCH(int, seconds);
        // -1 stands for "no delay found" and cannot collide with a real result, since the notice's
        // number has no sign.
        QCOMPARE(newnym_delay(notice.toStdString()).value_or(-1), seconds);
    }

    // Three inputs share one table, told apart by kind: a BW event as a protocol message, tor's
    // cache of past samples as "read,written" pairs parted by blanks, and a plain byte count.
    void bandwidth_data() {
        QTest::addColumn<QString>("kind");  // event, cache, count
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("parsed");  // "R,W R,W"; "-": none
        QTest::newRow("tor's event") << "event"
                                     << "650 BW 0 0\r\n"
                                     << "0,0";
        QTest::newRow("event") << "event"
                               << "650 BW 1024 2048\r\n"
                               << "1024,2048";
        // Fields of the form KEY=value after the two numbers are passed over, so an event with
        // additional ones still parses. A bare word in the same place, as in the next row, is
        // refused.
        QTest::newRow("event fields") << "event"
                                      << "650 BW 1 2 DIR=0 OR=1\r\n"
                                      << "1,2";
        QTest::newRow("event word") << "event"
                                    << "650 BW 1 2 x\r\n"
                                    << "-";
        QTest::newRow("event one number") << "event"
                                          << "650 BW 1\r\n"
                                          << "-";
        QTest::newRow("event negative") << "event"
                                        << "650 BW -1 2\r\n"
                                        << "-";
        // The event's name has to match as a whole word; BWX merely begins with BW.
        QTest::newRow("other event") << "event"
                                     << "650 BWX 1 2\r\n"
                                     << "-";
        // The words are those of a BW event, but the status 250 marks a reply to a command, while
        // events come with 650.
        QTest::newRow("a reply") << "event"
                                 << "250 BW 1 2\r\n"
                                 << "-";
        QTest::newRow("tor's cache") << "cache"
                                     << "0,0 0,0"
                                     << "0,0 0,0";
        QTest::newRow("cache") << "cache"
                               << "1,2 30,40 500,600"
                               << "1,2 30,40 500,600";
        // An empty cache is a valid answer with no samples, so it gives an empty list. That is why
        // the expected text is empty and not "-".
        QTest::newRow("empty cache") << "cache"
                                     << ""
                                     << "";
        // One bad pair voids the whole cache; the good sample before it is not returned either.
        QTest::newRow("cache junk") << "cache"
                                    << "1,2 x"
                                    << "-";
        QTest::newRow("cache no comma") << "cache"
                                        << "12"
                                        << "-";
        // 18446744073709551616 is 2^64, one more than a 64-bit count can hold, and has to be
        // refused rather than wrap around to 0. The count max row below takes the largest value
        // that still fits.
        QTest::newRow("cache too big") << "cache"
                                       << "1,2 18446744073709551616,0"
                                       << "-";
        QTest::newRow("count") << "count"
                               << "123456"
                               << "123456";
        QTest::newRow("count max") << "count"
                                   << "18446744073709551615"
                                   << "18446744073709551615";
        QTest::newRow("count junk") << "count"
                                    << "12 kB"
                                    << "-";
    }
    void bandwidth() {
        QFETCH(QString, kind);
        QFETCH(QString, input);
        QFETCH(QString, parsed);
        const std::string in = input.toStdString();
        // Stays "-" unless one of the parsers below returns a value, so a refusal needs no branch
        // of its own.
        QString got = "-";
        auto text = [](BandwidthSample s) {
            return QString::number(s.read) + "," + QString::number(s.written);
        };
        if (kind == "event") {
            if (auto s = bw_event(read_one(in)))
                got = text(*s);
        } else if (kind == "cache") {
            if (auto c = parse_bw_event_cache(in)) {
                QStringList l;
                for (BandwidthSample s : *c)
                    l << text(s);
                got = l.join(" ");
            }
        } else if (auto n = parse_byte_count(in)) {
            got = QString::number(*n);
        }
        QCOMPARE(got, parsed);
    }
    // The samples are numbered by their read value, from 0 to MAX_CACHE_SAMPLES + 1. Two are too
    // many, and since the cache runs from oldest to newest, 0 and 1 go and 2 comes first. The
    // value ends in a blank, which the parser has to accept.
    void bw_cache_keeps_the_newest() {
        std::string value;
        for (std::size_t i = 0; i < MAX_CACHE_SAMPLES + 2; ++i)
            value += std::to_string(i) + ",0 ";
        auto c = parse_bw_event_cache(value);
        QVERIFY(c);
        QCOMPARE(c->size(), MAX_CACHE_SAMPLES);
        QCOMPARE(c->front().read, std::uint64_t(2));
    }

    // Samples are placed by their second, and a point of the graph is the mean of the seconds
    // known in it. The start is a multiple of 60 and of 900, so the minutes and quarters of an
    // hour begin exactly at base and the indexes below can be worked out by hand.
    void traffic_gaps_and_averages() {
        using Span = TrafficHistory::Span;
        TrafficHistory h;
        const std::int64_t base = 3600 * 100;  // on a minute's and a quarter's start
        // Minute 0: every second 100 B read; minute 1: nothing; minute 2:
        // only 3 seconds, of 600 B each.
        for (int s = 0; s < 60; ++s)
            h.add(base + s, {100, 10});
        for (int s = 120; s < 123; ++s)
            h.add(base + s, {600, 0});
        // 150 s after the start is in the middle of minute 2. The last point of the hour is
        // therefore the minute from base + 120, the one before it the empty minute 1, and index 57
        // is minute 0.
        const std::int64_t now = base + 150;
        auto hour = h.points(Span::Hour, now);
        QCOMPARE(hour.size(), std::size_t(60));
        QVERIFY(hour[59].known);
        QCOMPARE(hour[59].read, 600.0);  // over the seconds known, not 60
        QVERIFY(!hour[58].known);        // a minute with no samples is a gap
        QVERIFY(hour[57].known);
        QCOMPARE(hour[57].read, 100.0);
        QCOMPARE(hour[57].written, 10.0);
        QVERIFY(!hour[56].known);  // before the first sample
        auto minutes = h.points(Span::Minutes5, now);
        QCOMPARE(minutes.size(), std::size_t(300));
        // Five minutes are shown as 300 points of one second, the last one being now itself. The
        // final sample came at base + 122, which is 28 s before now and so sits at index 299 - 28.
        QVERIFY(!minutes[299].known);
        QVERIFY(minutes[299 - 28].known);
        QCOMPARE(minutes[299 - 28].read, 600.0);
        auto day = h.points(Span::Day, now);
        // A day is 96 points of 15 minutes. The last quarter holds all 63 samples, 60 of 100 B and
        // 3 of 600 B: 7800 / 63, about 123.8 B/s.
        QCOMPARE(day.size(), std::size_t(96));
        QVERIFY(day[95].known);
        QCOMPARE(day[95].read, (60 * 100 + 3 * 600) / 63.0);
        QCOMPARE(h.average(Span::Hour, now)->read, (60 * 100 + 3 * 600) / 63.0);
        // The current rate has to be recent. At base + 150 the last sample is 28 s old and no
        // longer counts; at base + 124, 2 s after it, its 600 B still do.
        QVERIFY(!h.current(now));
        QCOMPARE(h.current(base + 124)->read, std::uint64_t(600));
        // A second already given is not counted again.
        h.add(base + 121, {1000000, 0});
        // Had the repeated second been added, its 1000000 B would have lifted this minute's mean
        // far above 600.
        QCOMPARE(h.points(Span::Hour, now)[59].read, 600.0);
        // An hour later the minutes have left the hour's span.
        QVERIFY(!h.average(Span::Hour, now + 3600));
        // The day's span still reaches back to the samples, so the same history answers for one
        // span and not for the other.
        QVERIFY(h.average(Span::Day, now + 3600));
        // A day has 86400 seconds, so even a single byte kept for each would exceed 65536. The
        // history has to store the longer spans in coarser steps to stay under this bound.
        QVERIFY(h.memory_bytes() < 64 * 1024);
    }
    void traffic_prefill() {
        using Span = TrafficHistory::Span;
        TrafficHistory h;
        const std::int64_t now = 100000;
        // BW events for the last 3 seconds came before the cache did.
        for (std::int64_t s = now - 2; s <= now; ++s)
            h.add(s, {50, 5});
        // The cache's last samples are the same seconds, of the same bytes.
        std::vector<BandwidthSample> cache(10, BandwidthSample{50, 5});
        // The cache's last sample belongs to now and the others to the seconds before it, so ten
        // samples cover now - 9 to now. Three of those seconds were already filled by the events
        // and must not count twice.
        h.prefill(now, cache);
        auto points = h.points(Span::Minutes5, now);
        int known = 0;
        for (const auto& p : points) {
            known += p.known;
            if (p.known)
                QCOMPARE(p.read, 50.0);  // no peak where the cache begins
        }
        // Seven seconds come from the cache and three from the events. A cache laid before the
        // events, instead of over them, would have given 13.
        QCOMPARE(known, 10);
        // Prefilling again adds nothing.
        h.prefill(now, std::vector<BandwidthSample>(10, BandwidthSample{999, 0}));
        // All ten seconds were known, so the 999 B samples are ignored; a single one taken would
        // have raised the average.
        QCOMPARE(h.average(Span::Minutes5, now)->read, 50.0);
        // A second before all known ones is still taken.
        h.prefill(now, std::vector<BandwidthSample>(11, BandwidthSample{50, 5}));
        // With 11 samples the first one falls on now - 10. It has the same 50 B as the rest, so
        // the average stays where it was.
        QCOMPARE(h.average(Span::Hour, now)->read, 50.0);
    }
    // A jump of more than a day, either way, starts the history afresh. Otherwise old samples
    // would be left in slots that now stand for other times.
    void traffic_clock_jump() {
        using Span = TrafficHistory::Span;
        TrafficHistory h;
        for (int s = 0; s < 100; ++s)
            h.add(1000 + s, {7, 7});
        // More than a day later: nothing of before stays, in no span.
        const std::int64_t later = 1000 + 2 * 24 * 3600;
        h.add(later, {9, 9});
        for (Span span : {Span::Minutes5, Span::Hour, Span::Day}) {
            int known = 0;
            for (const auto& p : h.points(span, later))
                known += p.known;
            // The hundred samples of 7 B are gone and the new one is the sole known point, whether
            // a point covers a second, a minute or a quarter of an hour.
            QCOMPARE(known, 1);
            QCOMPARE(h.average(span, later)->read, 9.0);
        }
        // And back by more than a day: afresh too, the old seconds taken.
        h.add(1050, {3, 3});
        // Second 1050 had a sample of 7 B before the first jump. It is taken again with 3 B,
        // unlike a small step back within the kept time, where a second already given is ignored.
        QCOMPARE(h.average(Span::Minutes5, 1050)->read, 3.0);
        QVERIFY(!h.current(later));
    }
    // Two days of samples, one every 7 s, are about 24700 adds and run past the longest span, so
    // the bound is checked with the storage in full use. The prefill then adds the longest cache
    // there can be, and the bound has to hold again.
    void traffic_memory() {
        TrafficHistory h;
        for (std::int64_t s = 0; s < 2 * 24 * 3600; s += 7)
            h.add(s, {1, 1});
        QVERIFY(h.memory_bytes() < 64 * 1024);
        h.prefill(2 * 24 * 3600, std::vector<BandwidthSample>(MAX_CACHE_SAMPLES));
        QVERIFY(h.memory_bytes() < 64 * 1024);
    }

    // Times are read as UTC and returned as milliseconds since 1970. The column is qint64, so the
    // expected values are wrapped in that type: a plain int would not match the column.
    void tor_time_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");  // -1: not one
        QTest::newRow("microseconds") << "2026-12-18T09:38:11.123456" << qint64(1797586691123);
        QTest::newRow("whole") << "2026-12-18T09:38:11" << qint64(1797586691000);
        QTest::newRow("blank") << "2026-12-18 09:38:11" << qint64(1797586691000);
        // The fraction is a decimal part of a second: .5 is 500 ms, not 5.
        QTest::newRow("epoch") << "1970-01-01T00:00:00.5" << qint64(500);
        QTest::newRow("bad month") << "2026-13-18T09:38:11" << qint64(-1);
        // The date is checked against the calendar: February has no 30th, and it must not roll
        // over into March.
        QTest::newRow("bad day") << "2026-02-30T09:38:11" << qint64(-1);
        QTest::newRow("bad hour") << "2026-12-18T24:38:11" << qint64(-1);
        // Anything left after the seconds voids the time, even a Z, which would mean UTC as well.
        QTest::newRow("junk") << "2026-12-18T09:38:11Z" << qint64(-1);
    }
    void tor_time() {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        QCOMPARE(qint64(parse_tor_time(text.toStdString()).value_or(-1)), ms);
    }

    // The expected text lists seven parts in a fixed order, with an empty part for a field the
    // line lacks. Hops are written as fingerprint~nickname, without the leading $.
    void circuit_lines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("parsed");  // id|status|hops|purpose|flags|created|reason; "-"
        auto row = [](const char* name, const std::string& line, const std::string& parsed) {
            QTest::newRow(name) << q(line) << q(parsed);
        };
        const std::string path = FP_A + "~alpha," + FP_B + "~beta," + FP_C + "~gamma";
        const std::string hops = std::string(40, 'A') + "~alpha," + std::string(39, 'B') +
                                 "1~beta," + std::string(38, 'C') + "2F~gamma";
        row("built",
            "5 BUILT " + path +
                " BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL "
                "TIME_CREATED=2026-12-18T09:38:11.123456",
            "5|BUILT|" + hops + "|GENERAL|NEED_CAPACITY|1797586691123|");
        // A circuit just launched has no path yet. The word after the status is already a
        // KEY=value field and must not be read as a hop, so the third part is empty.
        row("launched",
            "6 LAUNCHED BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL "
            "TIME_CREATED=2026-12-18T09:38:11.5",
            "6|LAUNCHED||GENERAL|NEED_CAPACITY|1797586691500|");
        // Fields the page has no use for, HS_STATE and REND_QUERY here, are skipped. REMOTE_REASON
        // comes last and must not overwrite REASON, which stays FINISHED.
        row("closed",
            "5 CLOSED " + path +
                " BUILD_FLAGS=NEED_CAPACITY,NEED_UPTIME PURPOSE=HS_CLIENT_REND "
                "HS_STATE=HSCR_JOINED "
                "REND_QUERY=abc TIME_CREATED=2026-12-18T09:38:11.000000 REASON=FINISHED "
                "REMOTE_REASON=DESTROYED",
            "5|CLOSED|" + hops +
                "|HS_CLIENT_REND|NEED_CAPACITY,NEED_UPTIME|1797586691000|FINISHED");
        // The quoted value holds a blank and an escaped quote, and neither ends it. Split at every
        // blank, the line would fall apart before PURPOSE is reached.
        row("quoted fields skipped",
            "7 EXTENDED " + FP_A +
                "~alpha SOCKS_USERNAME=\"a b\\\"c\" SOCKS_PASSWORD=\"x\" PURPOSE=GENERAL",
            "7|EXTENDED|" + std::string(40, 'A') + "~alpha|GENERAL|||");
        row("old = form", "8 BUILT " + FP_A + "=alpha",
            "8|BUILT|" + std::string(40, 'A') + "~alpha||||");
        row("hop without nickname", "9 BUILT " + FP_A, "9|BUILT|" + std::string(40, 'A') + "~||||");
        // Hops that are not a $ and 40 hex digits are kept, not refused: their text goes into the
        // nickname, escaped for display, and the fingerprint stays empty.
        row("hop in another form", "10 BUILT moria1," + FP_A + "~x,$12\x01",
            "10|BUILT|~moria1," + std::string(40, 'A') + "~x,~$12\\x01||||");
        // A creation time that cannot be read costs just that field; the circuit itself is still
        // returned.
        row("bad time", "11 BUILT PURPOSE=GENERAL TIME_CREATED=yesterday", "11|BUILT||GENERAL|||");
        row("fields made plain", "12 BUILT PURPOSE=A\x01<b>", "12|BUILT||A\\x01<b>|||");
        row("no status", "5", "-");
        row("bad id", "5! BUILT", "-");
        row("lower-case status", "5 built", "-");
        // A quote left open makes the end of the field unknown, so the whole line is refused.
        row("broken quote", "5 BUILT SOCKS_USERNAME=\"abc", "-");
        row("empty", "", "-");
    }
    void circuit_lines() {
        QFETCH(QString, line);
        QFETCH(QString, parsed);
        std::optional<CircuitLine> c = parse_circuit_line(line.toStdString());
        if (parsed == "-") {
            QVERIFY(!c);
            return;
        }
        QVERIFY(c);
        QStringList hops;
        for (const RelayName& r : c->path)
            hops << q(r.fingerprint) + "~" + q(r.nickname);
        // An absent creation time becomes an empty part, which keeps it apart from a real time of
        // 0.
        QCOMPARE(
            QStringList({q(c->id), q(c->status), hops.join(","), q(c->purpose), q(c->build_flags),
                         c->created_ms ? QString::number(*c->created_ms) : QString(), q(c->reason)})
                .join("|"),
            parsed);
    }

    // A stream needs its id, status, circuit and target; the fields behind them may be absent and
    // then give empty parts. Circuit 0 means the stream is not attached to one.
    void stream_lines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("parsed");  // id|status|circuit|target|reason|source|purpose; "-"
        QTest::newRow("status line") << "12 SUCCEEDED 5 93.184.216.34:80"
                                     << "12|SUCCEEDED|5|93.184.216.34:80|||";
        QTest::newRow("new") << "12 NEW 0 example.com:443 SOURCE_ADDR=127.0.0.1:54321 PURPOSE=USER"
                             << "12|NEW|0|example.com:443||127.0.0.1:54321|USER";
        QTest::newRow("closed") << "12 CLOSED 5 93.184.216.34:80 REASON=DONE SOCKS_USERNAME=\"u "
                                   "s\" CLIENT_PROTOCOL=SOCKS5"
                                << "12|CLOSED|5|93.184.216.34:80|DONE||";
        QTest::newRow("onion") << "13 SENTCONNECT 7 abcdefghijklmnop.onion:443"
                               << "13|SENTCONNECT|7|abcdefghijklmnop.onion:443|||";
        // The target is kept as one text with its port. An IPv6 address has colons of its own, and
        // the brackets keep them apart from the one before the port.
        QTest::newRow("ipv6") << "14 SUCCEEDED 7 [2001:db8::1]:443"
                              << "14|SUCCEEDED|7|[2001:db8::1]:443|||";
        QTest::newRow("no target") << "12 NEW 0"
                                   << "-";
        // A KEY=value word where the target belongs shows that the target is missing, so it is not
        // taken for a host name.
        QTest::newRow("field for target") << "12 NEW 0 REASON=DONE"
                                          << "-";
        QTest::newRow("bad circuit") << "12 NEW x! a:1"
                                     << "-";
    }
    void stream_lines() {
        QFETCH(QString, line);
        QFETCH(QString, parsed);
        std::optional<StreamLine> s = parse_stream_line(line.toStdString());
        if (parsed == "-") {
            QVERIFY(!s);
            return;
        }
        QVERIFY(s);
        QCOMPARE(QStringList({q(s->id), q(s->status), q(s->circuit_id), q(s->target), q(s->reason),
                              q(s->source_addr), q(s->purpose)})
                     .join("|"),
                 parsed);
    }

    // The table is fed one event at a time, and apply returns whether the event changed it. The
    // steps build on each other: circuit 5 and streams 12 to 14 stay in place for the later
    // checks, so moving a step changes what the ones after it see.
    void circuit_table() {
        CircuitTable t;
        const std::string path = FP_A + "~alpha," + FP_B + "~beta," + FP_C + "~gamma";
        QVERIFY(t.apply(circuit("5 LAUNCHED PURPOSE=GENERAL"), 1000));
        QVERIFY(t.apply(circuit("5 BUILT " + path + " PURPOSE=GENERAL"), 2000));
        // The update at 2000 replaces the line but not the time the circuit was first seen;
        // circuit_table_caps relies on this to find the oldest.
        QCOMPARE(t.circuits().at("5").seen_ms, std::int64_t(1000));
        QCOMPARE(t.circuits().at("5").line.status, std::string("BUILT"));
        // A stream on it: its exit is the circuit's last hop.
        QVERIFY(t.apply(stream("12 SUCCEEDED 5 93.184.216.34:80"), 2000));
        QCOMPARE(t.exit_of(t.streams().at("12"))->nickname, std::string("gamma"));
        // A stream on an unknown circuit, or one not attached: no exit.
        QVERIFY(t.apply(stream("13 NEW 0 example.com:443"), 2000));
        QVERIFY(!t.exit_of(t.streams().at("13")));
        QVERIFY(t.apply(stream("14 SUCCEEDED 99 example.com:443"), 2000));
        QVERIFY(!t.exit_of(t.streams().at("14")));
        // Events for circuits never announced add them, unless they close.
        QVERIFY(t.apply(circuit("7 EXTENDED " + FP_A + "~alpha PURPOSE=GENERAL"), 3000));
        QVERIFY(t.circuits().contains("7"));
        // Closing a circuit the table never held changes nothing, so apply returns false and no
        // entry appears that no later event would remove.
        QVERIFY(!t.apply(circuit("8 CLOSED " + FP_A + "~alpha REASON=FINISHED"), 3000));
        QVERIFY(!t.apply(circuit("9 FAILED REASON=TIMEOUT"), 3000));
        QVERIFY(!t.circuits().contains("8"));
        // Closing leaves.
        QVERIFY(t.apply(circuit("5 CLOSED " + path + " REASON=FINISHED"), 4000));
        QVERIFY(!t.circuits().contains("5"));
        // The stream is still listed, but its exit is looked up through the circuit's id each
        // time, so it is gone as soon as the circuit is.
        QVERIFY(!t.exit_of(t.streams().at("12")));
        QVERIFY(t.apply(stream("12 CLOSED 5 93.184.216.34:80 REASON=DONE"), 4000));
        QVERIFY(t.apply(stream("13 FAILED 0 example.com:443 REASON=TIMEOUT"), 4000));
        QVERIFY(!t.apply(stream("15 CLOSED 0 example.com:443"), 4000));
        // Streams 12 and 13 have ended and 15 was never added, which leaves 14.
        QCOMPARE(t.streams().size(), std::size_t(1));
        t.clear();
        QVERIFY(t.circuits().empty() && t.streams().empty());
    }
    // Five entries too many are added with rising times, so 1 to 5 have to go and 6 is the oldest
    // left. The loop's length comes from MAX_CIRCUITS, so the checks on streams need MAX_STREAMS
    // to be no larger than that.
    void circuit_table_caps() {
        CircuitTable t;
        for (std::size_t i = 1; i <= MAX_CIRCUITS + 5; ++i) {
            t.apply(circuit(std::to_string(i) + " BUILT"), std::int64_t(i));
            t.apply(stream(std::to_string(i) + " NEW 0 a:1"), std::int64_t(i));
        }
        QCOMPARE(t.circuits().size(), MAX_CIRCUITS);
        QCOMPARE(t.streams().size(), MAX_STREAMS);
        // The oldest went first.
        QVERIFY(!t.circuits().contains("5"));
        QVERIFY(t.circuits().contains("6"));
        QVERIFY(!t.streams().contains("5"));
        // Updating one does not make it new.
        t.apply(circuit("6 EXTENDED"), 99999);
        t.apply(circuit("99999 BUILT"), 100000);
        // Circuit 6 had an event at 99999, later than all the others, and is still the one pushed
        // out by the new circuit: age is counted from the first event.
        QVERIFY(!t.circuits().contains("6"));
    }

    // Ids are texts, but numbers among them compare by value: as plain text "10" would come before
    // "9". The equal row has to give false both ways round, since sorting needs a strict order.
    void id_order_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        QTest::newRow("9 before 10") << "9"
                                     << "10" << true;
        QTest::newRow("10 after 9") << "10"
                                    << "9" << false;
        QTest::newRow("equal") << "10"
                               << "10" << false;
        // 010 counts as ten, so it comes after 9, although its first character is the smaller one.
        QTest::newRow("leading zero") << "010"
                                      << "9" << false;
        QTest::newRow("same length") << "12"
                                     << "21" << true;
        QTest::newRow("numbers first") << "99"
                                       << "a" << true;
        QTest::newRow("words") << "a"
                               << "b" << true;
    }
    void id_order() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QCOMPARE(id_less(a.toStdString(), b.toStdString()), less);
    }

    // The details come from a relay's status entry, where the first letter of each line names its
    // kind. Only the r line is required; flags come from s and the bandwidth from w, and other
    // kinds are passed over.
    void relay_details_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("parsed");  // nick|address|port|flags|bandwidth|published; "-"
        QTest::newRow("ns")
            << QStringList{"r moria1 lpXfw1/+uGEym58asExGOXAgzjE IpcU7dolas8+Q+oAzwgvZIWx7PA "
                           "2026-12-18 09:38:11 128.31.0.34 9101 9131",
                           "a [2001:db8::1]:9101", "s Authority Fast Running Stable V2Dir Valid",
                           "v Tor 0.4.9.1", "pr Cons=1-2", "w Bandwidth=20 Unmeasured=1",
                           "p reject 1-65535"}
            << "moria1|128.31.0.34|9101|Authority Fast Running Stable V2Dir Valid|20|2026-12-18 "
               "09:38:11";
        // In this form the r line lacks the descriptor digest, so the date, address and port each
        // stand one word earlier than above. There is no w line either, which leaves the bandwidth
        // without a value.
        QTest::newRow("microdesc")
            << QStringList{"r alpha AAAAAAAAAAAAAAAAAAAAAAAAAAA 2026-12-18 09:38:11 192.0.2.1 443 0",
                           "s Exit Running"}
            << "alpha|192.0.2.1|443|Exit Running||2026-12-18 09:38:11";
        QTest::newRow("no r line") << QStringList{"s Running"} << "-";
        QTest::newRow("empty") << QStringList{} << "-";
        // 99999 is above 65535, the highest port. A bad value in the r line refuses the entry as a
        // whole, and the same goes for the address and the nickname in the rows below.
        QTest::newRow("bad port") << QStringList{"r a b c 2026-12-18 09:38:11 192.0.2.1 99999 0"}
                                  << "-";
        QTest::newRow("bad address")
            << QStringList{"r a b c 2026-12-18 09:38:11 <b>x</b> 443 0"} << "-";
        QTest::newRow("bad nickname")
            << QStringList{"r a-b b c 2026-12-18 09:38:11 192.0.2.1 443 0"} << "-";
    }
    void relay_details() {
        QFETCH(QStringList, lines);
        QFETCH(QString, parsed);
        std::vector<std::string> l;
        for (const QString& s : lines)
            l.push_back(s.toStdString());
        std::optional<RelayDetails> d = parse_relay_details(l);
        if (parsed == "-") {
            QVERIFY(!d);
            return;
        }
        QVERIFY(d);
        QStringList flags;
        for (const std::string& f : d->flags)
            flags << q(f);
        QCOMPARE(QStringList(
                     {q(d->nickname), q(d->address), QString::number(d->or_port), flags.join(" "),
                      d->bandwidth ? QString::number(*d->bandwidth) : QString(), q(d->published)})
                     .join("|"),
                 parsed);
    }

    void country_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("code");
        // What tor 0.4.9 with Debian's geoip files answered.
        QTest::newRow("8.8.8.8") << "us"
                                 << "us";
        QTest::newRow("an IPv6 address") << "ie"
                                         << "ie";
        QTest::newRow("127.0.0.1") << "??"
                                   << "??";
        QTest::newRow("upper case") << "DE"
                                    << "de";
        QTest::newRow("three letters") << "deu"
                                       << "??";
        QTest::newRow("digits") << "12"
                                << "??";
        QTest::newRow("empty") << ""
                               << "??";
        QTest::newRow("html") << "<b"
                              << "??";
    }
    void country() {
        QFETCH(QString, value);
        QFETCH(QString, code);
        QCOMPARE(q(country_code(value.toStdString())), code);
    }

    // Each amount is written twice, as a rate and as a count, and both have to agree. Units step
    // by 1024; from KiB on, values below 10 have one decimal and larger ones none.
    void units_data() {
        QTest::addColumn<double>("bytes");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<QString>("count");
        QTest::newRow("0") << 0.0 << "0 B/s"
                           << "0 B";
        QTest::newRow("512") << 512.0 << "512 B/s"
                             << "512 B";
        QTest::newRow("1023") << 1023.0 << "1023 B/s"
                              << "1023 B";
        QTest::newRow("1024") << 1024.0 << "1.0 KiB/s"
                              << "1.0 KiB";
        QTest::newRow("1.5 KiB") << 1536.0 << "1.5 KiB/s"
                                 << "1.5 KiB";
        QTest::newRow("just under 10 KiB") << 10188.0 << "9.9 KiB/s"
                                           << "9.9 KiB";
        // 10230 / 1024 is 9.99, which rounds to 10.0. The number of decimals has to be chosen
        // after rounding, or this would read 10.0 KiB.
        QTest::newRow("rounds to 10 KiB") << 10230.0 << "10 KiB/s"
                                          << "10 KiB";
        QTest::newRow("12 MiB") << 12.0 * 1024 * 1024 << "12 MiB/s"
                                << "12 MiB";
        // 1023.7 KiB would round to 1024 KiB, so it moves on to the next unit as 1.0 MiB.
        QTest::newRow("rounds up to the next unit") << 1023.7 * 1024 << "1.0 MiB/s"
                                                    << "1.0 MiB";
        // The leading factor is a double, so the product is computed as one; in int the TiB row's
        // value would overflow.
        QTest::newRow("1.2 GiB") << 1.2 * 1024 * 1024 * 1024 << "1.2 GiB/s"
                                 << "1.2 GiB";
        QTest::newRow("3.2 GiB") << 3.2 * 1024 * 1024 * 1024 << "3.2 GiB/s"
                                 << "3.2 GiB";
        QTest::newRow("TiB") << 5.0 * 1024 * 1024 * 1024 * 1024 << "5.0 TiB/s"
                             << "5.0 TiB";
    }
    void units() {
        QFETCH(double, bytes);
        QFETCH(QString, rate);
        QFETCH(QString, count);
        QCOMPARE(q(rate_text(bytes)), rate);
        QCOMPARE(q(bytes_text(static_cast<std::uint64_t>(bytes))), count);
    }
    // A rate that is negative or not a number is shown as 0 B/s. The largest 64-bit count is a
    // byte short of 2^64, which is 16 times 2^60, so the units have to reach EiB.
    void units_of_nonsense() {
        QCOMPARE(rate_text(-5), std::string("0 B/s"));
        QCOMPARE(rate_text(std::nan("")), std::string("0 B/s"));
        QCOMPARE(bytes_text(UINT64_MAX), std::string("16 EiB"));
    }
};

// No widget is used here, so a QCoreApplication is enough and the test runs without a display. The
// moc file below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMonitorValues)
#include "test_monitor_values.moc"
