// The pieces of the tor status line that need no peer: the ports and
// control sockets a torrc gives (with Debian's defaults file before it),
// who may read the cookie, the port file tor wrote and who may have written
// it, tor's replies on the control port and SAFECOOKIE's proofs, who holds
// a socket as the kernel tells, the process list and when each process
// started, the wording of the line and of the restart log lines, and the
// socket reads that stop at their cap.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTest>
#include <string>

#include "system/child.hpp"
#include "system/files.hpp"
#include "system/net.hpp"
#include "system/tor_processes.hpp"
#include "system/tor_status.hpp"
#include "system_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

// Feeds the tor status code with hand-made input and compares what comes back, mostly as text.
// Most slots run once per row of the table that their partner ending in _data fills, and helpers
// at the top turn listeners, user ids and process lists into short strings a row can hold. The
// slots on torrc texts, replies and wording call the parsing and wording functions directly, while
// others write files into a temporary folder, build a make-believe /proc or ask the running kernel
// about sockets and processes. Steps that must run without root's rights sit in a scope with a
// NotRoot object. The macro below lets a whole TorStatus be a column of a table.
Q_DECLARE_METATYPE(dudirid::TorStatus)

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The joined text holds the number and the order of the entries as well as their addresses, so one
// comparison checks all three. An empty list gives an empty string, which is why "" in an expected
// column means that nothing is configured.
QString listeners(const std::vector<Listener>& list) {
    QStringList out;
    for (const Listener& l : list)
        out << q(l.text());
    return out.join(QStringLiteral(" | "));
}

// These lines set two SOCKS listeners, a control socket and a cookie file, but no ControlPort. A
// row that uses them therefore expects an empty control column unless its own torrc adds a port.
const char* const DEBIAN_DEFAULTS =
    "DataDirectory /var/lib/tor\n"
    "PidFile /run/tor/tor.pid\n"
    "RunAsDaemon 1\n"
    "User debian-tor\n"
    "\n"
    "ControlSocket /run/tor/control GroupWritable RelaxDirModeCheck\n"
    "ControlSocketsGroupWritable 1\n"
    "SocksPort unix:/run/tor/socks WorldWritable\n"
    "SocksPort 9050\n"
    "\n"
    "CookieAuthentication 1\n"
    "CookieAuthFileGroupReadable 1\n"
    "CookieAuthFile /run/tor/control.authcookie\n"
    "\n"
    "Log notice syslog\n";

using Port = TorStatus::Port;

// Fills in only the address and the state. Rows that need a holder, a version or authentication
// methods set them on the returned value afterwards.
TorStatus::PortState tcp(const char* host, int port, Port state) {
    TorStatus::PortState p;
    p.where = Listener{Listener::Kind::Tcp, host, port, {}};
    p.state = state;
    return p;
}

TorStatus::PortState tor_control(int port, std::vector<std::string> methods) {
    TorStatus::PortState p = tcp("127.0.0.1", port, Port::Tor);
    p.info.methods = std::move(methods);
    p.info.version = "0.4.9.11";
    return p;
}

// A whole reply of four lines, each ended by CR LF. Rows of the protocolinfo test cut its end off,
// add bytes to it or change its line ends, so it has to stay a reply that is complete and valid by
// itself.
const std::string INFO_HASHED =
    "250-PROTOCOLINFO 1\r\n"
    "250-AUTH METHODS=HASHEDPASSWORD\r\n"
    "250-VERSION Tor=\"0.4.9.11\"\r\n"
    "250 OK\r\n";

// The torrc line that makes this test's own user tor's, so that files and
// sockets it makes count as tor's also when it does not run as root.
std::string own_user_line() {
    // The line feed at the end lets callers put more torrc lines straight after it.
    return "User " + own_user_name() + "\n";
}

// Keeps the order of the list, so {0, 1003} becomes "0,1003", and an empty list becomes an empty
// string.
std::string uids_text(const std::vector<uid_t>& uids) {
    std::string out;
    for (uid_t uid : uids)
        out += (out.empty() ? "" : ",") + std::to_string(uid);
    return out;
}

// Reads the address with the program's own torrc parser, so rows can write "[::1]:9051" or
// "localhost:9051" the way a torrc does. The text must give exactly one listener with a numeric
// address or localhost. Anything else ends the whole test program through qFatal, because a
// mistyped address in a table is no result to compare.
Endpoint endpoint(const QString& where) {
    std::vector<Listener> l = parse_port_values({where.toStdString()});
    std::optional<Endpoint> e = l.size() == 1 ? endpoint_of(l[0]) : std::nullopt;
    if (!e)
        qFatal("not an address: %s", qPrintable(where));
    return *e;
}

// Whether this test's process has Debian's tor group.
bool in_tor_group() {
    const group* tor = ::getgrnam("debian-tor");
    // A system without Debian's tor package may lack the group. That counts as not being a member,
    // not as an error.
    if (tor == nullptr)
        return false;
    // getgroups fails with -1 when the process has more groups than the array holds. The max below
    // turns that into an empty range, so the search then finds nothing instead of running
    // backwards from the array's start.
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    // The effective group is compared by itself because POSIX leaves open whether getgroups lists
    // it.
    return ::getegid() == tor->gr_gid || std::find(groups, groups + std::max(count, 0),
                                                   tor->gr_gid) != groups + std::max(count, 0);
}

// "812@100 813@0": processes and their starts; "none": no list.
ProcessSnapshot snapshot(const QString& text) {
    // No list and an empty list are different answers: "none" means the processes could not be
    // listed, while "" gives a list that holds no process. The restart rows depend on that
    // difference.
    if (text == "none")
        return std::nullopt;
    std::vector<ProcessStart> out;
    // Each entry is split at its @, so "812@100" becomes pid 812 with start 100. A start of 0
    // stands for one that is not known, the same value start_ticks gives for a line it cannot
    // read.
    for (const QString& p : text.split(u' ', Qt::SkipEmptyParts))
        out.push_back({static_cast<pid_t>(p.section(u'@', 0, 0).toInt()),
                       p.section(u'@', 1, 1).toULongLong()});
    return out;
}

// Only the middle of a reply. Rows put "250 OK" before it, the answer to AUTHENTICATE, and another
// "250 OK" after it, which ends the answer to the question about the phase.
const std::string PHASE_45 =
    "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=45 TAG=loading_descriptors "
    "SUMMARY=\"Loading relay descriptors\"\r\n";

}  // namespace

class TestTorStatus : public QObject {
    Q_OBJECT

  private slots:
    void ports_from_torrc_data() {
        QTest::addColumn<QString>("defaults");
        QTest::addColumn<QString>("torrc");
        QTest::addColumn<QString>("socks");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("cookie");
        const QString debian = QString::fromUtf8(DEBIAN_DEFAULTS);
        QTest::newRow("nothing set") << ""
                                     << ""
                                     << "127.0.0.1:9050"
                                     << ""
                                     << "";
        // A port of 0 turns SOCKS off and gives an empty list. That is not the same as having no
        // line at all, which gives the default port in the row above.
        QTest::newRow("SocksPort 0") << ""
                                     << "SocksPort 0"
                                     << ""
                                     << ""
                                     << "";
        QTest::newRow("port only") << ""
                                   << "SocksPort 9150"
                                   << "127.0.0.1:9150"
                                   << ""
                                   << "";
        QTest::newRow("address and isolation flags")
            << ""
            << "SocksPort 192.168.1.5:9100 IsolateDestAddr IsolateDestPort"
            << "192.168.1.5:9100"
            << ""
            << "";
        QTest::newRow("several lines, unix socket")
            << ""
            << "SocksPort unix:/run/tor/socks WorldWritable\nSocksPort 9050"
            << "unix:/run/tor/socks | 127.0.0.1:9050"
            << ""
            << "";
        // The quotes keep the blank inside the path from ending it, and they are gone from the
        // result. The flag after the closing quote is no part of the path.
        QTest::newRow("quoted unix path") << ""
                                          << "SocksPort unix:\"/tmp/my socks\" GroupWritable"
                                          << "unix:/tmp/my socks"
                                          << ""
                                          << "";
        QTest::newRow("IPv6 and localhost") << ""
                                            << "SocksPort [::1]:9050\nSocksPort localhost:9054"
                                            << "[::1]:9050 | localhost:9054"
                                            << ""
                                            << "";
        QTest::newRow("names in any case, comments")
            << ""
            << "  socksport 9051 # not 9052\n# SocksPort 1\n\tSOCKSPORT 9053"
            << "127.0.0.1:9051 | 127.0.0.1:9053"
            << ""
            << "";
        QTest::newRow("CR LF and a continued line")
            << ""
            << "SocksPort 127.0.0.1:\\\r\n9060\r\nControlPort 9061\r\n"
            << "127.0.0.1:9060"
            << "127.0.0.1:9061"
            << "";
        // Each bad entry is dropped by itself: 70000 is above 65535, and ::1:9050 lacks the
        // brackets an IPv6 address needs before a port. The good 9052 between them stays, and the
        // default port does not come in beside it.
        QTest::newRow("entries that are no port")
            << ""
            << "SocksPort 70000\nSocksPort ::1:9050\nSocksPort 9052\nSocksPort nonsense"
            << "127.0.0.1:9052"
            << ""
            << "";
        QTest::newRow("Debian's defaults, torrc all comments")
            << debian << "## Tor's own example\n#SocksPort 9050\n"
            << "unix:/run/tor/socks | 127.0.0.1:9050"
            << ""
            << "/run/tor/control.authcookie";
        QTest::newRow("torrc's SocksPort replaces the defaults'") << debian << "SocksPort 9150"
                                                                  << "127.0.0.1:9150"
                                                                  << ""
                                                                  << "/run/tor/control.authcookie";
        // With the plus sign the torrc's port comes after the two from the defaults, so the order
        // of the files shows in the result. The row above, without the sign, loses both of them.
        QTest::newRow("+SocksPort adds to the defaults'")
            << debian << "+SocksPort 9150"
            << "unix:/run/tor/socks | 127.0.0.1:9050 | 127.0.0.1:9150"
            << ""
            << "/run/tor/control.authcookie";
        QTest::newRow("/SocksPort clears the defaults'") << debian << "/SocksPort"
                                                         << "127.0.0.1:9050"
                                                         << ""
                                                         << "/run/tor/control.authcookie";
        // CookieAuthentication 0 in the torrc overrides the 1 from the defaults. The cookie column
        // is then empty although the defaults still name a CookieAuthFile, since a path is of use
        // only while cookies are switched on.
        QTest::newRow("single options: the torrc's last line wins")
            << debian << "CookieAuthentication 0\nControlPort 9051"
            << "unix:/run/tor/socks | 127.0.0.1:9050"
            << "127.0.0.1:9051"
            << "";
        QTest::newRow("ControlPort 0") << ""
                                       << "ControlPort 0"
                                       << "127.0.0.1:9050"
                                       << ""
                                       << "";
        QTest::newRow("control on a unix socket and auto")
            << ""
            << "ControlPort unix:/run/tor/ctl\nControlPort auto"
            << "127.0.0.1:9050"
            << "unix:/run/tor/ctl | auto"
            << "";
        // Without a CookieAuthFile the path is made from the data folder and the name
        // control_auth_cookie. The quotes around the folder are taken off and its blank is kept.
        QTest::newRow("cookie in the data folder")
            << ""
            << "CookieAuthentication 1\nDataDirectory \"/srv/my tor\""
            << "127.0.0.1:9050"
            << ""
            << "/srv/my tor/control_auth_cookie";
        QTest::newRow("cookie in tor's default data folder") << ""
                                                             << "CookieAuthentication 1"
                                                             << "127.0.0.1:9050"
                                                             << ""
                                                             << "/var/lib/tor/control_auth_cookie";
        QTest::newRow("last CookieAuthFile wins")
            << ""
            << "CookieAuthentication 1\nCookieAuthFile /a\nCookieAuthFile /b"
            << "127.0.0.1:9050"
            << ""
            << "/b";
    }
    void ports_from_torrc() {
        QFETCH(QString, defaults);
        QFETCH(QString, torrc);
        QFETCH(QString, socks);
        QFETCH(QString, control);
        QFETCH(QString, cookie);
        // Takes the texts themselves, not paths, so these rows need no files. The order of the
        // arguments matters: lines of the second text replace, extend or clear those of the first.
        TorPorts ports = torrc_ports(defaults.toStdString(), torrc.toStdString());
        QCOMPARE(listeners(ports.socks), socks);
        QCOMPARE(listeners(ports.control), control);
        QCOMPARE(q(ports.cookie_file), cookie);
    }

