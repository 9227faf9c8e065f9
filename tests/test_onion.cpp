// Onion services: the program's block of each service among other torrc
// content, what torrc publishes, the checks before a write, addresses from
// keys a real tor made, client keys, the keys backup and the QR code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtTest>
#include <fstream>
#include <functional>

#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/marked_blocks.hpp"
#include "system/onion_services.hpp"

using namespace dudirid;

namespace {

// The macro has to expand to a string literal, since it is joined to the one after it at compile
// time. The closing slash lets fixture() append a folder's name directly.
const QString FIXTURES = QStringLiteral(DUDIRID_SOURCE_DIR "/tests/fixtures/onion/");

// Expected and actual text are compared as raw bytes: rows hold lone Latin-1 bytes, and key files
// hold binary data, which a QString would not keep unchanged.
QByteArray bytes(const std::string& s) {
    return QByteArray::fromStdString(s);
}

// Returns the file byte for byte, so a hostname keeps its closing newline. A file that cannot be
// opened throws rather than giving an empty string, which a test could take for real content.
std::string fixture(const QString& folder, const char* file) {
    QFile f(FIXTURES + folder + u'/' + QLatin1String(file));
    if (!f.open(QIODevice::ReadOnly))
        throw Failure("missing fixture " + f.fileName().toStdString());
    return f.readAll().toStdString();
}

// A service with virtual port 80 alone. The empty folder leaves onion_block() to derive it from
// the name, so "web" gets /var/lib/tor/web; with the last value false the block holds no line
// about PoW defenses.
std::string block_of(const std::string& name, const std::string& port) {
    return onion_block({name, {}, {{80, port}}, false});
}

// Flattens each service to "dir|own name|ports|pow", so a failed comparison prints readable text.
// Every port ends with a blank, which is why the expected rows hold one before the next bar:
// "/srv/hs|-|80>[::1]:8080 |-". A service without ports gives two bars in a row.
QStringList summary(const std::vector<OnionService>& services) {
    QStringList out;
    for (const OnionService& s : services) {
        QString line = QString::fromStdString(s.dir) + u'|' +
                       (s.own ? QString::fromStdString(s.name) : QStringLiteral("-")) + u'|';
        for (const OnionPort& p : s.ports)
            line +=
                QString::number(p.virtual_port) + u'>' + QString::fromStdString(p.target) + u' ';
        // The dash stands for a torrc that does not set the value, which differs from one that
        // sets it to 0.
        line += u'|' + (s.pow_defenses ? QString::number(*s.pow_defenses) : QStringLiteral("-"));
        out << line;
    }
    return out;
}

// The keys of the fixture `folder`, as a backup holds them.
OnionKeys fixture_keys(const QString& folder) {
    // Tests rely on the order of the files: index 0 is the secret key and index 2 the hostname.
    // Changing it would make the tests that swap or erase an entry by its place hit another file.
    OnionKeys keys;
    keys.address = fixture(folder, "hostname");
    // The file ends with a newline and the recorded address does not: 62 characters in `address`,
    // 63 bytes in the hostname entry.
    keys.address.pop_back();
    for (const char* f : {"hs_ed25519_secret_key", "hs_ed25519_public_key", "hostname"})
        keys.files.push_back({f, fixture(folder, f)});
    // This entry is made up instead of read from the fixture. 52 base32 characters carry 260 bits,
    // a key of 32 bytes and four spare bits, and 'A' is the digit zero, so the spare bits are zero
    // as a decoder wants them.
    keys.files.push_back(
        {"authorized_clients/alice.auth", "descriptor:x25519:" + std::string(52, 'A') + "\n"});
    return keys;
}

}  // namespace

// Qt Test calls each private slot as a test, once for every row of the slot with the same name and
// "_data", or once if there is none. The tests share no members, so each one builds its own input
// and can be run alone.
class TestOnion : public QObject {
    Q_OBJECT

