// Using the window by keyboard alone, and what it tells assistive
// technology: focus order, activation keys, page switching, accessible names.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "system/tor_check.hpp"
#include "test_support.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// What a focused widget is called: a button's text, else its accessible
// name, else its class.
QString describe(QWidget* w) {
    // Qt reports no focus widget while no window of the program is active, so the null case gets a
    // name of its own and shows up readably in a failed comparison.
    if (w == nullptr)
        return QStringLiteral("(none)");
    // A QCheckBox is not a QPushButton, so the "Show" toggles fall through to their accessible
    // names, which tell them apart.
    if (auto* b = qobject_cast<QPushButton*>(w))
        return b->text();
    if (!w->accessibleName().isEmpty())
        return w->accessibleName();
    // The tab bar reaches this fallback, which is why the expected focus order contains the plain
    // string "QTabBar".
    return QString::fromLatin1(w->metaObject()->className());
}

// The focus order of the shown page, as Tab visits it once around.
QStringList tab_cycle(QWidget* start) {
    start->setFocus(Qt::TabFocusReason);
    // The start goes in first because its description is also the mark that ends the walk.
    QStringList seen{describe(QApplication::focusWidget())};
    // The bound keeps a focus chain that never returns to the start from looping forever: the list
    // then stops at 41 entries and the caller's comparison fails.
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QString now = describe(QApplication::focusWidget());
        // Widgets are compared by description, not by pointer, so the start needs a description
        // that no other control on the page shares. Repeats elsewhere, such as the two "Load Live"
        // buttons, are simply listed twice.
        if (now == seen.first())
            break;
        seen << now;
    }
    return seen;
}