    // ControlSocket as tor combines its lines; only absolute paths count.
    void control_sockets_from_torrc_data() {
        QTest::addColumn<QString>("defaults");
        QTest::addColumn<QString>("torrc");
        QTest::addColumn<QString>("sockets");
        const QString debian = QString::fromUtf8(DEBIAN_DEFAULTS);
        QTest::newRow("Debian's defaults") << debian << "#ControlPort 9051"
                                           << "unix:/run/tor/control";
        // A bare absolute path and one written with unix: in front come out in the same form, with
        // the prefix, so rows may use either.
        QTest::newRow("torrc's line replaces the defaults'")
            << debian << "ControlSocket /srv/tor/ctl"
            << "unix:/srv/tor/ctl";
        QTest::newRow("+ControlSocket adds to them") << debian << "+ControlSocket unix:/srv/tor/ctl"
                                                     << "unix:/run/tor/control | unix:/srv/tor/ctl";
        QTest::newRow("ControlSocket 0") << debian << "ControlSocket 0"
                                         << "";
        QTest::newRow("/ControlSocket clears them") << debian << "/ControlSocket"
                                                    << "";
        QTest::newRow("quoted unix path, flags")
            << ""
            << "ControlSocket unix:\"/srv/my tor/ctl\" GroupWritable"
            << "unix:/srv/my tor/ctl";
        // Neither path starts with a slash, with or without the unix: prefix, so both entries are
        // dropped and the list is empty.
        QTest::newRow("relative paths") << ""
                                        << "ControlSocket ctl\nControlSocket unix:run/ctl"
                                        << "";
    }
    void control_sockets_from_torrc() {
        QFETCH(QString, defaults);
        QFETCH(QString, torrc);
        QFETCH(QString, sockets);
        const TorPorts ports = torrc_ports(defaults.toStdString(), torrc.toStdString());
        QCOMPARE(listeners(ports.control_sockets), sockets);
        // Control sockets have a list of their own and must not turn up among the control ports.
        // No row sets a port, as the only ControlPort line in the table is a comment, so this list
        // is empty each time.
        QCOMPARE(listeners(ports.control), QString());
    }

    // Whether the program may read tor's cookie: the file itself tells;
    // while there is none, root and tor's group may.
    void cookie_access() {
        TempTree tree(false);
        // The later checks run as nobody when the test is root, and nobody needs search permission
        // on the folders above a file to reach it. Without these modes the readable cookie could
        // be refused because of its folder, and the test would say nothing about the file's own
        // mode.
        for (const std::string& dir : {tree.base() + "/..", tree.base()})
            QCOMPARE(::chmod(dir.c_str(), 0755), 0);
        const std::string readable = tree.write("cookie", std::string(32, '\x01'), 0644);
        // Mode 0 shuts out even the file's owner. Root passes over permission bits, so the same
        // file counts as readable when the test runs as root, which is what the expectation
        // further down allows for.
        const std::string locked = tree.write("locked", std::string(32, '\x01'), 0);
        const std::string missing = tree.base() + "/missing";
        // An empty path means that no cookie file is configured, and nothing then stands in the
        // way.
        QVERIFY(may_read_cookie(""));
        QVERIFY(may_read_cookie(readable));
        QCOMPARE(may_read_cookie(locked), running_as_root());
        // Taken before NotRoot gives up root, because the last check has to know how the test
        // began.
        const bool root = running_as_root();
        QCOMPARE(may_read_cookie(missing), root || in_tor_group());
        // As nobody (when root), whose groups are root's alone.
        NotRoot nobody;
        QVERIFY(may_read_cookie(readable));
        QVERIFY(!may_read_cookie(locked));
        // There is no file to ask, so the rights of the process decide. A test begun as root is
        // nobody by now and in no tor group, so the answer must be no. For any other user nothing
        // has changed, and membership of the group still decides.
        QCOMPARE(may_read_cookie(missing), !root && in_tor_group());
    }

    // Where the status line and the bridges follow-up reach tor's control
    // connection: the torrc's control ports first; else a control socket,
    // of no use without a cookie the program may read.
    void control_places_data() {
        QTest::addColumn<QString>("torrc");
        QTest::addColumn<QString>("defaults");  // <cookie>: readable or locked
        QTest::addColumn<QString>("cookie");
        QTest::addColumn<QString>("places");
        QTest::addColumn<bool>("no_access");
        const QString debian = QStringLiteral(
            "ControlSocket /run/tor/control GroupWritable RelaxDirModeCheck\n"
            "CookieAuthentication 1\nCookieAuthFile <cookie>\n");
        QTest::newRow("Debian's socket") << "SocksPort 9050" << debian << "readable"
                                         << "unix:/run/tor/control" << false;
        QTest::newRow("the torrc's port first") << "ControlPort 9051" << debian << "readable"
                                                << "127.0.0.1:9051" << false;
        QTest::newRow("a port tor picks itself, first too")
            << "ControlPort auto" << debian << "readable"
            << "auto" << false;
        // With the socket turned off there is no place to connect to. That is not a lack of
        // access, so no_access stays false even though the list is empty.
        QTest::newRow("socket turned off") << "ControlSocket 0" << debian << "readable"
                                           << "" << false;
        QTest::newRow("none") << ""
                              << ""
                              << "readable"
                              << "" << false;
        // Neither text switches cookies on, so there is no cookie path to check. The socket is
        // kept and no_access stays false.
        QTest::newRow("the torrc's socket, no cookie") << "ControlSocket unix:/srv/tor/ctl"
                                                       << ""
                                                       << ""
                                                       << "unix:/srv/tor/ctl" << false;
        // The socket stays in the list although it is of no use, so the caller can still name it.
        // Only the flag tells that the cookie keeps the program out.
        QTest::newRow("a cookie the program may not read") << "SocksPort 9050" << debian << "locked"
                                                           << "unix:/run/tor/control" << true;
        // The same locked cookie changes nothing here: the torrc's port is the only place
        // returned, and the socket from the defaults is not looked at.
        QTest::newRow("a port needs no cookie") << "ControlPort 9051" << debian << "locked"
                                                << "127.0.0.1:9051" << false;
    }
    void control_places() {
        QFETCH(QString, torrc);
        QFETCH(QString, defaults);
        QFETCH(QString, cookie);
        QFETCH(QString, places);
        QFETCH(bool, no_access);
        TempTree tree(false);
        // As nobody the program must be able to walk down to the cookie. Otherwise the rows with a
        // readable cookie would fail on the folders.
        for (const std::string& dir : {tree.base() + "/..", tree.base()})
            QCOMPARE(::chmod(dir.c_str(), 0755), 0);
        // Only "locked" gives mode 0. The row with an empty cookie column still gets a readable
        // file, but no option names it.
        const std::string cookie_path =
            tree.write("cookie", std::string(32, '\x01'), cookie == "locked" ? 0 : 0644);
        // The path is known only now that the folder exists, so the placeholder is filled in here.
        // A row whose defaults hold no placeholder passes through unchanged.
        const TorPorts ports =
            torrc_ports(defaults.replace(QStringLiteral("<cookie>"), q(cookie_path)).toStdString(),
                        torrc.toStdString());
        // As nobody (when root), whom a locked cookie keeps out.
        NotRoot nobody;
        // The namespace is needed, since inside this class the plain name means the test slot
        // itself. Other slots named after the function they check call it the same way.
        const ControlPlaces found = dudirid::control_places(ports);
        QCOMPARE(listeners(found.listeners), places);
        QCOMPARE(found.no_access, no_access);
    }

