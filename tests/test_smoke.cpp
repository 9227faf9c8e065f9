// The real program on a real X server (Xvfb) inside its own session bus:
// window title and size hints, the exit statuses of the ways it ends.
#include <xcb/xcb.h>

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "system/askpass_gate.hpp"
#include "system/command.hpp"
#include "system/paths.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

const QByteArray TITLE = QByteArrayLiteral("Dudirid — Zirerazez v1.0.0");

class XServer {
  public:
    bool start() {
        if (!which("Xvfb"))
            return false;
        QTemporaryDir tmp;
        proc_.setProgram(QStringLiteral("Xvfb"));
        // -displayfd picks a free display and reports it once the server is
        // ready; -noreset keeps it up between clients.
        proc_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                            QStringLiteral("-noreset"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("1400x900x24")});
        proc_.start();
        if (!proc_.waitForStarted(5000))
            return false;
        QByteArray out;
        while (!out.contains('\n')) {
            if (!proc_.waitForReadyRead(10000))
                return false;
            out += proc_.readAllStandardOutput();
        }
        display_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
        return true;
    }
    ~XServer() {
        proc_.terminate();
        proc_.waitForFinished(5000);
    }
    QString display() const { return display_; }

  private:
    QProcess proc_;
    QString display_;
};

class XClient {
  public:
    explicit XClient(const QString& display) {
        conn_ = xcb_connect(display.toLatin1().constData(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    ~XClient() { xcb_disconnect(conn_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, uint16_t(strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    QByteArray property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t longs = 64) {
        auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, longs),
                                         nullptr);
        QByteArray out;
        if (r)
            out = QByteArray(static_cast<const char*>(xcb_get_property_value(r)),
                             xcb_get_property_value_length(r));
        free(r);
        return out;
    }

    // A mapped top-level window with the given title, or 0.
    xcb_window_t find_window(const QByteArray& title) {
        xcb_atom_t net_name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
        auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
        if (!tree)
            return 0;
        xcb_window_t found = 0;
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* attrs = xcb_get_window_attributes_reply(
                conn_, xcb_get_window_attributes(conn_, kids[i]), nullptr);
            bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attrs);
            if (viewable && property(kids[i], net_name, utf8) == title)
                found = kids[i];
        }
        free(tree);
        return found;
    }

    void send_delete(xcb_window_t w) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("WM_PROTOCOLS");
        ev.data.data32[0] = atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn_);
    }

  private:
    xcb_connection_t* conn_;
    xcb_window_t root_;
};

// What a screen reader sees of a program on its accessibility (AT-SPI) bus:
// each object's name and whether it is enabled.
class AtSpi {
  public:
    explicit AtSpi(const QString& address)
        : conn_(QDBusConnection::connectToBus(address, QStringLiteral("dudirid-smoke-a11y"))) {}
    ~AtSpi() { QDBusConnection::disconnectFromBus(QStringLiteral("dudirid-smoke-a11y")); }
    AtSpi(const AtSpi&) = delete;
    AtSpi& operator=(const AtSpi&) = delete;
    bool connected() const { return conn_.isConnected(); }
    QString error() const { return conn_.lastError().message(); }

    struct Node {
        QString service;
        QString path;
    };
    struct Found {
        QString name;
        bool enabled = false;    // ATSPI_STATE_ENABLED
        bool sensitive = false;  // ATSPI_STATE_SENSITIVE
    };

    // Every named object of every program on the bus, reached from the
    // registry's root (bounded, should a tree never end).
    QList<Found> named_objects() {
        QList<Found> out;
        QList<Node> todo = children({QStringLiteral("org.a11y.atspi.Registry"),
                                     QStringLiteral("/org/a11y/atspi/accessible/root")});
        for (int seen = 0; !todo.isEmpty() && seen < 5000; ++seen) {
            const Node n = todo.takeFirst();
            const QString name = property(n, QStringLiteral("Name"));
            if (!name.isEmpty()) {
                const QList<uint> states = state(n);
                const uint bits = states.isEmpty() ? 0 : states.first();
                out.append({name, (bits & (1u << 8)) != 0, (bits & (1u << 24)) != 0});
            }
            todo += children(n);
        }
        return out;
    }

