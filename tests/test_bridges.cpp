// Bridge lines, the block that turns them on, and what can be found out about
// a transport program before tor starts it.

#include <sched.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "system/bridge_lines.hpp"
#include "system/failure.hpp"
#include "system/transports.hpp"
#include "system_support.hpp"

using namespace dudirid;

namespace {

const std::string FP = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
// 70 base64 characters: 52 bytes.
const std::string CERT = "ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hg";
// Written exactly as BridgeLine::text() writes it: no leading "Bridge", single spaces, the
// arguments in this order. Rows can therefore use the same constant as input and as expected
// output.
const std::string OBFS4 = "obfs4 192.0.2.3:80 " + FP + " cert=" + CERT + " iat-mode=0";
// It has fronts= with two hosts on purpose: check_bridge_lines rewrites that as front= with the
// first host and leaves a note, so this line does not come back as it was pasted.
const std::string SNOWFLAKE =
    "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 "
    "url=https://snowflake-broker.example/ fronts=a.example,b.example "
    "ice=stun:stun.example:3478";

// The script lives in the caller's temporary directory and goes when that does, so the directory
// must outlive the probe that runs it.
std::string write_script(const QTemporaryDir& dir, const char* name, const std::string& body) {
    std::string path = dir.filePath(name).toStdString();
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\n" + body).c_str());
    // Closing flushes the text and must come before the script is run: Linux refuses to execute a
    // file that is still open for writing.
    f.close();
    // A newly created file has no execute permission, and without it the probe would report no
    // executable program instead of running the script.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

}  // namespace

class TestBridges : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test calls this once before the other tests. The first unshare needs privileges; the
    // second adds a user namespace, which an unprivileged process may create where the kernel
    // allows it. That form works only while the process has a single thread, so nothing that
    // starts threads may come earlier.
    void initTestCase() {
        // No transport a test starts may reach out, even one that would dial
        // a broker on its own: this process gets a network of its own with
        // only a loopback device.
        bool isolated =
            ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
        DUDIRID_REQUIRE(isolated, "no network namespace for the transport probes");
    }