  private slots:
    // A service's block written, replaced and removed among other content,
    // every byte outside it kept.
    void service_block_data() {
        // The columns are byte arrays because some rows hold CR LF and bytes that are not valid
        // UTF-8, and these have to come back unchanged.
        QTest::addColumn<QByteArray>("torrc");
        QTest::addColumn<QByteArray>("replaced");  // with web's new block; empty: refused
        QTest::addColumn<QByteArray>("removed");   // empty with replaced empty: refused
        const std::string web_old = block_of("web", "127.0.0.1:8080");
        const std::string web_new = block_of("web", "127.0.0.1:9090");
        // Both names begin with "web", so a search for the marker by its beginning alone would
        // take one of these blocks for web's.
        const std::string web2 = block_of("web2", "127.0.0.1:1");
        const std::string web_dash = block_of("web-2", "127.0.0.1:2");
        // Without a block to replace, the new one goes to the end after an empty line, and
        // removing has nothing to do and leaves the text as it was.
        QTest::newRow("none yet") << bytes("SocksPort 9050\n")
                                  << bytes("SocksPort 9050\n\n" + web_new)
                                  << bytes("SocksPort 9050\n");
        // The new block takes the old one's place between its neighbours. Removal takes only the
        // block's own lines, so the empty line before it stays.
        QTest::newRow("among other lines")
            << bytes("A 1\n\n" + web_old + "B 2\n") << bytes("A 1\n\n" + web_new + "B 2\n")
            << bytes("A 1\n\nB 2\n");
        // A lone \xe9 or \xff is not valid UTF-8: passing the text through a Unicode string on the
        // way would change these bytes.
        QTest::newRow("CR LF and Latin-1 outside")
            << bytes("A caf\xe9\r\n" + web_old + "B \xff\r\n")
            << bytes("A caf\xe9\r\n" + web_new + "B \xff\r\n") << bytes("A caf\xe9\r\nB \xff\r\n");
        // Markers are found although their lines end in CR LF. The new block is written with plain
        // LF, while the lines around it keep their own endings.
        QTest::newRow("CR LF inside")
            << bytes(
                   "A 1\r\n#Dudirid Onion Service web\r\nHiddenServiceDir /var/lib/tor/web\r\n"
                   "#Dudirid Onion Service web End\r\nB 2\r\n")
            << bytes("A 1\r\n" + web_new + "B 2\r\n") << bytes("A 1\r\nB 2\r\n");
        QTest::newRow("another service's block next to it")
            << bytes(web2 + web_old + web_dash) << bytes(web2 + web_new + web_dash)
            << bytes(web2 + web_dash);
        // There is no block of web here, so the new one is appended after an empty line and
        // removal changes nothing, even though both blocks present have names that start the same.
        QTest::newRow("only names that begin with it")
            << bytes(web2 + web_dash) << bytes(web2 + web_dash + "\n" + web_new)
            << bytes(web2 + web_dash);
        // The marker's text also stands inside a comment line, so the block's place is not clear.
        // Both writing and removing refuse, although a proper block follows.
        QTest::newRow("its marker in another line")
            << bytes("# #Dudirid Onion Service web\n" + web_old) << QByteArray() << QByteArray();
        QTest::newRow("its block twice")
            << bytes(web_old + web_old) << QByteArray() << QByteArray();
    }
    // An empty `replaced` marks a row where both operations have to throw; `removed` is not looked
    // at then. A row whose removal rightly leaves nothing would still need a `replaced` that is
    // not empty.
    void service_block() {
        QFETCH(QByteArray, torrc);
        QFETCH(QByteArray, replaced);
        QFETCH(QByteArray, removed);
        const std::string text = torrc.toStdString();
        const BlockMarkers markers = onion_block_markers("web");
        const std::string block = block_of("web", "127.0.0.1:9090");
        if (replaced.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(Failure, with_block(text, markers, block));
            QVERIFY_THROWS_EXCEPTION(Failure, without_block(text, markers));
            return;
        }
        QCOMPARE(bytes(with_block(text, markers, block)), replaced);
        QCOMPARE(bytes(without_block(text, markers)), removed);
    }

    // Fixes the exact text: start marker, folder, ports in the order given, the PoW line, end
    // marker. The folder is left empty in the settings and comes out as /var/lib/tor/web.
    void block_text() {
        QCOMPARE(
            onion_block(
                {"web", {}, {{80, "127.0.0.1:8080"}, {443, "unix:/var/lib/tor/web.sock"}}, true}),
            std::string("#Dudirid Onion Service web\nHiddenServiceDir /var/lib/tor/web\n"
                        "HiddenServicePort 80 127.0.0.1:8080\n"
                        "HiddenServicePort 443 unix:/var/lib/tor/web.sock\n"
                        "HiddenServicePoWDefensesEnabled 1\n#Dudirid Onion Service web End\n"));
    }