    // The files as the probe reads them: never through sudo, never hanging on
    // something that is no file, "auto" taken from the file tor wrote.
    void reading_the_files() {
        TempTree tree(false);
        const std::string defaults = tree.write("defaults-torrc", "SocksPort 9999\n");
        const std::string ports_file = tree.write("control-port", "PORT=127.0.0.1:40123\n");
        // The User line makes the port file, which this test's user wrote, count as tor's. Without
        // it a run as an ordinary user would leave the control port at "auto".
        const std::string torrc =
            tree.write("torrc", own_user_line() + "ControlPort auto\nControlPortWriteToFile " +
                                    ports_file + "\n");

        // The torrc has no SocksPort, so the 9999 must come from the defaults file, which shows
        // that both files are read. The control port shows the third file: "auto" has been
        // replaced by the address behind PORT=.
        std::optional<TorPorts> ports = read_tor_ports(torrc, defaults);
        QVERIFY(ports);
        QCOMPARE(listeners(ports->socks), QStringLiteral("127.0.0.1:9999"));
        QCOMPARE(listeners(ports->control), QStringLiteral("127.0.0.1:40123"));

        // No torrc is an empty one; no defaults file is an empty one.
        ports = read_tor_ports(tree.base() + "/missing", tree.base() + "/missing-too");
        QVERIFY(ports);
        QCOMPARE(listeners(ports->socks), QStringLiteral("127.0.0.1:9050"));

        // Something that is no readable file: not known.
        QVERIFY(!read_tor_ports(tree.base(), defaults));
        // Opening a named pipe for reading normally waits until someone opens it for writing, and
        // nobody does so here. A reader that opened it in the plain way would hang the test at
        // this point instead of failing it.
        const std::string fifo = tree.base() + "/fifo";
        QCOMPARE(::mkfifo(fifo.c_str(), 0644), 0);
        QVERIFY(!read_tor_ports(fifo, defaults));

        // tor's cookie is 32 bytes long, and the length is checked: the file with 31 bytes gives
        // nothing rather than a short secret.
        QCOMPARE(read_cookie(tree.write("cookie", std::string(32, '\x01'))),
                 std::optional<std::string>(std::string(32, '\x01')));
        QVERIFY(!read_cookie(tree.write("short", std::string(31, '\x01'))));
        QVERIFY(!read_cookie(fifo));
        QVERIFY(!read_cookie(""));
    }

    // The port file of "ControlPort auto" names where the password goes: it
    // is read only when tor (root, or the user tor runs as) made it and no
    // one else may have changed it.
    void port_file_data() {
        // The modes are octal, and the third column names the one thing that differs from a plain
        // file. In the last column, false means that the file's content must not be used.
        QTest::addColumn<int>("folder_mode");
        QTest::addColumn<int>("file_mode");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("read");
        QTest::newRow("tor's folder and file") << 0700 << 0600 << "" << true;
        QTest::newRow("the torrc's User owns them") << 0755 << 0640 << "User" << true;
        QTest::newRow("group may write the folder") << 0770 << 0600 << "" << false;
        QTest::newRow("everyone may write the folder") << 0777 << 0600 << "" << false;
        // The sticky bit keeps other users from removing or renaming a file they do not own, but
        // they can still create files in such a folder. A port file there is refused, just as in a
        // folder with plain mode 0777.
        QTest::newRow("sticky folder like /tmp") << 01777 << 0600 << "" << false;
        QTest::newRow("group may write the file") << 0700 << 0660 << "" << false;
        QTest::newRow("everyone may write the file") << 0700 << 0666 << "" << false;
        // The file behind the link has the right owner and mode, so the link alone must be the
        // reason for the refusal.
        QTest::newRow("a symbolic link to tor's file") << 0700 << 0600 << "symlink" << false;
        QTest::newRow("another user's file") << 0700 << 0600 << "file owner" << false;
        QTest::newRow("another user's folder") << 0755 << 0600 << "folder owner" << false;
    }
    void port_file() {
        QFETCH(int, folder_mode);
        QFETCH(int, file_mode);
        QFETCH(QString, how);
        QFETCH(bool, read);
        TempTree tree(false);
        const std::string folder = tree.base() + "/run";
        const std::string file = folder + "/control.port";
        const std::string content = "PORT=127.0.0.1:40123\n";
        // The link's target is a bare name, which is looked up in the link's own folder. The real
        // file gets the row's mode, so nothing but the link differs from an accepted case.
        if (how == "symlink") {
            tree.write(folder + "/real.port", content, static_cast<unsigned>(file_mode));
            QCOMPARE(::symlink("real.port", file.c_str()), 0);
        } else {
            tree.write(file, content, static_cast<unsigned>(file_mode));
        }
        // Set after the files are in place. chmod is not cut down by the umask, so the folder has
        // exactly the bits the row asks for.
        QCOMPARE(::chmod(folder.c_str(), static_cast<mode_t>(folder_mode)), 0);
        // As root the owners are changed; otherwise this test's user stands
        // for tor's user, or for another one when the torrc does not name it.
        std::string user = own_user_line();
        // As root, files left alone belong to root and count as tor's without a User line, so the
        // line is dropped. The "User" row gives both file and folder to nobody and names nobody in
        // the torrc, so they are accepted. The two owner rows give nobody just one of them and
        // name no user, so they are refused.
        if (running_as_root()) {
            const uid_t other = NotRoot::NOBODY;
            if (how == "file owner" || how == "User")
                QCOMPARE(::lchown(file.c_str(), other, other), 0);
            if (how == "folder owner" || how == "User")
                QCOMPARE(::chown(folder.c_str(), other, other), 0);
            user = how == "User" ? "User nobody\n" : "";
        } else if (how == "file owner" || how == "folder owner") {
            // An ordinary user cannot give files away. Leaving out the User line makes this test's
            // user a stranger to tor instead, so its file and folder are both another user's.
            user = "";
        }
        const std::string torrc =
            tree.write("torrc", user + "ControlPort auto\nControlPortWriteToFile " + file + "\n");
        std::optional<TorPorts> ports = read_tor_ports(torrc, tree.base() + "/no-defaults");
        QVERIFY(ports);
        // A refused file leaves the entry as "auto" rather than removing it: the control port is
        // still configured, only its number is not known.
        QCOMPARE(listeners(ports->control),
                 read ? QStringLiteral("127.0.0.1:40123") : QStringLiteral("auto"));
    }

