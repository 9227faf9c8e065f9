// What a screen reader on the accessibility bus receives while the user types
// a password. A real AT-SPI client (tests/a11y/text_listener.py) runs beside
// the window and records every text-changed event that reaches the bus; the
// masked entries' events must carry the mask, never the text.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "app/startup_environment.hpp"
#include "test_support.hpp"
#include "ui/accessibility.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// Typed with the test keyboard (ASCII), then replaced by the secret pasted
// in: none of the secret's letters is an asterisk.
const QString TYPED = QStringLiteral("Sq7-typed-Zz");
const QString SECRET = QStringLiteral("Sq7-pässwörd-Zz");

// Failure bounds only: the bus is quick, but a loaded machine is not.
constexpr int ARRIVAL_MS = 20000;

struct BusEvent {
    QString type;  // "object:text-changed:insert" or "object:text-changed:delete"
    QString text;
};

// The listener process and the events it has written down so far.
class BusListener {
  public:
    bool start() {
        if (!dir_.isValid())
            return false;
        file_ = dir_.filePath(QStringLiteral("events"));
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(
            QStringLiteral("/usr/bin/python3"),
            {QString::fromStdString(source_dir() + "/tests/a11y/text_listener.py"), file_});
        return QTest::qWaitFor(
            [this] {
                read();
                return ready_;
            },
            ARRIVAL_MS);
    }
    ~BusListener() {
        process_.kill();
        process_.waitForFinished(5000);
    }

    // Every event recorded so far, in the order the bus delivered them.
    QList<BusEvent> events() {
        read();
        return events_;
    }
    bool saw(const QString& text) {
        for (const BusEvent& e : events())
            if (e.text == text)
                return true;
        return false;
    }
    // The events between the one carrying `from` and the one carrying `to`.
    QList<BusEvent> between(const QString& from, const QString& to) {
        QList<BusEvent> out;
        bool inside = false;
        for (const BusEvent& e : events()) {
            if (e.text == to && inside)
                return out;
            if (inside)
                out << e;
            if (e.text == from)
                inside = true;
        }
        return {};
    }
    // The text of the insertions among them, joined.
    QString inserted(const QString& from, const QString& to) {
        QString text;
        for (const BusEvent& e : between(from, to))
            if (e.type == QLatin1String("object:text-changed:insert"))
                text += e.text;
        return text;
    }

  private:
    // Takes the complete lines written since the last call.
    bool read() {
        QFile f(file_);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        f.seek(offset_);
        const QByteArray data = f.readAll();
        const qsizetype end = data.lastIndexOf('\n');
        if (end < 0)
            return false;
        offset_ += end + 1;
        for (const QByteArray& line : data.left(end).split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("ready")).toBool())
                ready_ = true;
            else
                events_ << BusEvent{o.value(QStringLiteral("type")).toString(),
                                    o.value(QStringLiteral("text")).toString()};
        }
        return true;
    }

    QTemporaryDir dir_;
    QString file_;
    QProcess process_;
    qint64 offset_ = 0;
    bool ready_ = false;
    QList<BusEvent> events_;
};

BusListener* listener = nullptr;

// A plain text field in a window of its own. Each marker goes in with one
// insertion, so it reaches the bus as one event and the events between two
// markers are the ones the window sent between them.
class Markers {
  public:
    Markers() {
        field_.setAccessibleName(QStringLiteral("Marker"));
        field_.show();
    }
    QString put(const QString& what) {
        static int count = 0;  // unique in the whole run
        const QString marker = QStringLiteral("<%1 %2>").arg(what).arg(++count);
        field_.insert(marker);
        return marker;
    }

  private:
    QLineEdit field_;
};

bool all_masked(const QString& text) {
    return text.count(u'*') == text.size();
}

QString describe(const QList<BusEvent>& events) {
    QStringList out;
    for (const BusEvent& e : events)
        out << e.type.section(u':', -1) + "[" + e.text + "]";
    return out.join(u' ');
}