    void published_data() {
        QTest::addColumn<QByteArray>("torrc");
        QTest::addColumn<QStringList>("services");  // dir|own name|ports|pow
        // A directive behind '#' is a comment, so no service comes of it.
        QTest::newRow("none") << bytes("SocksPort 9050\n# HiddenServiceDir /x\n") << QStringList{};
        QTest::newRow("hand-written, default and bare targets")
            << bytes(
                   "HiddenServiceDir /var/lib/tor/hs/\nHiddenServicePort 80\n"
                   "hiddenserviceport 22 2222 # ssh\nHiddenServiceAuthorizeClient stealth a\n"
                   "HiddenServicePoWDefensesEnabled 1\n")
            << QStringList{"/var/lib/tor/hs|-|80>127.0.0.1:80 22>127.0.0.1:2222 |1"};
        // Each HiddenServiceDir starts a new service. The 0 of the last one has to stay with it:
        // the two before it set nothing and show a dash.
        QTest::newRow("own and hand-written")
            << bytes("HiddenServiceDir /srv/hs\nHiddenServicePort 80 [::1]:8080\n\n" +
                     block_of("web", "unix:/var/lib/tor/w.sock") +
                     "HiddenServiceDir /var/lib/tor/x\nHiddenServicePort 1 127.0.0.1:1\n"
                     "HiddenServicePoWDefensesEnabled 0\n")
            << QStringList{"/srv/hs|-|80>[::1]:8080 |-",
                           "/var/lib/tor/web|web|80>unix:/var/lib/tor/w.sock |-",
                           "/var/lib/tor/x|-|1>127.0.0.1:1 |0"};
        // The stray end marker makes the block's bounds unclear, so the service is still listed,
        // by what torrc publishes, but not as the program's own, and without a name.
        QTest::newRow("own block that cannot be placed is hand-written")
            << bytes(block_of("web", "127.0.0.1:1") + "#Dudirid Onion Service web End\n")
            << QStringList{"/var/lib/tor/web|-|80>127.0.0.1:1 |-"};
        // The port line comes before any folder and is dropped rather than given to the folder
        // that follows, whose list of ports stays empty.
        QTest::newRow("ports before any folder are not a service's")
            << bytes("HiddenServicePort 80 127.0.0.1:1\nHiddenServiceDir /var/lib/tor/a\n")
            << QStringList{"/var/lib/tor/a|-||-"};
    }
    void published() {
        QFETCH(QByteArray, torrc);
        QFETCH(QStringList, services);
        QCOMPARE(summary(onion_services(torrc.toStdString())), services);
    }