    // The columns after the state are compared only for a complete reply, so they are left empty
    // in the other rows. The enum travels as an int, which a table column takes without being
    // registered as a type of its own.
    void protocolinfo_data() {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("methods");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("cookie");
        const int inc = int(ReplyState::Incomplete), done = int(ReplyState::Complete),
                  not_tor = int(ReplyState::NotTor);
        const QByteArray hashed = QByteArray::fromStdString(INFO_HASHED);
        QTest::newRow("hashed password") << hashed << done << "HASHEDPASSWORD"
                                         << "0.4.9.11"
                                         << "";
        QTest::newRow("cookie file, escapes")
            << QByteArray(
                   "250-PROTOCOLINFO 1\r\n"
                   "250-AUTH METHODS=COOKIE,SAFECOOKIE,HASHEDPASSWORD "
                   "COOKIEFILE=\"/run/tor/a\\\"b\\\\c\\303\\251\"\r\n"
                   "250-VERSION Tor=\"0.4.8.10\"\r\n"
                   "250 OK\r\n")
            << done << "COOKIE,SAFECOOKIE,HASHEDPASSWORD"
            << "0.4.8.10" << QString::fromUtf8("/run/tor/a\"b\\c\u00e9");
        // A line with an unknown keyword is passed over, so a newer tor that says more is still
        // recognised.
        QTest::newRow("a line of a later version") << QByteArray(
                                                          "250-PROTOCOLINFO 1\r\n"
                                                          "250-AUTH METHODS=NULL\r\n"
                                                          "250-VERSION Tor=\"0.5.0.1\"\r\n"
                                                          "250-FUTURE X=1\r\n"
                                                          "250 OK\r\n")
                                                   << done << "NULL"
                                                   << "0.5.0.1"
                                                   << "";
        // The last 8 bytes are exactly "250 OK" with its CR LF. The lines left over are whole and
        // valid, and only the missing end keeps the reply incomplete.
        QTest::newRow("not all there yet") << hashed.left(hashed.size() - 8) << inc << ""
                                           << ""
                                           << "";
        QTest::newRow("first line half there") << QByteArray("250-PROTO") << inc << ""
                                               << ""
                                               << "";
        QTest::newRow("CR of the last line end") << QByteArray("250-PROTOCOLINFO 1\r") << inc << ""
                                                 << ""
                                                 << "";
        QTest::newRow("nothing yet") << QByteArray() << inc << ""
                                     << ""
                                     << "";
        QTest::newRow("HTTP") << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n") << not_tor << ""
                              << ""
                              << "";
        // One byte is enough to tell that no reply of tor's can follow, so the reader need not
        // wait for a whole line from some other server.
        QTest::newRow("first byte wrong") << QByteArray("H") << not_tor << ""
                                          << ""
                                          << "";
        QTest::newRow("OK alone") << QByteArray("250 OK\r\n") << not_tor << ""
                                  << ""
                                  << "";
        QTest::newRow("refused") << QByteArray("514 Authentication required.\r\n") << not_tor << ""
                                 << ""
                                 << "";
        // A final OK does not make up for a missing line. The version is required, so this reply
        // is refused instead of being accepted with an empty version.
        QTest::newRow("no version line")
            << QByteArray("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250 OK\r\n") << not_tor
            << ""
            << ""
            << "";
        QTest::newRow("two auth lines") << QByteArray(
                                               "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                                               "250-AUTH METHODS=NULL\r\n250-VERSION "
                                               "Tor=\"1\"\r\n250 OK\r\n")
                                        << not_tor << ""
                                        << ""
                                        << "";
        // tor sends nothing unasked after the closing OK, so anything behind it means that the
        // peer is not answering the way tor does.
        QTest::newRow("bytes after the end") << hashed + "250 OK\r\n"
                                             << not_tor << ""
                                             << ""
                                             << "";
        QTest::newRow("LF line ends")
            << QByteArray(INFO_HASHED.c_str()).replace("\r\n", "\n") << not_tor << ""
            << ""
            << "";
        // The second line is not finished, yet bytes that cannot occur in it settle the matter at
        // once. The reply does not count as incomplete.
        QTest::newRow("control bytes")
            << QByteArray("250-PROTOCOLINFO 1\r\n250-\x01\x02", 26) << not_tor << ""
            << ""
            << "";
        QTest::newRow("protocol version 2") << QByteArray("250-PROTOCOLINFO 2\r\n") << not_tor << ""
                                            << ""
                                            << "";
        QTest::newRow("methods in lower case")
            << QByteArray(
                   "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=cookie\r\n250-VERSION "
                   "Tor=\"1\"\r\n250 OK\r\n")
            << not_tor << ""
            << ""
            << "";
        // Each of the 5000 letters could belong to a longer line, so without a limit this would
        // stay incomplete for as long as the peer went on sending. The length alone makes it
        // NotTor.
        QTest::newRow("a line past the cap, valid so far")
            << QByteArray("250-PROTOCOLINFO 1\r\n250-X ") + QByteArray(5000, 'a') << not_tor << ""
            << ""
            << "";
    }
    void protocolinfo() {
        QFETCH(QByteArray, received);
        QFETCH(int, state);
        QFETCH(QString, methods);
        QFETCH(QString, version);
        QFETCH(QString, cookie);
        ProtocolInfo info;
        QCOMPARE(int(parse_protocolinfo(received.toStdString(), info)), state);
        // The parsed fields mean something only once the whole reply is there.
        if (state != int(ReplyState::Complete))
            return;
        QStringList got;
        for (const std::string& m : info.methods)
            got << q(m);
        QCOMPARE(got.join(u','), methods);
        QCOMPARE(q(info.version), version);
        // The parser gives raw bytes, so the path is decoded as UTF-8 here before it is compared.
        QCOMPARE(QString::fromUtf8(info.cookie_file.c_str()), cookie);
    }

    // The received bytes hold two answers in a row: first the one to AUTHENTICATE, then the one
    // about the bootstrap phase. In rows that expect NotTor only the state is compared.
    void bootstrap_reply_data() {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("authenticated");
        QTest::addColumn<int>("progress");  // -1: no phase
        QTest::addColumn<QString>("tag");
        const int inc = int(ReplyState::Incomplete), done = int(ReplyState::Complete),
                  not_tor = int(ReplyState::NotTor);
        const QByteArray phase45 = QByteArray::fromStdString(PHASE_45);
        QTest::newRow("bootstrapping") << "250 OK\r\n" + phase45 + "250 OK\r\n"
                                       << done << true << 45 << "loading_descriptors";
        QTest::newRow("done") << QByteArray(
                                     "250 OK\r\n250-status/bootstrap-phase=NOTICE BOOTSTRAP "
                                     "PROGRESS=100 TAG=done SUMMARY=\"Done\"\r\n250 OK\r\n")
                              << done << true << 100 << "done";
        // Keys after the tag are passed over, and the severity may be WARN as well as NOTICE.
        // Progress and tag are read just as in the rows above.
        QTest::newRow("a warning with more keys")
            << QByteArray(
                   "250 OK\r\n250-status/bootstrap-phase=WARN BOOTSTRAP PROGRESS=5 TAG=conn "
                   "SUMMARY=\"Connecting to a relay\" WARNING=\"Connection refused\" "
                   "REASON=CONNECTREFUSED COUNT=1 RECOMMENDATION=ignore\r\n250 OK\r\n")
            << done << true << 5 << "conn";
        // A refused password is a complete answer from a real tor, so it must not be mixed up with
        // NotTor. The second answer is not waited for, as the state is already complete after this
        // one line.
        QTest::newRow("password refused")
            << QByteArray(
                   "515 Authentication failed: Password did not match HashedControlPassword value "
                   "from configuration\r\n")
            << done << false << -1 << "";
        // The login worked and the question was answered, only without a phase. The reply is
        // complete, and the phase is left unset.
        QTest::newRow("key unknown to an old tor")
            << QByteArray("250 OK\r\n552 Unrecognized key \"status/bootstrap-phase\"\r\n") << done
            << true << -1 << "";
        // The first line has already shown that the password was right. That is reported while the
        // rest is on its way, so authenticated is true in an incomplete reply.
        QTest::newRow("authenticated, phase on its way")
            << QByteArray("250 OK\r\n250-status/boot") << inc << true << -1 << "";
        // Progress is a percentage. A value of 145 makes the whole reply count as not tor's and is
        // not cut down to 100.
        QTest::newRow("progress past 100")
            << QByteArray(
                   "250 OK\r\n250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=145 "
                   "TAG=x\r\n250 OK\r\n")
            << not_tor << true << -1 << "";
        QTest::newRow("no tag") << QByteArray(
                                       "250 OK\r\n250-status/bootstrap-phase=NOTICE BOOTSTRAP "
                                       "PROGRESS=45\r\n250 OK\r\n")
                                << not_tor << true << -1 << "";
        QTest::newRow("another key") << QByteArray("250 OK\r\n250-version=0.4.9.11\r\n250 OK\r\n")
                                     << not_tor << true << -1 << "";
        QTest::newRow("junk") << QByteArray("+OK POP3 ready\r\n") << not_tor << false << -1 << "";
        QTest::newRow("more after the end") << "250 OK\r\n" + phase45 + "250 OK\r\n250 OK\r\n"
                                            << not_tor << true << -1 << "";
    }
    void bootstrap_reply() {
        QFETCH(QByteArray, received);
        QFETCH(int, state);
        QFETCH(bool, authenticated);
        QFETCH(int, progress);
        QFETCH(QString, tag);
        BootstrapReply reply;
        QCOMPARE(int(parse_bootstrap_reply(received.toStdString(), reply)), state);
        // A reply that is not tor's has no fields worth comparing, so the row ends here.
        // Incomplete replies go on, since what they have shown so far is checked as well.
        if (state == int(ReplyState::NotTor))
            return;
        QCOMPARE(reply.authenticated, authenticated);
        QCOMPARE(reply.phase ? reply.phase->progress : -1, progress);
        QCOMPARE(reply.phase ? q(reply.phase->tag) : QString(), tag);
    }

    // The secret is sent as hex digits, two for each byte, so "pw" becomes 7077. Quotes, line
    // feeds and zero bytes in it can then neither end the command early nor need escaping.
    void authenticate_command_data() {
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("nothing (NULL method)") << QByteArray() << QByteArray("AUTHENTICATE\r\n");
        QTest::newRow("password") << QByteArray("pw") << QByteArray("AUTHENTICATE 7077\r\n");
        // Byte by byte this is 61 for a, 22 for the quote, 62 for b, 20 for the blank, 0a for the
        // line feed, and c3 a9 for é.
        QTest::newRow("quotes, blanks, line feed, UTF-8")
            << QByteArray("a\"b \n\xc3\xa9") << QByteArray("AUTHENTICATE 612262200ac3a9\r\n");
        // The length is given because the first byte is zero. Without it the constructor would
        // stop there and the secret would be empty.
        QTest::newRow("cookie bytes")
            << QByteArray("\x00\xff\x10", 3) << QByteArray("AUTHENTICATE 00ff10\r\n");
    }
    void authenticate_command() {
        QFETCH(QByteArray, secret);
        QFETCH(QByteArray, command);
        QCOMPARE(QByteArray::fromStdString(dudirid::authenticate_command(secret.toStdString())),
                 command);
    }

