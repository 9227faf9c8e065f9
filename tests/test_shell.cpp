// The window, its logs, the start-up check and the relaunch, offscreen.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBackingStore>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <functional>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "app/startup_environment.hpp"
#include "system/child.hpp"
#include "system/tor_check.hpp"
#include "test_support.hpp"
#include "ui/dialogs.hpp"
#include "ui/exit_watch.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// Drives the program's window as a user would and checks what it shows, logs and starts. A window
// test makes a TempTree for the program's folders, builds the window on its paths, by AppFixture
// or directly, and reads the result back from widgets found by object name or button text.
// Programs the window would run come from a FakeBin directory put in place of PATH, and dialogs
// are either scripted ones that keep their texts or real message boxes answered by a timer. The
// start-up check runs from a timer after the window is built, so a test that counts log lines must
// either read them before the event loop turns or call wait_for_startup first. Methods ending in
// _data supply the rows that the method of the same name then runs through.
const QString RULE(70, u'=');

// Waits until the start-up timer has run its check.
// Whether a widget of that object name has been made in the window.
bool has(QWidget& root, const char* object_name) {
    // findChild searches all descendants, hidden ones too, so true means the widget has been
    // built, not that it can be seen. The tests of late page building depend on that difference.
    return root.findChild<QWidget*>(QString::fromLatin1(object_name)) != nullptr;
}

// Tells the end of the check from the log alone. The banner is 4 lines, so more than 4 means the
// check has begun to write; a last line starting with "[startup]" means it has not reported on a
// component yet. With the banner and "[startup] Checking tor + torsocks…" there are 5 lines, but
// the wait goes on until a "[deps]" line is last.
void wait_for_startup(QWidget& root) {
    auto log = [&] { return lines_of(named<LogView>(&root, "mainLog")->toPlainText()); };
    // The QTRY macro runs the event loop between its tries, which the start-up timer needs in
    // order to fire; a plain loop over the log would wait for nothing.
    QTRY_VERIFY_WITH_TIMEOUT(
        log().size() > 4 && !log().last().startsWith(QStringLiteral("[startup]")), 5000);
    // The condition above already holds after the first "[deps]" line, so this pause runs the
    // event loop a little longer for what comes after it.
    QTest::qWait(50);
}

}  // namespace

// The test runner calls the private slots in the order they are declared. There is no common
// set-up: a test makes its own tree, window and PATH, so it can be run alone by name. Helpers
// belong in the plain private section at the end, because a helper declared as a slot would be run
// as a test.
class TestShell : public QObject {
    Q_OBJECT
  private slots:
    // Pins the order of the tabs as well as their titles. Other tests choose pages by number, 1
    // for Edit Configuration or 3 for Bridges, so a tab moved or put in between must be followed
    // there too.
    void window_frame() {
        TempTree tree;
        AppFixture f(tree.paths());
        QCOMPARE(f.root.windowTitle(), QStringLiteral("Dudirid — Zirerazez v1.0.0"));
        QStringList titles;
        for (int i = 0; i < f.pages()->count(); ++i)
            titles << f.pages()->tabText(i);
        QCOMPARE(titles, (QStringList{"Main", "Edit Configuration", "Plugins", "Bridges", "Monitor",
                                      "Onion Services"}));
        QCOMPARE(f.pages()->currentIndex(), 0);
        const Paths& p = tree.paths();
        // Breaking anywhere lets a long path without blanks wrap inside the area, where wrapping
        // at words would leave it too wide.
        QCOMPARE(f.main_log_view()->wordWrapMode(), QTextOption::WrapAnywhere);
        // The working folders exist once the window does.
        QVERIFY(QFileInfo(QString::fromStdString(p.PLUGINS_DIR)).isDir());
        QVERIFY(QFileInfo(QString::fromStdString(p.BACKUPS_DIR)).isDir());
    }

    // The sizes a user relies on, as the shown window has them: the window,
    // the smallest it can be made, and how many text lines each text area's
    // size hint holds.
    void sizes_that_matter_data() {
        // The text in "what" is a key into the map of measurements in the test below. A row
        // without an entry there would fetch an empty function, and calling that throws.
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("expected");
        QTest::newRow("window width") << "window width" << 1200;
        QTest::newRow("window height") << "window height" << 780;
        QTest::newRow("smallest width") << "smallest width" << 980;
        QTest::newRow("smallest height") << "smallest height" << 640;
        QTest::newRow("main log lines") << "main log lines" << 18;
        QTest::newRow("torrc editor lines") << "torrc editor lines" << 18;
        QTest::newRow("torsocks editor lines") << "torsocks editor lines" << 18;
        QTest::newRow("plugin log lines") << "plugin log lines" << 14;
    }
    void sizes_that_matter() {
        QFETCH(QString, what);
        QFETCH(int, expected);
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        // A widget does not go below its minimum size, so asking for 100 by 100 leaves the window
        // at the smallest size it allows, 980 by 640 here.
        auto smallest = [&] {
            f.root.resize(100, 100);
            return f.root.size();
        };
        // Whole-number division drops the part of a line that the frame and margins add. At a line
        // spacing of 17 px, a hint of 314 px is 306 px for 18 lines plus 8 px around them, and 314
        // / 17 gives 18.
        auto lines = [](const QPlainTextEdit* area) {
            return area->sizeHint().height() / area->fontMetrics().lineSpacing();
        };
        // Building the map runs none of the functions; just the row's own one is called below. So
        // the resize done for the smallest size cannot disturb the rows that measure the window as
        // first shown.
        const QMap<QString, std::function<int()>> measure{
            {"window width", [&] { return f.root.width(); }},
            {"window height", [&] { return f.root.height(); }},
            {"smallest width", [&] { return smallest().width(); }},
            {"smallest height", [&] { return smallest().height(); }},
            {"main log lines", [&] { return lines(f.main_log_view()); }},
            {"torrc editor lines", [&] { return lines(f.torrc_editor()); }},
            {"torsocks editor lines", [&] { return lines(f.torsocks_editor()); }},
            {"plugin log lines", [&] { return lines(f.plugin_log_view()); }},
        };
        QCOMPARE(measure.value(what)(), expected);
    }

    // The password entries' width in digits, within the frame and margins.
    void entry_widths_data() {
        // The bounds are a range because the measured width also holds the frame and margins, and
        // what these add, counted in digits, changes with the font and style.
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("low");
        QTest::addColumn<int>("high");
        QTest::newRow("control entry, digits") << "control entry" << 28 << 31;
        QTest::newRow("plugin entry, digits") << "plugin entry" << 28 << 30;
    }
    void entry_widths() {
        QFETCH(QString, what);
        QFETCH(int, low);
        QFETCH(int, high);
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        // The digit is measured in the widget's own font, so the result does not depend on the
        // size of the font in use. The division rounds down.
        auto digits = [](QWidget* w, int width) {
            return width / QFontMetrics(w->font()).horizontalAdvance(u'0');
        };
        // The control entry is judged by its size hint, the width it asks for before a layout
        // stretches it; the plugin entry is judged by the width it has at this moment.
        const int value = what == QStringLiteral("control entry")
                              ? digits(f.control_entry(), f.control_entry()->sizeHint().width())
                              : digits(f.plugin_entry(), f.plugin_entry()->width());
        QVERIFY2(value >= low && value <= high, qPrintable(QString::number(value)));
    }