    void review_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QStringList>("ports");  // "VIRTUAL TARGET"
        QTest::addColumn<QString>("replacing");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QStringList>("warnings");
        // The same constant serves both as an error for a service being set up and as a warning
        // about a published one, see hand_written_warnings().
        const QString outside = QString::fromUtf8(OUTSIDE_TOR_DIR_TEXT);
        // The placeholder takes the socket's path without the "unix:" before it.
        const QString aa = QStringLiteral(
            "tor's AppArmor profile (system_tor) lets tor connect only to sockets "
            "below /var/lib/tor/, by the rule \"owner /var/lib/tor/** rwk\": it will "
            "refuse %1. Put the socket below /var/lib/tor/, or allow it in "
            "/etc/apparmor.d/local/system_tor.");
        // Port 80 is free among the services that review() publishes, which use 22 and 443, so
        // rows about the name or the folder get no error about ports besides.
        const QStringList p80{"80 127.0.0.1:8080"};
        // Sound settings use all three forms of target and a name with a digit and an underscore.
        // The socket lies below /var/lib/tor, so not even a warning comes.
        QTest::newRow("sound") << "new_1"
                               << ""
                               << QStringList{"80 127.0.0.1:8080", "81 [::1]:1",
                                              "82 unix:/var/lib/tor/a.sock"}
                               << "" << QStringList{} << QStringList{};
        // With neither a name nor a folder there is no folder of its own below /var/lib/tor, so
        // the folder's error comes along with the name's. The lists are compared whole, so the
        // order of the messages counts too.
        QTest::newRow("empty name")
            << ""
            << "" << p80 << "" << QStringList{"The name is empty.", outside} << QStringList{};
        // This row and the next hold the limit from both sides: 65 characters are refused, 64
        // pass.
        QTest::newRow("name too long")
            << QString(65, u'a') << "" << p80 << ""
            << QStringList{"The name is longer than 64 characters."} << QStringList{};
        QTest::newRow("64 characters")
            << QString(64, u'a') << "" << p80 << "" << QStringList{} << QStringList{};
        QTest::newRow("name with a dot") << "a.b" << "" << p80 << ""
                                         << QStringList{"The name may hold only letters, digits, "
                                                        "'-' and '_'."}
                                         << QStringList{};
        QTest::newRow("folder outside")
            << "n"
            << "/srv/hs" << p80 << "" << QStringList{outside} << QStringList{};
        // The path begins with /var/lib/tor/ but leads to /var/lib/hs, so comparing beginnings
        // would not be enough to catch it.
        QTest::newRow("folder leading out")
            << "n"
            << "/var/lib/tor/../hs" << p80 << "" << QStringList{outside} << QStringList{};
        // The empty folder becomes /var/lib/tor/hs, which the hand-written service uses, written
        // there with a closing slash. Port 99 is free, so the clash of names is the only error.
        QTest::newRow("name taken by a hand-written folder")
            << "hs"
            << "" << QStringList{"99 127.0.0.1:1"} << ""
            << QStringList{"The name hs is taken: another service uses it: /var/lib/tor/hs."}
            << QStringList{};
        // For a service of the program the message gives its name and its folder; a hand-written
        // one has only the folder to show.
        QTest::newRow("name of an own service")
            << "web" << "" << QStringList{"99 127.0.0.1:1"} << ""
            << QStringList{"The name web is taken: another service uses it: web (/var/lib/tor/web)."}
            << QStringList{};
        // With `replacing` set to web, the service does not clash with its own published entry:
        // neither its name nor its port 443 counts as taken.
        QTest::newRow("own service changed")
            << "web"
            << "" << QStringList{"443 127.0.0.1:1"} << "web" << QStringList{} << QStringList{};
        // Only the virtual port matters for this clash, and it may not repeat between services: 22
        // belongs to the hand-written one.
        QTest::newRow("port of another service")
            << "n" << "" << QStringList{"22 127.0.0.1:22"} << ""
            << QStringList{"Port 22 is a port already published by another service: /var/lib/tor/hs."}
            << QStringList{};
        QTest::newRow("no port") << "n"
                                 << "" << QStringList{} << ""
                                 << QStringList{"A service needs at least one port."}
                                 << QStringList{};
        // The values just outside the range on both sides. Each gets its own message, so the
        // checks go on after the first error.
        QTest::newRow("virtual port out of range")
            << "n"
            << "" << QStringList{"0 127.0.0.1:1", "65536 127.0.0.1:1"} << ""
            << QStringList{"The virtual port 0 is not a port from 1 to 65535.",
                           "The virtual port 65536 is not a port from 1 to 65535."}
            << QStringList{};
        const QString bad_target =
            QStringLiteral("The target %1 is not 127.0.0.1:PORT, [::1]:PORT or unix:PATH.");
        // Only the literal loopback addresses count: a host name is refused even if it would
        // resolve to one of them, and so are port 0 and an IPv6 address without brackets.
        QTest::newRow("targets elsewhere")
            << "n"
            << "" << QStringList{"1 10.0.0.1:80", "2 localhost:80", "3 127.0.0.1:0", "4 ::1:80"}
            << ""
            << QStringList{bad_target.arg("10.0.0.1:80"), bad_target.arg("localhost:80"),
                           bad_target.arg("127.0.0.1:0"), bad_target.arg("::1:80")}
            << QStringList{};
        QTest::newRow("unix path not absolute")
            << "n" << "" << QStringList{"1 unix:run/x"} << ""
            << QStringList{"The target unix:run/x is not unix: and an absolute path without "
                           "blanks, quotes or '#'."}
            << QStringList{};
        // These are warnings and not errors, since the profile can be extended on the machine. The
        // second path starts below /var/lib/tor/ but leads out of it by "..", so it is warned
        // about as well.
        QTest::newRow("unix path outside AppArmor's rule")
            << "n"
            << "" << QStringList{"1 unix:/run/tor/web.sock", "2 unix:/var/lib/tor/../x"} << ""
            << QStringList{}
            << QStringList{aa.arg("/run/tor/web.sock"), aa.arg("/var/lib/tor/../x")};
    }
    void review() {
        QFETCH(QString, name);
        QFETCH(QString, dir);
        QFETCH(QStringList, ports);
        QFETCH(QString, replacing);
        QFETCH(QStringList, errors);
        QFETCH(QStringList, warnings);
        // The rows' expectations rest on these two: a hand-written service in /var/lib/tor/hs with
        // port 22, and the program's own web with port 443. Changing either one changes which
        // names and ports are free.
        const std::vector<OnionService> published = onion_services(
            "HiddenServiceDir /var/lib/tor/hs/\nHiddenServicePort 22 127.0.0.1:22\n" +
            onion_block({"web", {}, {{443, "127.0.0.1:8443"}}, false}));
        OnionSettings settings{name.toStdString(), dir.toStdString(), {}, false};
        for (const QString& p : ports)
            settings.ports.push_back(
                {p.section(u' ', 0, 0).toInt(), p.section(u' ', 1).toStdString()});
        // An empty `replacing` stands for a new service, which is then checked against all the
        // published ones.
        const OnionReview r = review_onion_service(settings, published, replacing.toStdString());
        QStringList got_errors, got_warnings;
        for (const std::string& e : r.errors)
            got_errors << QString::fromStdString(e);
        for (const std::string& w : r.warnings)
            got_warnings << QString::fromStdString(w);
        QCOMPARE(got_errors, errors);
        QCOMPARE(got_warnings, warnings);
    }

    // The first service has both its folder and its socket outside /var/lib/tor and gets a warning
    // for each, the folder's first. In review() the same folder would be an error, but here the
    // service is already in torrc.
    void hand_written_warnings() {
        const std::vector<OnionService> s = onion_services(
            "HiddenServiceDir /srv/hs\nHiddenServicePort 80 unix:/srv/hs.sock\n"
            "HiddenServiceDir /var/lib/tor/ok\nHiddenServicePort 80 unix:/var/lib/tor/ok/s\n");
        // A failed QCOMPARE returns from the test, so the indexing below cannot run past the end
        // of a shorter list.
        QCOMPARE(s.size(), std::size_t(2));
        const std::vector<std::string> w = published_service_warnings(s[0]);
        QCOMPARE(w.size(), std::size_t(2));
        QCOMPARE(w[0], std::string(OUTSIDE_TOR_DIR_TEXT));
        QVERIFY(w[1].find("/srv/hs.sock") != std::string::npos);
        QVERIFY(published_service_warnings(s[1]).empty());
    }

    // A target answers when something listens there, not otherwise.
    void target_answers_test() {
        // The port in `a` stays 0, so bind() takes a free one chosen by the kernel and
        // getsockname() reads it back. A fixed number could be in use on the machine that runs the
        // tests.
        Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        QCOMPARE(::bind(tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        // Bound but not listening: refused.
        QVERIFY(!target_answers(target, std::chrono::milliseconds(500)));
        // No accept() is needed: the kernel completes connections to a listening socket by itself
        // as long as its queue has room.
        QCOMPARE(::listen(tcp.get(), 1), 0);
        QVERIFY(target_answers(target, std::chrono::milliseconds(500)));

        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("s")).toStdString();
        // Nothing exists at the path yet; after that comes a plain file, which exists but takes no
        // connection. Both count as no answer.
        QVERIFY(!target_answers("unix:" + path, std::chrono::milliseconds(500)));
        write_text_file(path, "");
        QVERIFY(!target_answers("unix:" + path, std::chrono::milliseconds(500)));  // a file
        // bind() on a Unix socket creates its path and fails with EADDRINUSE if something is
        // already there, so the plain file has to go first.
        QCOMPARE(::unlink(path.c_str()), 0);
        Fd unix_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
        QCOMPARE(::bind(unix_socket.get(), reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
        QVERIFY(target_answers("unix:" + path, std::chrono::milliseconds(500)));
        QCOMPARE(unanswered_text("127.0.0.1:1"),
                 std::string("Nothing on this machine answers at 127.0.0.1:1 now: the service "
                             "cannot be reached until a program listens there."));
    }

    // Keys a real tor made give the address it wrote.
    void address_of_tor_keys_data() {
        QTest::addColumn<QString>("folder");
        for (const char* f : {"one", "two", "three"})
            QTest::newRow(f) << QString::fromLatin1(f);
    }
    // The address is worked out twice, from the secret key's file and from the public one's, and
    // both have to match what tor wrote. The newline is added because tor's hostname file ends
    // with one.
    void address_of_tor_keys() {
        QFETCH(QString, folder);
        const std::string hostname = fixture(folder, "hostname");
        QCOMPARE(
            onion_address(public_key_from_secret_file(fixture(folder, "hs_ed25519_secret_key"))) +
                "\n",
            hostname);
        QCOMPARE(
            onion_address(public_key_from_public_file(fixture(folder, "hs_ed25519_public_key"))) +
                "\n",
            hostname);
    }

    void key_files_refused_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("secret");
        const std::string secret = fixture("one", "hs_ed25519_secret_key");
        const std::string pub = fixture("one", "hs_ed25519_public_key");
        // A secret key file has 96 bytes and a public one 64, so this row and "public cut" are
        // each a single byte short.
        QTest::newRow("secret cut") << bytes(secret.substr(0, 95)) << true;
        // 64 bytes and 32 zeros make up the right length for a secret file, so length alone cannot
        // refuse it: the file's start has to be checked. "secret as public" does the same the
        // other way round, with a secret file cut to 64 bytes.
        QTest::newRow("public as secret") << bytes(pub + std::string(32, '\0')) << true;
        QTest::newRow("public cut") << bytes(pub.substr(0, 63)) << false;
        QTest::newRow("secret as public") << bytes(secret.substr(0, 64)) << false;
    }
    void key_files_refused() {
        QFETCH(QByteArray, file);
        QFETCH(bool, secret);
        QVERIFY_THROWS_EXCEPTION(Failure, secret ? public_key_from_secret_file(file.toStdString())
                                                 : public_key_from_public_file(file.toStdString()));
    }

    void base32_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("text");
        // RFC 4648's own examples, unpadded.
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // Worked through: 'f' is 01100110, cut into groups of five as 01100 and 110 filled up to
        // 11000, which are 12 and 24, the letters M and Y.
        QTest::newRow("f") << QByteArray("f") << QByteArray("MY");
        QTest::newRow("fo") << QByteArray("fo") << QByteArray("MZXQ");
        QTest::newRow("foob") << QByteArray("foob") << QByteArray("MZXW6YQ");
        QTest::newRow("foobar") << QByteArray("foobar") << QByteArray("MZXW6YTBOI");
    }
    void base32() {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, text);
        QCOMPARE(bytes(base32_encode(raw.toStdString())), text);
        // Decoding gets lower case and has to give the same bytes, so both cases are taken.
        // value() throws if the text is refused, which fails the row.
        QCOMPARE(bytes(base32_decode(text.toLower().toStdString()).value()), raw);
        // "MZ" is 01100 11001: the first eight bits are 'f' and the two left over are 01. Only
        // "MY" leaves 00, so each byte string has a single accepted spelling, apart from case.
        QVERIFY(!base32_decode("MZ").has_value());     // stray bits not zero
        QVERIFY(!base32_decode("MZXW1").has_value());  // '1' is not in the alphabet
    }

    void client_key_pasted_data() {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("line");  // empty: refused
        // 52 characters carry 260 bits: the 256 of an X25519 key and four spare ones. The last
        // letter, Q, is 16 or 10000, so its four spare bits are zero.
        const QString key = QStringLiteral("N2NU7BSRL6YODZCYPN4CREB54TYLKGIE2KYOQWLFYC23ZJVCE5DQ");
        const QString line = QStringLiteral("descriptor:x25519:") + key;
        QTest::newRow("full line") << line << line;
        // Blanks around the key are dropped, letters turned to upper case and the missing prefix
        // added, so a bare key gives the same line as a full one.
        QTest::newRow("bare key, lower case, blanks")
            << QStringLiteral("  ") + key.toLower() + u'\n' << line;
        QTest::newRow("bare key") << key << line;
        QTest::newRow("one character short") << key.chopped(1) << "";
        QTest::newRow("padded") << key + QStringLiteral("====") << "";
        // The last character is exchanged and not added, so the length stays 52 and only the
        // alphabet can refuse it.
        QTest::newRow("not base32") << key.chopped(1) + u'1' << "";
        // R is 17 or 10001, one more than Q, so it sets a spare bit. The key's own 32 bytes would
        // be the same.
        QTest::newRow("stray bits") << key.chopped(1) + u'R' << "";
        QTest::newRow("other type") << QStringLiteral("descriptor:ed25519:") + key << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void client_key_pasted() {
        QFETCH(QString, pasted);
        QFETCH(QString, line);
        const std::optional<std::string> got = client_auth_line(pasted.toStdString());
        // Checked before the value is used: a row with an empty line expects no result at all, not
        // an empty string.
        QCOMPARE(got.has_value(), !line.isEmpty());
        if (got)
            QCOMPARE(QString::fromStdString(*got), line);
    }

    // The private line's key belongs to the public one the server gets.
    void client_keys_made() {
        // 62 characters are the address without the newline: 56 of base32 and ".onion". The
        // client's private line holds only those 56, which is why the prefix cuts it again.
        const std::string address = fixture("one", "hostname").substr(0, 62);
        const ClientKeys keys = make_client_keys(address);
        const std::string prefix = address.substr(0, 56) + ":descriptor:x25519:";
        QVERIFY(keys.private_line.starts_with(prefix));
        const std::optional<std::string> priv =
            base32_decode(keys.private_line.substr(prefix.size()));
        // The length has to be certain before OpenSSL is told to read 32 bytes from this buffer
        // below.
        QVERIFY(priv && priv->size() == 32);
        // A line made by the program passes its own check for pasted keys and comes back
        // unchanged.
        QCOMPARE(client_auth_line(keys.auth_line), std::optional<std::string>(keys.auth_line));
        // The public key is worked out from the private one by OpenSSL directly and compared with
        // the server's line, so two lines that do not belong together would show.
        EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
            EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv->data()), 32);
        QVERIFY(k != nullptr);
        std::string pub(32, '\0');
        // Goes in as the room in the buffer and comes back as the length written.
        std::size_t size = 32;
        QCOMPARE(
            EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &size), 1);
        EVP_PKEY_free(k);
        QCOMPARE(keys.auth_line, "descriptor:x25519:" + base32_encode(pub));
        // Each call makes a new pair, even for the same address.
        QVERIFY(make_client_keys(address).auth_line != keys.auth_line);
    }

    void backup_round_trip() {
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("keys")).toStdString();
        const OnionKeys keys = fixture_keys("two");
        write_onion_keys(path, keys);
        struct stat st {};
        QCOMPARE(::stat(path.c_str(), &st), 0);
        // The file holds a secret key, so only its owner may read or write it. The mask leaves out
        // the bits that tell the kind of file.
        QCOMPARE(st.st_mode & 0777, 0600u);
        const OnionKeys back = read_onion_keys(path);
        QCOMPARE(back.address, keys.address);
        QCOMPARE(back.files.size(), keys.files.size());
        // Compared by index: the backup keeps the order of the entries as well as their bytes.
        for (std::size_t i = 0; i < keys.files.size(); ++i) {
            QCOMPARE(back.files[i].name, keys.files[i].name);
            QCOMPARE(back.files[i].bytes, keys.files[i].bytes);
        }
        // Fixes how the format begins: program and version, the address, then the entries. The
        // size is that of the file itself, 96 bytes, not of its base64 text.
        QVERIFY(onion_keys_text(keys).starts_with("Dudirid onion keys 1\naddress=" + keys.address +
                                                  "\nentry=hs_ed25519_secret_key size=96\n"));
    }

    // Every refusal of a backup's text, before anything is written.
    void backup_refused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("why");
        const std::string good = onion_keys_text(fixture_keys("one"));
        // Makes one change to a valid backup, at the first place where `from` is found. It throws
        // if the text is not there: a change in the format would otherwise leave the row testing
        // an intact backup.
        const auto with = [&](const std::string& from, const std::string& to) {
            std::string t = good;
            const std::size_t at = t.find(from);
            if (at == std::string::npos)
                throw Failure("no " + from);
            return bytes(t.replace(at, from.size(), to));
        };
        const QString not_ours = QStringLiteral("This file is not a keys backup of this program.");
        const QString damaged = QStringLiteral(
            "This backup's key does not give the address it records: it is damaged.");
        QTest::newRow("other file") << QByteArray("HiddenServiceDir /x\n") << not_ours;
        QTest::newRow("empty") << QByteArray() << not_ours;
        QTest::newRow("other version")
            << with("keys 1\n", "keys 2\n")
            << QStringLiteral(
                   "This keys backup is of a format this program does not read: "
                   "Dudirid onion keys 2.");
        QTest::newRow("no address line") << with("address=", "adress=") << not_ours;
        QTest::newRow("address not onion")
            << with(".onion\n", ".onion2\n")
            << QStringLiteral("This backup's address is not an onion address: it is damaged.");
        QTest::newRow("entry with a slash")
            << with("entry=hostname ", "entry=../hostname ")
            << QStringLiteral("This backup holds a file it may not: ../hostname.");
        QTest::newRow("client outside its folder")
            << with("authorized_clients/alice.auth", "authorized_clients/../alice.auth")
            << QStringLiteral(
                   "This backup holds a file it may not: authorized_clients/../alice.auth.");
        QTest::newRow("unknown entry")
            << with("entry=hostname ", "entry=torrc ")
            << QStringLiteral("This backup holds a file it may not: torrc.");
        // One byte over the limit. The body still has its 63 bytes, so this message can come only
        // if the size is judged before the body is compared with it.
        QTest::newRow("entry too large") << with("hostname size=63", "hostname size=4097")
                                         << QStringLiteral(
                                                "The file hostname in this backup is larger than "
                                                "any key file (4096 bytes at most).");
        QTest::newRow("size does not fit the body")
            << with("hostname size=63", "hostname size=62")
            << QStringLiteral("The file hostname in this backup is damaged.");
        // The first match lies in the first entry, so the message names the secret key. '*' is not
        // in base64's alphabet.
        QTest::newRow("body not base64")
            << with("\nPT0g", "\nPT*g")
            << QStringLiteral("The file hs_ed25519_secret_key in this backup is damaged.");
        // Takes away the last four characters, so the end line is no longer whole although all the
        // entries are.
        QTest::newRow("cut off") << bytes(good.substr(0, good.size() - 4))
                                 << QStringLiteral("This backup ends early: it is cut off.");
        QTest::newRow("more after the end")
            << bytes(good + "x\n")
            << QStringLiteral("This backup goes on after its end line: it is damaged.");
        // The hostname's entry takes the name of the public key, so one file comes twice and
        // another is missing. The message shows that the repeat is reported first.
        QTest::newRow("a file twice")
            << with("entry=hostname ", "entry=hs_ed25519_public_key ")
            << QStringLiteral("This backup holds the file hs_ed25519_public_key twice.");
        // The new name is one a backup may hold, so the entry itself is accepted and only the
        // missing secret key is left to refuse.
        QTest::newRow("no secret key")
            << with("entry=hs_ed25519_secret_key ", "entry=authorized_clients/bob.auth ")
            << QStringLiteral(
                   "This backup lacks the file hs_ed25519_secret_key: it is not complete.");
        // Another fixture's address recorded: the key gives its own.
        const std::string other = fixture("two", "hostname").substr(0, 62);
        QTest::newRow("another address")
            << with("address=" + fixture("one", "hostname").substr(0, 62), "address=" + other)
            << damaged;
        // Another fixture's secret key in place of this one's.
        OnionKeys mixed = fixture_keys("one");
        // Only the secret key is exchanged: the address line, the public key and the hostname
        // still agree with each other, so the address has to be derived from the secret key to
        // notice.
        mixed.files[0].bytes = fixture("two", "hs_ed25519_secret_key");
        QTest::newRow("another secret key") << bytes(onion_keys_text(mixed)) << damaged;
        OnionKeys host = fixture_keys("one");
        // Here the keys and the address line agree and only the hostname file's content differs,
        // so that content is compared with the address too.
        host.files[2].bytes = fixture("two", "hostname");
        QTest::newRow("another hostname") << bytes(onion_keys_text(host)) << damaged;
    }
    void backup_refused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, why);
        try {
            parse_onion_keys(text.toStdString());
            // QFAIL returns from the test and does not throw, so the handler below cannot take it
            // for the expected refusal.
            QFAIL("a damaged backup was taken");
        } catch (const Failure& e) {
            QCOMPARE(QString::fromUtf8(e.what()), why);
        }
        // Nor is it written.
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("k")).toStdString();
        // Texts that still begin like a backup also go through a file, to show that
        // read_onion_keys() refuses them as parse_onion_keys() does.
        if (text.startsWith("Dudirid onion keys 1\naddress=")) {
            // The temporary stream is closed at the end of this statement, so the whole text is in
            // the file before it is read.
            std::ofstream(path) << text.toStdString();
            QVERIFY_THROWS_EXCEPTION(Failure, read_onion_keys(path));
        }
    }

    void backup_file_refused() {
        QTemporaryDir dir;
        const std::string good = dir.filePath(QStringLiteral("good")).toStdString();
        write_onion_keys(good, fixture_keys("three"));
        const std::string link = dir.filePath(QStringLiteral("link")).toStdString();
        // The link leads to a valid backup, so the link itself is the only reason to refuse.
        QCOMPARE(::symlink(good.c_str(), link.c_str()), 0);
        try {
            read_onion_keys(link);
            QFAIL("read through a link");
        } catch (const Failure& e) {
            QCOMPARE(std::string(e.what()),
                     "The keys backup " + link + " is a symbolic link: choose the file itself.");
        }
        const std::string big = dir.filePath(QStringLiteral("big")).toStdString();
        write_text_file(big, std::string(MAX_ONION_KEYS_FILE + 1, 'x'));
        QVERIFY_THROWS_EXCEPTION(Failure, read_onion_keys(big));
        QVERIFY_THROWS_EXCEPTION(Failure, read_onion_keys(dir.path().toStdString()));
        // A backup that does not hold what it should is not written.
        OnionKeys keys = fixture_keys("three");
        // Erases the secret key, the first entry. write_onion_keys() has to find this out before
        // it leaves anything at the path, as the check for the file below shows.
        keys.files.erase(keys.files.begin());
        const std::string never = dir.filePath(QStringLiteral("never")).toStdString();
        QVERIFY_THROWS_EXCEPTION(Failure, write_onion_keys(never, keys));
        QVERIFY(!QFile::exists(QString::fromStdString(never)));
    }

    // The three finder patterns, and none at the fourth corner.
    void qr_code() {
        const std::string address = fixture("one", "hostname").substr(0, 62);
        const std::vector<std::vector<bool>> m = qr_modules(address);
        // 62 bytes at level M: version 4, 33 modules a side.
        QCOMPARE(m.size(), std::size_t(33));
        // The pattern check indexes rows and columns up to the same size, so the matrix has to be
        // square first.
        for (const auto& row : m)
            QCOMPARE(row.size(), m.size());
        // Compares a 7 by 7 square with the finder pattern, where true is a dark module: a dark
        // border, a light ring inside it and a dark core of 3 by 3. At y = 1, x = 1 both `ring`
        // and `core` are false, so that module has to be light.
        const auto finder_at = [&](std::size_t top, std::size_t left) {
            for (std::size_t y = 0; y < 7; ++y)
                for (std::size_t x = 0; x < 7; ++x) {
                    const bool ring = y == 0 || y == 6 || x == 0 || x == 6;
                    const bool core = y >= 2 && y <= 4 && x >= 2 && x <= 4;
                    if (m[top + y][left + x] != (ring || core))
                        return false;
                }
            return true;
        };
        // The last place where a 7 by 7 square fits: with 33 modules a side it is 26, covering 26
        // to 32.
        const std::size_t far = m.size() - 7;
        QVERIFY(finder_at(0, 0));
        QVERIFY(finder_at(0, far));
        QVERIFY(finder_at(far, 0));
        QVERIFY(!finder_at(far, far));
        // One character fits the smallest version: 17 modules and 4 for each version make 21 a
        // side, as they make 33 for version 4.
        QVERIFY(qr_modules("x").size() == 21);
        // 8000 bytes are more than the largest QR version can hold, so the call has to throw
        // rather than return a cut code.
        QVERIFY_THROWS_EXCEPTION(Failure, qr_modules(std::string(8000, 'x')));
    }
};

// The include after it is needed because the class with Q_OBJECT stands in a source file: moc's
// output for it has to be compiled where the class is defined.
QTEST_MAIN(TestOnion)
#include "test_onion.moc"