  private:
    QDBusMessage call(const Node& n, const QString& iface, const QString& method,
                      const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(n.service, n.path, iface, method);
        m.setArguments(args);
        return conn_.call(m, QDBus::Block, 5000);
    }
    QList<Node> children(const Node& n) {
        QDBusMessage r =
            call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
        QList<Node> out;
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return out;
        const QDBusArgument arg = r.arguments().first().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            QString service;
            QDBusObjectPath path;
            arg.beginStructure();
            arg >> service >> path;
            arg.endStructure();
            out.append({service, path.path()});
        }
        arg.endArray();
        return out;
    }
    QString property(const Node& n, const QString& name) {
        QDBusMessage r =
            call(n, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                 {QStringLiteral("org.a11y.atspi.Accessible"), name});
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return {};
        return r.arguments().first().value<QDBusVariant>().variant().toString();
    }
    QList<uint> state(const Node& n) {
        QDBusMessage r =
            call(n, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
            return {};
        return qdbus_cast<QList<uint>>(r.arguments().first());
    }

    QDBusConnection conn_;
};

const AtSpi::Found* find_named(const QList<AtSpi::Found>& all, const QString& name) {
    for (const AtSpi::Found& f : all)
        if (f.name == name)
            return &f;
    return nullptr;
}

}  // namespace

class TestSmoke : public QObject {
    Q_OBJECT
  private:
    std::unique_ptr<XServer> x_;
    QString program_ = QString::fromStdString(build_dir() + "/dudirid");