// Everything a user does to put a password into an entry: typing, deleting,
// replacing, pasting. With a client on the bus, Qt's bridge hands each key to
// the bus's registry first and delivers it when the registry answers, so the
// keys land a little later; true once all of them have.
bool type_password(QLineEdit* entry) {
    entry->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(entry, TYPED);
    QTest::keyClick(entry, Qt::Key_Backspace);
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(entry, TYPED.left(6));
    QApplication::clipboard()->setText(SECRET);
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    return QTest::qWaitFor([&] { return entry->text() == SECRET; }, ARRIVAL_MS);
}

QCheckBox* find_toggle(AppFixture& app, const QString& accessible_name) {
    for (QCheckBox* box : app.root.findChildren<QCheckBox*>())
        if (box->accessibleName() == accessible_name)
            return box;
    return nullptr;
}

struct Window {
    TempTree tree;
    AppFixture f{tree.paths()};
    Markers markers;
    // Shows the window and makes it the active one, for the keys to reach
    // it; then waits for the start-up check, whose log lines would otherwise
    // fall among the events a test looks at.
    bool show() {
        f.root.show();
        QApplication::setActiveWindow(&f.root);
        if (!QTest::qWaitForWindowExposed(&f.root))
            return false;
        const QString last_check = QStringLiteral("[deps] torsocks: ");
        return QTest::qWaitFor([&] { return main_log(f).filter(last_check).size() == 1; },
                               ARRIVAL_MS);
    }
};

}  // namespace

