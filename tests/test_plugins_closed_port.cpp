// Both shipped plugins, generated through the Plugins tab, test-run against
// a control port where nothing listens: the plugin's own failure shows in
// the plugin log, the test-run closes as usual, no dialog, and the plugin's
// process is reaped. Run as root and as the unprivileged test user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <cstdlib>

#include "system/child.hpp"
#include "system/command.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

sockaddr_in loopback(in_port_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The processes this one has started and not yet reaped, ended ones
// included, as the kernel lists them (reaping none of them).
QStringList children_of_this_process() {
    QStringList pids;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task + QStringLiteral("/children")));
        if (f.open(QIODevice::ReadOnly))
            pids += QString::fromLatin1(f.readAll()).split(u' ', Qt::SkipEmptyParts);
    }
    return pids;
}

}  // namespace

class TestPluginsClosedPort : public QObject {
    Q_OBJECT

    // A loopback port held by a socket that is bound and never listens, so
    // no one else can open it meanwhile and every connection is refused.
    int holder_ = -1;
    QString port_;

  private slots:
    void initTestCase() {
        // Debian's python3, which has stem, first (the plugins run on it).
        ::setenv("PATH", ("/usr/bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
        DUDIRID_REQUIRE(which("bash"), "bash is not installed");
        DUDIRID_REQUIRE(run_cmd({"python3", "-I", "-c", "import stem"}).rc == 0,
                        "python3-stem is not installed");
        holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(holder_ >= 0);
        sockaddr_in addr = loopback(0);
        QVERIFY(::bind(holder_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        socklen_t len = sizeof addr;
        QVERIFY(::getsockname(holder_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        port_ = QString::number(ntohs(addr.sin_port));
        // The port really is closed.
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(ntohs(addr.sin_port));
        const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const int err = errno;
        ::close(probe);
        QVERIFY2(rc != 0 && err == ECONNREFUSED, "the held port accepted a connection");
        QCOMPARE(children_of_this_process(), QStringList{});
    }

    void cleanupTestCase() {
        if (holder_ >= 0)
            ::close(holder_);
    }

    void closed_control_port_data() {
        QTest::addColumn<QString>("plugin");
        QTest::addColumn<QString>("failure");  // %1: the port
        QTest::newRow("rotate-ip.py")
            << QStringLiteral("rotate-ip.py")
            << QStringLiteral(
                   "Error: cannot connect to tor control port 127.0.0.1:%1: [Errno 111] "
                   "Connection refused");
        QTest::newRow("rotate-ip.sh")
            << QStringLiteral("rotate-ip.sh")
            << QStringLiteral(
                   "Error: cannot connect to tor control port 127.0.0.1:%1: connection refused "
                   "or host unreachable");
    }
    void closed_control_port() {
        QFETCH(QString, plugin);
        QFETCH(QString, failure);
        EnvGuard host("DUDIRID_CONTROL_HOST", std::nullopt);
        EnvGuard port("DUDIRID_CONTROL_PORT", port_.toStdString());
        TempTree tree;
        AppFixture f(tree.paths());
        f.plugin_entry()->insert(QStringLiteral("closed-port pw"));
        click_plugins_button(f, QStringLiteral("Generate ") + plugin);
        const std::string copy = tree.paths().PLUGINS_DIR + "/" + plugin.toStdString();
        QCOMPARE(mode_of(copy), 0700);
        struct stat st {};
        QVERIFY(::stat(copy.c_str(), &st) == 0);
        QCOMPARE(st.st_uid, ::geteuid());

        click_plugins_button(f, QStringLiteral("Test-run ") + plugin);
        const QStringList expected{
            QStringLiteral("[gen] Created ") + q(copy),
            QStringLiteral("[run] %1 (will run for 5 seconds then stop)…").arg(plugin),
            QStringLiteral("Connecting to tor control port 127.0.0.1:%1...").arg(port_),
            failure.arg(port_),
            QStringLiteral("[run] stopped (test window)."),
        };
        QCOMPARE(plugin_log(f), expected);
        QCOMPARE(f.dialogs.shown.size(), std::size_t{0});
        // The plugin ended by itself; the program reaps it (the wait is only
        // a limit for a program that never does).
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(children_of_this_process(), QStringList{}, 10000);
    }
};

QTEST_MAIN(TestPluginsClosedPort)
#include "test_plugins_closed_port.moc"