    QProcessEnvironment env_for_program() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("DISPLAY"), x_->display());
        return env;
    }

  private slots:
    void initTestCase() {
        // The program reads torrc and probes what it names, and as root clears
        // the live files' folder of its leftovers: never the machine's own.
        DUDIRID_REQUIRE(private_etc_tor(),
                        "/etc/tor is the machine's own: run the test through "
                        "tests/support/private-etc-tor.sh, as ctest does");
        if (!which("Xvfb") || !which("dbus-run-session"))
            DUDIRID_REQUIRE(false, "Xvfb or dbus-run-session is not installed");
        x_ = std::make_unique<XServer>();
        QVERIFY2(x_->start(), "Xvfb did not start");
    }
    void cleanupTestCase() { x_.reset(); }

    // Options Qt would take are not Qt's: a bad -platform still opens the
    // window, on the display the environment names.
    void window_opens_and_closes_with_status_0() {
        QProcess app;
        app.setProcessEnvironment(env_for_program());
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral("dbus-run-session"),
                  {QStringLiteral("--"), program_, QStringLiteral("-platform"),
                   QStringLiteral("dudirid-no-such-platform"), QStringLiteral("-reverse"),
                   QStringLiteral("-display"), QStringLiteral(":999")});
        QVERIFY(app.waitForStarted());
        XClient x(x_->display());
        xcb_window_t w = 0;
        QTRY_VERIFY_WITH_TIMEOUT((w = x.find_window(TITLE)) != 0, 20000);

        // WM_NORMAL_HINTS: flags, then x, y, width, height, min_width, min_height.
        QByteArray hints = x.property(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
        QVERIFY(hints.size() >= 7 * 4);
        const auto* v = reinterpret_cast<const uint32_t*>(hints.constData());
        QVERIFY(v[0] & 16u);  // PMinSize
        QCOMPARE(v[5], 980u);
        QCOMPARE(v[6], 640u);

        x.send_delete(w);
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

    // The relaunch's marker, alone or with more after it, is accepted and
    // ignored: the window opens as always and closing it ends the program
    // with status 0. The header tells root from a user, seen as a screen
    // reader sees it: as root "Run as Admin" is disabled.
    void as_root_marker_is_ignored_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("--as-root") << QStringList{QStringLiteral("--as-root")};
        QTest::newRow("--as-root x")
            << QStringList{QStringLiteral("--as-root"), QStringLiteral("x")};
    }
    void as_root_marker_is_ignored() {
        QFETCH(QStringList, args);
        if (!QFileInfo::exists(QStringLiteral("/usr/share/dbus-1/services/org.a11y.Bus.service")))
            DUDIRID_REQUIRE(false, "the accessibility bus (at-spi2-core) is not installed");
        QProcess app;
        QProcessEnvironment env = env_for_program();
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The accessibility bus runs before the program starts (Qt joins a
        // running one); its address comes first on standard output.
        app.start(QStringLiteral("dbus-run-session"),
                  QStringList{QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("-c"),
                              QStringLiteral("a=$(dbus-send --session --print-reply=literal "
                                             "--dest=org.a11y.Bus /org/a11y/bus "
                                             "org.a11y.Bus.GetAddress) || exit 1\n"
                                             "echo \"a11y-bus=${a#\"${a%%[! ]*}\"}\"\n"
                                             "exec \"$@\""),
                              QStringLiteral("_"), program_} +
                      args);
        QVERIFY(app.waitForStarted());
        XClient x(x_->display());
        // Should a check fail, the window is still closed, so that the
        // program and its session bus end as usual.
        struct Closer {
            QProcess& app;
            XClient& x;
            ~Closer() {
                if (app.state() == QProcess::NotRunning)
                    return;
                if (xcb_window_t w = x.find_window(TITLE))
                    x.send_delete(w);
                if (!app.waitForFinished(10000))
                    app.kill();
                app.waitForFinished(5000);
            }
        } closer{app, x};
        // Services the bus starts may write there too: the line is marked.
        QByteArray out;
        auto marked = [&out] {
            const int at = out.indexOf("a11y-bus=");
            return at >= 0 && out.indexOf('\n', at) > at;
        };
        while (!marked() && app.waitForReadyRead(20000))
            out += app.readAllStandardOutput();
        QVERIFY2(marked(), out.constData());
        const int at = out.indexOf("a11y-bus=") + 9;
        const QString address = QString::fromUtf8(out.mid(at, out.indexOf('\n', at) - at));

        xcb_window_t w = 0;
        QTRY_VERIFY_WITH_TIMEOUT((w = x.find_window(TITLE)) != 0, 20000);

        AtSpi a11y(address);
        QVERIFY2(a11y.connected(), qPrintable(address + QStringLiteral(": ") + a11y.error()));
        const bool root = ::geteuid() == 0;
        const QString privilege = root ? QStringLiteral("Privilege: admin/root")
                                       : QStringLiteral("Privilege: user (limited)");
        QList<AtSpi::Found> seen;
        QTRY_VERIFY_WITH_TIMEOUT(
            find_named(seen = a11y.named_objects(), QStringLiteral("Run as Admin")) != nullptr &&
                find_named(seen, privilege) != nullptr,
            20000);
        const AtSpi::Found* escalate = find_named(seen, QStringLiteral("Run as Admin"));
        const AtSpi::Found* refresh = find_named(seen, QStringLiteral("Refresh Status"));
        QVERIFY(refresh != nullptr);
        // The states are reported: the button beside it is enabled.
        QVERIFY(refresh->enabled && refresh->sensitive);
        QCOMPARE(escalate->enabled, !root);
        QCOMPARE(escalate->sensitive, !root);

        x.send_delete(w);
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

    void unwritable_working_folder_ends_with_status_1() {
        QTemporaryDir dir;
        QString copy = dir.filePath(QStringLiteral("dudirid"));
        QVERIFY(QFile::copy(program_, copy));
        QFile plugins(dir.filePath(QStringLiteral("plugins")));
        QVERIFY(plugins.open(QIODevice::WriteOnly));
        plugins.close();
        QProcess app;
        app.setProcessEnvironment(env_for_program());
        app.start(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), copy});
        // Started from the menu, no one reads standard error: a dialog says
        // it, and the main window never opens.
        XClient x(x_->display());
        xcb_window_t dialog = 0;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = x.find_window("Start-up failed")) != 0, 20000);
        QCOMPARE(x.find_window(TITLE), xcb_window_t(0));
        x.send_delete(dialog);
        QVERIFY(app.waitForFinished(20000));
        QCOMPARE(app.exitCode(), 1);
        QString err = QString::fromUtf8(app.readAllStandardError());
        QVERIFY2(err.contains(dir.filePath(QStringLiteral("plugins"))), qPrintable(err));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("backups"))));
        QCOMPARE(x.find_window(TITLE), xcb_window_t(0));
    }

    // The password dialog is sudo's helper for a sudo that a running
    // instance started: a caller that is not such a sudo gets no window and
    // status 1, whatever it puts in the environment: a made-up address, or
    // the address of a gate of its own (the gate admits no one but that
    // sudo's helpers, and the helper trusts no gate without a sudo as its
    // parent). Without the marker it is an ordinary start.
    void askpass_start_refuses_other_callers_data() {
        QTest::addColumn<QString>("marker");  // "@gate": a gate's address
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("window");  // the main window opens
        const QString prompt = QStringLiteral("[sudo] password for alice: ");
        QTest::newRow("the old marker, a command")
            << "sudo systemctl restart tor" << QStringList{prompt} << false;
        QTest::newRow("a gate's address, not from sudo") << "@gate" << QStringList{prompt} << false;
        QTest::newRow("marked, two arguments") << "@gate" << QStringList{prompt, prompt} << true;
        QTest::newRow("not marked, the prompt") << QString() << QStringList{prompt} << true;
    }
    void askpass_start_refuses_other_callers() {
        QFETCH(QString, marker);
        QFETCH(QStringList, args);
        QFETCH(bool, window);
        QProcess app;
        QProcessEnvironment env = env_for_program();
        env.remove(QString::fromLatin1(ASKPASS_COMMAND_VAR));
        AskpassGate gate("sudo systemctl restart tor");
        if (marker == QLatin1String("@gate"))
            marker = QString::fromStdString(gate.address());
        if (!marker.isEmpty())
            env.insert(QString::fromLatin1(ASKPASS_COMMAND_VAR), marker);
        app.setProcessEnvironment(env);
        app.start(QStringLiteral("dbus-run-session"),
                  QStringList{QStringLiteral("--"), program_} + args);
        // The caller's own child, as far as the gate can tell.
        QVERIFY(app.waitForStarted());
        gate.admit_children_of(static_cast<pid_t>(app.processId()));
        XClient x(x_->display());
        if (!window) {
            QVERIFY(app.waitForFinished(15000));
            QCOMPARE(app.exitStatus(), QProcess::NormalExit);
            QCOMPARE(app.exitCode(), 1);
            QCOMPARE(app.readAllStandardOutput(), QByteArray());
            QCOMPARE(x.find_window("Administrator password"), xcb_window_t(0));
            return;
        }
        xcb_window_t w = 0;
        QTRY_VERIFY_WITH_TIMEOUT((w = x.find_window(TITLE)) != 0, 20000);
        QCOMPARE(x.find_window("Administrator password"), xcb_window_t(0));
        x.send_delete(w);
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

    void no_display_is_a_non_zero_exit() {
        QProcess app;
        QProcessEnvironment env = env_for_program();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        app.setProcessEnvironment(env);
        app.start(program_, {});
        QVERIFY(app.waitForFinished(20000));
        QVERIFY(app.exitStatus() == QProcess::CrashExit || app.exitCode() != 0);
        QVERIFY(!app.readAllStandardError().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSmoke)
#include "test_smoke.moc"
