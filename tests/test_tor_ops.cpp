// Installing tor and torsocks with apt and restarting the service, and the
// control password's hash. Fakes stand in for apt and a working systemctl;
// the real systemctl shows its own message where systemd does not run. The
// hash is checked against tor's own hashes and against a real tor (no
// network, own data folder) that takes or refuses the password.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "fake_tools.hpp"
#include "system/child.hpp"
#include "system/paths.hpp"
#include "system/tor_ops.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// Passwords for the real tor, each with one that must be refused.
struct TorRow {
    const char* name;
    std::string password;
    std::string wrong;
};
const std::vector<TorRow>& tor_rows() {
    static const std::vector<TorRow> rows{
        {"blanks inside and around", "  two  blanks inside ", "two  blanks inside"},
        {"quotes and backslashes", "say \"hi\" it's \\ \\\" '", "say \"hi\" it's \\ \" '"},
        {"non-ASCII UTF-8", "Grüße ключ 密码 🔑", "Grusse ключ 密码 🔑"},
        {"exactly 25 characters", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwx"},
        {"one character", "x", "X"},
    };
    return rows;
}

// tor's reply line to AUTHENTICATE with the password as a quoted string.
std::string authenticate_quoted(int port, const std::string& password) {
    std::string quoted;
    for (char c : password) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<in_port_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "AUTHENTICATE \"" + quoted + "\"\r\nQUIT\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char c;
        while (reply.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            reply += c;
    }
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

class TestTorOps : public QObject {
    Q_OBJECT

    // One tor for every row of hash_accepted_by_tor, its torrc holding the
    // program's hash of each row's password; started by the first row.
    QTemporaryDir tor_dir_;
    pid_t tor_ = -1;
    int tor_port_ = 0;
    bool tor_tried_ = false;
    std::map<std::string, std::string> hashes_;  // by row name

    // The control port of that tor, started on the first call; 0 when it
    // did not start.
    int start_tor() {
        if (tor_tried_)
            return tor_port_;
        tor_tried_ = true;
        std::string hashed_lines;
        for (const TorRow& row : tor_rows()) {
            hashes_[row.name] = tor_hash_password(row.password);
            hashed_lines += "HashedControlPassword " + hashes_[row.name] + "\n";
        }
        const std::string base = tor_dir_.path().toStdString();
        tor_ = spawn_test_tor(base, hashed_lines);
        for (int i = 0; i < 600 && tor_port_ == 0; ++i) {
            tor_port_ = test_tor_control_port(base);
            int code = 0;
            if (tor_port_ == 0 && reap_if_ended(tor_, code)) {
                tor_ = -1;
                break;
            }
            QTest::qWait(50);
        }
        return tor_port_;
    }
    QString tor_log() const {
        const std::string log = tor_dir_.path().toStdString() + "/tor.log";
        return exists(log) ? QString::fromStdString(slurp(log)) : QStringLiteral("(no log)");
    }

  private slots:
    void cleanupTestCase() {
        if (tor_ > 0) {
            ::kill(tor_, SIGTERM);
            wait_for_exit(tor_);
            tor_ = -1;
        }
    }

    // The text to log and the exit status, whose callers follow tor only
    // after a restart that worked.
    void systemctl_restart_result_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("rc");
        QTest::newRow("silent success") << "exit 0"
                                        << "systemctl restart tor (rc=0)" << 0;
        QTest::newRow("silent failure") << "exit 5"
                                        << "systemctl restart tor (rc=5)" << 5;
        QTest::newRow("error text without its status")
            << "echo 'Failed to restart tor.service: Unit tor.service not found.' >&2; exit 5"
            << "Failed to restart tor.service: Unit tor.service not found." << 5;
        QTest::newRow("output stripped") << "printf ' \\n  restarted \\n\\n'"
                                         << "restarted" << 0;
    }
    void systemctl_restart_result() {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QFETCH(int, rc);
        Fakes f;
        f.bin.add_recorder("systemctl", body.toStdString());
        const RestartResult r = systemctl_restart("tor");
        QCOMPARE(QString::fromStdString(r.text), expected);
        QCOMPARE(r.rc, rc);
        QCOMPARE(r.ok(), rc == 0);
        QCOMPARE(f.bin.calls("systemctl"), (std::vector<QStringList>{{"restart", "tor"}}));
        QCOMPARE(f.bin.calls("sudo"), f.expected_sudo({{"systemctl", "restart", "tor"}}));
    }

    // Its own words, without "(rc=…)" or "ERROR running".
    void real_systemctl_speaks_for_itself() {
        DUDIRID_REQUIRE_HARMLESS_SYSTEMCTL();
        EnvGuard path("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        const RestartResult r = systemctl_restart("tor");
        QCOMPARE(QString::fromStdString(r.text), SYSTEMCTL_WITHOUT_SYSTEMD);
        QCOMPARE(r.rc, 1);
        QVERIFY(!r.ok());
    }

    void apt_install_tor_bundle_data() {
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("install");
        QTest::addColumn<QString>("expected");
        QTest::newRow("update fails, install still runs")
            << "echo 'E: Failed to fetch http://deb.debian.org' >&2; exit 100"
            << "echo 'tor is already the newest version.'"
            << "E: Failed to fetch http://deb.debian.org\ntor is already the newest version.";
        QTest::newRow("both silent") << "exit 0"
                                     << "exit 0"
                                     << "";
        QTest::newRow("only the install prints, stripped")
            << "printf ' \\n'"
            << "printf '\\n  Setting up tor  \\n\\n'; exit 1"
            << "Setting up tor";
        QTest::newRow("only the update prints") << "echo 'Hit:1 bookworm InRelease'"
                                                << "exit 0"
                                                << "Hit:1 bookworm InRelease";
    }
    void apt_install_tor_bundle() {
        QFETCH(QString, update);
        QFETCH(QString, install);
        QFETCH(QString, expected);
        Fakes f;
        add_apt(f.bin, update, install);
        QCOMPARE(QString::fromStdString(dudirid::apt_install_tor_bundle()), expected);
        std::vector<QStringList> apt{{"update"}, {"install", "-y", "tor", "torsocks"}};
        QCOMPARE(f.bin.calls("apt"), apt);
        QCOMPARE(f.bin.calls("sudo"),
                 f.expected_sudo({{"apt", "update"}, {"apt", "install", "-y", "tor", "torsocks"}}));
    }

    // sudo refused the update (the password dialog cancelled): the install
    // is not tried, so sudo does not ask again.
    void refused_update_installs_nothing() {
        Fakes f;
        add_apt(f.bin, "exit 0", "exit 0");
        f.bin.add_sudo(
            "if [ \"$1\" = apt ] && [ \"$2\" = update ]; then\n"
            "  printf 'sudo: no password was provided\\nsudo: a password is required\\n' >&2\n"
            "  exit 1\n"
            "fi\n"
            "exec \"$@\"");
        NotRoot not_root;
        QCOMPARE(QString::fromStdString(dudirid::apt_install_tor_bundle()),
                 QStringLiteral("sudo: no password was provided\nsudo: a password is required\nTo "
                                "work as root without sudo, use Run as Admin."));
        QCOMPARE(f.bin.calls("apt"), std::vector<QStringList>{});
        QCOMPARE(f.bin.calls("sudo"), (std::vector<QStringList>{{"apt", "update"}}));
    }

    void apt_missing() {
        FakeBin empty;
        EnvGuard path("PATH", empty.dir());
        const QString missing = running_as_root() ? "'apt'" : "'sudo'";
        const QString prefix = running_as_root() ? "" : "'sudo', '-A', ";
        QCOMPARE(QString::fromStdString(dudirid::apt_install_tor_bundle()),
                 "ERROR running [" + prefix + "'apt', 'update']: No such file or directory: " +
                     missing + "\nERROR running [" + prefix +
                     "'apt', 'install', '-y', 'tor', 'torsocks']: No such file or directory: " +
                     missing);
    }

    void is_tor_hash_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hash");
        QTest::newRow("tor's form") << "16:0A1b2C3d4E5f60718293A4B5C6D7E8F9" << true;
        QTest::newRow("no digits") << "16:" << false;
        QTest::newRow("not hex") << "16:ABCG" << false;
        QTest::newRow("other prefix") << "17:ABCD" << false;
        QTest::newRow("leading blank") << " 16:ABCD" << false;
        QTest::newRow("trailing line feed") << "16:ABCD\n" << false;
    }
    void is_tor_hash() {
        QFETCH(QString, text);
        QFETCH(bool, hash);
        QCOMPARE(dudirid::is_tor_hash(text.toStdString()), hash);
    }

    // The hash made here equals the one tor --hash-password printed for the
    // same password when given tor's salt. The long rows cut the repeated
    // salt and password at 65,536 bytes as tor does, also when one of them is
    // longer.
    void hash_matches_tor_for_its_salt_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("expected");  // as tor printed it
        QTest::newRow("empty") << QByteArray()
                               << "16:B3F572660F990FEF60114B592AFFE5F203CB0528C284CA84580BFB7EF5";
        QTest::newRow("one character")
            << QByteArray("y") << "16:71733ABD45E9F65560BC80CD2C79972EF5E887B3051AE1222046DAA901";
        QTest::newRow("blank inside")
            << QByteArray("a password")
            << "16:6C290FF9D128FC7360C621DCD4F91B7AC17F2BEAB7959CBE46DB6384BA";
        QTest::newRow("blanks, quotes, non-ASCII")
            << QByteArray("pw with blanks \"quoted\" \xc3\xbc")
            << "16:9067209D24406DF3603D7AFFD03CFDDD0EEF087388207660974B184A15";
        QTest::newRow("salt and password fill the count exactly")
            << QByteArray(65528, 'x')
            << "16:7561E85795B2C00660A229D12DCC3D517EB17F0306BAABECCC7E80FA20";
        QTest::newRow("one byte over the count")
            << QByteArray(65529, 'x')
            << "16:CA9950B791BD8ED7604D88A6C24EFD04E24041FDC874AEC7C19085EE36";
        QTest::newRow("password longer than the count")
            << QByteArray(70000, 'x')
            << "16:48D41C72C55EC59660A1A1371A1709444D961D1A7D2536BB9D5C099730";
    }
    void hash_matches_tor_for_its_salt() {
        QFETCH(QByteArray, password);
        QFETCH(QString, expected);
        const QByteArray salt = QByteArray::fromHex(expected.mid(3, 16).toLatin1());
        std::size_t asked = 0;
        ByteSource tors_salt = [&](unsigned char* buf, std::size_t n) {
            std::copy_n(salt.constData(), std::min<std::size_t>(n, 8), buf);
            asked += n;
        };
        QCOMPARE(QString::fromStdString(tor_hash_password(password.toStdString(), tors_salt)),
                 expected);
        QCOMPARE(asked, std::size_t(8));
    }

    // No program runs while hashing, so no process's argument list (which
    // every local user can read) carries the password: a tor first on a PATH
    // that holds nothing else is never called. Each hash has a salt of its
    // own from the system's random source.
    void hashing_runs_no_program() {
        FakeBin bin;
        bin.add_recorder("tor", "echo 16:00");
        EnvGuard path("PATH", bin.dir());
        const std::string first = tor_hash_password("Zq7 secret pw");
        const std::string second = tor_hash_password("Zq7 secret pw");
        QCOMPARE(bin.calls("tor").size(), std::size_t(0));
        const QRegularExpression form(QStringLiteral("^16:[0-9A-F]{16}60[0-9A-F]{40}$"));
        QVERIFY2(form.match(QString::fromStdString(first)).hasMatch(), first.c_str());
        QVERIFY2(form.match(QString::fromStdString(second)).hasMatch(), second.c_str());
        QVERIFY(first.substr(3, 16) != second.substr(3, 16));
    }

    // The program's hash, written as HashedControlPassword, lets the password
    // in on tor's control port and keeps a wrong one out.
    void hash_accepted_by_tor_data() {
        QTest::addColumn<QString>("name");
        for (const TorRow& row : tor_rows())
            QTest::newRow(row.name) << QString::fromLatin1(row.name);
    }
    void hash_accepted_by_tor() {
        QFETCH(QString, name);
        // tor lies in /usr/sbin, which an unprivileged user's PATH may lack.
        EnvGuard path("PATH", std::string(std::getenv("PATH")) + ":/usr/sbin:/sbin");
        if (which_path("tor").empty())
            DUDIRID_REQUIRE(false, "tor is not installed");
        const int port = start_tor();
        QVERIFY2(port > 0, qPrintable("tor did not start:\n" + tor_log()));
        const auto row = std::find_if(tor_rows().begin(), tor_rows().end(),
                                      [&](const TorRow& r) { return name == r.name; });
        QCOMPARE(authenticate_quoted(port, row->password), std::string("250 OK"));
        const std::string refused = authenticate_quoted(port, row->wrong);
        QVERIFY2(refused.starts_with("515 "), refused.c_str());
        // Every row's hash has a salt of its own.
        for (const auto& [other, hashed] : hashes_)
            QVERIFY(other == row->name || hashed.substr(3, 16) != hashes_[row->name].substr(3, 16));
    }
};

QTEST_GUILESS_MAIN(TestTorOps)
#include "test_tor_ops.moc"