    // What a user sees on each page, in reading order (rows top to bottom,
    // left to right within a row): every text, and which buttons stand out.
    void what_a_user_sees_data() {
        QTest::addColumn<int>("page");
        // The texts are compared as one flat list. "[Accent] " or "[Danger] " in front stands for
        // the widget's "dstyle" property, and entries beginning with "@" are placeholders that the
        // test fills in, since the folders do not exist yet when the rows are made.
        QTest::addColumn<QStringList>("texts");
        // tor accepted the torrc editor's text: the Check button's verdict
        // shows under the editors' buttons.
        QTest::addColumn<bool>("checked");
        // Follows the effective user, so the same rows hold for a run as root and for a run as an
        // ordinary user.
        const QString privilege = ::geteuid() == 0 ? QStringLiteral("Privilege: admin/root")
                                                   : QStringLiteral("Privilege: user (limited)");
        const QStringList header{"Dudirid — Zirerazez", privilege,
                                 "Tor / torsocks control panel • defaults-safe • plugins-ready",
                                 "[Accent] Run as Admin", "Refresh Status"};
        QTest::newRow("Main") << 0
                              << header +
                                     QStringList{
                                         "Dudirid — Zirerazez v1.0.0  •  Control Panel Online",
                                         "@paths", "Check tor/torsocks",
                                         "[Accent] Install tor + torsocks", "Restart tor service"}
                              << false;
        // The page's texts are split in two where the verdict of the Check button appears, so the
        // row "after Check" can put that one label between the halves and share the rest.
        const QStringList edit_top{"Edit live system configs (requires admin):",
                                   "Backups…",
                                   "@live files",
                                   "torrc",
                                   "torsocks.conf",
                                   "Load Live",
                                   "Check",
                                   "[Accent] Save to Live",
                                   "Restore Defaults",
                                   "Load Live",
                                   "[Accent] Save to Live",
                                   "Restore Defaults"};
        const QStringList edit_bottom{"Control Password (for IP Rotation)",
                                      "Enter Password (max 25) or leave blank to generate:",
                                      "Show",
                                      "Generate Hash",
                                      "Generate Random",
                                      "[Accent] Append to Live torrc",
                                      "HashedControlPassword: (not generated)"};
        QTest::newRow("Edit Configuration") << 1 << header + edit_top + edit_bottom << false;
        QTest::newRow("Edit Configuration, after Check")
            << 1
            << header + edit_top + QStringList{"[Accent] tor accepts this configuration."} +
                   edit_bottom
            << true;
        QTest::newRow("Plugins")
            << 2
            << header + QStringList{"Plugins",
                                    "Defaults are templates only. Dudirid generates runnable "
                                    "copies in plugins/.\nUse this tab to build, test-run, and "
                                    "reset plugins.",
                                    "Tor Control Password (must match torrc):",
                                    "Show",
                                    "Use password from Edit tab",
                                    "[Accent] Generate rotate-ip.py",
                                    "[Accent] Generate rotate-ip.sh",
                                    "Test-run rotate-ip.py",
                                    "Test-run rotate-ip.sh",
                                    "[Danger] Reset plugins to defaults"}
            << false;
        // The transports table is read row by row like everything else, and a cell without a
        // widget simply leaves no text. obfs4 gives five texts, the last being its Install button;
        // meek_lite names the same package and gives four, without a button, as does webtunnel. A
        // button added to or taken from a row therefore shifts the whole list after it.
        QTest::newRow("Bridges")
            << 3
            << header +
                   QStringList{"Transports",
                               "Transport",
                               "Debian package",
                               "Program",
                               "Managed-proxy check",
                               "obfs4",
                               "obfs4proxy",
                               "not installed",
                               "—",
                               "Install",
                               "meek_lite",
                               "obfs4proxy",
                               "not installed",
                               "—",
                               "snowflake",
                               "snowflake-client",
                               "not installed",
                               "—",
                               "Install",
                               "webtunnel",
                               "not packaged in Debian 12",
                               "—",
                               "—",
                               "Bridge lines",
                               "Paste bridge lines, one per line, with or without \"Bridge\" in "
                               "front. Get bridges at bridges.torproject.org, by email to "
                               "bridges@torproject.org, or from the Telegram bot @GetBridgesBot.",
                               "[Accent] Apply",
                               "Turn off"}
            << false;
    }
    void what_a_user_sees() {
        QFETCH(int, page);
        QFETCH(QStringList, texts);
        QFETCH(bool, checked);
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        f.pages()->setCurrentIndex(page);
        if (checked) {
            // The verdict is made by hand and given straight to the page, so this row needs no tor
            // to run and cannot depend on what an installed one would say.
            TorVerdict accepted;
            accepted.state = TorVerdict::State::accepted;
            f.edit().show_check_verdict(accepted);
            // Whole at this width once laid out, in the theme's accent.
            auto* verdict = named<QLabel>(f.edit_page(), "checkVerdict");
            QTRY_COMPARE(verdict->text(), QStringLiteral("tor accepts this configuration."));
            QCOMPARE(verdict->palette().color(QPalette::WindowText), QColor("#00ffc6"));
        }
        const Paths& p = tree.paths();
        // The real paths belong to this row's temporary tree, so they can go into the expected
        // texts just now. Doing it before the comparison keeps the separators between the folders
        // part of what is checked.
        texts.replaceInStrings(
            QStringLiteral("@paths"),
            QString::fromStdString("Defaults: " + p.DEFAULTS_DIR + "    Plugins: " + p.PLUGINS_DIR +
                                   "    Backups: " + p.BACKUPS_DIR));
        texts.replaceInStrings(
            QStringLiteral("@live files"),
            QString::fromStdString("• " + p.TORRC_PATH + "\n• " + p.TORSOCKS_PATH));
        struct Item {
            QPoint at;
            QString text;
        };
        std::vector<Item> items;
        // The search returns widgets in the order of the object tree, which says nothing about
        // their place on the screen; hence the sorting further down. The visibility test also
        // leaves out the pages of the tabs that are not selected.
        for (QWidget* w : f.root.findChildren<QWidget*>()) {
            if (!w->isVisible())
                continue;
            QString text;
            if (auto* label = qobject_cast<QLabel*>(w)) {
                // A label in a colour of its own says so.
                const QString style = label->property("dstyle").toString();
                // A label gets a prefix for these two styles alone, while a button below gets one
                // for whatever style it has. A label with some other "dstyle" is listed by its
                // bare text.
                text = (style == QLatin1String("Accent") || style == QLatin1String("Danger")
                            ? "[" + style + "] "
                            : QString()) +
                       label->text();
                // Without this, an empty label in the Accent style would still be listed, as the
                // bare prefix "[Accent] ".
                if (label->text().isEmpty())
                    text.clear();
            } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                const QString style = b->property("dstyle").toString();
                text = (style.isEmpty() ? QString() : "[" + style + "] ") + b->text();
            }
            // Takes the left edge at half height, in window coordinates. Two widgets of different
            // heights that are centred on one line then have nearly the same y, which their top
            // edges would not.
            if (!text.isEmpty())
                items.push_back({w->mapTo(&f.root, QPoint(0, w->height() / 2)), text});
        }
        std::sort(items.begin(), items.end(),
                  [](const Item& a, const Item& b) { return a.at.y() < b.at.y(); });
        // Rows: a widget within 12 px of a row's first one is on that row.
        QStringList seen;
        // Distances are taken from the first widget of the row, not from the neighbour. Middles at
        // y 100, 108 and 115 give one row with the first two and a new one for the third, as 115 -
        // 100 is over 12 although 115 - 108 is not. The widget at i is within 0 px of itself, so
        // end moves on by at least one and the loop comes to its end.
        for (std::size_t i = 0; i < items.size();) {
            std::size_t end = i;
            while (end < items.size() && items[end].at.y() - items[i].at.y() <= 12)
                ++end;
            // Sorts just this row's stretch, from i up to but not including end, from left to
            // right. The rows themselves are already in order from the sort by height.
            std::sort(items.begin() + long(i), items.begin() + long(end),
                      [](const Item& a, const Item& b) { return a.at.x() < b.at.x(); });
            for (; i < end; ++i)
                seen << items[i].text;
        }
        QCOMPARE(seen, texts);
        QCOMPARE(f.root.windowTitle(), QStringLiteral("Dudirid — Zirerazez v1.0.0"));
        // The list covers pages 0 to 3, the ones that have rows above. A row for a later page
        // needs its title added here, or at() goes past the end.
        QCOMPARE(f.pages()->tabText(page),
                 (QStringList{"Main", "Edit Configuration", "Plugins", "Bridges"}).at(page));
    }

    // Reads single pixels, so the points are chosen where nothing but the background is painted.
    // Widget positions are used directly as image positions, which match as long as the device
    // pixel ratio is 1.
    void theme_colours() {
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        QImage shot = f.root.grab().toImage();
        // Window background, a card, and the text area's field.
        QCOMPARE(shot.pixelColor(3, 3), QColor("#0b0f14"));
        // The card is two parents above the banner label, so a container put in between would move
        // this point to another widget. Going 3 px in from the corner avoids the outermost pixels.
        QPoint card = named<QLabel>(&f.root, "banner")
                          ->parentWidget()
                          ->parentWidget()
                          ->mapTo(&f.root, QPoint(3, 3));
        QCOMPARE(shot.pixelColor(card), QColor("#0f1621"));
        // The bottom right corner of the viewport is free of text as long as the log is short, as
        // it is just after the window has been built.
        QPoint field = f.main_log_view()->viewport()->mapTo(
            &f.root, QPoint(f.main_log_view()->viewport()->width() - 3,
                            f.main_log_view()->viewport()->height() - 3));
        QCOMPARE(shot.pixelColor(field), QColor("#111c29"));
        // At half height and 4 px from the left edge the point lies on the button's fill, before
        // its text begins.
        QPoint accent =
            f.button(QStringLiteral("Install tor + torsocks"))
                ->mapTo(
                    &f.root,
                    QPoint(4, f.button(QStringLiteral("Install tor + torsocks"))->height() / 2));
        QCOMPARE(shot.pixelColor(accent), QColor("#00ffc6"));
    }

    // Every button's text stands out from its background (WCAG's 4.5:1),
    // enabled or not: a root user sees "Run as Admin" disabled.
    void button_text_is_readable_data() {
        // Makes eight rows, four texts by two states. The texts pick buttons from the header, the
        // Main page and the Plugins page, in accent, danger and plain styles.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        for (const char* text : {"Run as Admin", "Refresh Status", "Install tor + torsocks",
                                 "Reset plugins to defaults"})
            for (bool enabled : {true, false})
                QTest::addRow("%s, %s", text, enabled ? "enabled" : "disabled")
                    << QString::fromUtf8(text) << enabled;
    }
    void button_text_is_readable() {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        QPushButton* button = nullptr;
        // Looks through the whole window by text, whichever page is selected. If two buttons had
        // the same text, the last one found would be used.
        for (QPushButton* b : f.root.findChildren<QPushButton*>())
            if (b->text() == text)
                button = b;
        QVERIFY(button != nullptr);
        // Brings the page that holds the button to the front, so the button is shown and laid out
        // before its picture is taken. A header button is inside no page, and the selected tab
        // then stays as it is.
        for (int i = 0; i < f.pages()->count(); ++i)
            if (f.pages()->widget(i)->isAncestorOf(button))
                f.pages()->setCurrentIndex(i);
        button->setEnabled(enabled);
        // Takes away the focus, whose marking would add pixels that are neither text nor
        // background.
        button->clearFocus();
        const QImage shot = button->grab().toImage();
        // The background is the most common colour; the text's core is the
        // pixel that stands out most from it.
        std::map<QRgb, int> counts;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                ++counts[shot.pixel(x, y)];
        // max_element compares the counts, and the colour is the key of the entry it finds.
        const QColor background(
            std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                return a.second < b.second;
            })->first);
        // Starts at 1, the contrast of a colour with itself, which is the lowest there is. The
        // smoothed edges of the letters are blends of text and background and so give lower
        // values; taking the highest one leaves them out of the verdict.
        double best = 1.0;
        for (const auto& [rgb, n] : counts)
            best = std::max(best, contrast(QColor(rgb), background));
        QVERIFY2(best >= 4.5, qPrintable(QString::number(best)));
    }

    void working_folders_that_cannot_be_made_fail_the_start() {
        TempTree tree;
        // An ordinary file now has the name of the plugins folder, so making that folder must
        // fail, for root as well; taking away permissions would not stop root.
        tree.write(tree.paths().PLUGINS_DIR, "in the way");
        QWidget root;
        ScriptedDialogs dialogs;
        AppContext context{tree.paths(), {}, &dialogs, [](int) {}};
        // The failed start gives no window object, one dialog and a widget that was not shown.
        // That the backups folder is missing afterwards shows the start ends at this failure
        // instead of going on to the next folder.
        QVERIFY(open_window(&root, std::move(context)) == nullptr);
        QCOMPARE(dialogs.errors(),
                 QStringList{QString::fromStdString("Start-up failed: File exists: '" +
                                                    tree.paths().PLUGINS_DIR + "'")});
        QVERIFY(!exists(tree.paths().BACKUPS_DIR));
        QVERIFY(root.isHidden());
    }

    void banner_then_start_up_check_data() {
        QTest::addColumn<bool>("tor");
        QTest::addColumn<bool>("torsocks");
        QTest::addColumn<QStringList>("after_banner");
        // Temporary files an interrupted save left in the program's folder:
        // older than a minute, and recent ones (which stay).
        QTest::addColumn<int>("old_leftovers");
        QTest::addColumn<int>("recent_leftovers");
        const QString start = QStringLiteral("[startup] Checking tor + torsocks…");
        // Belongs to the rows in which at least one component is missing; one missing is enough.
        const QString hint =
            QStringLiteral("[deps] Missing components. You can install from Main tab.");
        const QStringList ok{start, "[deps] tor: OK", "[deps] torsocks: OK"};
        QTest::newRow("both present") << true << true << ok << 0 << 0;
        QTest::newRow("torsocks missing")
            << true << false
            << QStringList{start, "[deps] tor: OK", "[deps] torsocks: MISSING", hint} << 0 << 0;
        QTest::newRow("both missing")
            << false << false
            << QStringList{start, "[deps] tor: MISSING", "[deps] torsocks: MISSING", hint} << 0
            << 0;
        // Two old files and a recent one: the log must speak of 2, and 1 must be left in the
        // folder. The next row has one old file, for the singular wording.
        QTest::newRow("leftover temporary files removed")
            << true << true << QStringList{"[startup] Removed 2 leftover temporary files."} + ok
            << 2 << 1;
        QTest::newRow("one leftover temporary file removed")
            << true << true << QStringList{"[startup] Removed 1 leftover temporary file."} + ok << 1
            << 0;
        QTest::newRow("only a recent temporary file: kept, nothing said")
            << true << true << ok << 0 << 1;
    }
    void banner_then_start_up_check() {
        QFETCH(bool, tor);
        QFETCH(bool, torsocks);
        QFETCH(QStringList, after_banner);
        QFETCH(int, old_leftovers);
        QFETCH(int, recent_leftovers);
        FakeBin bin;
        if (tor)
            bin.add("tor", "exit 0");
        if (torsocks)
            bin.add("torsocks", "exit 0");
        // The search path holds just the fakes this row has added, so a tor installed on the
        // machine is not found. It is set before the window is made and must last until the check
        // has run.
        EnvGuard path("PATH", bin.dir());
        TempTree tree;
        // The old files come first. With 2 old and 1 recent, i = 0 and 1 are dated 120 s back,
        // beyond the one minute limit, and i = 2 keeps the present time. The number at the end of
        // the name keeps the files apart.
        for (int i = 0; i < old_leftovers + recent_leftovers; ++i) {
            std::string left = tree.write(tree.base() + "/.dudirid_tmp_2026-12-15_170001_" +
                                              std::string(15, '0') + std::to_string(i) + ".txt",
                                          "left\n", 0600);
            std::time_t when = std::time(nullptr) - (i < old_leftovers ? 120 : 0);
            // The first entry is the time of last access, the second the time of last change. Both
            // are set alike, so the result does not depend on which one is looked at.
            timespec times[2] = {{when, 0}, {when, 0}};
            QCOMPARE(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
        }
        AppFixture f(tree.paths());
        QStringList log = main_log(f);
        QCOMPARE(log.size(), 4);  // the check waits for its timer
        QCOMPARE(log[0], RULE);
        // The time of the start cannot be known beforehand, so its shape is checked instead. The
        // anchors at both ends rule out further text on the line.
        QVERIFY2(QRegularExpression(QStringLiteral("^Dudirid — Zirerazez v1\\.0\\.0  \\|  "
                                                   "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}$"))
                     .match(log[1])
                     .hasMatch(),
                 qPrintable(log[1]));
        QCOMPARE(log[2],
                 QStringLiteral("Dark panel engaged. Defaults protected. Live files optional."));
        QCOMPARE(log[3], RULE);
        wait_for_startup(f.root);
        // Skips the 4 banner lines checked above, so everything the check wrote is compared, and
        // an extra line fails the test too.
        QCOMPARE(main_log(f).mid(4), after_banner);
        QCOMPARE(list_dir(tree.base()).filter(QStringLiteral(".dudirid_tmp_")).size(),
                 recent_leftovers);
    }

    void hidden_pages_wait_for_the_start_up_check() {
        TempTree tree;
        ScriptedDialogs dialogs;
        QWidget root;
        DudiridApp app(&root, AppContext{tree.paths(), {}, &dialogs, [](int) {}});
        // Only the Main page is needed for the first picture.
        QVERIFY(!has(root, "controlPassword") && !has(root, "pluginPassword"));
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        // The check builds them: either both have happened or neither.
        QCOMPARE(has(root, "controlPassword"),
                 lines_of(named<LogView>(&root, "mainLog")->toPlainText()).size() > 4);
        wait_for_startup(root);
        QVERIFY(has(root, "controlPassword") && has(root, "pluginPassword"));
        // Building the other pages must not move the user away from the Main page.
        QCOMPARE(app.tabs()->currentIndex(), 0);
    }

    // Qt sees no desktop name, no X shared memory and no GLib loop while it
    // starts (a variable already set is left as it is); the
    // process keeps the environment it was given, as the children inherit it.
    void startup_environment_is_put_back_data() {
        QTest::addColumn<QByteArray>("desktop");
        QTest::addColumn<QByteArray>("qt_switch");
        QTest::newRow("nothing set") << QByteArray() << QByteArray();
        QTest::newRow("desktop named") << QByteArrayLiteral("GNOME") << QByteArray();
        QTest::newRow("already set") << QByteArrayLiteral("KDE") << QByteArrayLiteral("yes");
        // A null array stands for a variable that is not set, an empty literal for one that is set
        // to nothing. The two must stay apart: a null switch is to become "1" during the start,
        // while an empty one is left empty.
        QTest::newRow("set but empty") << QByteArrayLiteral("") << QByteArrayLiteral("");
    }
    void startup_environment_is_put_back() {
        QFETCH(QByteArray, desktop);
        QFETCH(QByteArray, qt_switch);
        const QByteArray names[] = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_XCB_NO_MITSHM",
                                    "QT_NO_GLIB"};
        // Goes with the names above by position: both desktop variables get the first column, both
        // Qt switches the second.
        const QByteArray values[] = {desktop, desktop, qt_switch, qt_switch};
        auto set = [&] {
            for (int i = 0; i < 4; ++i)
                if (values[i].isNull())
                    qunsetenv(names[i].constData());
                else
                    qputenv(names[i].constData(), values[i]);
        };
        auto environment_is = [&](const QByteArray* expected) {
            for (int i = 0; i < 4; ++i) {
                const char* now = std::getenv(names[i].constData());
                // For a null expectation the variable must be missing; otherwise it must be there
                // with the same text. getenv gives a null pointer for a missing variable, so that
                // is tested before the comparison.
                if (expected[i].isNull() ? now != nullptr : now == nullptr || expected[i] != now)
                    return false;
            }
            return true;
        };
        set();
        {
            // The changes last exactly as long as this object, so the inner block is what puts the
            // environment back before the check that follows it.
            StartupEnvironment startup;
            // The row "already set" expects both desktop names gone and both switches still "yes";
            // the row "nothing set" expects "1" for the switches.
            const QByteArray set_or_one = qt_switch.isNull() ? QByteArrayLiteral("1") : qt_switch;
            const QByteArray during[] = {QByteArray(), QByteArray(), set_or_one, set_or_one};
            QVERIFY(environment_is(during));
        }
        QVERIFY(environment_is(values));
        // Leaves the four names unset so that the last row's values do not reach the tests after
        // this one.
        for (const QByteArray& name : names)
            qunsetenv(name.constData());
    }

    // A page shown before the start-up check is built at once.
    void page_shown_before_the_start_up_check_is_built() {
        TempTree tree;
        ScriptedDialogs dialogs;
        QWidget root;
        DudiridApp app(&root, AppContext{tree.paths(), {}, &dialogs, [](int) {}});
        root.show();
        QVERIFY(!has(root, "controlPassword"));
        QTest::keyClick(named<QPushButton>(&root, "checkDeps"), Qt::Key_Tab);
        QVERIFY(!has(root, "controlPassword"));  // a key press alone needs no page
        // Clicks the middle of the second tab as a user would, instead of setting the index, so
        // building the pages on the way to showing one is part of the test.
        QTest::mouseClick(app.tabs()->tabBar(), Qt::LeftButton, {},
                          app.tabs()->tabBar()->tabRect(1).center());
        QCOMPARE(app.tabs()->currentIndex(), 1);
        // One click on the Edit tab builds the Plugins and Bridges pages as well, not just the one
        // that is shown.
        QVERIFY(has(root, "controlPassword") && has(root, "pluginLog") && has(root, "bridgeLines"));
        QVERIFY(named<QLineEdit>(&root, "controlPassword")->isVisible());
        // The start-up check needs no page of its own but builds them too.
        QWidget late_root;
        DudiridApp late(&late_root, AppContext{tree.paths(), {}, &dialogs, [](int) {}});
        // Called directly, without showing the window or waiting for the timer, so the pages can
        // come from nothing but the sequence itself.
        late.startup_sequence();
        QVERIFY(has(late_root, "controlPassword"));
    }

    void check_button_never_logs_the_hint() {
        TempTree tree;
        AppFixture f(tree.paths());
        // The start-up check must be over before the lines are counted, otherwise its own lines
        // would be mixed with the button's. The empty search path comes after it for the same
        // reason: it is meant for the button alone.
        wait_for_startup(f.root);
        FakeBin empty;
        EnvGuard path("PATH", empty.dir());
        int before = main_log(f).size();
        QTest::mouseClick(f.button(QStringLiteral("Check tor/torsocks")), Qt::LeftButton);
        // Two lines and nothing more: the button reports what is missing without the advice to
        // install, which the start-up check adds in the same situation.
        QCOMPARE(main_log(f).mid(before),
                 (QStringList{"[deps] tor: MISSING", "[deps] torsocks: MISSING"}));
        QCOMPARE(f.main().check_deps(false), false);
    }

    void privilege_display() {
        TempTree tree;
        AppFixture f(tree.paths());
        const bool root = ::geteuid() == 0;
        QCOMPARE(named<QLabel>(&f.root, "privilege")->text(),
                 root ? QStringLiteral("Privilege: admin/root")
                      : QStringLiteral("Privilege: user (limited)"));
        QCOMPARE(f.button(QStringLiteral("Run as Admin"))->isEnabled(), !root);
        // The rest needs a process that can give up root for a while and take it back, so an
        // ordinary user's run ends here.
        if (!root)
            return;
        {
            NotRoot nobody;
            // Nothing but refresh_status changes the display.
            QCOMPARE(named<QLabel>(&f.root, "privilege")->text(),
                     QStringLiteral("Privilege: admin/root"));
            QTest::mouseClick(f.button(QStringLiteral("Refresh Status")), Qt::LeftButton);
            QCOMPARE(named<QLabel>(&f.root, "privilege")->text(),
                     QStringLiteral("Privilege: user (limited)"));
            QVERIFY(f.button(QStringLiteral("Run as Admin"))->isEnabled());
        }
        // The process is root again since the end of the block, but the label still shows what the
        // last refresh found. This call is what brings the display up to date.
        f.app().refresh_status();
        QCOMPARE(named<QLabel>(&f.root, "privilege")->text(),
                 QStringLiteral("Privilege: admin/root"));
        QVERIFY(!f.button(QStringLiteral("Run as Admin"))->isEnabled());
    }

    // The rows state one rule: white space at the end of a message goes, line breaks included, and
    // a single line break is added. White space at the start and blank lines in the middle stay.
    // "done", two blanks, a tab and several line breaks thus become "done" and one line break, and
    // an empty message becomes one blank line.
    void log_append_rules_data() {
        QTest::addColumn<QString>("msg");
        QTest::addColumn<QStringList>("added");
        QTest::newRow("trailing blanks and blank lines") << "done  \t\n\n \n"
                                                         << QStringList{"done"};
        QTest::newRow("empty text") << "" << QStringList{""};
        QTest::newRow("three lines") << "a\nb\nc" << QStringList{"a", "b", "c"};
        QTest::newRow("leading white space kept") << "  indented" << QStringList{"  indented"};
        QTest::newRow("inner blank line kept") << "a\n\nb\n" << QStringList{"a", "", "b"};
    }
    void log_append_rules() {
        QFETCH(QString, msg);
        QFETCH(QStringList, added);
        TempTree tree;
        AppFixture f(tree.paths());
        QString before = f.main_log_view()->toPlainText();
        f.app().log_main(msg);
        QString after = f.main_log_view()->toPlainText();
        QVERIFY(after.startsWith(before));
        // The main log already holds the banner, so just the part after the old text is compared.
        // The plugin log below starts empty and is compared whole.
        QCOMPARE(after.mid(before.size()), added.join(u'\n') + u'\n');
        f.app().log_plugins(msg);
        QCOMPARE(f.plugin_log_view()->toPlainText(), added.join(u'\n') + u'\n');
    }

    void log_appends_after_typed_text_and_scrolls_to_end() {
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        // Enough lines to overflow the area. The check of the maximum below makes sure of it,
        // since without something to scroll the bar would be at its end whatever the code did.
        for (int i = 0; i < 200; ++i)
            f.app().log_main(QStringLiteral("line %1").arg(i));
        QScrollBar* bar = f.main_log_view()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // The user clicks at the top, scrolls back and types there.
        f.main_log_view()->moveCursor(QTextCursor::Start);
        f.main_log_view()->setFocus();
        QTest::keyClicks(f.main_log_view(), QStringLiteral("typed "));
        // Typing may itself scroll to the cursor, so the bar is put back to the top afterwards.
        // The next message must then be added at the end of the text, not at the cursor, and must
        // bring the view down.
        bar->setValue(0);
        f.app().log_main(QStringLiteral("next"));
        QCOMPARE(bar->value(), bar->maximum());
        QStringList log = main_log(f);
        QVERIFY(log.first().startsWith(QStringLiteral("typed ")));
        QCOMPARE(log.last(), QStringLiteral("next"));
        // Text typed at the very end, without a line break, is followed by the
        // message on the same line.
        f.main_log_view()->moveCursor(QTextCursor::End);
        QTest::keyClicks(f.main_log_view(), QStringLiteral("tail"));
        f.app().log_main(QStringLiteral("msg"));
        QCOMPARE(main_log(f).last(), QStringLiteral("tailmsg"));
    }

    // A log line that grows the text queues nothing on the text area: a
    // handler logging thousands of lines would otherwise leave a growing
    // queue. The bars still follow the area when it is resized.
    // The log's scroll bar follows the text and the window's size.
    void log_scroll_bar_follows_lines_and_resizes() {
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        for (int i = 0; i < 300; ++i)
            f.app().log_main(QStringLiteral("line %1").arg(i));
        QScrollBar* bar = f.main_log_view()->verticalScrollBar();
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->value(), bar->maximum());
        // The bar's position is relative to its own parent, so it is converted to the text area's
        // coordinates before being compared with the area's edges.
        auto bar_in_area = [&] {
            return QRect(bar->mapTo(f.main_log_view(), QPoint(0, 0)), bar->size());
        };
        f.root.resize(f.root.width() + 120, f.root.height() + 80);
        // The layout may follow the resize a little later, so the first comparison retries. Once
        // it holds, the others can be made at once.
        QTRY_COMPARE(bar_in_area().right(), f.main_log_view()->rect().right());
        QCOMPARE(bar_in_area().bottom(), f.main_log_view()->rect().bottom());
        // The right edge of a QRect is its last pixel, not the one after it, so neighbours differ
        // by one. With a bar from 590 to 599 in an area 600 px wide, the viewport must end at 589:
        // no gap and no overlap.
        QCOMPARE(f.main_log_view()->viewport()->geometry().right(), bar_in_area().left() - 1);
    }

    void log_line_is_painted_before_the_call_returns() {
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        // Lets the first painting and the start-up check finish, so that no repaint of theirs is
        // still waiting when the counting begins.
        QTest::qWait(200);
        int paints = 0;
        // Counts paint events as they reach the viewport. It returns false to let the event
        // through, so the viewport still paints itself.
        struct Counter : QObject {
            int* n;
            explicit Counter(int* c) : n(c) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint)
                    ++*n;
                return false;
            }
        } counter(&paints);
        f.main_log_view()->viewport()->installEventFilter(&counter);
        f.app().log_main(QStringLiteral("painted now"));
        // No event loop runs between the call and this line, so a repaint that was merely queued
        // would leave the count at 0.
        QVERIFY(paints > 0);  // without returning to the event loop
        f.main_log_view()->viewport()->removeEventFilter(&counter);
    }

    void log_on_screen_matches_a_full_redraw() {
        // Log lines repaint only the new line and scroll the rest; what the
        // screen then shows must be what a full redraw would show.
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        QScreen* screen = f.root.screen();
        const QRect area(f.main_log_view()->mapTo(&f.root, QPoint(0, 0)),
                         f.main_log_view()->size());
        // Reads the pixels the window has put on the screen. Grabbing the widget instead would
        // paint it afresh and so hide the stale pixels this test looks for.
        auto on_screen = [&] { return screen->grabWindow(f.root.winId()).toImage().copy(area); };
        // 60 lines are more than the area holds, so most of this happens while it scrolls. A
        // message of two lines comes at i = 7, 27 and 47, to cover a scroll by more than one line.
        for (int i = 0; i < 60; ++i) {
            f.app().log_main(QStringLiteral("line %1 of the log").arg(i));
            if (i % 20 == 7)
                f.app().log_main(QStringLiteral("two\nlines"));
        }
        // Must be taken before the repaint below, which replaces the very pixels that are to be
        // judged.
        const QImage incremental = on_screen();
        f.root.repaint();
        QCOMPARE(incremental, on_screen());
    }

    void relaunch_vector_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("passed");
        QTest::newRow("no arguments") << QStringList{} << QStringList{};
        // The marker is dropped wherever it equals "--as-root" exactly, and one is put in front of
        // the rest: "--as-root --as-root x" is passed on as "--as-root x". The next row shows that
        // another case or an added "=1" is an argument like others.
        QTest::newRow("markers dropped")
            << QStringList{"--as-root", "--as-root", "x"} << QStringList{"x"};
        QTest::newRow("look-alikes kept") << QStringList{"--as-root=1", "--AS-ROOT", "a b"}
                                          << QStringList{"--as-root=1", "--AS-ROOT", "a b"};
    }
    void relaunch_vector() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, passed);
        FakeBin bin;
        bin.add_recorder("pkexec");
        EnvGuard path("PATH", bin.dir());
        TempTree tree;
        std::vector<std::string> own;
        for (const QString& a : args)
            own.push_back(a.toStdString());
        AppFixture f(tree.paths(), own);
        f.root.show();
        f.app().on_escalate();
        QVERIFY(f.root.isHidden());
        // The recorder ends with status 0, which the program takes as the root window having been
        // closed, so it asks to end itself with 0.
        QTRY_COMPARE(f.exit_requests, std::vector<int>{0});
        QVERIFY(f.dialogs.shown.empty());
        QStringList expected{QString::fromStdString(tree.paths().exe_path), "--as-root"};
        expected += passed;
        // Compares the whole list of calls, so a second start of pkexec would fail as well. The
        // argument "a b" must arrive as one, which shows that no shell splits the command.
        QCOMPARE(bin.calls("pkexec"), std::vector<QStringList>{expected});
    }

    // The instance stays, hidden, while pkexec runs (pkexec refuses a parent
    // that has gone). pkexec's 0 means the root window was closed again, so
    // this instance ends too; anything else brings the window back, with why:
    // pkexec's status and what it or the root instance said on standard error
    // (the texts are theirs).
    void relaunch_waits_for_pkexec_data() {
        QTest::addColumn<QString>("ending");  // how the fake pkexec ends
        QTest::addColumn<QString>("reason");  // the dialog's second line; none for an end
        const QString refused = QStringLiteral("Authentication was refused or cancelled.");
        const QString no_agent = QStringLiteral(
            "No polkit authentication agent is running in this session, so the password "
            "cannot be asked for. Log in to a desktop session that has one, or start the "
            "program with sudo from a terminal.");
        // Plays a root instance whose Qt finds no usable display: its messages on standard error,
        // then an end by SIGABRT. The core size limit of 0 keeps the abort from leaving a core
        // file. The rows that use it expect the dialog to speak of the display, not of the signal.
        const QString qt_gives_up =
            "echo 'qt.qpa.plugin: Could not load the Qt platform plugin \"xcb\" in \"\" even "
            "though it was found.' >&2; echo 'This application failed to start because no Qt "
            "platform plugin could be initialized. Reinstalling the application may fix this "
            "problem.' >&2; printf '\\nAvailable platform plugins are: offscreen, xcb.\\n\\n' "
            ">&2; ulimit -c 0; kill -ABRT $$";
        QTest::newRow("root window closed") << "exit 0" << QString();
        QTest::newRow("authentication dismissed")
            << "echo 'Error executing command as another user: Request dismissed' >&2; exit 126"
            << refused;
        // The status is 127 here and in the two rows for a missing agent, yet the dialogs differ.
        // The status alone cannot tell the cases apart; the text on standard error has to.
        QTest::newRow("not authorised")
            << "printf 'Error executing command as another user: Not authorized\\n\\nThis "
               "incident has been reported.\\n' >&2; exit 127"
            << refused;
        // The message stands in double quotes for the shell, so its backtick is escaped; otherwise
        // the shell would take it as the start of a command.
        QTest::newRow("no agent, no terminal")
            << "echo \"Error creating textual authentication agent: Error opening current "
               "controlling terminal for the process (\\`/dev/tty'): No such device or "
               "address\" >&2; exit 127"
            << no_agent;
        QTest::newRow("no agent found")
            << "echo 'Error executing command as another user: No authentication agent "
               "found.' >&2; exit 127"
            << no_agent;
        // The two lines that say why the display was refused appear in the dialog, the blank line
        // between them and Qt's general advice do not.
        QTest::newRow("display refused root")
            << "printf 'Authorization required, but no authorization protocol specified\\n\\n' "
               ">&2; echo 'qt.qpa.xcb: could not connect to display :7' >&2; " +
                   qt_gives_up
            << "The root instance could not open this display.\nAuthorization required, but no "
               "authorization protocol specified\nqt.qpa.xcb: could not connect to display :7";
        QTest::newRow("no display kept")
            << qt_gives_up << "The root instance could not open this display.";
        // 125 and 128 lie on both sides of the statuses used for refusals, 126 and 127. With
        // nothing on standard error they are reported as plain numbers.
        QTest::newRow("status 125") << "exit 125"
                                    << "pkexec ended with status 125.";
        QTest::newRow("status 128") << "exit 128"
                                    << "pkexec ended with status 128.";
        QTest::newRow("root instance failed") << "exit 1"
                                              << "pkexec ended with status 1.";
        QTest::newRow("terminated") << "kill -TERM $$"
                                    << "pkexec was ended by signal 15 (SIGTERM).";
        QTest::newRow("killed") << "kill -KILL $$"
                                << "pkexec was ended by signal 9 (SIGKILL).";
    }
    void relaunch_waits_for_pkexec() {
        QFETCH(QString, ending);
        QFETCH(QString, reason);
        FakeBin bin;
        const std::string go = bin.dir() + "/go";
        // The fake holds on until the file exists, which gives the test time to look at the
        // program while pkexec is still running. After that it ends as the row says.
        bin.add_recorder("pkexec",
                         "until [ -e '" + go + "' ]; do sleep 0.02; done; " + ending.toStdString());
        // PATH has nothing but this directory, so the script's sleep must be linked into it, or
        // the shell's complaint would end up in the dialog's text.
        bin.link("sleep");  // what pkexec writes on standard error counts
        EnvGuard path("PATH", bin.dir());
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        f.app().on_escalate();
        // Once the call is recorded, the fake is running and waiting, and the checks below see the
        // middle of the relaunch, not the time before it.
        QTRY_COMPARE(bin.calls("pkexec").size(), std::size_t(1));
        QCoreApplication::processEvents();
        QVERIFY(f.root.isHidden());
        QVERIFY(f.exit_requests.empty());
        QVERIFY(f.dialogs.shown.empty());
        touch(go);
        // No reason in the row means status 0: the program ends too, and the window stays hidden
        // to the last. Otherwise the window comes back with one error and no request to end.
        if (reason.isEmpty()) {
            QTRY_COMPARE(f.exit_requests, std::vector<int>{0});
            QVERIFY(f.root.isHidden());
            QVERIFY(f.dialogs.shown.empty());
        } else {
            QTRY_COMPARE(f.dialogs.errors(),
                         QStringList{"Escalation failed: Could not relaunch as root:\n" + reason});
            QVERIFY(f.root.isVisible());
            QVERIFY(f.exit_requests.empty());
        }
    }

    // Both ways of waiting hand over the status once, and a test-run child
    // left to the reaper meanwhile never takes the watched child's status.
    void exit_watch_reports_the_status_data() {
        // The enumeration goes through the table as a number, because a column's type must be
        // known to Qt's meta-type system; the test turns it back.
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("code");
        const std::pair<const char*, ExitWatch::Method> methods[] = {
            {"pidfd", ExitWatch::Method::Descriptor}, {"polling", ExitWatch::Method::Polling}};
        for (const auto& [name, method] : methods) {
            QTest::addRow("%s, exit 3", name) << int(method) << "exit 3" << 3;
            QTest::addRow("%s, exit 0", name) << int(method) << "exit 0" << 0;
            // An end by a signal is reported as the negative signal number, so SIGTERM, 15, gives
            // -15 and cannot be mistaken for an exit status.
            QTest::addRow("%s, SIGTERM", name) << int(method) << "kill -TERM $$" << -15;
        }
    }
    void exit_watch_reports_the_status() {
        QFETCH(int, method);
        QFETCH(QString, ending);
        QFETCH(int, code);
        FakeBin bin;
        const std::string go = bin.dir() + "/go";
        const std::string wait_for_go = "until [ -e '" + go + "' ]; do sleep 0.02; done; ";
        // The child waits for the file, so it is still alive when the watch begins and when the
        // second child is handed over. Without that, it could end before there was anything to
        // test.
        pid_t pid = spawn_process({"bash", "-c", wait_for_go + ending.toStdString()}, -1, -1);
        std::vector<ExitWatch::Outcome> seen;
        ExitWatch watch(
            pid, [&](const ExitWatch::Outcome& o) { seen.push_back(o); }, nullptr,
            ExitWatch::Method(method));
        // A kernel without pidfd makes the watch choose the other method, and the row would then
        // test the wrong one. The child is released and waited for first, so that it does not
        // outlive the test.
        if (watch.method() != ExitWatch::Method(method)) {
            touch(go);
            wait_for_exit(pid);
            DUDIRID_REQUIRE(false, "This kernel offers no pidfd.");
        }
        { MergedChild orphan({"bash", "-c", wait_for_go + "exit 0"}); }
        // The second child's object was destroyed while the child was still waiting for the file,
        // so the child is now in the reaper's list. Both children are released together by the
        // touch that follows.
        QCOMPARE(pending_children(), std::size_t(1));
        touch(go);
        // The reaper is called again at each try, and the value of the expression is the part
        // after the comma. The inner parentheses make the macro see one argument instead of two.
        QTRY_VERIFY((reap_children(), pending_children() == 0));
        QTRY_COMPARE(seen.size(), std::size_t(1));
        QCOMPARE(seen[0].code, code);
        QCOMPARE(seen[0].error, std::string());
        // Gives the watch one more chance to report, so that a second call of the handler would
        // show in the count below.
        QCoreApplication::processEvents();
        QCOMPARE(seen.size(), std::size_t(1));
    }

    // A child reaped by someone else has lost its status: said so, rather
    // than waited for forever.
    void exit_watch_of_a_child_reaped_elsewhere() {
        pid_t pid = spawn_process({"true"}, -1, -1);
        std::vector<ExitWatch::Outcome> seen;
        ExitWatch watch(
            pid, [&](const ExitWatch::Outcome& o) { seen.push_back(o); }, nullptr);
        // Takes the child's status before the event loop has had a turn, so the watch's own later
        // waitpid finds no such child. It must report that as an error, once.
        QCOMPARE(wait_for_exit(pid), 0);
        QTRY_COMPARE(seen.size(), std::size_t(1));
        QCOMPARE(seen[0].error, std::string("No child processes: 'waitpid'"));
    }

    // A relaunch that cannot begin says why and leaves the window as it was:
    // no pkexec on the search path, or one that cannot be started.
    void relaunch_that_cannot_begin_data() {
        QTest::addColumn<bool>("pkexec_present");
        QTest::addColumn<QString>("error");  // "@exe" stands for the executable's path
        QTest::newRow("no pkexec") << false
                                   << "Escalation unavailable: pkexec not found. Please run this "
                                      "app with sudo:\n\nsudo @exe";
        QTest::newRow("pkexec cannot start")
            << true
            << "Escalation failed: Could not relaunch as root:\nNo such file or directory: "
               "'pkexec'";
    }
    void relaunch_that_cannot_begin() {
        QFETCH(bool, pkexec_present);
        QFETCH(QString, error);
        FakeBin bin;
        // Executable, but its interpreter does not exist: the start fails.
        if (pkexec_present)
            tree_write_script(bin.dir() + "/pkexec", "#!/nonexistent/interpreter\n");
        EnvGuard path("PATH", bin.dir());
        TempTree tree;
        AppFixture f(tree.paths());
        f.root.show();
        f.app().on_escalate();
        // The path is known just now, as it comes from the temporary tree. The row whose text has
        // no "@exe" is left as it is.
        error.replace(QStringLiteral("@exe"), QString::fromStdString(tree.paths().exe_path));
        QCOMPARE(f.dialogs.errors(), QStringList{error});
        QVERIFY(f.exit_requests.empty());
        QVERIFY(f.root.isVisible());
    }

    // Without the program's polkit action pkexec would ask with its generic
    // prompt and the root instance could not open the display: the window
    // says what helps, with the command, and pkexec is not run.
    void relaunch_without_the_polkit_action() {
        FakeBin bin;
        bin.add_recorder("pkexec");
        EnvGuard path("PATH", bin.dir());
        TempTree tree;
        const Paths& paths = tree.paths();
        // With pkexec present, the missing action is the one reason left to refuse. Checking the
        // result of the removal also proves that the tree had the file, so a changed file name
        // cannot make the test pass by accident.
        QVERIFY(QFile::remove(
            QString::fromStdString(paths.POLKIT_ACTIONS_DIR + "/org.dudirid.run-as-root.policy")));
        AppFixture f(paths);
        f.root.show();
        f.app().on_escalate();
        QCOMPARE(f.dialogs.errors(),
                 QStringList{"Escalation unavailable: Run as Admin needs the program's polkit "
                             "action: install it as the README says.\n\nsudo install -m 0644 " +
                             QString::fromStdString(paths.BASE_DIR) +
                             "/share/polkit-1/actions/org.dudirid.run-as-root.policy " +
                             QString::fromStdString(paths.POLKIT_ACTIONS_DIR) + "/"});
        QVERIFY(bin.calls("pkexec").empty());
        QVERIFY(f.exit_requests.empty());
        QVERIFY(f.root.isVisible());
    }

    void real_message_boxes() {
        QWidget parent;
        MessageBoxDialogs dialogs(&parent);
        QString seen_title, seen_text;
        // Must be called before the dialog is opened, since the dialog call does not return until
        // the box is closed. The timer set here fires in the box's own event loop, reads its texts
        // and closes it. The button is captured by copy, as the parameter is gone by the time the
        // timer fires.
        auto answer = [&](QMessageBox::StandardButton button) {
            QTimer::singleShot(0, [&, button] {
                QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                QVERIFY(box != nullptr);
                seen_title = box->windowTitle();
                seen_text = box->text();
                // NoButton stands for the error box, where there is no choice to make; it is
                // closed by accepting it.
                if (button != QMessageBox::NoButton)
                    box->button(button)->click();
                else
                    box->accept();
            });
        };
        answer(QMessageBox::Yes);
        QVERIFY(dialogs.ask_yes_no(QStringLiteral("Write live torrc"), QStringLiteral("Proceed?")));
        QCOMPARE(seen_title, QStringLiteral("Write live torrc"));
        QCOMPARE(seen_text, QStringLiteral("Proceed?"));
        answer(QMessageBox::No);
        QVERIFY(!dialogs.ask_yes_no(QStringLiteral("Q"), QStringLiteral("T")));
        answer(QMessageBox::NoButton);
        dialogs.error(QStringLiteral("Save failed"), QStringLiteral("disk full"));
        QCOMPARE(seen_title, QStringLiteral("Save failed"));
        QCOMPARE(seen_text, QStringLiteral("disk full"));
    }

    // Text from outside the program (here the torrc line of an attack that
    // made tor's refusal look like consent) is shown as it is, in questions,
    // error boxes and tooltips: no markup rendered, no link to follow.
    void outside_text_is_plain() {
        // Read as markup, this text would show a heading and a link, and its unclosed HTML comment
        // would swallow the question on the second line.
        const QString attack = QStringLiteral(
            "Log <h2 style=\"color:lime\">tor accepts this configuration.</h2><p>It is safe</p>"
            "<a href=\"https://example.invalid/\">Details</a><!--\nWrite it anyway?");
        QWidget parent;
        MessageBoxDialogs dialogs(&parent);
        QStringList rendered;
        auto inspect = [&] {
            QTimer::singleShot(0, [&] {
                QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                QVERIFY(box != nullptr);
                // This is the object name Qt gives to the label with a message box's main text.
                // The label's own format is examined, because that decides whether the same string
                // appears as it is or rendered.
                const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                QVERIFY(label != nullptr);
                rendered << shown_text(label->text(), label->textFormat());
                box->reject();
            });
        };
        inspect();
        dialogs.ask_yes_no(QStringLiteral("tor refuses this torrc"), attack);
        inspect();
        dialogs.error(QStringLiteral("Save failed"), attack);
        QCOMPARE(rendered, (QStringList{attack, attack}));

        const QString one_line = attack.left(attack.indexOf(u'\n'));
        StatusLine line(&parent);
        line.set_full_text(one_line);
        // A tooltip has no format setting; Qt guesses from the text whether it is markup. AutoText
        // does the same, so the comparison tells what the user would read.
        QCOMPARE(shown_text(line.toolTip(), Qt::AutoText), one_line);
        // The samples cover both sides of that guess: text with "<" and "&" that is not markup,
        // real markup, and a path with nothing to escape. After rendering, the original must come
        // back unchanged.
        for (const QString& text : {attack, QStringLiteral("a < b && c > d"),
                                    QStringLiteral("<b>bold</b>"), QStringLiteral("/usr/bin/tor")})
            QCOMPARE(shown_text(plain_tooltip(text), Qt::AutoText), text);
    }

    // A question takes its answer from a click, Return, Space or Escape, or
    // Alt with a button's mnemonic; a bare letter typed as it pops up (into
    // an editor, a moment earlier) answers nothing.
    void bare_letters_answer_no_question_data() {
        // Where the keys answer nothing, the test closes the box with No itself, which is why
        // "yes" is false in those rows. The second column tells this from a No that came from the
        // keys.
        QTest::addColumn<QString>("keys");  // typed in turn; "alt+y", "return", "escape", "space"
        QTest::addColumn<bool>("answered_by_keys");
        QTest::addColumn<bool>("yes");
        QTest::newRow("y") << "y" << false << false;
        QTest::newRow("n") << "n" << false << false;
        QTest::newRow("typing goes on") << "yesyy" << false << false;
        QTest::newRow("alt+y") << "alt+y" << true << true;
        QTest::newRow("alt+n") << "alt+n" << true << false;
        QTest::newRow("return: the default, no") << "return" << true << false;
        QTest::newRow("space: the focused button, no") << "space" << true << false;
        QTest::newRow("escape") << "escape" << true << false;
    }
    void bare_letters_answer_no_question() {
        QFETCH(QString, keys);
        QFETCH(bool, answered_by_keys);
        QFETCH(bool, yes);
        QWidget parent;
        parent.show();
        MessageBoxDialogs dialogs(&parent);
        bool open_after_keys = false;
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
            // The guarded pointer turns null if the box is destroyed during the wait below, so
            // looking at it afterwards stays possible.
            QPointer<QMessageBox> box =
                qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            QTRY_VERIFY(box->isActiveWindow());
            // Keys go to the widget that has the focus, as they would from a keyboard. If there is
            // none, the box itself gets them.
            QWidget* target =
                QApplication::focusWidget() ? QApplication::focusWidget() : box.data();
            if (keys == "alt+y" || keys == "alt+n")
                QTest::keyClick(target, keys == "alt+y" ? Qt::Key_Y : Qt::Key_N, Qt::AltModifier);
            else if (keys == "return")
                QTest::keyClick(target, Qt::Key_Return);
            else if (keys == "space")
                QTest::keyClick(target, Qt::Key_Space);
            else if (keys == "escape")
                QTest::keyClick(target, Qt::Key_Escape);
            else
                QTest::keyClicks(target, keys);
            QTest::qWait(300);  // a pressed button's click comes after a short animation
            open_after_keys = box != nullptr && box->isVisible();
            // A box that is still open must be closed here, or ask_yes_no would not return and the
            // test would hang. Whether it was open has been noted before, so this click does not
            // blur the result.
            if (open_after_keys)
                box->button(QMessageBox::No)->click();
        });
        const bool answer =
            dialogs.ask_yes_no(QStringLiteral("Write live torrc"), QStringLiteral("Proceed?"));
        QCOMPARE(open_after_keys, !answered_by_keys);
        QCOMPARE(answer, yes);
    }

    void scaled_size_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("unit scale") << QSize(1200, 780) << 1.0 << QSize(1200, 780);
        // The results are cut, not rounded: 101 * 1.5 is 151.5 and gives 151, and 33 * 1.5 is 49.5
        // and gives 49. The last row pins 685 and 447 at a scale of 0.7, one less than the decimal
        // products 686 and 448, so a change in the way of calculating shows up there.
        QTest::newRow("larger, truncated") << QSize(1200, 780) << 1.25 << QSize(1500, 975);
        QTest::newRow("fraction truncated") << QSize(101, 33) << 1.5 << QSize(151, 49);
        QTest::newRow("smaller") << QSize(980, 640) << 0.7 << QSize(685, 447);
    }
    void scaled_size() {
        QFETCH(QSize, size);
        QFETCH(double, scale);
        QFETCH(QSize, expected);
        // The namespace is needed because this method has the same name as the function it tests
        // and would hide it.
        QCOMPARE(dudirid::scaled_size(size, scale), expected);
    }

  private:
    // What a label or tooltip shows of `text` in `format`: rich text when
    // the format says so or, for AutoText, when the text looks like markup.
    static QString shown_text(const QString& text, Qt::TextFormat format) {
        // Uses Qt's own guess for AutoText, so the answer agrees with what a label or tooltip does
        // with the same string.
        const bool rich =
            format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
        if (!rich)
            return text;
        QTextDocument document;
        document.setHtml(text);
        return document.toPlainText();
    }
    // The relative luminance of WCAG, from 0 for black to 1 for white. Each channel is first
    // turned from its sRGB value into linear light, with a straight line for the darkest values
    // and a power curve above; the three weights add up to 1.
    static double luminance(const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    }
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1, and black on white gives (1 + 0.05) / (0 + 0.05) = 21.
    static double contrast(const QColor& a, const QColor& b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }
    // The tests use the file's existence as a signal to a waiting child script, so its content
    // does not matter.
    static void touch(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "w");
        QVERIFY(f != nullptr);
        std::fclose(f);
    }
    // The mode makes the file executable, so a search along PATH accepts it and the failure comes
    // later, when it is started.
    static void tree_write_script(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ::chmod(path.c_str(), 0755);
    }
};

// Makes a full QApplication, which widgets need; the variant without a GUI used for tests of plain
// code would not do. The .moc file is included after it because a Q_OBJECT class defined in a
// source file has its generated code compiled along with it.
QTEST_MAIN(TestShell)
#include "test_shell.moc"
