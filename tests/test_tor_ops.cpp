// Installing tor and torsocks with apt and restarting the service. Fakes
// stand in for apt and a working systemctl; the real systemctl shows its own
// message where systemd does not run.
#include <QTest>

#include "fake_tools.hpp"
#include "system/tor_ops.hpp"

using namespace dudirid;
using namespace dudirid::test;

class TestTorOps : public QObject {
    Q_OBJECT
  private slots:
    void systemctl_restart_result_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("silent success") << "exit 0"
                                        << "systemctl restart tor (rc=0)";
        QTest::newRow("silent failure") << "exit 5"
                                        << "systemctl restart tor (rc=5)";
        QTest::newRow("error text without its status")
            << "echo 'Failed to restart tor.service: Unit tor.service not found.' >&2; exit 5"
            << "Failed to restart tor.service: Unit tor.service not found.";
        QTest::newRow("output stripped") << "printf ' \\n  restarted \\n\\n'"
                                         << "restarted";
    }
    void systemctl_restart_result() {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        Fakes f;
        f.bin.add_recorder("systemctl", body.toStdString());
        QCOMPARE(QString::fromStdString(systemctl_restart("tor")), expected);
        QCOMPARE(f.bin.calls("systemctl"), (std::vector<QStringList>{{"restart", "tor"}}));
        QCOMPARE(f.bin.calls("sudo"), f.expected_sudo({{"systemctl", "restart", "tor"}}));
    }

    void real_systemctl_speaks_for_itself() {
        if (!real_systemctl_is_harmless())
            QSKIP("runs only as root where systemd is not running: no test restarts a real tor");
        EnvGuard path("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        QString expected = real_restart_message();
        QVERIFY2(!expected.isEmpty(), "systemctl printed nothing");
        QString got = QString::fromStdString(systemctl_restart("tor"));
        QCOMPARE(got, expected);
        QVERIFY(!got.contains(QStringLiteral("(rc=")));
        QVERIFY(!got.startsWith(QStringLiteral("ERROR running")));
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
};

QTEST_GUILESS_MAIN(TestTorOps)
#include "test_tor_ops.moc"