    void authchallenge_reply_data() {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("refused");
        const int inc = int(ReplyState::Incomplete), done = int(ReplyState::Complete),
                  not_tor = int(ReplyState::NotTor);
        // Hash and nonce are 32 bytes each, which makes 64 hex digits. They differ from each
        // other, so a parser that mixed them up would be caught by the comparisons of the two
        // fields.
        const QByteArray hash = QByteArray(32, '\xab').toHex().toUpper();
        const QByteArray nonce = QByteArray(32, '\x5c').toHex().toUpper();
        const QByteArray reply =
            "250 AUTHCHALLENGE SERVERHASH=" + hash + " SERVERNONCE=" + nonce + "\r\n";
        QTest::newRow("tor's answer") << reply << done << false;
        // Lowers the whole line and then puts the keywords back, so that only the hex digits stay
        // in lower case. The keywords must have the exact case, while the digits may have either.
        QTest::newRow("hex in lower case")
            << reply.toLower()
                   .replace("250 authchallenge serverhash=", "250 AUTHCHALLENGE SERVERHASH=")
                   .replace(" servernonce=", " SERVERNONCE=")
            << done << false;
        // The part before the hash is 29 characters long, so 70 of them end after 41 of its 64
        // digits. A value cut short is incomplete as long as its line has not ended.
        QTest::newRow("half there") << reply.left(70) << inc << false;
        QTest::newRow("nothing yet") << QByteArray() << inc << false;
        // tor's refusal is a complete answer with the refused flag set, not a sign of some other
        // program.
        QTest::newRow("cookie authentication off")
            << QByteArray("515 Cookie authentication is disabled\r\n") << done << true;
        QTest::newRow("a line after it") << reply + "250 OK\r\n" << not_tor << false;
        // 62 digits are 31 bytes. The line has ended, so the missing byte cannot come any more and
        // the reply is refused rather than incomplete.
        QTest::newRow("hash one byte short")
            << "250 AUTHCHALLENGE SERVERHASH=" + hash.left(62) + " SERVERNONCE=" + nonce + "\r\n"
            << not_tor << false;
        QTest::newRow("no nonce") << "250 AUTHCHALLENGE SERVERHASH=" + hash + "\r\n"
                                  << not_tor << false;
        QTest::newRow("not hex") << QByteArray(reply).replace('A', 'G') << not_tor << false;
        QTest::newRow("an OK instead") << QByteArray("250 OK\r\n") << not_tor << false;
    }
    void authchallenge_reply() {
        QFETCH(QByteArray, received);
        QFETCH(int, state);
        QFETCH(bool, refused);
        AuthChallenge challenge;
        QCOMPARE(int(parse_authchallenge(received.toStdString(), challenge)), state);
        if (state != int(ReplyState::Complete))
            return;
        QCOMPARE(challenge.refused, refused);
        if (!refused) {
            // The parser hands over decoded bytes, not the hex text, which is the form the proof
            // functions work with.
            QCOMPARE(challenge.server_hash, std::string(32, '\xab'));
            QCOMPARE(challenge.server_nonce, std::string(32, '\x5c'));
        }
    }

    // The proofs both ways, against Qt's HMAC.
    void safecookie() {
        // Cookie and nonces are filled with three different bytes, so taking them in the wrong
        // order would change the hash and fail the test.
        const QByteArray cookie(32, '\x07'), client(32, 'c'), server(32, 's');
        // In this scheme the fixed text with the direction is the HMAC key, and the message is the
        // cookie followed by the client's and then the server's nonce. Qt takes the message first
        // and the key second. The two directions differ only in that text.
        auto hmac = [&](const QByteArray& c, const char* direction) {
            return QMessageAuthenticationCode::hash(
                       c + client + server,
                       QByteArray("Tor safe cookie authentication ") + direction + " hash",
                       QCryptographicHash::Sha256)
                .toStdString();
        };
        AuthChallenge challenge;
        challenge.server_nonce = server.toStdString();
        challenge.server_hash = hmac(cookie, "server-to-controller");
        QVERIFY(safecookie_server_proven(cookie.toStdString(), client.toStdString(), challenge));
        QCOMPARE(safecookie_client_hash(cookie.toStdString(), client.toStdString(),
                                        server.toStdString()),
                 hmac(cookie, "controller-to-server"));
        // A peer without the cookie cannot make the proof: another cookie, the
        // other direction's hash, one bit off, or the program's own nonce.
        for (const std::string& wrong :
             {hmac(QByteArray(32, '\x08'), "server-to-controller"),
              hmac(cookie, "controller-to-server"),
              std::string(challenge.server_hash)
                  .replace(31, 1, 1, char(challenge.server_hash[31] ^ 1)),
              std::string(32, '\0')}) {
            // Copied so that the server's nonce stays right and nothing but the hash differs from
            // the case that was accepted.
            AuthChallenge forged = challenge;
            forged.server_hash = wrong;
            QVERIFY(!safecookie_server_proven(cookie.toStdString(), client.toStdString(), forged));
        }
        // A refusal carries no proof, so it must not pass as one.
        AuthChallenge refused;
        refused.refused = true;
        QVERIFY(!safecookie_server_proven(cookie.toStdString(), client.toStdString(), refused));
        // The nonce goes out as hex digits, so its zero byte survives. The length of 2 is needed,
        // as the string would otherwise end at that first byte.
        QCOMPARE(authchallenge_command(std::string("\x00\xff", 2)),
                 std::string("AUTHCHALLENGE SAFECOOKIE 00ff\r\n"));
    }

    // Whose socket takes a connection, in the kernel's order of preference.
    void listener_owner_data() {
        // The expected ids belong to the list of sockets in the slot below, where nearly every
        // kind of owner has an id of its own, so the id tells which entry was picked.
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("uids");
        QTest::newRow("its own address before the wildcard") << "127.0.0.1:9051"
                                                             << "102";
        QTest::newRow("localhost") << "localhost:9051"
                                   << "102";
        QTest::newRow("IPv4 wildcard") << "127.0.0.2:9051"
                                       << "1000";
        QTest::newRow("IPv4 wildcard before IPv6's") << "127.0.0.1:9052"
                                                     << "1000";
        QTest::newRow("an IPv6 wildcard takes IPv4 too") << "127.0.0.1:9053"
                                                         << "1001";
        QTest::newRow("IPv6 loopback") << "[::1]:9051"
                                       << "103";
        QTest::newRow("IPv6 wildcard") << "[::1]:9053"
                                       << "1001";
        QTest::newRow("an IPv4 wildcard does not take IPv6") << "[::1]:9054"
                                                             << "";
        QTest::newRow("connected, not listening") << "127.0.0.1:9055"
                                                  << "";
        // Both sockets match equally well and either might take the connection, so the ids of both
        // are returned, in the order of the list.
        QTest::newRow("two sockets share the port") << "127.0.0.1:9056"
                                                    << "0,1003";
        QTest::newRow("nothing there") << "127.0.0.1:9057"
                                       << "";
    }
    void listener_owner() {
        QFETCH(QString, to);
        QFETCH(QString, uids);
        // State 10 marks an entry as listening. The connected entry below is made in the same way
        // and then gets state 1, so on port 9055 only the state keeps it from being found.
        auto listening = [](const char* where, uid_t uid) {
            SocketEntry e;
            e.local = endpoint(QString::fromLatin1(where));
            e.state = 10;
            e.uid = uid;
            return e;
        };
        SocketEntry connected = listening("127.0.0.1:9055", 1002);
        connected.state = 1;
        connected.remote = endpoint(QStringLiteral("127.0.0.1:40000"));
        const std::vector<SocketEntry> sockets = {listening("127.0.0.1:9051", 102),
                                                  listening("0.0.0.0:9051", 1000),
                                                  listening("0.0.0.0:9052", 1000),
                                                  listening("0.0.0.0:9054", 1004),
                                                  connected,
                                                  listening("127.0.0.1:9056", 0),
                                                  listening("127.0.0.1:9056", 1003),
                                                  listening("[::]:9052", 1001),
                                                  listening("[::]:9053", 1001),
                                                  listening("[::1]:9051", 103)};
        QCOMPARE(q(uids_text(listener_uids(sockets, endpoint(to)))), uids);
    }

    void loopback() {
        QVERIFY(endpoint(QStringLiteral("127.3.4.5:1")).is_loopback());
        QVERIFY(endpoint(QStringLiteral("localhost:1")).is_loopback());
        QVERIFY(endpoint(QStringLiteral("[::1]:1")).is_loopback());
        QVERIFY(endpoint(QStringLiteral("[::ffff:127.0.0.1]:1")).is_loopback());
        QVERIFY(!endpoint(QStringLiteral("10.1.2.3:1")).is_loopback());
        QVERIFY(!endpoint(QStringLiteral("[::2]:1")).is_loopback());
        QVERIFY(!endpoint(QStringLiteral("0.0.0.0:1")).is_loopback());
        // A host name other than localhost is not looked up, so it has no endpoint at all and the
        // question about loopback does not arise.
        QVERIFY(!endpoint_of(Listener{Listener::Kind::Tcp, "tor.example", 9051, {}}));
    }

