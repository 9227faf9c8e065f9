// What a screen reader on the accessibility bus receives while the user types
// a password: the masked entries' text events carry the mask, never the text.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include "app/accessibility.hpp"
#include "app/startup_environment.hpp"
#include "app/widgets.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

struct Seen {
    QObject* object;
    int type;
    QStringList texts;
};
QList<Seen> seen;

void recorder(QAccessibleEvent* e) {
    Seen s{e->object(), int(e->type()), {}};
    switch (e->type()) {
        case QAccessible::TextInserted:
            s.texts << static_cast<QAccessibleTextInsertEvent*>(e)->textInserted();
            break;
        case QAccessible::TextRemoved:
            s.texts << static_cast<QAccessibleTextRemoveEvent*>(e)->textRemoved();
            break;
        case QAccessible::TextUpdated:
            s.texts << static_cast<QAccessibleTextUpdateEvent*>(e)->textInserted()
                    << static_cast<QAccessibleTextUpdateEvent*>(e)->textRemoved();
            break;
        case QAccessible::ValueChanged:
            s.texts << static_cast<QAccessibleValueChangeEvent*>(e)->value().toString();
            break;
        default:
            break;
    }
    seen << s;
}

QStringList texts_for(QObject* object) {
    QStringList out;
    for (const Seen& s : seen)
        if (s.object == object)
            out += s.texts;
    return out;
}

// Everything a user does to put a password into an entry: typing (ASCII,
// as the test keyboard knows it), deleting, replacing, pasting.
void type_password(QLineEdit* entry, const QString& secret) {
    entry->setFocus(Qt::TabFocusReason);
    const QString typed = QStringLiteral("Sq7-typed-Zz");
    QTest::keyClicks(entry, typed);
    QTest::keyClick(entry, Qt::Key_Backspace);
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(entry, typed.left(6));
    QApplication::clipboard()->setText(secret);
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(entry->text(), secret);
}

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
            QSKIP("no accessibility bus; run through tests/a11y/with-a11y-bus.sh");
        }
        // The recorder stands in for the bus; the filter goes in front of it
        // as the program installs it.
        QAccessible::installUpdateHandler(recorder);
        install_secret_text_filter();
    }

    void typed_passwords_never_travel_in_events() {
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QApplication::setActiveWindow(&f.root);
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        const QString secret = QStringLiteral("Sq7-pässwörd-Zz");
        for (QLineEdit* entry : {f->plugin_entry, f->ctrl_entry}) {
            seen.clear();
            f->nb->setCurrentIndex(entry == f->plugin_entry ? 2 : 1);
            type_password(entry, secret);
            QStringList texts = texts_for(entry);
            QVERIFY2(texts.size() >= 12, "no text events were seen");
            for (const QString& t : texts)
                QVERIFY2(t.count(u'*') == t.size(), qPrintable(entry->accessibleName() + ": " + t));
        }
        // The program's own copy of the password into the plugin entry.
        seen.clear();
        f->ctrl_pass.set(secret);
        f->sync_pass();
        for (const QString& t : texts_for(f->plugin_entry))
            QCOMPARE(t.count(u'*'), t.size());
    }

    void other_text_still_reaches_the_bus_unchanged() {
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QApplication::setActiveWindow(&f.root);
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        seen.clear();
        f->log->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(f->log, QStringLiteral("hello"));
        QVERIFY2(texts_for(f->log).join(QString()).contains(QStringLiteral("hello")),
                 qPrintable(texts_for(f->log).join(u'|')));
    }

    void filter_hands_events_to_the_real_bridge() {
        // Without an earlier handler the filter passes events to Qt's own
        // bridge on the bus; typing must still work and not loop.
        QAccessible::installUpdateHandler(nullptr);
        install_secret_text_filter();
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QApplication::setActiveWindow(&f.root);
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        f->nb->setCurrentIndex(2);
        type_password(f->plugin_entry, QStringLiteral("another-secret"));
        QTest::qWait(100);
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