// Gives the first push button in the window with exactly this text, on whichever page it sits, or
// null if there is none.
QPushButton* button(AppFixture& app, const QString& text) {
    for (QPushButton* b : app.root.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

}  // namespace

// Every test function, and every data row of one, gets its own directory tree and its own window,
// so focus, page and typed text never carry over.
class TestKeyboard : public QObject {
    Q_OBJECT
  private:
    std::unique_ptr<TempTree> tree_;
    // Declared after tree_ so that it is also destroyed before it: the window is built on the
    // tree's paths.
    std::unique_ptr<AppFixture> f_;

  private slots:
    void init() {
        tree_ = std::make_unique<TempTree>();
        f_ = std::make_unique<AppFixture>(tree_->paths());
        f_->root.show();
        // Focus checks depend on an active window: until the window is active,
        // QApplication::focusWidget() can be null. If the wait fails, Qt Test skips the test
        // function for this row.
        QApplication::setActiveWindow(&f_->root);
        QVERIFY(QTest::qWaitForWindowActive(&f_->root));
    }
    void cleanup() {
        // The window goes first, while the files its paths point to still exist.
        f_.reset();
        tree_.reset();
    }

    void window_opens_with_the_first_action_focused() {
        // No focus is set here, so this sees what the window chose by itself. The cast gives both
        // sides the one type QCOMPARE needs.
        QCOMPARE(QApplication::focusWidget(),
                 static_cast<QWidget*>(f_->button(QStringLiteral("Check tor/torsocks"))));
    }

    void tab_visits_every_control_in_reading_order_data() {
        QTest::addColumn<int>("page");
        // Holds only the page's own controls; the test function puts the ones shared by all pages
        // in front.
        QTest::addColumn<QStringList>("content");
        QTest::addColumn<bool>("checked");
        QTest::newRow("Main") << 0
                              << QStringList{"Main log", "Check tor/torsocks",
                                             "Install tor + torsocks", "Restart tor service"}
                              << false;
        // "Load Live", "Save to Live" and "Restore Defaults" each occur twice, once per editor, so
        // only their position after the editor's name tells which is meant.
        const QStringList edit{"Backups…",
                               "torrc editor",
                               "Load Live",
                               "Check",
                               "Save to Live",
                               "Restore Defaults",
                               "torsocks.conf editor",
                               "Load Live",
                               "Save to Live",
                               "Restore Defaults",
                               "Control password",
                               "Show control password",
                               "Generate Hash",
                               "Generate Random",
                               "Append to Live torrc"};
        QTest::newRow("Edit Configuration") << 1 << edit << false;
        // The Check button's verdict line is read, never focused.
        QTest::newRow("Edit Configuration, a check's verdict shown") << 1 << edit << true;
        QTest::newRow("Plugins") << 2 << QStringList{"Plugin control password",
                                                     "Show plugin control password",
                                                     "Use password from Edit tab",
                                                     "Generate rotate-ip.py",
                                                     "Generate rotate-ip.sh",
                                                     "Test-run rotate-ip.py",
                                                     "Test-run rotate-ip.sh",
                                                     "Reset plugins to defaults",
                                                     "Plugin log"}
                                 << false;
        // Verdicts and results are read, never focused.
        QTest::newRow("Bridges") << 3
                                 << QStringList{"Install", "Install", "Bridge lines", "Apply",
                                                "Turn off"}
                                 << false;
    }
    void tab_visits_every_control_in_reading_order() {
        QFETCH(int, page);
        QFETCH(QStringList, content);
        QFETCH(bool, checked);
        AppFixture& app = *f_;
        app.pages()->setCurrentIndex(page);
        // The verdict is handed straight to the page, so no tor has to run. The expected list is
        // the same as in the unchecked row, so a verdict line that took focus would appear as an
        // extra entry.
        if (checked) {
            TorVerdict rejected;
            rejected.state = TorVerdict::State::rejected;
            rejected.lines = {"[err] a reason"};
            app.edit().show_check_verdict(rejected);
        }
        QStringList expected;
        // Tab skips disabled widgets, so this button counts only while it is enabled.
        if (app.button(QStringLiteral("Run as Admin"))->isEnabled())
            expected << QStringLiteral("Run as Admin");
        expected << QStringLiteral("Refresh Status") << QStringLiteral("QTabBar") << content;
        QCOMPARE(tab_cycle(app.button(QStringLiteral("Refresh Status"))), expected);
    }

    // Each password entry has a "Show" toggle beside it, masked by default.
    void show_toggle_unmasks_its_entry_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("toggle");
        QTest::newRow("control password") << 1 << QStringLiteral("Show control password");
        QTest::newRow("plugin password") << 2 << QStringLiteral("Show plugin control password");
    }
    void show_toggle_unmasks_its_entry() {
        QFETCH(int, page);
        QFETCH(QString, toggle);
        AppFixture& app = *f_;
        app.pages()->setCurrentIndex(page);
        QLineEdit* entry = page == 1 ? app.control_entry() : app.plugin_entry();
        QCheckBox* show = nullptr;
        // Both toggles carry the same visible text, "Show", so the search goes by accessible name.
        for (QCheckBox* box : app.root.findChildren<QCheckBox*>())
            if (box->accessibleName() == toggle)
                show = box;
        QVERIFY(show != nullptr);
        QCOMPARE(show->text(), QStringLiteral("Show"));
        // Six characters with spaces at both ends: masked, the entry must show six mask characters
        // and no "p"; unmasked, it must show the spaces too.
        entry->setText(QStringLiteral(" pw 1 "));
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        QVERIFY(entry->displayText().size() == 6 && !entry->displayText().contains(u'p'));
        show->setFocus(Qt::TabFocusReason);
        QTest::keyClick(show, Qt::Key_Space);
        QCOMPARE(entry->echoMode(), QLineEdit::Normal);
        QCOMPARE(entry->displayText(), QStringLiteral(" pw 1 "));
        // A second press must mask the entry again, with the text still in it.
        QTest::keyClick(show, Qt::Key_Space);
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        QVERIFY(entry->displayText().size() == 6 && !entry->displayText().contains(u'p'));
    }

    void tab_leaves_text_areas_without_typing_a_tab() {
        AppFixture& app = *f_;
        app.pages()->setCurrentIndex(1);
        app.torrc_editor()->setFocus(Qt::TabFocusReason);
        // A text edit by default takes Tab as input, so both halves are checked: focus moves on to
        // the next control and no tab character lands in the text.
        QTest::keyClick(app.torrc_editor(), Qt::Key_Tab);
        QCOMPARE(describe(QApplication::focusWidget()), QStringLiteral("Load Live"));
        QVERIFY(!app.torrc_editor()->toPlainText().contains(u'\t'));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.torrc_editor()));
    }

    void space_and_enter_press_the_focused_button_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        // Qt has two codes here: Key_Return is the main Enter key, Key_Enter the one on the
        // keypad.
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    }
    void space_and_enter_press_the_focused_button() {
        QFETCH(int, key);
        AppFixture& app = *f_;
        app.button(QStringLiteral("Check tor/torsocks"))->setFocus(Qt::TabFocusReason);
        int before = main_log(app).size();
        QTest::keyClick(app.button(QStringLiteral("Check tor/torsocks")), Qt::Key(key));
        // Polls until the log is two lines longer. Only the start of the last line is compared, so
        // the result does not depend on whether torsocks is installed.
        QTRY_COMPARE(main_log(app).size(), before + 2);
        QVERIFY(main_log(app).last().startsWith(QStringLiteral("[deps] torsocks: ")));
    }

    void page_keys_work_from_inside_an_editor_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("step");
        QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << 1;
        QTest::newRow("Ctrl+PageDown") << int(Qt::Key_PageDown) << int(Qt::ControlModifier) << 1;
        // Qt delivers Shift+Tab as Key_Backtab, so the backward case sends that key with both
        // modifiers.
        QTest::newRow("Ctrl+Shift+Tab")
            << int(Qt::Key_Backtab) << int(Qt::ControlModifier | Qt::ShiftModifier) << -1;
        QTest::newRow("Ctrl+PageUp") << int(Qt::Key_PageUp) << int(Qt::ControlModifier) << -1;
    }
    void page_keys_work_from_inside_an_editor() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, step);
        AppFixture& app = *f_;
        // Starts on page 1 because it has a neighbour on each side: a step of 1 leads to page 2, a
        // step of -1 to page 0.
        app.pages()->setCurrentIndex(1);
        app.torrc_editor()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(app.torrc_editor(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(app.pages()->currentIndex(), 1 + step);
        // The key must only switch the page; a tab typed into the editor on the way would show
        // here.
        QVERIFY(app.torrc_editor()->toPlainText().isEmpty());
    }

    void accessible_names_and_roles_data() {
        // Qt Test runs the data function before init(), when no window exists yet, so rows name
        // widgets by a key that the test function looks up.
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("role");
        QTest::newRow("main log") << "log"
                                  << "Main log" << int(QAccessible::EditableText);
        QTest::newRow("plugin log") << "plugin_log"
                                    << "Plugin log" << int(QAccessible::EditableText);
        QTest::newRow("torrc editor") << "torrc_text"
                                      << "torrc editor" << int(QAccessible::EditableText);
        QTest::newRow("torsocks editor")
            << "torsocks_text"
            << "torsocks.conf editor" << int(QAccessible::EditableText);
        QTest::newRow("control password") << "ctrl_entry"
                                          << "Control password" << int(QAccessible::EditableText);
        QTest::newRow("plugin password")
            << "plugin_entry"
            << "Plugin control password" << int(QAccessible::EditableText);
        QTest::newRow("a button") << "btn_check"
                                  << "Check tor/torsocks" << int(QAccessible::Button);
    }
    void accessible_names_and_roles() {
        QFETCH(QString, widget);
        QFETCH(QString, name);
        QFETCH(int, role);
        AppFixture& app = *f_;
        // An unknown key yields a null widget, which then has no accessible interface and fails
        // the check below.
        QMap<QString, QWidget*> widgets{
            {"log", app.main_log_view()},
            {"plugin_log", app.plugin_log_view()},
            {"torrc_text", app.torrc_editor()},
            {"torsocks_text", app.torsocks_editor()},
            {"ctrl_entry", app.control_entry()},
            {"plugin_entry", app.plugin_entry()},
            {"btn_check", app.button(QStringLiteral("Check tor/torsocks"))}};
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widgets.value(widget));
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->text(QAccessible::Name), name);
        QCOMPARE(int(iface->role()), role);
    }

    void masked_entries_never_give_out_their_text() {
        AppFixture& app = *f_;
        const QString secret = QStringLiteral("Kx9-secret-pw");
        for (QLineEdit* entry : {app.plugin_entry(), app.control_entry()}) {
            entry->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(entry, secret);
            // Shows that the typing arrived; without it the checks below would also pass on an
            // empty entry.
            QCOMPARE(entry->text(), secret);
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(entry);
            // Assistive technology can read an entry in two ways, by its value and through the
            // text interface, so both are searched for the middle part of the password.
            QVERIFY(!iface->text(QAccessible::Value).contains(QStringLiteral("secret")));
            QAccessibleTextInterface* text = iface->textInterface();
            QVERIFY(text != nullptr);
            QString all = text ? text->text(0, text->characterCount()) : QString();
            QVERIFY2(!all.contains(QStringLiteral("secret")), qPrintable(all));
        }
        QVERIFY(button(app, QStringLiteral("Use password from Edit tab")) != nullptr);
    }
};

// Supplies main() with a QApplication, which widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
