// The window's tor status probe against peers made in the test: control
// ports that answer like tor, hostile ones (junk, a megabyte, no line end,
// silence, a connection closed at once, a false SAFECOOKIE proof), ports
// that another user holds, closed ports, tor's control socket and who may
// use it, a stand-in systemctl, and the follow-up after a restart (which
// only a tor started since counts as back); and the status line's label.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QPushButton>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "fake_control_port.hpp"
#include "system/child.hpp"
#include "test_support.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"
#include "ui/tor_status_probe.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

using namespace std::chrono_literals;

QString u8(const char* s) {
    return QString::fromUtf8(s);
}

const std::string PROTOCOLINFO_REQUEST = "PROTOCOLINFO 1";

// SAFECOOKIE's nonce of the fake tor, and its proofs for a client nonce.
const QByteArray SERVER_NONCE(32, '\x5a');

QByteArray safecookie_hmac(const QByteArray& cookie, const QByteArray& client_nonce,
                           const char* direction) {
    return QMessageAuthenticationCode::hash(
        cookie + client_nonce + SERVER_NONCE,
        QByteArray("Tor safe cookie authentication ") + direction + " hash",
        QCryptographicHash::Sha256);
}

// Answers as tor does, with the given methods; accepts AUTHENTICATE with
// `accepted_hex` (empty for none at all) and reports `phase`. With a
// `cookie` it takes SAFECOOKIE too, and proves that it knows the cookie
// unless `false_proof`.
FakeControlPort::Peer tor_like(const std::string& methods, const std::string& accepted_hex,
                               const std::string& phase, const QByteArray& cookie = {},
                               bool false_proof = false) {
    FakeControlPort::Peer peer;
    auto safecookie_answer = std::make_shared<std::string>();
    peer.answer = [=](const std::string& line, bool& close) -> std::string {
        if (line == PROTOCOLINFO_REQUEST)
            return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods +
                   "\r\n250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n";
        const std::string challenge = "AUTHCHALLENGE SAFECOOKIE ";
        if (!cookie.isEmpty() && line.rfind(challenge, 0) == 0) {
            const QByteArray client = QByteArray::fromHex(line.substr(challenge.size()).c_str());
            QByteArray proof = safecookie_hmac(cookie, client, "server-to-controller");
            if (false_proof)
                proof[0] = char(proof[0] ^ 1);
            *safecookie_answer =
                "AUTHENTICATE " +
                safecookie_hmac(cookie, client, "controller-to-server").toHex().toStdString();
            return "250 AUTHCHALLENGE SERVERHASH=" + proof.toHex().toUpper().toStdString() +
                   " SERVERNONCE=" + SERVER_NONCE.toHex().toUpper().toStdString() + "\r\n";
        }
        if (line == "AUTHENTICATE" + (accepted_hex.empty() ? "" : " " + accepted_hex) ||
            (!safecookie_answer->empty() && line == *safecookie_answer))
            return "250 OK\r\n";
        if (line.rfind("AUTHENTICATE", 0) == 0) {
            close = true;
            return "515 Authentication failed: Password did not match HashedControlPassword value "
                   "from configuration\r\n";
        }
        if (line == "GETINFO status/bootstrap-phase")
            return "250-status/bootstrap-phase=NOTICE BOOTSTRAP " + phase + "\r\n250 OK\r\n";
        close = true;
        return "510 Unrecognized command\r\n";
    };
    return peer;
}

// What the probe sent, with SAFECOOKIE's random nonce as "<nonce>" and its
// answer, when it is the right one for that nonce, as "<proof>".
QByteArray with_placeholders(QByteArray sent, const QByteArray& cookie) {
    const QByteArray challenge = "AUTHCHALLENGE SAFECOOKIE ";
    const qsizetype at = sent.indexOf(challenge);
    if (at < 0)
        return sent;
    const QByteArray nonce_hex = sent.mid(at + challenge.size(), 64);
    const QByteArray proof =
        safecookie_hmac(cookie, QByteArray::fromHex(nonce_hex), "controller-to-server").toHex();
    return sent.replace(nonce_hex, "<nonce>")
        .replace("AUTHENTICATE " + proof, "AUTHENTICATE <proof>");
}