    void line_checks_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");  // part of the first error; empty: none
        QTest::addColumn<QString>("written");
        // A row with an error leaves written empty, since line_checks compares the written form
        // only when no error is expected.
        auto row = [](const char* name, const std::string& line, const char* error,
                      const std::string& written) {
            QTest::newRow(name) << QString::fromStdString(line) << error
                                << QString::fromStdString(written);
        };
        row("obfs4", OBFS4, "", OBFS4);
        row("leading Bridge", "Bridge " + OBFS4, "", OBFS4);
        row("plain bridge", "192.0.2.7:9001 " + FP, "", "192.0.2.7:9001 " + FP);
        // The brackets stay in the written form, because without them the port could not be told
        // from the last group of the address.
        row("IPv6", "obfs4 [2001:db8::5]:443 " + FP + " cert=" + CERT + " iat-mode=2", "",
            "obfs4 [2001:db8::5]:443 " + FP + " cert=" + CERT + " iat-mode=2");
        row("meek_lite",
            "meek_lite 192.0.2.18:80 " + FP + " url=https://m.example/ front=f.example", "",
            "meek_lite 192.0.2.18:80 " + FP + " url=https://m.example/ front=f.example");
        row("snowflake fronts", SNOWFLAKE, "",
            "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 "
            "url=https://snowflake-broker.example/ front=a.example ice=stun:stun.example:3478");
        // The error here is about the missing port, although tor itself would accept the line.
        row("no port", "obfs4 192.0.2.3 " + FP + " cert=" + CERT + " iat-mode=0",
            "no port: tor would quietly use 443", "");
        // This line also lacks cert and iat-mode. Only the first error is compared, so the row
        // also fixes the order: the address is judged before the arguments. The two port rows
        // below rest on the same order.
        row("IPv6 no port", "obfs4 [2001:db8::5] " + FP, "no port", "");
        // 0 and 65536 are the nearest values outside the accepted range of 1 to 65535.
        row("port 0", "obfs4 192.0.2.3:0 " + FP, "not a number from 1 to 65535", "");
        row("port too big", "obfs4 192.0.2.3:65536 " + FP, "not a number from 1 to 65535", "");
        row("host name", "obfs4 bridge.example:443 " + FP, "is not an IPv4 address", "");
        row("IPv6 unbracketed", "2001:db8::5:443 " + FP, "must stand in brackets", "");
        // The word after the address is a key=value argument, so the fingerprint counts as
        // missing. In the next row the word is neither an argument nor 40 digits long, so it is
        // called a wrong fingerprint instead.
        row("no fingerprint", "obfs4 192.0.2.3:80 cert=" + CERT + " iat-mode=0",
            "fingerprint (40 hexadecimal digits) is missing", "");
        row("short fingerprint", "obfs4 192.0.2.3:80 A1B2C3 cert=" + CERT + " iat-mode=0",
            "not a fingerprint of 40", "");
        row("no cert", "obfs4 192.0.2.3:80 " + FP + " iat-mode=0", "obfs4 needs cert=", "");
        row("cut cert", "obfs4 192.0.2.3:80 " + FP + " cert=" + CERT.substr(0, 60) + " iat-mode=0",
            "is not 70 base64 characters", "");
        // 69 valid characters and "!" make the right length of 70, so this row fails on the
        // alphabet alone, as the one before it fails on the length alone.
        row("cert with junk",
            "obfs4 192.0.2.3:80 " + FP + " cert=" + CERT.substr(0, 69) + "! iat-mode=0",
            "is not 70 base64 characters", "");
        row("iat-mode 7", "obfs4 192.0.2.3:80 " + FP + " cert=" + CERT + " iat-mode=7",
            "it must be 0, 1 or 2", "");
        row("no iat-mode", "obfs4 192.0.2.3:80 " + FP + " cert=" + CERT, "obfs4 needs iat-mode",
            "");
        row("snowflake without url", "snowflake 192.0.2.3:80 " + FP + " front=a.example",
            "snowflake needs url=", "");
        row("unknown transport", "carrier 192.0.2.3:80 " + FP, "no program here serves", "");
        row("webtunnel", "webtunnel [2001:db8::1]:443 " + FP + " url=https://w.example/",
            "not packaged in Debian 12", "");
        // Transport names are not folded to lower case: "OBFS4" is refused as a name, before the
        // question of which program serves it.
        row("capitals", "OBFS4 192.0.2.3:80 " + FP, "is no transport name", "");
        // An empty value counts as no value: "cert=" gets the error about the form, and that comes
        // ahead of the one about a missing cert.
        row("word without value", "obfs4 192.0.2.3:80 " + FP + " cert= iat-mode=0",
            "is not of the form key=value", "");
        row("no address", "obfs4", "the line has no address", "");
    }
    void line_checks() {
        QFETCH(QString, line);
        QFETCH(QString, error);
        QFETCH(QString, written);
        std::vector<BridgeCheck> checks = check_bridge_lines(line.toStdString());
        QCOMPARE(checks.size(), std::size_t(1));
        const BridgeCheck& c = checks[0];
        if (error.isEmpty()) {
            // The message expression looks at the list again because the macro may evaluate it
            // even when the check holds, and reading element 0 of an empty vector is undefined.
            QVERIFY2(c.errors.empty(), c.errors.empty() ? "" : c.errors[0].c_str());
            QCOMPARE(QString::fromStdString(c.bridge.text()), written);
        } else {
            // This must come first: the next check reads errors[0], which exists only if the list
            // is not empty. QVERIFY leaves the function when it fails.
            QVERIFY(!c.errors.empty());
            QVERIFY2(QString::fromStdString(c.errors[0]).contains(error), c.errors[0].c_str());
        }
    }

    // Characters after which tor reads a line otherwise than the check:
    // each refused, named, with its column in the line as pasted.
    void refused_characters_data() {
        // The lines are bytes, not QString, because one holds a byte that is not valid UTF-8 and
        // one an embedded NUL. Both have to reach check_bridge_lines unchanged.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");  // empty: none
        // This base is a complete, acceptable line of 87 bytes, so each error below comes only
        // from what is added to it.
        const std::string meek = "meek_lite 192.0.2.18:80 " + FP + " url=https://m.example/";
        auto row = [](const char* name, const std::string& line, const QString& error) {
            QTest::newRow(name) << QByteArray::fromStdString(line) << error;
        };
        // Columns count bytes from 1. In the first row "#" has index 87, right after the base
        // line, and so column 88.
        auto at = [](const std::string& line, const std::string& what) {
            return QString::number(line.find(what) + 1);
        };
        std::string l = meek + "#a front=y.example";
        row("# in a value", l,
            "\"#\" at column " + at(l, "#") + ": tor reads the rest of the line as a comment");
        // The blanks and the word "Bridge" in front count towards the column: it refers to the
        // line as pasted, not to what is left once the prefix is taken off.
        l = "  Bridge " + meek + " front=y.example\\";
        row("\\ at the end", l,
            "\"\\\" at column " + at(l, "\\") +
                ": tor reads it as an escape or as joining the next line");
        l = meek + " front=\"y.example\"";
        row("quote", l,
            "'\"' at column " + at(l, "\"") + ": tor reads it as the start of a quoted value");
        l = meek + std::string(1, '\0') + " front=y.example";
        // The column is worked out by hand, since a "\0" literal would become an empty string in
        // the helper and be found at index 0. The NUL stands at index 87, so at column 88.
        row("NUL", l,
            "U+0000 at column " + QString::number(meek.size() + 1) +
                ": tor stops reading torrc there");
        // The literal is split because a hexadecimal escape takes every hex digit that follows it:
        // "\x07ample" would read "\x07a" as one character.
        l = meek +
            " front=y.ex\x07"
            "ample";
        row("bell", l, "U+0007 at column " + at(l, "\x07") + ": a control character");
        l = meek + " front=y.ex\x7f";
        row("DEL", l, "U+007F at column " + at(l, "\x7f") + ": a control character");
        l = meek + " front=y.ex\u200bample.com";
        row("zero-width space", l,
            "U+200B at column " + at(l, "\u200b") + ": bridge lines are plain ASCII");
        // A lone 0xE9 is no valid UTF-8, so there is no code point to name and the error gives the
        // raw byte instead.
        l = meek + " front=caf\xe9.example";
        row("Latin-1 byte", l,
            "the byte 0xE9 at column " + at(l, "\xe9") + ": bridge lines are plain ASCII");
        // Tabs separate words as spaces do, and the carriage return at the end, left by text with
        // Windows line ends, is dropped rather than refused as a control character.
        row("tabs between words", "meek_lite\t192.0.2.18:80\t" + FP + " url=https://m.example/\r",
            "");
        // tor passes the arguments joined by ";", with ";" and "\\" escaped,
        // as the SOCKS5 user name and password: 2 x 255 bytes.
        const std::string args = " url=https://m.example/ front=";  // 29 bytes as passed
        // 29 + 481 = 510 bytes, the longest that passes; the next row adds one byte and is
        // refused.
        row("arguments of 510 bytes",
            "meek_lite 192.0.2.18:80 " + FP + args + std::string(481, 'a'), "");
        row("arguments of 511 bytes",
            "meek_lite 192.0.2.18:80 " + FP + args + std::string(482, 'a'),
            "the key=value arguments make 511 bytes for the transport program; tor takes at "
            "most 510");
        // The value is 481 characters long, as in the row that passes, but the semicolon becomes
        // two bytes once escaped: 29 + 2 + 480 = 511.
        row("a semicolon counts twice",
            "meek_lite 192.0.2.18:80 " + FP + args + ";" + std::string(480, 'a'),
            "the key=value arguments make 511 bytes for the transport program; tor takes at "
            "most 510");
    }
    void refused_characters() {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        const std::vector<BridgeCheck> checks = check_bridge_lines(line.toStdString());
        QCOMPARE(checks.size(), std::size_t(1));
        QStringList errors;
        for (const std::string& e : checks[0].errors)
            errors << QString::fromStdString(e);
        // The whole list is compared, not just its first entry: a refused character must give
        // exactly one error and no follow-on errors from the rest of the line.
        QCOMPARE(errors, error.isEmpty() ? QStringList{} : QStringList{error});
    }

    void fingerprints_match_in_any_case() {
        std::string lower = FP;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The addresses differ, so the two lines can match only by fingerprint, and only if upper
        // and lower case are treated alike.
        const std::vector<BridgeCheck> checks =
            check_bridge_lines("192.0.2.7:9001 " + FP + "\n192.0.2.8:9001 " + lower + "\n");
        QCOMPARE(checks.size(), std::size_t(2));
        QCOMPARE(checks[1].errors, std::vector<std::string>{"the same bridge as line 1"});
    }

    void pasted_text() {
        std::string pasted = "# from the bridges page\n\n  Bridge " + OBFS4 + "  \r\n" +
                             "obfs4 192.0.2.4:80 " + FP + " cert=" + CERT + " iat-mode=1\n" +
                             OBFS4 + "\n";
        std::vector<BridgeCheck> checks = check_bridge_lines(pasted);
        QCOMPARE(checks.size(), std::size_t(3));
        QCOMPARE(checks[0].line_no, std::size_t(3));
        // The source keeps the word "Bridge" but loses the blanks and the carriage return around
        // the line.
        QCOMPARE(checks[0].source, "Bridge " + OBFS4);
        QVERIFY(checks[0].errors.empty());
        // Same fingerprint at another address, then the same line again.
        QCOMPARE(checks[1].errors, std::vector<std::string>{"the same bridge as line 3"});
        QCOMPARE(checks[2].errors, std::vector<std::string>{"the same bridge as line 3"});
        // A line the same as two before it (one by its address, one by its
        // fingerprint) names the first of them.
        const std::string fp2 = "B1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
        checks = check_bridge_lines("obfs4 192.0.2.5:80 " + fp2 + " cert=" + CERT +
                                    " iat-mode=0\n" + OBFS4 + "\nobfs4 192.0.2.3:80 " + fp2 +
                                    " cert=" + CERT + " iat-mode=0\nobfs4 192.0.2.6:80 " + fp2 +
                                    " cert=" + CERT + " iat-mode=0\n");
        QCOMPARE(checks.size(), std::size_t(4));
        QCOMPARE(checks[2].errors, std::vector<std::string>{"the same bridge as line 1"});
        QCOMPARE(checks[3].errors, std::vector<std::string>{"the same bridge as line 1"});
        // The rewriting of fronts= is reported as a note and not as an error, so the line remains
        // usable.
        QCOMPARE(
            check_bridge_lines(SNOWFLAKE)[0].notes,
            std::vector<std::string>{"fronts=a.example,b.example is written as "
                                     "front=a.example, which Debian's snowflake-client reads"});
    }

    void block_text() {
        std::vector<BridgeLine> bridges;
        for (const std::string& line :
             {OBFS4, "meek_lite 192.0.2.18:80 " + FP + " url=https://m.example/",
              "192.0.2.7:9001 " + FP, std::string(SNOWFLAKE)})
            bridges.push_back(check_bridge_lines(line)[0].bridge);
        // obfs4 and meek_lite share a program, so they share one ClientTransportPlugin line, with
        // the names in sorted order. The plain bridge names no transport and needs no program.
        std::map<std::string, std::string> programs = {{"obfs4", "/usr/bin/obfs4proxy"},
                                                       {"meek_lite", "/usr/bin/obfs4proxy"},
                                                       {"snowflake", "/usr/bin/snowflake-client"}};
        // The plugin lines are grouped by program, while the Bridge lines keep the order in which
        // the bridges were given. The first and last lines are the markers by which the block is
        // found again later.
        QCOMPARE(bridges_block(bridges, programs),
                 "#Dudirid Bridges\n"
                 "UseBridges 1\n"
                 "ClientTransportPlugin meek_lite,obfs4 exec /usr/bin/obfs4proxy\n"
                 "ClientTransportPlugin snowflake exec /usr/bin/snowflake-client\n"
                 "Bridge " +
                     OBFS4 + "\nBridge meek_lite 192.0.2.18:80 " + FP +
                     " url=https://m.example/\nBridge 192.0.2.7:9001 " + FP +
                     "\nBridge snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 "
                     "url=https://snowflake-broker.example/ front=a.example "
                     "ice=stun:stun.example:3478\n"
                     "#Dudirid Bridges End\n");
    }

    // Every byte outside the block stays; a new block follows one empty line.
    void block_in_torrc_data() {
        QTest::addColumn<QString>("torrc");
        QTest::addColumn<QString>("block");
        QTest::addColumn<QString>("expected");
        const QString b = "#Dudirid Bridges\nUseBridges 1\nBridge X\n#Dudirid Bridges End\n";
        const QString old = "#Dudirid Bridges\nUseBridges 1\nBridge OLD\n#Dudirid Bridges End\n";
        QTest::newRow("empty") << "" << b << "\n\n" + b;
        // The text already ends in blank lines, so none is added, and the odd blanks are kept byte
        // for byte.
        QTest::newRow("content, trailing blanks") << "SocksPort 9050\n\n \t\n"
                                                  << b << "SocksPort 9050\n\n \t\n" + b;
        QTest::newRow("replaced at the end")
            << "SocksPort 9050\n\n" + old << b << "SocksPort 9050\n\n" + b;
        // The new block takes the place of the old one; it does not move to the end, so the lines
        // after it keep their position.
        QTest::newRow("replaced in the middle")
            << "SocksPort 9050\n\n" + old + "\n  Log notice syslog\n"
            << b << "SocksPort 9050\n\n" + b + "\n  Log notice syslog\n";
        // Turning the block off does not remove the empty line in front of it. Turning it on again
        // therefore adds no second one.
        QTest::newRow("turned off") << "SocksPort 9050\n\n" + old << ""
                                    << "SocksPort 9050\n\n";
        QTest::newRow("turned off, only the block") << "\n\n" + old << ""
                                                    << "\n\n";
        QTest::newRow("turned off without a block") << "SocksPort 9050\n"
                                                    << ""
                                                    << "SocksPort 9050\n";
        // The text ends with a single newline, so one more makes the empty line in front of the
        // new block. The other heading does not count as this block's marker.
        QTest::newRow("the other block stays")
            << "#Dudirid Custom Configuration\nCookieAuthentication 0\n"
            << b << "#Dudirid Custom Configuration\nCookieAuthentication 0\n\n" + b;
    }
    void block_in_torrc() {
        QFETCH(QString, torrc);
        QFETCH(QString, block);
        QFETCH(QString, expected);
        const std::string text = torrc.toStdString();
        // An empty block column stands for turning the bridges off and selects without_block;
        // otherwise with_block both adds and replaces.
        QCOMPARE(QString::fromStdString(block.isEmpty()
                                            ? without_block(text, BRIDGES_BLOCK)
                                            : with_block(text, BRIDGES_BLOCK, block.toStdString())),
                 expected);
    }

    void unterminated_block_is_left_alone() {
        // Without an end marker nobody can say where the block stops. Removing up to the end of
        // the text would take the user's notes along, so the function throws and changes nothing.
        QVERIFY_THROWS_EXCEPTION(
            Failure, without_block("#Dudirid Bridges\nBridge X\n# my own notes\n", BRIDGES_BLOCK));
    }

    void lines_outside_the_block() {
        std::string torrc = "UseBridges 1\nbridge 192.0.2.9:443 " + FP +
                            "\n#Dudirid Bridges\nUseBridges 1\nBridge X\n#Dudirid Bridges End\n"
                            "ClientTransportPlugin obfs4 exec /opt/obfs4proxy\n";
        // Matching ignores case ("bridge" is found) but the lines come back as written, from
        // before and after the block. "UseBridges 1" appears once, though the block holds another.
        QCOMPARE(bridge_lines_outside_block(torrc),
                 (std::vector<std::string>{"UseBridges 1", "bridge 192.0.2.9:443 " + FP,
                                           "ClientTransportPlugin obfs4 exec /opt/obfs4proxy"}));
    }

    void probe_data() {
        QTest::addColumn<QString>("program");  // "fake:BODY" for a script
        QTest::addColumn<QString>("transport");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("detail");  // part of it
        using S = ProbeResult::State;
        // The program picks its own port, so only the part in front of it can be compared.
        QTest::newRow("obfs4proxy obfs4") << "/usr/bin/obfs4proxy"
                                          << "obfs4" << int(S::answers) << "socks5 127.0.0.1:";
        QTest::newRow("obfs4proxy meek_lite")
            << "/usr/bin/obfs4proxy"
            << "meek_lite" << int(S::answers) << "socks5 127.0.0.1:";
        QTest::newRow("snowflake-client") << "/usr/bin/snowflake-client"
                                          << "snowflake" << int(S::answers) << "socks5 127.0.0.1:";
        QTest::newRow("obfs4proxy, unknown name")
            << "/usr/bin/obfs4proxy"
            << "nosuch" << int(S::refuses) << "no such transport is supported";
        // The closing "cat" keeps the script alive, so the refusal must come from the line it
        // printed and not from its exit.
        QTest::newRow("CMETHOD-ERROR")
            << "fake:echo VERSION 1; echo 'CMETHOD-ERROR obfs4 broken on purpose'; cat"
            << "obfs4" << int(S::refuses) << "broken on purpose";
        QTest::newRow("ENV-ERROR") << "fake:echo 'ENV-ERROR no state location'; cat"
                                   << "obfs4" << int(S::refuses) << "ENV-ERROR no state location";
        // This program waits on its standard input and prints nothing. The row holds only while
        // the probe keeps that input open; at end of input cat would exit and the detail would be
        // about a program that ended. The 1 s is the limit that probe() passes.
        QTest::newRow("silent") << "fake:exec cat"
                                << "obfs4" << int(S::failed) << "no answer within 1 s";
        // What the program printed before it ended is carried into the detail, so a user can see
        // why it gave up.
        QTest::newRow("ends at once") << "fake:echo bye; exit 1"
                                      << "obfs4" << int(S::failed) << "ended without a method: bye";
        QTest::newRow("missing") << "/nonexistent/obfs4proxy"
                                 << "obfs4" << int(S::failed) << "no executable program";
        QTest::newRow("relative") << "obfs4proxy"
                                  << "obfs4" << int(S::failed) << "not an absolute path";
    }
    void probe() {
        QFETCH(QString, program);
        QFETCH(QString, transport);
        QFETCH(int, state);
        QFETCH(QString, detail);
        // Declared before the probe and alive until the function returns, so the script is there
        // for as long as it may run.
        QTemporaryDir dir;
        std::string path = program.toStdString();
        if (program.startsWith("fake:"))
            path = write_script(dir, "pt", program.mid(5).toStdString() + "\n");
        else if (path[0] == '/' && !path.starts_with("/nonexistent"))
            DUDIRID_REQUIRE(is_executable_file(path), "obfs4proxy and snowflake-client installed");
        ProbeResult r = probe_transport(path, transport.toStdString(), std::chrono::seconds(1));
        QCOMPARE(int(r.state), state);
        QVERIFY2(QString::fromStdString(r.detail).contains(detail), r.detail.c_str());
    }

    void probe_leaves_nothing_behind() {
        QTemporaryDir runtime;
        // Set before the probe, which creates its state directory below this path. A directory of
        // its own lets the test check afterwards that nothing is left in it.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QTemporaryDir dir;
        // The notes go outside the state directory, since that one is expected to be gone by the
        // time they are read.
        std::string seen = dir.filePath("state").toStdString();
        // The script records the state directory, its mode and its own process id. "exec" keeps
        // that id for the sleep, so the id recorded by the shell still names the running program.
        // The touched file leaves the state directory non-empty, so removing it takes more than a
        // plain rmdir.
        std::string pt = write_script(
            dir, "pt",
            "echo \"$TOR_PT_STATE_LOCATION $(stat -c %a \"$TOR_PT_STATE_LOCATION\") $$\" > " +
                seen +
                "\ntouch \"$TOR_PT_STATE_LOCATION/log\"\necho 'CMETHOD obfs4 socks5 "
                "127.0.0.1:1'\nexec sleep 30\n");
        // The program would sleep for 30 s after its answer, so the probe has to end it itself
        // rather than wait for it.
        ProbeResult r = probe_transport(pt, "obfs4", std::chrono::seconds(5));
        // Restored before the checks, because a failing check returns at once and would leave the
        // later tests with a path that no longer exists.
        qunsetenv("XDG_RUNTIME_DIR");
        QCOMPARE(int(r.state), int(ProbeResult::State::answers));
        QFile f(QString::fromStdString(seen));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QStringList words = QString::fromUtf8(f.readAll()).trimmed().split(' ');
        // Mode 700 keeps other users out of the state directory while the program runs.
        QCOMPARE(words.value(1), "700");
        QVERIFY(words.value(0).startsWith(runtime.path()));
        QVERIFY(!QFileInfo::exists(words.value(0)));
        QCOMPARE(QDir(runtime.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
        // The sleeping program was ended and reaped, not left to run.
        QVERIFY(!QFileInfo::exists("/proc/" + words.value(2)));
    }

    void apparmor_globs_data() {
        QTest::addColumn<QString>("glob");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        QTest::newRow("exact") << "/usr/bin/obfs4proxy"
                               << "/usr/bin/obfs4proxy" << true;
        QTest::newRow("other") << "/usr/bin/obfs4proxy"
                               << "/usr/local/bin/obfs4proxy" << false;
        // A single star does not cross a slash, so it cannot stand for "a/b"; the row with "**"
        // shows the form that does.
        QTest::newRow("star stays in a folder") << "/opt/*/pt"
                                                << "/opt/a/b/pt" << false;
        QTest::newRow("star") << "/opt/*/pt"
                              << "/opt/a/pt" << true;
        QTest::newRow("double star") << "/opt/**"
                                     << "/opt/a/b/pt" << true;
        QTest::newRow("braces") << "/usr/{s,}bin/lyrebird"
                                << "/usr/sbin/lyrebird" << true;
        // The empty alternative in the braces matches nothing at all, so one rule covers both bin
        // and sbin.
        QTest::newRow("braces, empty") << "/usr/{s,}bin/lyrebird"
                                       << "/usr/bin/lyrebird" << true;
        QTest::newRow("question mark") << "/usr/bin/obfs?proxy"
                                       << "/usr/bin/obfs4proxy" << true;
        // A dot must not act as a wildcard, as it would if the glob were used unescaped as a
        // regular expression.
        QTest::newRow("dot is literal") << "/usr/bin/a.b"
                                        << "/usr/bin/aXb" << false;
    }
    void apparmor_globs() {
        QFETCH(QString, glob);
        QFETCH(QString, path);
        QFETCH(bool, matches);
        QCOMPARE(apparmor_glob_matches(glob.toStdString(), path.toStdString()), matches);
    }

    void apparmor_rules() {
        QTemporaryDir dir;
        std::string abstraction = dir.filePath("tor").toStdString();
        std::string local = dir.filePath("system_tor").toStdString();
        // As Debian 12's tor package ships it, in part.
        QFile a(QString::fromStdString(abstraction));
        a.open(QIODevice::WriteOnly);
        a.write(
            "  /usr/bin/tor r,\n  /etc/tor/** r,\n  /usr/bin/obfsproxy PUx,\n"
            "  /usr/bin/obfs4proxy Pix,\n\n  /usr/bin/snowflake-client Pix,\n");
        a.close();
        // The local file does not exist yet at this point. That counts as having no rules there
        // and does not prevent an answer.
        QCOMPARE(apparmor_allows(abstraction, local, "/usr/bin/obfs4proxy"),
                 std::optional<bool>(true));
        QCOMPARE(apparmor_allows(abstraction, local, "/usr/bin/snowflake-client"),
                 std::optional<bool>(true));
        // Read rights are no exec rights.
        QCOMPARE(apparmor_allows(abstraction, local, "/etc/tor/pt"), std::optional<bool>(false));
        // No rule names this path, which gives a definite false. The same question is asked again
        // below, once the local file grants it.
        QCOMPARE(apparmor_allows(abstraction, local, "/usr/local/bin/lyrebird"),
                 std::optional<bool>(false));
        QCOMPARE(apparmor_rule_for("/usr/local/bin/lyrebird"), "/usr/local/bin/lyrebird Pix,");
        QFile l(QString::fromStdString(local));
        l.open(QIODevice::WriteOnly);
        // The suggested rule is written out as it stands and must then be accepted by
        // apparmor_allows, so the advice given to a user and the check of it cannot drift apart.
        // It also shows that the files are read anew on each call.
        l.write(("  " + apparmor_rule_for("/usr/local/bin/lyrebird") + "\n").c_str());
        l.close();
        QCOMPARE(apparmor_allows(abstraction, local, "/usr/local/bin/lyrebird"),
                 std::optional<bool>(true));
        // Without the abstraction file the answer is empty rather than false: whether AppArmor
        // would allow the program is then unknown, even though the local file can be read.
        QCOMPARE(apparmor_allows(dir.filePath("none").toStdString(), local, "/x"),
                 std::optional<bool>());
    }
};

QTEST_GUILESS_MAIN(TestBridges)
#include "test_bridges.moc"