    // What the kernel says about this test's own sockets: a listening one,
    // a connection to it, and, as root, sockets made and accepted as nobody.
    void kernel_sockets() {
        int port = 0;
        // The port number comes back through the second argument, so the endpoint can be built
        // only after this call.
        const int listening = hold_loopback_port(true, port);
        const Endpoint to = endpoint(QStringLiteral("127.0.0.1:%1").arg(port));
        std::optional<std::vector<SocketEntry>> sockets = listening_sockets(port);
        QVERIFY(sockets);
        QCOMPARE(listener_uids(*sockets, to), std::vector<uid_t>{::geteuid()});

        auto connect_to = [](int p) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<in_port_t>(p));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
        };
        // The kernel completes the connection while it waits in the listening socket's queue, so
        // this works without anyone accepting it. That gives the checks below their state before
        // accept.
        const int client = connect_to(port);
        QVERIFY(client >= 0);
        QCOMPARE(peer_endpoint(client), std::optional<Endpoint>(to));
        const Endpoint local = *local_endpoint(client);
        // Not accepted yet, and accepted.
        sockets = connection_sockets(to, local);
        QVERIFY(sockets);
        // Only the number is checked here. Before accept there must be one entry for the server's
        // end; whose it is gets checked once the connection has been taken.
        QCOMPARE(connection_uids(*sockets, to, local).size(), std::size_t{1});
        // Declared outside the braces so that the socket outlives the NotRoot object. The queries
        // after the block then run with the test's first rights again.
        int server = -1;
        {
            // As root the connection is taken by nobody: the kernel then
            // names nobody for it, whoever made the listening socket.
            NotRoot nobody;
            server = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        }
        QVERIFY(server >= 0);
        // Each list is a picture of one moment, so it has to be fetched again after every change.
        sockets = connection_sockets(to, local);
        QVERIFY(sockets);
        const uid_t accepted_by = running_as_root() ? NotRoot::NOBODY : ::geteuid();
        QCOMPARE(connection_uids(*sockets, to, local), std::vector<uid_t>{accepted_by});
        // The program's own end is not the server's.
        sockets = connection_sockets(local, to);
        // The addresses are swapped in the query, which fetches the client's end of the same
        // connection. Asked for the server's end, that list must give no id; otherwise the program
        // could take its own socket for the peer's.
        QVERIFY(sockets);
        QCOMPARE(connection_uids(*sockets, to, local).size(), std::size_t{0});
        ::close(server);
        ::close(client);
        ::close(listening);
        // Closed: nothing listens any more.
        sockets = listening_sockets(port);
        // The query itself must still succeed. A list without a listener and a failed query are
        // different answers, and only the first shows that nobody listens.
        QVERIFY(sockets);
        QCOMPARE(listener_uids(*sockets, to).size(), std::size_t{0});

        if (running_as_root()) {
            int other_port = 0;
            int other = -1;
            {
                // The socket is created as nobody, but the question is asked as root after the
                // braces. The id must therefore come from the socket and not from the process that
                // asks.
                NotRoot nobody;
                other = hold_loopback_port(true, other_port);
            }
            sockets = listening_sockets(other_port);
            QVERIFY(sockets);
            QCOMPARE(
                listener_uids(*sockets, endpoint(QStringLiteral("127.0.0.1:%1").arg(other_port))),
                std::vector<uid_t>{NotRoot::NOBODY});
            ::close(other);
        }
    }

    // Only a word that systemd uses for a state is taken. An error message gives no state at all,
    // so its text cannot end up in the status line as if it were one.
    void service_state_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("state");  // empty: none
        QTest::newRow("active") << "active\n"
                                << "active";
        QTest::newRow("failed") << "failed\n"
                                << "failed";
        QTest::newRow("activating") << "activating\n"
                                    << "activating";
        QTest::newRow("nothing") << ""
                                 << "";
        QTest::newRow("an error message") << "Failed to connect to bus: No such file\n"
                                          << "";
    }
    void service_state() {
        QFETCH(QString, output);
        QFETCH(QString, state);
        std::optional<std::string> got = parse_service_state(output.toStdString());
        QCOMPARE(got ? q(*got) : QString(), state);
    }

    // A socket of the torrc's User counts as tor's only when a process
    // running tor's executable holds it: that User may name any account
    // (nobody), whose listener would otherwise get the control password.
    // Root's, tor's service user's and this program's own user's sockets
    // count by their user alone.
    void socket_of_torrc_user_needs_tor_data() {
        QTest::addColumn<QString>("holder");  // "nobody", "root", "own", "stranger"
        // A socket may be known by its peer's process id or by its inode. For an inode the holder
        // has to be searched for among the open files of the processes.
        QTest::addColumn<QString>("found");   // "pid" (a unix peer) or "inode"
        QTest::addColumn<QString>("runs");    // "tor", "other", "hidden" (no exe), "none"
        QTest::addColumn<bool>("tors");
        QTest::newRow("User's unix peer, tor") << "nobody"
                                               << "pid"
                                               << "tor" << true;
        QTest::newRow("User's unix peer, another program") << "nobody"
                                                           << "pid"
                                                           << "other" << false;
        // When the executable cannot be read, nothing shows that it is tor, so the socket is
        // refused just as if another program held it.
        QTest::newRow("User's unix peer, executable hidden") << "nobody"
                                                             << "pid"
                                                             << "hidden" << false;
        QTest::newRow("User's TCP socket, held by tor") << "nobody"
                                                        << "inode"
                                                        << "tor" << true;
        QTest::newRow("User's TCP socket, held by another program") << "nobody"
                                                                    << "inode"
                                                                    << "other" << false;
        QTest::newRow("User's TCP socket, no process holds it") << "nobody"
                                                                << "inode"
                                                                << "none" << false;
        QTest::newRow("root's, whatever runs") << "root"
                                               << "inode"
                                               << "other" << true;
        QTest::newRow("own user's, whatever runs") << "own"
                                                   << "inode"
                                                   << "none" << true;
        // The user is checked as well as the executable: a stranger may run the real tor too, and
        // that tor is not the one being looked for.
        QTest::newRow("a stranger's, even tor") << "stranger"
                                                << "pid"
                                                << "tor" << false;
    }
    void socket_of_torrc_user_needs_tor() {
        QFETCH(QString, holder);
        QFETCH(QString, found);
        QFETCH(QString, runs);
        QFETCH(bool, tors);
        // Only root makes a process folder of another user's.
        DUDIRID_REQUIRE_ROOT("process folders of another user need root");
        TempTree tree(false);
        const std::string proc = tree.base() + "/proc";
        const std::string tor = tree.write("bin/tor", "tor\n", 0755);
        const std::string other = tree.write("bin/other", "other\n", 0755);
        const uid_t nobody = NotRoot::NOBODY;
        // The stranger's id is one below nobody's and is not among the ids of the identity below.
        const uid_t uid = holder == "nobody"     ? nobody
                          : holder == "stranger" ? nobody - 1
                          : holder == "own"      ? ::geteuid()
                                                 : 0;
        const std::string dir = proc + "/4321";
        // Writing a file creates the folders above it. The file is then removed so that the fd
        // folder holds nothing but the links made next.
        tree.write(dir + "/fd/.keep", "");
        ::unlink((dir + "/fd/.keep").c_str());
        // A socket that is not the one asked about. The search has to compare the inode and must
        // not stop at the first socket it meets.
        QCOMPARE(::symlink("socket:[99]", (dir + "/fd/0").c_str()), 0);
        // With "none" the process is there and belongs to the right user, but the wanted inode 777
        // is not among its files.
        if (runs != "none")
            QCOMPARE(::symlink("socket:[777]", (dir + "/fd/3").c_str()), 0);
        // Only these two kinds get an exe link. Without it the executable counts as hidden.
        if (runs == "tor" || runs == "other")
            QCOMPARE(::symlink((runs == "tor" ? tor : other).c_str(), (dir + "/exe").c_str()), 0);
        // The owner of a process folder in /proc tells whose process it is, so the folder stands
        // in for that. It is done last, when everything in it has been made.
        QCOMPARE(::lchown(dir.c_str(), uid, uid), 0);
        const ProgramIdentity identity{"tor", {tor}, {0, nobody, ::geteuid()}};
        // Exactly one of process id and inode is set. The 0 in the other place means that it is
        // not known.
        const SocketHolder h{uid, found == "pid" ? pid_t{4321} : pid_t{0},
                             found == "inode" ? ino_t{777} : ino_t{0}};
        QCOMPARE(socket_is_tors(proc, identity, h), tors);
    }

    void process_scan() {
        TempTree tree(false);
        const std::string proc = tree.base() + "/proc";
        const std::string tor = tree.write("bin/tor", "tor\n", 0755);
        const std::string other = tree.write("other/tor", "another program called tor\n", 0755);
        // Started at 1000 + pid clock ticks after boot.
        auto process = [&](int pid, const char* comm, char state, const std::string& exe,
                           const char* uids) {
            const std::string dir = proc + "/" + std::to_string(pid);
            // Without a name the process has a stat file but no comm file, as if it had ended
            // while it was being read.
            if (comm != nullptr)
                tree.write(dir + "/comm", std::string(comm) + "\n");
            // The start is the 22nd field of the line, counting the pid as the first and the name
            // as the second. The numbers between only have to be there so that it lands in the
            // right place. For pid 7 it is 1007.
            tree.write(dir + "/stat", std::to_string(pid) + " (" + (comm ? comm : "x") + ") " +
                                          state + " 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                          std::to_string(1000 + pid) + " 0 0\n");
            if (!exe.empty())
                QCOMPARE(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
            // The four numbers after Uid: are the real, effective, saved and file system ids.
            // Without this line a process whose executable is hidden cannot be told apart from a
            // stranger's.
            if (uids != nullptr)
                tree.write(dir + "/status", std::string("Name:\ttor\nUmask:\t0022\nUid:") + uids +
                                                "\nGid:\t0\t0\t0\t0\n");
        };
        // Found by its executable alone, as its user 1000 is not among the identity's ids. Pid 17
        // below has the same user but no readable executable, and is left out.
        process(7, "tor", 'S', tor, "\t1000\t1000\t1000\t1000");
        process(12, "tor", 'R', "", "\t102\t102\t102\t102");  // tor's user, binary hidden
        process(13, "tor", 'Z', tor, nullptr);                // ended, not yet reaped
        process(14, "torsocks", 'S', tor, nullptr);
        process(15, nullptr, 'S', tor, nullptr);         // gone between the two reads
        process(16, "tor", 'S', other, "\t0\t0\t0\t0");  // another binary, even as root
        process(17, "tor", 'S', "", "\t1000\t1000\t1000\t1000");
        process(18, "tor", 'S', "", "\t0\t1000\t0\t0");  // not every id tor's
        process(19, "tor", 'S', "", nullptr);
        // An entry of /proc that is no number is no process, even if it holds a file with the
        // right name.
        tree.write(proc + "/sys/comm", "tor\n");

        const ProgramIdentity identity{"tor", {tor}, {0, 102}};
        ProcessScan scan(proc, identity);
        // Starts at 1 because the call that ends the loop does its share of the work too but is
        // not counted in the body.
        int steps = 1;
        while (!scan.step(1))
            ++steps;
        QVERIFY(steps > 5);  // one entry at a time, as asked
        // Pid 7 is tor by its executable, pid 12 by the user ids because its executable is hidden.
        // Pid 16 shows that a readable but different executable is not outweighed by root's id.
        QCOMPARE(scan.result(), (std::optional<std::vector<pid_t>>{{7, 12}}));
        QCOMPARE(scan.started(), (std::vector<ProcessStart>{{7, 1007}, {12, 1012}}));
        // Before a restart: every process called tor that has not ended.
        QCOMPARE(processes_named(proc, "tor"),
                 (ProcessSnapshot{
                     {{7, 1007}, {12, 1012}, {16, 1016}, {17, 1017}, {18, 1018}, {19, 1019}}}));
        QVERIFY(!processes_named(tree.base() + "/no-proc", "tor"));

        // A folder that cannot be listed gives no answer instead of an empty list, which would
        // claim that tor is not running.
        QVERIFY(!find_processes(tree.base() + "/no-proc", identity));
        // The real list, in the kernel's own format: this test itself.
        std::optional<std::vector<pid_t>> self =
            find_processes("/proc", {"test_tor_status", {"/proc/self/exe"}, {}});
        QVERIFY(self);
        QVERIFY(std::find(self->begin(), self->end(), ::getpid()) != self->end());
        // The kernel cuts process names to 15 characters, and "test_tor_status" has exactly 15. A
        // longer name for this program would no longer match the one searched for.
        const ProcessSnapshot named = processes_named("/proc", "test_tor_status");
        QVERIFY(named);
        const auto me = std::find_if(named->begin(), named->end(),
                                     [](const ProcessStart& p) { return p.pid == ::getpid(); });
        QVERIFY(me != named->end());
        QVERIFY(me->started > 0);
    }

    // The start in /proc/PID/stat, after a name that may hold ") " itself.
    void start_ticks_data() {
        QTest::addColumn<QString>("stat");
        QTest::addColumn<qulonglong>("ticks");
        const QString fields = " S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 %1 0 0\n";
        QTest::newRow("tor") << "812 (tor)" + fields.arg(123456) << qulonglong(123456);
        // The name itself is "a) 1 2", so only the last closing bracket ends it. Counting fields
        // from the first one would shift them all and read a wrong number as the start.
        QTest::newRow("a name with \") 1 2\"") << "9 (a) 1 2)" + fields.arg(77) << qulonglong(77);
        // All lines that cannot be read give 0, which the rest of the code takes as a start that
        // is not known.
        QTest::newRow("too few fields") << "9 (tor) S 1 1 1 0 -1\n" << qulonglong(0);
        QTest::newRow("not a number") << "9 (tor)" + fields.arg("x1") << qulonglong(0);
        QTest::newRow("no name") << "9 tor S 1" << qulonglong(0);
    }
    void start_ticks() {
        QFETCH(QString, stat);
        QFETCH(qulonglong, ticks);
        QCOMPARE(qulonglong(dudirid::start_ticks(stat.toStdString())), ticks);
    }

    // A copy of another program in a file called tor runs under tor's name,
    // but not from tor's executable.
    void a_program_named_tor_is_not_tor() {
        TempTree tree(false);
        const std::string copy = tree.base() + "/fake/tor";
        QVERIFY(QDir().mkpath(QString::fromStdString(tree.base() + "/fake")));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), QString::fromStdString(copy)));
        QCOMPARE(::chmod(copy.c_str(), 0755), 0);
        const pid_t pid = spawn_process({copy, "30"}, -1, -1);
        const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        // The process carries the file's name only once the new program has been loaded into it,
        // so the name is polled until it appears. Looking for the process any earlier could miss
        // it for the wrong reason.
        QTRY_COMPARE(QString::fromStdString(read_small_file(comm, 64).value_or("")),
                     QStringLiteral("tor\n"));
        // A list that could not be read counts as not found here.
        auto lists = [pid](const ProgramIdentity& identity) {
            std::optional<std::vector<pid_t>> found = find_processes("/proc", identity);
            return found && std::find(found->begin(), found->end(), pid) != found->end();
        };
        // Both answers are taken while the process lives and checked only after it has been ended.
        // A failing check leaves the function at once and would otherwise leave the sleep running.
        const bool as_tor = lists(tor_identity(own_user_name()));
        // The same process is found when its own file is given as the executable. The first answer
        // is therefore no because of the executable, not because the search missed the process.
        const bool as_itself = lists({"tor", {copy}, {}});
        ::kill(pid, SIGKILL);
        wait_for_exit(pid);
        QVERIFY(!as_tor);
        QVERIFY(as_itself);
    }

    void status_line_data() {
        QTest::addColumn<TorStatus>("status");
        QTest::addColumn<QString>("line");
        // One value is changed step by step, and each row keeps its own copy from the moment it is
        // added. A row therefore also holds what the rows before it set and did not change back,
        // here and in the tables of the restart lines.
        TorStatus s;
        s.pids = std::vector<pid_t>{812};
        s.service = "active";
        s.socks = {tcp("127.0.0.1", 9050, Port::Open)};
        s.control = {tor_control(9051, {"HASHEDPASSWORD"})};
        s.bootstrap = BootstrapPhase{100, "done", "Done"};
        QTest::newRow("all well")
            << s
            << QString::fromUtf8(
                   "tor: running (pid 812)  •  tor@default: active  •  SOCKS 127.0.0.1:9050 open  "
                   "•  control 127.0.0.1:9051: tor 0.4.9.11, auth HASHEDPASSWORD  •  "
                   "bootstrapped 100%");
        // A service state that is not known leaves out its part of the line entirely.
        s.service.reset();
        s.bootstrap = BootstrapPhase{45, "loading_descriptors", ""};
        s.control = {tor_control(9051, {"COOKIE", "SAFECOOKIE"})};
        QTest::newRow("bootstrapping")
            << s
            << QString::fromUtf8(
                   "tor: running (pid 812)  •  SOCKS 127.0.0.1:9050 open  •  control "
                   "127.0.0.1:9051: tor 0.4.9.11, auth COOKIE,SAFECOOKIE  •  bootstrapping 45% "
                   "(loading_descriptors)");
        TorStatus down;
        // An empty list means that the processes were looked at and none was tor, so the line says
        // "not running". When the list is not set at all, as in the last row, the line says
        // nothing about processes.
        down.pids = std::vector<pid_t>{};
        down.service = "failed";
        down.socks = {tcp("127.0.0.1", 9050, Port::Closed)};
        QTest::newRow("stopped") << down
                                 << QString::fromUtf8(
                                        "tor: not running  •  tor@default: failed  •  SOCKS "
                                        "127.0.0.1:9050 closed  •  control port not configured");
        TorStatus odd;
        odd.pids = std::vector<pid_t>{40, 41};
        TorStatus::PortState unix_socks;
        unix_socks.where = Listener{Listener::Kind::Unix, {}, 0, "/run/tor/socks"};
        unix_socks.state = Port::Open;
        TorStatus::PortState auto_control;
        auto_control.where = Listener{Listener::Kind::Auto, {}, 0, {}};
        odd.socks = {unix_socks};
        // The host is stored without brackets, and the wording adds them for IPv6, so "::1" with
        // port 9052 becomes [::1]:9052.
        odd.control = {tcp("127.0.0.1", 9051, Port::NotTor), tcp("::1", 9052, Port::Closed),
                       auto_control};
        QTest::newRow("several processes, odd ports")
            << odd
            << QString::fromUtf8(
                   "tor: running (pids 40, 41)  •  SOCKS unix:/run/tor/socks open  •  control "
                   "127.0.0.1:9051 not tor  •  control [::1]:9052 closed  •  control auto: port "
                   "not known");
        // Both port lists are empty but are worded differently: without SOCKS the line says "off",
        // without control it says "not configured".
        TorStatus off;
        off.pids = std::vector<pid_t>{9};
        QTest::newRow("SOCKS off, no control port")
            << off
            << QString::fromUtf8(
                   "tor: running (pid 9)  •  SOCKS off  •  control port not configured");
        TorStatus foreign;
        foreign.pids = std::vector<pid_t>{};
        TorStatus::PortState held = tcp("127.0.0.1", 9050, Port::Foreign);
        held.holder = 1000;
        foreign.socks = {held};
        // The first list already has its copy, so changing the port here affects only the control
        // entry. Both keep the same holder.
        held.where.port = 9051;
        foreign.control = {held, tcp("::1", 9052, Port::OwnerUnknown)};
        QTest::newRow("ports held by others")
            << foreign
            << QString::fromUtf8(
                   "tor: not running  •  SOCKS 127.0.0.1:9050: not tor's (held by uid 1000)  •  "
                   "control 127.0.0.1:9051: not tor's (held by uid 1000)  •  control [::1]:9052: "
                   "owner not known");
        // Debian's control socket: tor's answer, or once that the program
        // may not use it.
        TorStatus debian;
        debian.pids = std::vector<pid_t>{9};
        debian.socks = {unix_socks};
        TorStatus::PortState control_socket;
        control_socket.where = Listener{Listener::Kind::Unix, {}, 0, "/run/tor/control"};
        control_socket.state = Port::Tor;
        control_socket.info = tor_control(9051, {"COOKIE", "SAFECOOKIE"}).info;
        debian.control = {control_socket};
        QTest::newRow("Debian's control socket")
            << debian
            << QString::fromUtf8(
                   "tor: running (pid 9)  •  SOCKS unix:/run/tor/socks open  •  "
                   "control unix:/run/tor/control: tor 0.4.9.11, auth "
                   "COOKIE,SAFECOOKIE");
        control_socket.state = Port::NoAccess;
        // Two sockets without access must give the phrase only once and without a path, since the
        // advice is the same for both.
        TorStatus::PortState second = control_socket;
        second.where.path = "/srv/tor/ctl";
        debian.control = {control_socket, second};
        QTest::newRow("no access to the control sockets")
            << debian
            << QString::fromUtf8(
                   "tor: running (pid 9)  •  SOCKS unix:/run/tor/socks open  •  "
                   "control: no access (root or the debian-tor group needed)");
        TorStatus unknown;
        // When the torrc could not be read, nothing is known about ports. One phrase then replaces
        // both the SOCKS part and the control part, instead of calling them off or not configured.
        unknown.torrc_readable = false;
        unknown.service = "active";
        QTest::newRow("no process list, torrc not readable")
            << unknown << QString::fromUtf8("tor@default: active  •  torrc not readable");
    }
    void status_line() {
        QFETCH(TorStatus, status);
        QFETCH(QString, line);
        QCOMPARE(QString::fromUtf8(dudirid::status_line(status).c_str()), line);
    }

    // `before`: tor's processes before the restart; tor runs as pid 812,
    // started at 100, unless the row says otherwise.
    void restart_lines_data() {
        QTest::addColumn<TorStatus>("status");
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("systemd");
        QTest::addColumn<QString>("line");
        TorStatus s;
        s.pids = std::vector<pid_t>{812};
        // Repeats the process from pids together with its start. The start is what lets a restart
        // be told from a tor that just went on running.
        s.processes = {{812, 100}};
        s.socks = {tcp("127.0.0.1", 9050, Port::Open)};
        s.control = {tor_control(9051, {"HASHEDPASSWORD"})};
        s.bootstrap = BootstrapPhase{45, "loading_descriptors", ""};
        QTest::newRow("back, bootstrap read")
            << s << "" << true << "[tor] tor is back: bootstrapped 45%.";
        // Only a tor that started after the restart is back.
        const QString old_one =
            "[tor] tor did not come back within 15 s: the tor that runs is "
            "still the one from before the restart (pid 812).";
        QTest::newRow("the same pid and start as before") << s << "812@100" << false << old_one;
        QTest::newRow("the same pid and start as before, systemd")
            << s << "700@5 812@100" << true << old_one;
        // A start of 0 cannot show that the process is a new one. With the same pid it is taken
        // for the old tor, although the numbers 0 and 100 differ.
        QTest::newRow("the same pid, starts not known") << s << "812@0" << false << old_one;
        // Without a list from before, nothing tells whether this tor is new, so it is not reported
        // as back even though its ports answer.
        QTest::newRow("no list before the restart")
            << s << "none" << false
            << "[tor] tor did not come back within 15 s: tor's processes could not be listed "
               "before the restart.";
        QTest::newRow("a new pid")
            << s << "700@5" << false << "[tor] tor is back: bootstrapped 45%.";
        // The kernel can give a pid out again. Pid 812 with start 100 is not the process that had
        // start 99, so tor counts as back.
        QTest::newRow("the same pid, a later start")
            << s << "812@99" << false << "[tor] tor is back: bootstrapped 45%.";
        TorStatus two = s;
        two.pids = std::vector<pid_t>{40, 41};
        two.processes = {{40, 7}, {41, 8}};
        QTest::newRow("several old ones")
            << two << "40@7 41@8" << false
            << "[tor] tor did not come back within 15 s: the tor that runs is still the one from "
               "before the restart (pids 40, 41).";
        // From here on the best sign is taken away row by row. The wording falls back from the
        // bootstrap progress to an answering control port, then to an open SOCKS port, and at last
        // to the process alone.
        s.bootstrap.reset();
        QTest::newRow("back, control answers")
            << s << "" << false << "[tor] tor is back: control port answers.";
        s.control = {};
        QTest::newRow("back, no control port")
            << s << "" << false << "[tor] tor is back: SOCKS 127.0.0.1:9050 open.";
        TorStatus::PortState no_access;
        no_access.where = Listener{Listener::Kind::Unix, {}, 0, "/run/tor/control"};
        no_access.state = Port::NoAccess;
        s.control = {no_access};
        QTest::newRow("back, no access to the control socket: SOCKS tells")
            << s << "" << false << "[tor] tor is back: SOCKS 127.0.0.1:9050 open.";
        s.socks = {};
        QTest::newRow("back, no ports to look at")
            << s << "700@5" << false << "[tor] tor is back: running (pid 812).";
        TorStatus down;
        down.pids = std::vector<pid_t>{};
        down.socks = {tcp("127.0.0.1", 9050, Port::Closed)};
        down.control = {tcp("127.0.0.1", 9051, Port::Closed)};
        // systemd decides the advice only when no tor runs: with it the line points to the
        // journal, without it the line just says that tor is not running.
        QTest::newRow("gone, systemd")
            << down << "812@100" << true
            << "[tor] tor did not come back within 15 s: see `journalctl -u tor@default`.";
        QTest::newRow("gone, no systemd")
            << down << "812@100" << false
            << "[tor] tor did not come back within 15 s: tor is not running.";
        // Keeps the closed ports and adds a process, so the reason has to come from a port. The
        // closed control port is named first, and the SOCKS port only in the rows where control
        // cannot tell.
        TorStatus mute = down;
        mute.pids = std::vector<pid_t>{77};
        mute.processes = {{77, 1}};
        QTest::newRow("runs, control port closed")
            << mute << "" << false
            << "[tor] tor did not come back within 15 s: control 127.0.0.1:9051 closed.";
        TorStatus no_control = mute;
        no_control.control = {};
        QTest::newRow("runs, SOCKS closed")
            << no_control << "" << false
            << "[tor] tor did not come back within 15 s: SOCKS 127.0.0.1:9050 closed.";
        TorStatus socket_closed = no_control;
        socket_closed.control = {no_access};
        QTest::newRow("runs, no access to the control socket, SOCKS closed")
            << socket_closed << "" << false
            << "[tor] tor did not come back within 15 s: SOCKS 127.0.0.1:9050 closed.";
        // Another user's listener never makes tor back.
        TorStatus foreign = mute;
        foreign.control = {tcp("127.0.0.1", 9051, Port::Foreign)};
        foreign.control[0].holder = 1000;
        QTest::newRow("control port held by another user")
            << foreign << "" << false
            << "[tor] tor did not come back within 15 s: control 127.0.0.1:9051: not tor's (held "
               "by uid 1000).";
        // There is no control port to judge by here, so the SOCKS port decides. One held by
        // another user must not count as open.
        TorStatus foreign_socks = no_control;
        foreign_socks.socks = {tcp("127.0.0.1", 9050, Port::Foreign)};
        foreign_socks.socks[0].holder = 1000;
        QTest::newRow("SOCKS port held by another user")
            << foreign_socks << "" << false
            << "[tor] tor did not come back within 15 s: SOCKS 127.0.0.1:9050: not tor's (held by "
               "uid 1000).";
    }
    void restart_lines() {
        QFETCH(TorStatus, status);
        QFETCH(QString, before);
        QFETCH(bool, systemd);
        QFETCH(QString, line);
        const ProcessSnapshot snap = snapshot(before);
        std::optional<std::string> back = restart_back_line(status, snap);
        // Exactly one of the two lines is used: the first function gives nothing when tor is not
        // back, and the second then tells why. The 15 is the time waited in seconds and appears in
        // the text as "within 15 s".
        QCOMPARE(back ? q(*back) : q(restart_missing_line(status, snap, 15, systemd)), line);
    }

    // The reads stop one byte past their cap, whatever the peer sends.
    void reads_stop_at_the_cap() {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        const std::string flood(100000, 'x');
        // The call may take only part of the 100000 bytes, as it does not wait for room. More than
        // 8000 are enough for both reads below to reach their caps.
        QVERIFY(::send(pair[1], flood.data(), flood.size(), MSG_DONTWAIT) > 8000);
        std::string buffer;
        QCOMPARE(read_available(pair[0], buffer, 4096), ReadStatus::Full);
        // The one byte beyond 4096 is what tells a peer that sent too much from one that sent
        // exactly as much as allowed.
        QCOMPARE(buffer.size(), std::size_t{4097});
        std::string rest;
        // The unread bytes are still in the socket, so the second read reaches its own cap of 10
        // as well.
        QCOMPARE(read_available(pair[0], rest, 10), ReadStatus::Full);
        ::close(pair[1]);
        std::string small;
        // With the sender closed, the rest of the flood is read and then the end is met. At most
        // 100000 bytes can be left, far below this cap, so the result is End and not Full.
        QCOMPARE(read_available(pair[0], small, 1 << 20), ReadStatus::End);
        ::close(pair[0]);
    }
};

QTEST_MAIN(TestTorStatus)
#include "test_tor_status.moc"