// The probe's world: a torrc, a process list and no systemd unless asked.
// The defaults file makes this test's user tor's user, so the sockets it
// holds count as tor's also when it does not run as root.
struct World {
    TempTree tree{false};
    std::string proc = tree.base() + "/proc";
    TorStatusProbe::Config config;
    QString password;

    explicit World(const std::string& torrc) {
        tree.write(proc + "/1/comm", "init\n");
        config.torrc_path = tree.write("torrc", torrc);
        config.defaults_torrc_path = tree.write("defaults-torrc", "User " + own_user_name() + "\n");
        config.proc_dir = proc;
        config.systemd_dir = tree.base() + "/no-systemd";
        config.password = [this] { return password; };
    }
    // A tor process of root's, whose executable this test may not see,
    // started `start` clock ticks after boot.
    void tor_process(int pid, unsigned long long start = 100) {
        const std::string dir = proc + "/" + std::to_string(pid);
        tree.write(dir + "/comm", "tor\n");
        tree.write(dir + "/stat", std::to_string(pid) +
                                      " (tor) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                      std::to_string(start) + " 0 0\n");
        tree.write(dir + "/status", "Name:\ttor\nUid:\t0\t0\t0\t0\n");
    }
    void process_ended(int pid) {
        const std::string dir = proc + "/" + std::to_string(pid);
        for (const char* name : {"/comm", "/stat", "/status"})
            ::unlink((dir + name).c_str());
        ::rmdir(dir.c_str());
    }
    // Sockets of this test's user are not tor's (without root, the only way
    // to have a socket of another user).
    void not_tors_user() { tree.write("defaults-torrc", ""); }
    void systemd(const FakeBin& bin, const std::string& body) {
        config.systemd_dir = tree.base() + "/systemd";
        tree.write(config.systemd_dir + "/.keep", "");
        bin.add_recorder("systemctl", body);
    }
};

// The user that holds ports that are not tor's: nobody as root, else this
// test's own user, which the world then does not name as tor's.
unsigned other_uid() {
    return running_as_root() ? NotRoot::NOBODY : ::geteuid();
}

// A fake control port that another user holds: as root its socket is made
// as nobody.
std::unique_ptr<FakeControlPort> foreign_port(World& w, FakeControlPort::Peer peer) {
    if (!running_as_root()) {
        w.not_tors_user();
        return std::make_unique<FakeControlPort>(std::move(peer));
    }
    NotRoot nobody;
    return std::make_unique<FakeControlPort>(std::move(peer));
}

// Refreshes and waits for the line, far longer than any check may take.
QString probe_once(TorStatusProbe& probe) {
    QSignalSpy spy(&probe, &TorStatusProbe::updated);
    probe.refresh();
    if (!spy.wait(10000))
        return QStringLiteral("(no line within 10 s)");
    return spy.takeFirst().at(0).toString();
}

}  // namespace

class TestTorStatusProbe : public QObject {
    Q_OBJECT