class TestA11yEvents : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        QAccessible::isActive();  // creates the bridge, which joins the bus
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);
        if (!QAccessible::isActive()) {
            if (qEnvironmentVariableIsSet("DUDIRID_A11Y_BUS"))
                QFAIL("the accessibility bridge did not start");
            DUDIRID_REQUIRE(false, "no accessibility bus; run through tests/a11y/with-a11y-bus.sh");
        }
        // As the program installs it: in front of Qt's own bridge.
        install_secret_text_filter();
        listener = new BusListener;
        QVERIFY2(listener->start(), "the listener on the accessibility bus did not start");

        // Qt sends text events once it has learnt from the bus that someone
        // listens for them; until then a probe goes unheard, so it is sent
        // again.
        Markers markers;
        bool heard = false;
        for (int i = 0; i < 20 && !heard; ++i) {
            const QString probe = markers.put(QStringLiteral("probe"));
            heard = QTest::qWaitFor([&] { return listener->saw(probe); }, 1000);
        }
        QVERIFY2(heard, "no text-changed event reached the listener");
    }

    void cleanupTestCase() {
        delete listener;
        listener = nullptr;
    }

    // The listener hears a plain field: what is typed into the torrc editor
    // reaches it character by character.
    void typed_text_reaches_the_bus() {
        Window w;
        QVERIFY(w.show());
        w.f.pages()->setCurrentIndex(1);
        const QString from = w.markers.put(QStringLiteral("from"));
        w.f.torrc_editor()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(w.f.torrc_editor(), QStringLiteral("hello"));
        QTRY_COMPARE_WITH_TIMEOUT(w.f.torrc_editor()->toPlainText(), QStringLiteral("hello"),
                                  ARRIVAL_MS);
        const QString to = w.markers.put(QStringLiteral("to"));
        QTRY_VERIFY_WITH_TIMEOUT(listener->saw(to), ARRIVAL_MS);
        QCOMPARE(listener->inserted(from, to), QStringLiteral("hello"));
    }

    void typed_passwords_never_reach_the_bus_data() {
        QTest::addColumn<QString>("entry_name");
        QTest::newRow("Control password") << "Control password";
        QTest::newRow("Plugin control password") << "Plugin control password";
    }
    void typed_passwords_never_reach_the_bus() {
        QFETCH(QString, entry_name);
        Window w;
        QVERIFY(w.show());
        QLineEdit* entry = entry_name == QLatin1String("Control password") ? w.f.control_entry()
                                                                           : w.f.plugin_entry();
        QCOMPARE(entry->accessibleName(), entry_name);
        w.f.pages()->setCurrentIndex(entry == w.f.plugin_entry() ? 2 : 1);
        QCOMPARE(entry->echoMode(), QLineEdit::Password);

        const QString from = w.markers.put(QStringLiteral("from"));
        QVERIFY2(type_password(entry), qPrintable(entry->text()));
        const QString to = w.markers.put(QStringLiteral("to"));
        QTRY_VERIFY_WITH_TIMEOUT(listener->saw(to), ARRIVAL_MS);
        const QList<BusEvent> events = listener->between(from, to);
        // 12 + 6 typed characters, a deletion, two replacements.
        QVERIFY2(events.size() >= 21, qPrintable(describe(events)));
        for (const BusEvent& e : events)
            QVERIFY2(all_masked(e.text), qPrintable(entry_name + ": " + describe(events)));
    }

    // The program's own copy of the password from the Edit tab's entry into
    // the Plugins tab's entry travels masked too.
    void copied_password_never_reaches_the_bus() {
        Window w;
        QVERIFY(w.show());
        const QString from = w.markers.put(QStringLiteral("from"));
        w.f.control_entry()->setText(SECRET);
        w.f.plugins().sync_pass();
        QCOMPARE(w.f.plugin_entry()->text(), SECRET);
        const QString to = w.markers.put(QStringLiteral("to"));
        QTRY_VERIFY_WITH_TIMEOUT(listener->saw(to), ARRIVAL_MS);
        const QList<BusEvent> events = listener->between(from, to);
        QVERIFY2(events.size() >= 2, qPrintable(describe(events)));
        for (const BusEvent& e : events)
            QVERIFY2(all_masked(e.text), qPrintable(describe(events)));
    }

    // "Show" shows the password to whoever looks, the screen reader
    // included; unchecked again, the entry is masked on the bus as before.
    void show_toggle_data() {
        QTest::addColumn<QString>("toggle");
        QTest::newRow("Edit tab") << "Show control password";
        QTest::newRow("Plugins tab") << "Show plugin control password";
    }
    void show_toggle() {
        QFETCH(QString, toggle);
        Window w;
        QVERIFY(w.show());
        const bool plugins = toggle.contains(QStringLiteral("plugin"));
        QLineEdit* entry = plugins ? w.f.plugin_entry() : w.f.control_entry();
        w.f.pages()->setCurrentIndex(plugins ? 2 : 1);
        QCheckBox* box = find_toggle(w.f, toggle);
        QVERIFY(box != nullptr);
        QVERIFY(!box->isChecked());

        box->click();
        QCOMPARE(entry->echoMode(), QLineEdit::Normal);
        const QString shown_from = w.markers.put(QStringLiteral("from"));
        entry->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(entry, QStringLiteral("seen"));
        QTRY_COMPARE_WITH_TIMEOUT(entry->text(), QStringLiteral("seen"), ARRIVAL_MS);
        const QString shown_to = w.markers.put(QStringLiteral("to"));

        box->click();
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        const QString from = w.markers.put(QStringLiteral("from"));
        entry->clear();
        QVERIFY2(type_password(entry), qPrintable(entry->text()));
        const QString to = w.markers.put(QStringLiteral("to"));
        QTRY_VERIFY_WITH_TIMEOUT(listener->saw(to), ARRIVAL_MS);

        QCOMPARE(listener->inserted(shown_from, shown_to), QStringLiteral("seen"));
        const QList<BusEvent> events = listener->between(from, to);
        QVERIFY2(events.size() >= 21, qPrintable(describe(events)));
        for (const BusEvent& e : events)
            QVERIFY2(all_masked(e.text), qPrintable(describe(events)));
    }
};

// Qt starts as the program starts it (its own event loop, no X shared
// memory), since the events travel through that loop to the bus.
int main(int argc, char** argv) {
    ProgramApplication app(argc, argv);
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    TestA11yEvents test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_a11y_events.moc"