  private slots:
    void hostile_control_ports_data() {
        QTest::addColumn<QString>("peer");
        for (const char* name : {"junk", "a megabyte line", "a megabyte of valid-looking lines",
                                 "no line end", "silence", "closed at once",
                                 "an answer before the question", "tor's reply then junk"})
            QTest::newRow(name) << name;
    }
    void hostile_control_ports() {
        QFETCH(QString, peer);
        FakeControlPort::Peer p;
        if (peer == "junk") {
            p.greeting = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        } else if (peer == "a megabyte line") {
            p.greeting = "250-PROTOCOLINFO 1\r\n250-VERSION Tor=\"";
            p.flood = 1 << 20;
        } else if (peer == "a megabyte of valid-looking lines") {
            p.greeting = "250-PROTOCOLINFO 1\r\n";
            for (int i = 0; i < 100000; ++i)
                p.greeting += "250-X Y\r\n";
        } else if (peer == "no line end") {
            p.greeting = "250-PROTOCOLINFO 1";
        } else if (peer == "closed at once") {
            p.close_at_once = true;
        } else if (peer == "an answer before the question") {
            p.greeting = tor_like("NULL", "", "").answer(PROTOCOLINFO_REQUEST, p.close_at_once);
            p.greeting += "250 OK\r\n";
        } else if (peer == "tor's reply then junk") {
            p = tor_like("NULL", "", "");
            auto answer = p.answer;
            p.answer = [answer](const std::string& line, bool& close) {
                return answer(line, close) + "SSH-2.0-OpenSSH_9.2\r\n";
            };
        }
        FakeControlPort port(p);
        World w("SocksPort 0\nControlPort 127.0.0.1:" + std::to_string(port.port()) + "\n");
        TorStatusProbe probe(w.config);

        // The loop keeps turning while the probe waits on the peer (the fake
        // peer lives on it too).
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] {
            if (probe.busy())
                ++ticks;
        });
        ticker.start(0);
        QSignalSpy spy(&probe, &TorStatusProbe::updated);
        probe.refresh();
        QVERIFY(probe.busy());
        QVERIFY(spy.wait(5000));
        QCOMPARE(
            spy.at(0).at(0).toString(),
            u8("tor: not running  •  SOCKS off  •  control 127.0.0.1:%1 not tor").arg(port.port()));
        QVERIFY(ticks > 0);
        QCOMPARE(port.accepted, 1);
        // Nothing but the question was sent: no password to a stranger.
        QCOMPARE(port.received, peer == "closed at once" ? std::string() : "PROTOCOLINFO 1\r\n");
    }

    void authentication_data() {
        QTest::addColumn<QString>("methods");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("cookie");       // a readable cookie file where the torrc says
        QTest::addColumn<bool>("false_proof");  // the peer's SAFECOOKIE proof is wrong
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("outcome");  // after "control 127.0.0.1:PORT"
        const QByteArray getinfo = "GETINFO status/bootstrap-phase\r\n";
        const QByteArray by_password = "AUTHENTICATE 70c3a4207373227764\r\n" + getinfo;
        const QByteArray by_safecookie =
            "AUTHCHALLENGE SAFECOOKIE <nonce>\r\nAUTHENTICATE <proof>\r\n" + getinfo;
        const QString password = u8("pä ss\"wd");
        const QString all = "COOKIE,SAFECOOKIE,HASHEDPASSWORD";
        auto tor = [](const QString& methods, bool bootstrap) {
            return ": tor 0.4.9.11, auth " + methods +
                   (bootstrap ? u8("  •  bootstrapping 45% (loading_descriptors)") : QString());
        };
        QTest::newRow("password as hex of its UTF-8")
            << "HASHEDPASSWORD" << password << false << false << by_password
            << tor("HASHEDPASSWORD", true);
        QTest::newRow("wrong password")
            << "HASHEDPASSWORD" << u8("wrong") << false << false
            << "AUTHENTICATE 77726f6e67\r\n" + getinfo << tor("HASHEDPASSWORD", false);
        QTest::newRow("no password typed")
            << "HASHEDPASSWORD"
            << "" << false << false << QByteArray() << tor("HASHEDPASSWORD", false);
        QTest::newRow("SAFECOOKIE before password")
            << all << password << true << false << by_safecookie << tor(all, true);
        QTest::newRow("cookie not readable, password")
            << all << password << false << false << by_password << tor(all, true);
        QTest::newRow("cookie not offered")
            << "HASHEDPASSWORD"
            << "" << true << false << QByteArray() << tor("HASHEDPASSWORD", false);
        QTest::newRow("no authentication at all")
            << "NULL"
            << "" << false << false << "AUTHENTICATE\r\n" + getinfo << tor("NULL", true);
        // The cookie itself never crosses the connection.
        QTest::newRow("COOKIE without SAFECOOKIE: the password")
            << "COOKIE,HASHEDPASSWORD" << password << true << false << by_password
            << tor("COOKIE,HASHEDPASSWORD", true);
        QTest::newRow("COOKIE without SAFECOOKIE, no password")
            << "COOKIE" << QString() << true << false << QByteArray() << tor("COOKIE", false);
        // A peer that cannot prove it knows the cookie gets nothing more:
        // not the program's proof, not the password.
        QTest::newRow("false SAFECOOKIE proof")
            << all << password << true << true << QByteArray("AUTHCHALLENGE SAFECOOKIE <nonce>\r\n")
            << u8(" not tor");
    }
    void authentication() {
        QFETCH(QString, methods);
        QFETCH(QString, password);
        QFETCH(bool, cookie);
        QFETCH(bool, false_proof);
        QFETCH(QByteArray, sent);
        QFETCH(QString, outcome);
        // The fake takes the right password, SAFECOOKIE's proof, or nothing
        // for NULL.
        const QByteArray cookie_bytes(32, '\x07');
        FakeControlPort port(
            tor_like(methods.toStdString(), methods == "NULL" ? "" : "70c3a4207373227764",
                     "PROGRESS=45 TAG=loading_descriptors SUMMARY=\"Loading relay\"", cookie_bytes,
                     false_proof));
        World w("");
        const std::string cookie_path = w.tree.base() + "/control_auth_cookie";
        if (cookie)
            w.tree.write(cookie_path, cookie_bytes.toStdString());
        w.tree.write("torrc", "SocksPort 0\nControlPort " + std::to_string(port.port()) +
                                  "\nCookieAuthentication 1\nCookieAuthFile " + cookie_path + "\n");
        w.password = password;
        TorStatusProbe probe(w.config);
        const QString line = probe_once(probe);
        QCOMPARE(line,
                 u8("tor: not running  •  SOCKS off  •  control 127.0.0.1:%1").arg(port.port()) +
                     outcome);
        QCOMPARE(with_placeholders(QByteArray::fromStdString(port.received), cookie_bytes),
                 "PROTOCOLINFO 1\r\n" + sent);
        QVERIFY(!QByteArray::fromStdString(port.received).contains(cookie_bytes.toHex()));
        if (!password.isEmpty())
            QVERIFY(!line.contains(password));
    }

    // Nothing at all goes to a port that another user holds, not even the
    // question; and when another user took the connection from tor's
    // socket, nothing after the question.
    void ports_held_by_others_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("part");
        const QString foreign = u8(": not tor's (held by uid %1)").arg(other_uid());
        QTest::newRow("control port, password") << "control"
                                                << "another user" << QByteArray() << foreign;
        QTest::newRow("control port, cookie") << "control cookie"
                                              << "another user" << QByteArray() << foreign;
        QTest::newRow("SOCKS port") << "SOCKS"
                                    << "another user" << QByteArray() << foreign;
        QTest::newRow("control unix socket") << "control unix"
                                             << "another user" << QByteArray() << foreign;
        QTest::newRow("tor's socket, another user's connection")
            << "control"
            << "accepted by another user" << QByteArray("PROTOCOLINFO 1\r\n") << foreign;
        // The torrc's User may name any account: its listener must also run
        // tor's executable.
        QTest::newRow("control port of the torrc's User, not tor")
            << "control"
            << "the torrc's User" << QByteArray() << foreign;
        QTest::newRow("control unix socket of the torrc's User, not tor")
            << "control unix"
            << "the torrc's User" << QByteArray() << foreign;
    }
    void ports_held_by_others() {
        QFETCH(QString, port);
        QFETCH(QString, holder);
        QFETCH(QByteArray, sent);
        QFETCH(QString, part);
        const QByteArray cookie(32, '\x07');
        World w("");
        w.password = u8("secret");
        const std::string cookie_path = w.tree.write("cookie", cookie.toStdString());
        const FakeControlPort::Peer peer =
            tor_like(port == "control cookie" ? "COOKIE,SAFECOOKIE" : "HASHEDPASSWORD",
                     "736563726574", "PROGRESS=100 TAG=done SUMMARY=\"Done\"", cookie);
        std::unique_ptr<FakeControlPort> fake;
        std::string where;
        int unix_fd = -1;
        QTemporaryDir unix_dir;
        const bool torrc_user = holder == "the torrc's User";
        if (torrc_user)
            DUDIRID_REQUIRE_ROOT("a socket of another user needs root");
        if (port == "control unix") {
            // Only root can hold a unix socket as another user.
            DUDIRID_REQUIRE_ROOT("a unix socket of another user needs root");
            QCOMPARE(::chmod(QFile::encodeName(unix_dir.path()).constData(), 0777), 0);
            const std::string path = unix_dir.path().toStdString() + "/control";
            {
                NotRoot nobody;
                unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::strcpy(addr.sun_path, path.c_str());
                QCOMPARE(::bind(unix_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                QCOMPARE(::listen(unix_fd, 4), 0);
            }
            where = "unix:" + path;
        } else {
            if (holder == "another user" || torrc_user) {
                fake = foreign_port(w, peer);
            } else {
                // Only root can take a connection as another user.
                DUDIRID_REQUIRE_ROOT("a connection taken by another user needs root");
                FakeControlPort::Peer taken_by_nobody = peer;
                taken_by_nobody.accept_as_nobody = true;
                fake = std::make_unique<FakeControlPort>(taken_by_nobody);
            }
            where = "127.0.0.1:" + std::to_string(fake->port());
        }
        const bool socks = port == "SOCKS";
        w.tree.write("torrc", std::string(torrc_user ? "User nobody\n" : "") +
                                  (socks ? "SocksPort " : "SocksPort 0\nControlPort ") + where +
                                  "\nCookieAuthentication 1\nCookieAuthFile " + cookie_path + "\n");
        TorStatusProbe probe(w.config);
        const QString line = probe_once(probe);
        const QString shown =
            (socks ? "SOCKS " : "control ") + QString::fromStdString(where) + part;
        QCOMPARE(line,
                 socks ? "tor: not running  •  " + shown + u8("  •  control port not configured")
                       : u8("tor: not running  •  SOCKS off  •  ") + shown);
        if (fake) {
            QCOMPARE(QByteArray::fromStdString(fake->received), sent);
            QCOMPARE(fake->accepted, sent.isEmpty() ? 0 : 1);
        } else {
            // The probe's connection waits in the queue: closed, nothing in it.
            const int accepted = ::accept4(unix_fd, nullptr, nullptr, SOCK_CLOEXEC);
            QVERIFY(accepted >= 0);
            char byte = 0;
            QCOMPARE(::read(accepted, &byte, 1), ssize_t{0});
            ::close(accepted);
            ::close(unix_fd);
        }
    }

    // Without a control port, tor's ControlSocket (Debian's service opens
    // one, with a cookie for root and tor's group): used through SAFECOOKIE
    // when the program may read the cookie and connect; otherwise one part
    // says so and nothing is sent.
    void control_socket_data() {
        QTest::addColumn<QString>("where");     // defaults, torrc
        QTest::addColumn<QString>("torrc");     // more torrc lines
        QTest::addColumn<QString>("withheld");  // "", cookie, socket: what the program may not use
        QTest::addColumn<QString>("part");
        const QString answers =
            u8("control unix:<socket>: tor 0.4.9.11, auth COOKIE,SAFECOOKIE  •  bootstrapped 100%");
        const QString no_access = u8("control: no access (root or the debian-tor group needed)");
        QTest::newRow("in the service's defaults") << "defaults"
                                                   << ""
                                                   << "" << answers;
        QTest::newRow("in the torrc, as unix:") << "torrc"
                                                << ""
                                                << "" << answers;
        QTest::newRow("a ControlPort in the torrc: the socket left alone")
            << "defaults"
            << "ControlPort <closed>"
            << "" << u8("control 127.0.0.1:<closed> closed");
        QTest::newRow("a cookie the program may not read") << "defaults"
                                                           << ""
                                                           << "cookie" << no_access;
        QTest::newRow("a socket the program may not use") << "defaults"
                                                          << ""
                                                          << "socket" << no_access;
    }
    void control_socket() {
        QFETCH(QString, where);
        QFETCH(QString, torrc);
        QFETCH(QString, withheld);
        QFETCH(QString, part);
        const QByteArray cookie(32, '\x3c');
        World w("");
        // Open to nobody, whom the probe runs as (when the test runs as
        // root) where the row withholds something.
        for (const std::string& dir : {w.tree.base() + "/..", w.tree.base()})
            QCOMPARE(::chmod(dir.c_str(), 0755), 0);
        const std::string socket = w.tree.base() + "/control";
        const std::string cookie_path =
            w.tree.write(w.tree.base() + "/control.authcookie", cookie.toStdString(),
                         withheld == "cookie" ? 0 : 0644);
        FakeControlPort tor(
            tor_like("COOKIE,SAFECOOKIE", "", "PROGRESS=100 TAG=done SUMMARY=\"Done\"", cookie),
            socket);
        QCOMPARE(::chmod(socket.c_str(), withheld == "socket" ? 0 : 0666), 0);
        int closed = 0;
        const int held = hold_loopback_port(false, closed);
        const std::string control_socket = where == "defaults"
                                               ? "ControlSocket " + socket + " GroupWritable\n"
                                               : "ControlSocket unix:" + socket + "\n";
        const std::string cookie_lines =
            "CookieAuthentication 1\nCookieAuthFileGroupReadable 1\nCookieAuthFile " + cookie_path +
            "\n";
        w.tree.write("defaults-torrc",
                     "User " + own_user_name() + "\n" +
                         (where == "defaults" ? control_socket + cookie_lines : std::string()));
        w.tree.write(
            "torrc",
            "SocksPort 0\n" + (where == "torrc" ? control_socket + cookie_lines : std::string()) +
                torrc.replace(u8("<closed>"), QString::number(closed)).toStdString() + "\n");
        TorStatusProbe probe(w.config);
        QString line;
        {
            std::optional<NotRoot> nobody;
            if (!withheld.isEmpty())
                nobody.emplace();
            line = probe_once(probe);
        }
        ::close(held);
        QCOMPARE(line, u8("tor: not running  •  SOCKS off  •  ") +
                           part.replace(u8("<socket>"), QString::fromStdString(socket))
                               .replace(u8("<closed>"), QString::number(closed)));
        const bool used = part.contains(u8("unix:"));
        QCOMPARE(tor.accepted, used ? 1 : 0);
        QCOMPARE(with_placeholders(QByteArray::fromStdString(tor.received), cookie),
                 used ? QByteArray("PROTOCOLINFO 1\r\nAUTHCHALLENGE SAFECOOKIE <nonce>\r\n"
                                   "AUTHENTICATE <proof>\r\nGETINFO status/bootstrap-phase\r\n")
                      : QByteArray());
    }

    void ports_open_and_closed() {
        int held_port = 0, open_port = 0;
        const int held = hold_loopback_port(false, held_port);
        const int open = hold_loopback_port(true, open_port);
        TempTree sockets(false);
        const std::string unix_path = sockets.base() + "/socks";
        const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, unix_path.c_str());
        QCOMPARE(::bind(unix_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        QCOMPARE(::listen(unix_fd, 4), 0);

        World w("SocksPort " + std::to_string(open_port) + "\nSocksPort unix:" + unix_path +
                "\nSocksPort unix:" + sockets.base() +
                "/gone\nSocksPort 127.0.0.1:" + std::to_string(held_port) + "\nControlPort " +
                std::to_string(held_port) + "\nControlPort auto\n");
        w.tor_process(4242);
        TorStatusProbe probe(w.config);
        QCOMPARE(probe_once(probe),
                 u8("tor: running (pid 4242)  •  SOCKS 127.0.0.1:%1 open  •  SOCKS unix:%2 open  "
                    "•  SOCKS unix:%3/gone closed  •  SOCKS 127.0.0.1:%4 closed  •  control "
                    "127.0.0.1:%4 closed  •  control auto: port not known")
                     .arg(open_port)
                     .arg(QString::fromStdString(unix_path), QString::fromStdString(sockets.base()))
                     .arg(held_port));
        ::close(unix_fd);
        ::close(open);
        ::close(held);
    }

    // What cannot be read is left out, without a word.
    void torrc_not_readable() {
        World w("");
        w.config.torrc_path = w.tree.base();  // a folder
        w.config.proc_dir = w.tree.base() + "/no-proc";
        TorStatusProbe probe(w.config);
        QCOMPARE(probe_once(probe), u8("torrc not readable"));
    }

    void service_state_from_systemctl() {
        FakeBin bin;
        EnvGuard path("PATH", bin.dir() + ":/usr/bin:/bin");
        World w("SocksPort 0\n");
        w.systemd(bin, "echo activating; exit 3");
        TorStatusProbe probe(w.config);
        QCOMPARE(probe_once(probe),
                 u8("tor: not running  •  tor@default: activating  •  SOCKS off  •  control port "
                    "not configured"));
        QCOMPARE(bin.calls("systemctl"), (std::vector<QStringList>{{"is-active", "tor@default"}}));
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 5000);

        // A systemctl that never answers is left out and stopped.
        w.systemd(bin, "exec sleep 30");
        QCOMPARE(probe_once(probe), u8("tor: not running  •  SOCKS off  •  control port "
                                       "not configured"));
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 5000);
    }

    // A refresh while one runs takes its place: one line, from the new one.
    void refresh_replaces_a_running_one() {
        FakeControlPort silent({});
        World w("SocksPort 0\nControlPort " + std::to_string(silent.port()) + "\n");
        TorStatusProbe probe(w.config);
        QSignalSpy spy(&probe, &TorStatusProbe::updated);
        probe.refresh();
        QTRY_COMPARE(silent.accepted, 1);
        w.tree.write("torrc", "SocksPort 0\n");
        probe.refresh();
        QVERIFY(spy.wait(5000));
        QTest::qWait(1000);  // longer than the first probe's limit
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(),
                 u8("tor: not running  •  SOCKS off  •  control port not configured"));
        QCOMPARE(probe.line(), spy.at(0).at(0).toString());
    }

    // tor ran as pid 4242 (started at 100) before the restart; how it runs
    // afterwards: `comes_back` names what answers on the control port
    // (nothing, tor, another user's listener) and whether a new tor runs.
    void restart_follow_up_data() {
        QTest::addColumn<bool>("systemd");
        QTest::addColumn<QString>("comes_back");
        QTest::addColumn<QString>("outcome");
        const QString old_one =
            "[tor] tor did not come back within 2 s: the tor that runs is "
            "still the one from before the restart (pid 4242).";
        QTest::newRow("comes back with a new pid") << false << "tor, new pid"
                                                   << "[tor] tor is back: bootstrapped 100%.";
        QTest::newRow("comes back with the same pid, started later")
            << false << "tor, same pid later"
            << "[tor] tor is back: bootstrapped 100%.";
        // The restart left the old tor running, and it answers.
        QTest::newRow("the same pid and start as before") << false << "old tor" << old_one;
        QTest::newRow("the same pid and start as before, systemd") << true << "old tor" << old_one;
        QTest::newRow("does not come back")
            << false << ""
            << "[tor] tor did not come back within 2 s: tor is not running.";
        QTest::newRow("does not come back, systemd")
            << true << ""
            << "[tor] tor did not come back within 2 s: see `journalctl -u tor@default`.";
        // tor runs, but another user's listener that answers like tor holds
        // the control port: never "tor is back".
        QTest::newRow("another user's listener answers like tor")
            << false << "another user's listener"
            << "[tor] tor did not come back within 2 s: control 127.0.0.1:<port>: not tor's (held "
               "by uid <uid>).";
    }
    void restart_follow_up() {
        QFETCH(bool, systemd);
        QFETCH(QString, comes_back);
        QFETCH(QString, outcome);
        int port_number = 0;
        const int held = hold_loopback_port(false, port_number);
        World w("SocksPort 0\nControlPort " + std::to_string(port_number) + "\n");
        w.tor_process(4242, 100);
        FakeBin bin;
        EnvGuard path("PATH", bin.dir() + ":/usr/bin:/bin");
        if (systemd)
            w.systemd(bin, "echo failed; exit 3");
        w.config.follow_interval = 100ms;
        TorStatusProbe probe(w.config);
        QSignalSpy lines(&probe, &TorStatusProbe::updated);
        QSignalSpy outcomes(&probe, &TorStatusProbe::restart_outcome);
        probe.before_restart();
        // The restart: the old tor ends unless the row keeps it.
        if (comes_back != "old tor")
            w.process_ended(4242);
        const bool back = outcome.startsWith(QLatin1String("[tor] tor is back"));
        // Coming back is given time to spare, on a busy machine too.
        probe.follow_restart(back ? 30s : 2s);
        QVERIFY(probe.following());
        std::unique_ptr<FakeControlPort> tor;
        if (!comes_back.isEmpty()) {
            // The port opens only after a few closed looks.
            QTRY_VERIFY(lines.size() >= 2);
            ::close(held);
            const FakeControlPort::Peer peer =
                tor_like("NULL", "", "PROGRESS=100 TAG=done SUMMARY=\"Done\"");
            if (comes_back == "another user's listener") {
                w.tor_process(4243, 500);
                tor = foreign_port(w, peer);
            } else {
                if (comes_back == "tor, new pid")
                    w.tor_process(4243, 500);
                else if (comes_back == "tor, same pid later")
                    w.tor_process(4242, 500);
                tor = std::make_unique<FakeControlPort>(peer);
            }
            w.tree.write("torrc", "SocksPort 0\nControlPort " + std::to_string(tor->port()) + "\n");
        }
        QVERIFY(outcomes.wait(30000));
        if (tor)
            outcome.replace(u8("<port>"), QString::number(tor->port()));
        QCOMPARE(outcomes.takeFirst().at(0).toString(),
                 outcome.replace(u8("<uid>"), QString::number(other_uid())));
        QVERIFY(!probe.following());
        QTest::qWait(300);
        QCOMPARE(outcomes.size(), 0);
        if (comes_back.isEmpty())
            ::close(held);
        if (comes_back == "another user's listener")
            QCOMPARE(tor->accepted, 0);
        // The old tor was asked all along: it answered like tor.
        if (comes_back == "old tor")
            QVERIFY(tor->accepted > 0);
    }

    // The window's status line: filled by the start-up check, looked at again
    // by Refresh Status, and a restart followed until tor is back.
    void window_status_line() {
        FakeControlPort tor(tor_like("NULL", "", "PROGRESS=100 TAG=done SUMMARY=\"Done\""));
        World w("SocksPort 0\nControlPort " + std::to_string(tor.port()) + "\n");
        w.tor_process(4242);
        FakeBin bin;
        // The restart starts a new tor: the stand-in leaves its files.
        const std::string staged = w.tree.base() + "/staged";
        w.tree.write(staged + "/comm", "tor\n");
        w.tree.write(staged + "/stat",
                     "4243 (tor) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 900 0 0\n");
        w.tree.write(staged + "/status", "Name:\ttor\nUid:\t0\t0\t0\t0\n");
        bin.add_recorder("systemctl", "cp -r '" + staged + "' '" + w.proc + "/4243'");
        EnvGuard path("PATH", bin.dir() + ":/usr/bin:/bin");
        TempTree tree;
        AppFixture f(tree.paths(), {}, std::nullopt, w.config);
        auto* line = named<StatusLine>(f.main_page(), "torStatus");
        const QString running = "tor: running (pid 4242)  •  SOCKS off  •  control 127.0.0.1:" +
                                QString::number(tor.port()) +
                                ": tor 0.4.9.11, auth NULL  •  bootstrapped 100%";
        QTRY_COMPARE_WITH_TIMEOUT(line->full_text(), running, 10000);
        QCOMPARE(line->toolTip(), running);
        QCOMPARE(line->accessibleDescription(), running);

        w.process_ended(4242);
        QTest::mouseClick(f.button(QStringLiteral("Refresh Status")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(line->full_text().startsWith(QStringLiteral("tor: not running")),
                                 10000);

        const int before = int(main_log(f).size());
        f.main().restart_tor();
        f.wait_idle();
        QTRY_VERIFY_WITH_TIMEOUT(main_log(f).mid(before).contains(
                                     QStringLiteral("[tor] tor is back: bootstrapped 100%.")),
                                 20000);
    }

    void label_elides_to_its_width() {
        const Colors colors;
        QWidget window;
        window.setStyleSheet(dark_stylesheet(colors));
        StatusLine line(&window);
        QCOMPARE(line.property(STYLE_PROPERTY).toString(), QStringLiteral("Muted"));
        const QString full =
            u8("tor: running (pid 812)  •  SOCKS 127.0.0.1:9050 open  •  control 127.0.0.1:9051: "
               "tor 0.4.9.11, auth HASHEDPASSWORD  •  bootstrapped 100%");
        line.set_full_text(full);
        line.resize(200, line.sizeHint().height());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(line.text().endsWith(QChar(0x2026)));
        QVERIFY(full.startsWith(line.text().chopped(1)));
        QVERIFY(line.fontMetrics().horizontalAdvance(line.text()) <= line.contentsRect().width());
        QCOMPARE(line.toolTip(), full);
        QCOMPARE(line.accessibleDescription(), full);
        QCOMPARE(line.minimumSizeHint().width(), 0);

        line.resize(line.sizeHint().width() + 10, line.height());
        QCOMPARE(line.text(), full);
        line.set_full_text(u8("a\nb\tc"));
        QCOMPARE(line.text(), u8("a b c"));
        QCOMPARE(StatusLine::elided(full, line.fontMetrics(), 1), QString(QChar(0x2026)));
    }
};

QTEST_MAIN(TestTorStatusProbe)
#include "test_tor_status_probe.moc"
