// The Plugins tab: layout, generation, reset and the test-run, with small
// stand-in plugins placed in plugins/.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <fstream>

#include "system/child.hpp"
#include "test_support.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// Ends a run's log whether the output ended or the window ran out. A run that fails shows an error
// dialog instead, and its log lacks this line.
const QString CLOSING = QStringLiteral("[run] stopped (test window).");

// Runs that end by themselves get a window far beyond the test's time limit,
// so a handler that waited for the window instead of the end of the output
// would not return in time and the test would fail.
constexpr std::chrono::milliseconds OPEN_WINDOW = std::chrono::minutes(10);
// Runs that outlast their window get a short one, to keep the test quick.
constexpr std::chrono::milliseconds SHORT_WINDOW{500};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The five seconds are fixed words in the message, not the window in use: tests with a window of
// half a second and of ten minutes expect the same line.
QString start_line(const QString& plugin) {
    return QStringLiteral("[run] %1 (will run for 5 seconds then stop)…").arg(plugin);
}

// Finds the button by its exact label and returns the first match, or nullptr if none has it. A
// changed label in the window therefore needs the same change in the tests.
QPushButton* button(AppFixture& app, const QString& text) {
    for (QPushButton* b : app.plugins_page()->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Clicks a button of the Plugins tab; returns once its handler has.
void click(AppFixture& app, const QString& text) {
    // A label that is not found is a mistake in the test itself. qFatal ends the whole program
    // there, so the click never gets a null pointer.
    QPushButton* b = button(app, text);
    if (b == nullptr)
        qFatal("no button %s", qPrintable(text));
    QTest::mouseClick(b, Qt::LeftButton);
    app.wait_idle();
}

std::string copy_path(const TempTree& tree, const QString& plugin) {
    return tree.paths().PLUGINS_DIR + "/" + plugin.toStdString();
}

// Every name that does not end in .py gets the bash template, so this helper suits the two plugin
// names only.
std::string template_path(const TempTree& tree, const QString& plugin) {
    return plugin.endsWith(QStringLiteral(".py")) ? tree.paths().DEFAULT_ROTATE_PY
                                                  : tree.paths().DEFAULT_ROTATE_SH;
}

// Places a stand-in bash plugin where the test-run looks for it.
void place_sh(const TempTree& tree, const std::string& body) {
    // The final line break is added here, so the scripts in the tests leave it out. A script that
    // ends without one in its output must do so by its own printf.
    tree.write(copy_path(tree, QStringLiteral("rotate-ip.sh")), body + "\n", 0700);
}

// A file's text, or "" while it does not exist yet.
QString text_of(const std::string& path) {
    // The tests poll files that a running child has yet to create. An empty text lets such a wait
    // go on.
    return exists(path) ? q(slurp(path)) : QString();
}

// A file's lines, none while it does not exist yet.
QStringList lines_in(const std::string& path) {
    return lines_of(text_of(path));
}

bool alive(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but has not been reaped still counts, so false means that it was reaped as well.
    return ::kill(pid, 0) == 0;
}

pid_t read_pid(const std::string& path) {
    // A missing or empty file gives 0. The caller has to check for that before using the number,
    // since kill() takes 0 as the caller's whole process group.
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

}  // namespace

// Each test builds a temporary tree and then an AppFixture on its paths, which stands for the
// running window. It fills in fields, presses buttons by their label and compares the plugin log,
// the recorded dialogs and the files on disk. Answers to questions have to be queued before the
// click that asks. Test-runs start real child processes, and these can outlive the click handler,
// so tests that start one wait for pending_children() to reach zero before they end.
class TestPlugins : public QObject {
    Q_OBJECT
  private slots:
    void tab_widgets() {
        TempTree tree;
        AppFixture f(tree.paths());
        // Relies on the heading being the first label found in the page. A label placed before it
        // would break this test.
        QLabel* heading = f.plugins_page()->findChildren<QLabel*>().first();
        QCOMPARE(heading->text(), QStringLiteral("Plugins"));
        QVERIFY(heading->font().bold());
        QCOMPARE(heading->font().pointSize(), 12);

        // The masked entry: bullets, no 25-character limit.
        QLineEdit* entry = f.plugin_entry();
        // The window is shown and waited for before keys are typed, so that the key events reach a
        // visible entry.
        f.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        QCOMPARE(entry->accessibleName(), QStringLiteral("Plugin control password"));
        // 0x2022 is the code point of the bullet. The entry is passed along, so the answer is the
        // one that holds for this very widget.
        QCOMPARE(entry->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, entry),
                 0x2022);
        // Forty characters, well past twenty-five, typed key by key as a user would. A length
        // limit would cut the text short.
        const QString long_pass(40, u'k');
        QTest::keyClicks(entry, long_pass);
        QCOMPARE(f.plugin_entry()->text(), long_pass);
        QCOMPARE(f.plugin_log_view()->accessibleName(), QStringLiteral("Plugin log"));
        QVERIFY(!f.plugin_log_view()->isReadOnly());
    }

    void sync_pass() {
        TempTree tree;
        AppFixture f(tree.paths());
        // Blanks and tabs around the password go, while the space inside it stays.
        f.control_entry()->setText(QStringLiteral("  s3cret pass\t "));
        click(f, QStringLiteral("Use password from Edit tab"));
        QCOMPARE(f.plugin_entry()->text(), QStringLiteral("s3cret pass"));
        // An empty password on the Edit tab is copied like any other. It clears the entry, with no
        // error and without keeping the earlier value.
        f.control_entry()->setText(QString());
        click(f, QStringLiteral("Use password from Edit tab"));
        QCOMPARE(f.plugin_entry()->text(), QString());
        QVERIFY(f.dialogs.shown.empty());
        QVERIFY(plugin_log(f).isEmpty());
    }

    void template_filling_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("filled");
        QTest::newRow("every occurrence") << "a=lmfo-uvjwqxqm\nb=lmfo-uvjwqxqmlmfo-uvjwqxqm\n"
                                          << "pw"
                                          << "a=pw\nb=pwpw\n";
        // Three near misses in one line: the upper-case form and the one short of its last letter
        // stay, and only the exact token is replaced.
        QTest::newRow("case-sensitive") << "LMFO-UVJWQXQM lmfo-uvjwqxq lmfo-uvjwqxqm"
                                        << "pw"
                                        << "LMFO-UVJWQXQM lmfo-uvjwqxq pw";
        // The password contains the token itself. Replacing again until no token is left would
        // never end, so the text has to be passed over once.
        QTest::newRow("inserted token not searched again") << "[lmfo-uvjwqxqm]"
                                                           << "x-lmfo-uvjwqxqm-lmfo-"
                                                           << "[x-lmfo-uvjwqxqm-lmfo-]";
        // The password and the rest of the text join up into a new token: "lmfo" in place of the
        // token, followed by "-uvjwqxqm". It was not in the template, so it stays.
        QTest::newRow("token completed by the password") << "lmfo-uvjwqxqm-uvjwqxqm"
                                                         << "lmfo"
                                                         << "lmfo-uvjwqxqm";
        // These characters mean something to regular expressions, printf or the shell. They must
        // arrive in the text unchanged, with nothing added or taken away.
        QTest::newRow("verbatim, no escaping") << "p='lmfo-uvjwqxqm'"
                                               << "$1 \\0 \\\\ ' \" $& `x` %s"
                                               << "p='$1 \\0 \\\\ ' \" $& `x` %s'";
        QTest::newRow("no token") << "plain text\n"
                                  << "pw"
                                  << "plain text\n";
    }
    void template_filling() {
        QFETCH(QString, text);
        QFETCH(QString, password);
        QFETCH(QString, filled);
        QCOMPARE(PluginsTab::fill_password_token(text, password), filled);
    }

    void generate_preconditions_data() {
        QTest::addColumn<QString>("plugin");
        QTest::addColumn<bool>("template_present");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        // Template and password are both missing in this row. A single error, the one about the
        // template, shows which is tested first.
        QTest::newRow("py: template tested before password") << "rotate-ip.py" << false << ""
                                                             << "Missing defaults";
        QTest::newRow("sh: template tested before password") << "rotate-ip.sh" << false << ""
                                                             << "Missing defaults";
        // The password is trimmed before it is tested, so spaces and tabs alone count as none.
        QTest::newRow("sh: blanks only are empty") << "rotate-ip.sh" << true << " \t  "
                                                   << "Missing password: Enter the Tor Control "
                                                      "Password first.";
        QTest::newRow("py: empty password") << "rotate-ip.py" << true << ""
                                            << "Missing password: Enter the Tor Control Password "
                                               "first.";
    }
    void generate_preconditions() {
        QFETCH(QString, plugin);
        QFETCH(bool, template_present);
        QFETCH(QString, password);
        QFETCH(QString, error);
        TempTree tree;
        if (!template_present)
            ::unlink(template_path(tree, plugin).c_str());
        // The template's path is known only once the tree exists, so the row holds just the title
        // and the rest of the message is added here.
        if (error == QLatin1String("Missing defaults"))
            error += ": Default plugin template not found:\n" + q(template_path(tree, plugin));
        AppFixture f(tree.paths());
        f.plugin_entry()->setText(password);
        click(f, QStringLiteral("Generate ") + plugin);
        QCOMPARE(f.dialogs.errors(), QStringList{error});
        QVERIFY(plugin_log(f).isEmpty());
        // A refused request must not leave even an empty copy behind.
        QVERIFY(!exists(copy_path(tree, plugin)));
    }

    void generated_copy_data() {
        QTest::addColumn<QString>("plugin");
        QTest::newRow("py") << "rotate-ip.py";
        QTest::newRow("sh") << "rotate-ip.sh";
    }
    void generated_copy() {
        QFETCH(QString, plugin);
        TempTree tree;
        // The template mixes CR LF, a lone CR and the byte 0xff, which is never valid in UTF-8, so
        // one file covers both line ends and decoding.
        tree.write(template_path(tree, plugin),
                   "#!x\r\npw=lmfo-uvjwqxqm\r\nagain lmfo-uvjwqxqm\rend\xff\r\n");
        AppFixture f(tree.paths());
        const std::string dest = copy_path(tree, plugin);
        // The password holds the token, has blanks at both ends and a letter outside ASCII. A
        // second replacement or a wrong encoding would show in the copy.
        f.plugin_entry()->setText(QStringLiteral("  pa$$ lmfo-uvjwqxqm ü  "));
        {
            // With no umask in force, nothing takes bits away from a new file. The 0700 checked
            // below must then come from the program itself.
            Umask open_umask(0);
            click(f, QStringLiteral("Generate ") + plugin);
        }
        QVERIFY(f.dialogs.shown.empty());
        // Trimmed, every token replaced once, LF line ends, invalid bytes as U+FFFD.
        QCOMPARE(q(slurp(dest)), QStringLiteral("#!x\npw=pa$$ lmfo-uvjwqxqm ü\nagain pa$$ "
                                                "lmfo-uvjwqxqm ü\nend\uFFFD\n"));
        QCOMPARE(mode_of(dest), 0700);
        QCOMPARE(plugin_log(f), QStringList{"[gen] Created " + q(dest)});

        // An existing copy with a wider mode is narrowed and overwritten.
        ::chmod(dest.c_str(), 0644);
        f.plugin_entry()->setText(QStringLiteral("second"));
        click(f, QStringLiteral("Generate ") + plugin);
        QCOMPARE(mode_of(dest), 0700);
        // The line ends right after the new password, so nothing of the longer first one is left
        // behind it.
        QVERIFY(slurp(dest).find("pw=second\n") != std::string::npos);
        // Each success adds one line, and the line from the first run stays in the log.
        QCOMPARE(plugin_log(f).size(), 2);
        QCOMPARE(plugin_log(f).last(), "[gen] Created " + q(dest));
    }

    // The templates keep the password on one line; a line break or a NUL would
    // let the rest of it become script code.
    void line_break_password_refused_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("LF") << QStringLiteral("abc\nimport os");
        QTest::newRow("CR") << QStringLiteral("abc\rimport os");
        QTest::newRow("CR LF") << QStringLiteral("abc\r\ntouch x");
        QTest::newRow("NUL") << QStringLiteral("abc") + QChar(0) + QStringLiteral("def");
    }
    void line_break_password_refused() {
        QFETCH(QString, password);
        TempTree tree;
        AppFixture f(tree.paths());
        const std::string dest = copy_path(tree, QStringLiteral("rotate-ip.py"));
        // An existing copy with known content makes it visible whether the password is checked
        // before the file is opened for writing. Opening it first could empty it.
        tree.write(dest, "old copy\n", 0700);
        f.plugin_entry()->setText(password);
        // Makes sure that the entry kept the line break or NUL as it was. Otherwise the refusal
        // would be tested with a different password.
        QCOMPARE(f.plugin_entry()->text(), password);
        click(f, QStringLiteral("Generate rotate-ip.py"));
        QCOMPARE(f.dialogs.shown.size(), std::size_t{1});
        QCOMPARE(f.dialogs.shown[0].title, QStringLiteral("Generate failed"));
        QVERIFY(f.dialogs.shown[0].text.contains(QStringLiteral("line break")));
        // Every password in the table begins with "abc", so this shows that the message does not
        // give the password away.
        QVERIFY(!f.dialogs.shown[0].text.contains(QStringLiteral("abc")));
        QCOMPARE(slurp(dest), std::string("old copy\n"));
        QVERIFY(plugin_log(f).isEmpty());
    }

    void generate_failures() {
        TempTree tree;
        AppFixture f(tree.paths());
        f.plugin_entry()->setText(QStringLiteral("pw"));
        const std::string dest = copy_path(tree, QStringLiteral("rotate-ip.py"));
        if (::geteuid() == 0) {
            // A link planted at the copy's path is not written through.
            std::string target = tree.write("precious", "precious\n", 0644);
            QCOMPARE(::symlink(target.c_str(), dest.c_str()), 0);
            click(f, QStringLiteral("Generate rotate-ip.py"));
            QCOMPARE(f.dialogs.errors().size(), 1);
            QVERIFY(f.dialogs.errors()[0].startsWith(QStringLiteral("Generate failed: ")));
            // Content and mode of the file behind the link are both checked: writing through the
            // link would change the first, and setting the mode through it the second.
            QCOMPARE(slurp(target), std::string("precious\n"));
            QCOMPARE(mode_of(target), 0644);
            struct stat st {};
            // lstat looks at the link itself, where stat would follow it to the file. The link has
            // to be still there and not replaced by a new copy.
            QVERIFY(::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
            ::unlink(dest.c_str());
        }
        // plugins/ removed after start-up: the system's own text, nothing logged.
        ::rmdir(tree.paths().PLUGINS_DIR.c_str());
        // rmdir removes empty folders only, which is why the link was unlinked first. The recorded
        // dialogs are cleared so that the list below holds just the error of the next click.
        f.dialogs.shown.clear();
        click(f, QStringLiteral("Generate rotate-ip.sh"));
        // The error names the folder that is gone, not the copy that was to be written.
        QCOMPARE(f.dialogs.errors(), QStringList{"Generate failed: No such file or directory: '" +
                                                 q(tree.paths().PLUGINS_DIR) + "'"});
        QVERIFY(plugin_log(f).isEmpty());
    }

    void reset_question_no() {
        TempTree tree;
        AppFixture f(tree.paths());
        const std::string py = copy_path(tree, QStringLiteral("rotate-ip.py"));
        const std::string sh = copy_path(tree, QStringLiteral("rotate-ip.sh"));
        tree.write(py, "py", 0700);
        tree.write(sh, "sh", 0700);
        // The answer is laid down before the click, since the handler asks its question while the
        // click is still running.
        f.dialogs.answer({false});
        click(f, QStringLiteral("Reset plugins to defaults"));
        QCOMPARE(f.dialogs.questions(), QStringList{"Reset plugins"});
        // The question has to name both files in full, so that the user sees what would be
        // deleted.
        QVERIFY(f.dialogs.shown[0].text.contains(q(py)));
        QVERIFY(f.dialogs.shown[0].text.contains(q(sh)));
        QVERIFY(exists(py) && exists(sh));
        QVERIFY(plugin_log(f).isEmpty());
    }

    void reset_lines_data() {
        QTest::addColumn<bool>("with_py");
        QTest::addColumn<bool>("with_sh");
        QTest::newRow("none") << false << false;
        QTest::newRow("only the bash copy") << false << true;
        QTest::newRow("both") << true << true;
    }
    void reset_lines() {
        QFETCH(bool, with_py);
        QFETCH(bool, with_sh);
        TempTree tree;
        AppFixture f(tree.paths());
        QStringList expected;
        // The order of this list is the order expected in the log: the Python copy first, then the
        // bash one.
        for (auto [present, name] :
             {std::pair{with_py, "rotate-ip.py"}, std::pair{with_sh, "rotate-ip.sh"}}) {
            if (!present)
                continue;
            std::string path = tree.write(copy_path(tree, QString::fromLatin1(name)), "x", 0700);
            expected << "[reset] removed " + q(path);
        }
        // This line comes in every row, even when there was no copy to remove.
        expected << QStringLiteral("[reset] plugins cleared. Re-generate using the buttons above.");
        f.dialogs.answer({true});
        click(f, QStringLiteral("Reset plugins to defaults"));
        QCOMPARE(plugin_log(f), expected);
        QCOMPARE(list_dir(tree.paths().PLUGINS_DIR), QStringList{});
        QVERIFY(f.dialogs.errors().isEmpty());
        // The templates stay.
        QVERIFY(exists(tree.paths().DEFAULT_ROTATE_PY) && exists(tree.paths().DEFAULT_ROTATE_SH));
    }

    void reset_failed() {
        TempTree tree;
        AppFixture f(tree.paths());
        const std::string py = copy_path(tree, QStringLiteral("rotate-ip.py"));
        const std::string sh = copy_path(tree, QStringLiteral("rotate-ip.sh"));
        // A folder takes the place of the Python copy. Removing it as a file fails with the
        // system's "Is a directory", even for root.
        QVERIFY(::mkdir(py.c_str(), 0700) == 0);  // cannot be removed as a file
        tree.write(sh, "sh", 0700);
        f.dialogs.answer({true});
        click(f, QStringLiteral("Reset plugins to defaults"));
        QCOMPARE(f.dialogs.errors(), QStringList{"Reset failed: Is a directory: '" + q(py) + "'"});
        // The Python copy is handled first, and its failure ends the reset. The bash copy stays,
        // and no closing line claims that the plugins were cleared.
        QVERIFY(exists(sh));
        QVERIFY(plugin_log(f).isEmpty());
    }

    void missing_plugin_data() {
        QTest::addColumn<QString>("plugin");
        QTest::newRow("py") << "rotate-ip.py";
        QTest::newRow("sh") << "rotate-ip.sh";
    }
    void missing_plugin() {
        QFETCH(QString, plugin);
        TempTree tree;
        AppFixture f(tree.paths());
        // Text put into the log beforehand must survive. The plugin is looked for before the start
        // line is written, so the refused run adds nothing to the log.
        f.plugin_log_view()->append(QStringLiteral("typed by the user\n"));
        click(f, QStringLiteral("Test-run ") + plugin);
        QCOMPARE(f.dialogs.errors(), QStringList{"Missing plugin: Generate " + plugin + " first."});
        QCOMPARE(plugin_log(f), QStringList{"typed by the user"});
    }

    // Plugins that end by themselves: their lines, then the closing line, as
    // soon as the output ends (the window is far longer than the test may
    // take).
    void output_shown_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("three lines and exit")
            << "echo one; echo two; echo three" << QStringList{"one", "two", "three"};
        QTest::newRow("lines spread over a while")
            << "for i in 1 2 3 4; do echo \"line $i\"; sleep 0.2; done"
            << QStringList{"line 1", "line 2", "line 3", "line 4"};
        // Both streams have to arrive as one sequence. Read separately, the error lines could move
        // ahead of or behind the others.
        QTest::newRow("standard error in order")
            << "echo out1; echo err1 >&2; echo out2; echo err2 >&2"
            << QStringList{"out1", "err1", "out2", "err2"};
        // printf turns %% into a single percent sign, and each CR ends a line, so progress that
        // overwrites itself on a terminal appears as three lines.
        QTest::newRow("CR progress lines")
            << "printf '10%%\\r50%%\\r100%%\\n'" << QStringList{"10%", "50%", "100%"};
        // CR and LF together end a line once. Counted separately, they would put an empty line
        // between the two.
        QTest::newRow("CR LF once")
            << "printf 'dos line\\r\\nnext\\r\\n'" << QStringList{"dos line", "next"};
        // Only the right-hand side is trimmed. A line made up of blanks becomes empty but still
        // takes its place in the log.
        QTest::newRow("trailing blanks removed, leading kept")
            << "printf '  lead and trail \\t \\n \\t \\n\\tx\\t\\n'"
            << QStringList{"  lead and trail", "", "\tx"};
        QTest::newRow("unfinished last line")
            << "echo first; printf 'no end'" << QStringList{"first", "no end"};
        // The exit status has no effect on the log: the plugin's own message is shown, then the
        // usual closing line, and no error dialog appears.
        QTest::newRow("plugin fails")
            << "echo 'Error: tor said no' >&2; exit 1" << QStringList{"Error: tor said no"};
        QTest::newRow("non-ASCII text") << "echo 'Grüße, ключ'" << QStringList{"Grüße, ключ"};
    }
    void output_shown() {
        QFETCH(QString, script);
        QFETCH(QStringList, lines);
        TempTree tree;
        AppFixture f(tree.paths(), {}, OPEN_WINDOW);
        place_sh(tree, script.toStdString());
        click(f, QStringLiteral("Test-run rotate-ip.sh"));
        QStringList expected = QStringList{start_line(QStringLiteral("rotate-ip.sh"))} + lines;
        expected << CLOSING;
        QCOMPARE(plugin_log(f), expected);
        QVERIFY(f.dialogs.shown.empty());
        // The child is reaped apart from the click handler and perhaps later, so the count is
        // polled for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 10000);
    }

    // Silent, and handles SIGTERM without ending: the handler returns when
    // the window is over with nothing but the start and closing lines; then
    // the child has SIGTERM once, nothing stronger while it keeps running,
    // and it is reaped once it has ended.
    void silent_child_that_survives_sigterm() {
        TempTree tree;
        AppFixture f(tree.paths(), {}, SHORT_WINDOW);
        const std::string events = tree.base() + "/events";
        const std::string pidfile = tree.base() + "/pid";
        // bash runs a trap only after the current foreground command has ended, but a signal
        // interrupts wait at once. Hence the sleep in the background with wait on it. The loop
        // then writes "alive" and goes on, so the events file shows what came before and after the
        // signal. $$ is the shell's own process id.
        place_sh(tree, "trap 'echo TERM >> " + events + "' TERM\necho $$ > " + pidfile +
                           "\nwhile :; do sleep 0.1 & wait $!; echo alive >> " + events + "; done");
        click(f, QStringLiteral("Test-run rotate-ip.sh"));
        QCOMPARE(plugin_log(f), (QStringList{start_line(QStringLiteral("rotate-ip.sh")), CLOSING}));
        QVERIFY(f.dialogs.shown.empty());
        // The script writes its id before it enters the loop, and the handler has held the window
        // open for half a second by now, so the file is read without waiting.
        const pid_t pid = read_pid(pidfile);
        QVERIFY(pid > 0);

        // The child goes on through several rounds of its loop (and the
        // reaper's) after the signal.
        auto rounds_after_term = [&] {
            // Counts the lines after the first TERM and gives -1 while there is none. With alive,
            // alive, TERM, alive the index is 2 and the result 4 - 2 - 1 = 1.
            const QStringList seen = lines_in(events);
            const qsizetype term = seen.indexOf(QStringLiteral("TERM"));
            return term < 0 ? -1 : seen.size() - term - 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(rounds_after_term() >= 5, 10000);
        // Checked only after five more rounds, so that a signal repeated by the reaper would have
        // had time to show.
        QCOMPARE(lines_in(events).count(QStringLiteral("TERM")), 1);
        QVERIFY(alive(pid));
        // A child that ignores the request stays on the list of those to be reaped and is not
        // forgotten.
        QCOMPARE(pending_children(), std::size_t{1});

        ::kill(pid, SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 10000);
        QVERIFY(!alive(pid));  // reaped, not a zombie
    }

    // Prints a line every few hundredths of a second and never ends by
    // itself: the lines printed within the window in order, then the closing
    // line; SIGTERM reaches the child after the last line shown, its trap ends
    // it, and it is reaped.
    void steady_lines_forever() {
        TempTree tree;
        AppFixture f(tree.paths(), {}, SHORT_WINDOW);
        const std::string events = tree.base() + "/events";
        // The trap's text is in single quotes, so $i is filled in when the signal arrives and not
        // when the trap is set. The counter goes up before its line is printed, so the trap
        // reports at least the number of the last tick printed.
        place_sh(tree, "i=0\ntrap 'echo \"TERM after tick $i\" >> " + events +
                           "; exit 0' TERM\nwhile :; do i=$((i+1)); echo \"tick $i\"; sleep "
                           "0.05 & wait $!; done");
        click(f, QStringLiteral("Test-run rotate-ip.sh"));
        const QStringList log = plugin_log(f);
        // Three lines are the start line, one tick and the closing line. Fewer would leave nothing
        // to compare below.
        QVERIFY2(log.size() >= 3, qPrintable(log.join('|')));  // at least one tick
        QCOMPARE(log.first(), start_line(QStringLiteral("rotate-ip.sh")));
        QCOMPARE(log.last(), CLOSING);
        // The start and closing lines are taken off. As the start line has index 0, tick i then
        // stands at index i.
        const int shown = static_cast<int>(log.size()) - 2;
        for (int i = 1; i <= shown; ++i)
            QCOMPARE(log[i], QStringLiteral("tick %1").arg(i));

        QTRY_COMPARE_WITH_TIMEOUT(lines_in(events).size(), 1, 10000);
        const QString term = lines_in(events).first();
        const QString prefix = QStringLiteral("TERM after tick ");
        QVERIFY2(term.startsWith(prefix), qPrintable(term));
        bool number = false;
        const int printed = term.mid(prefix.size()).toInt(&number);
        // The child may print a few more ticks between the end of the window and the signal, so
        // its number can be higher than the last one shown. A lower one would mean that the signal
        // came too early.
        QVERIFY2(number && printed >= shown,
                 qPrintable(term + " with ticks shown: " + QString::number(shown)));
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 10000);
    }

    // Text that cannot be decoded ends the run at that line, not at the end
    // of the window: the plugin would sleep for far longer than the test may
    // take, and its later line is never shown.
    void invalid_text_fails_run() {
        TempTree tree;
        AppFixture f(tree.paths(), {}, OPEN_WINDOW);
        const std::string mark = tree.base() + "/mark";
        // The trap first ends the sleep whose id is in $s, since it would otherwise run on for ten
        // minutes without its parent. The wait at the end lets the trap run at once.
        place_sh(tree, "trap 'echo TERM >> " + mark +
                           "; kill $s; exit 0' TERM\necho good\nprintf 'bad \\xff\\xfe\\n'\n"
                           "echo after\nsleep 600 & s=$!; wait $s");
        click(f, QStringLiteral("Test-run rotate-ip.sh"));
        QCOMPARE(plugin_log(f), (QStringList{start_line(QStringLiteral("rotate-ip.sh")), "good"}));
        // Positions count from zero within the line: "bad " takes 0 to 3, so 0xff stands at 4. The
        // log above has no closing line, because the run failed.
        QCOMPARE(f.dialogs.errors(),
                 QStringList{"Run failed: cannot decode byte 0xff at position 4 as UTF-8: invalid "
                             "or incomplete sequence"});
        // The failed run still has to end its plugin: the mark shows that SIGTERM reached it, and
        // exactly once.
        QTRY_COMPARE_WITH_TIMEOUT(text_of(mark), QStringLiteral("TERM\n"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(pending_children(), std::size_t{0}, 10000);
    }

    void bash_missing_fails_run() {
        TempTree tree;
        AppFixture f(tree.paths());
        place_sh(tree, "echo never");
        // PATH is reduced to one folder with nothing in it, so starting bash fails although the
        // plugin itself is in place.
        FakeBin empty;
        EnvGuard path("PATH", empty.dir());
        click(f, QStringLiteral("Test-run rotate-ip.sh"));
        // The start line is written before the launch is tried, so it stays in the log, with the
        // error in a dialog and no closing line.
        QCOMPARE(plugin_log(f), QStringList{start_line(QStringLiteral("rotate-ip.sh"))});
        QCOMPARE(f.dialogs.errors(), QStringList{"Run failed: No such file or directory: 'bash'"});
    }

    // The interpreter that runs the plugin is the one asked for stem, afresh
    // on every run, with the module's name as an argument.
    void stem_probe() {
        TempTree tree;
        AppFixture f(tree.paths(), {}, OPEN_WINDOW);
        const std::string plugin =
            tree.write(copy_path(tree, QStringLiteral("rotate-ip.py")), "#", 0700);
        FakeBin bin;
        const std::string has_stem = bin.dir() + "/has-stem";
        bin.add_recorder("python3", "if [ \"$2\" = -c ]; then [ -e '" + has_stem +
                                        "' ]; exit; fi\necho \"fake plugin ran: $2\"");
        EnvGuard path("PATH", bin.dir() + ":/usr/bin:/bin");
        const QString start = start_line(QStringLiteral("rotate-ip.py"));

        click(f, QStringLiteral("Test-run rotate-ip.py"));
        QCOMPARE(plugin_log(f),
                 (QStringList{start, "[warn] Python module 'stem' not found. Install with:",
                              "  pip3 install stem"}));
        QVERIFY(f.dialogs.shown.empty());
        std::vector<QStringList> calls = bin.calls("python3");
        QCOMPARE(calls.size(), std::size_t{1});  // the probe only, no plugin
        QCOMPARE(calls[0].size(), 4);
        QCOMPARE(calls[0][0], QStringLiteral("-I"));
        QCOMPARE(calls[0][1], QStringLiteral("-c"));
        // The module's name is handed over as an argument and never becomes part of the code that
        // is run.
        QVERIFY(!calls[0][2].contains(QStringLiteral("stem")));
        QCOMPARE(calls[0][3], QStringLiteral("stem"));

        std::ofstream(has_stem) << "";
        click(f, QStringLiteral("Test-run rotate-ip.py"));
        // The first three lines belong to the earlier run, so the comparison starts after them.
        QCOMPARE(plugin_log(f).mid(3),
                 (QStringList{start, "fake plugin ran: " + q(plugin), CLOSING}));
        calls = bin.calls("python3");
        // One probe from the first click, then a second probe and the plugin itself. An answer
        // remembered from the first click would give neither of the last two.
        QCOMPARE(calls.size(), std::size_t{3});
        QCOMPARE(calls[1].value(3), QStringLiteral("stem"));
        // The run has the same -I as the probe, so both see the same modules. Otherwise the probe
        // could approve a stem that the plugin then does not find.
        QCOMPARE(calls[2], (QStringList{"-I", q(plugin)}));
        QCOMPARE(f.plugins().plugin_python_can_import(QStringLiteral("stem")), true);
    }

    // A stem.py planted where Python would look first (the working folder,
    // which sudo keeps and anyone may own, or PYTHONPATH) never runs: not in
    // the probe, not in the plugin.
    void planted_stem_never_runs_data() {
        QTest::addColumn<bool>("in_working_folder");
        QTest::newRow("working folder") << true;
        QTest::newRow("PYTHONPATH") << false;
    }
    void planted_stem_never_runs() {
        QFETCH(bool, in_working_folder);
        if (::access("/usr/bin/python3", X_OK) != 0)
            DUDIRID_REQUIRE(false, "/usr/bin/python3 is not installed");
        TempTree tree;
        AppFixture f(tree.paths(), {}, OPEN_WINDOW);
        tree.write(copy_path(tree, QStringLiteral("rotate-ip.py")),
                   "import stem\nprint('plugin ran')\n", 0700);
        QTemporaryDir planted;
        const std::string marker = planted.path().toStdString() + "/planted-code-ran";
        // Importing this file leaves the marker behind, whether the probe or the plugin did it.
        // The check therefore does not depend on what the log says.
        tree.write(planted.path().toStdString() + "/stem.py",
                   "open('" + marker + "', 'w').close()\n");
        // Kept so that it can be set again right after the click, before any check can leave the
        // function. The planted folder goes away with the test, and later tests must not be left
        // in it.
        const QString old_dir = QDir::currentPath();
        if (in_working_folder)
            QDir::setCurrent(planted.path());
        // Each row opens one way only: with the working folder in use, PYTHONPATH is unset, so a
        // failure points to its cause.
        EnvGuard python_path("PYTHONPATH", in_working_folder
                                               ? std::nullopt
                                               : std::optional(planted.path().toStdString()));
        EnvGuard path("PATH", "/usr/bin:/bin");
        click(f, QStringLiteral("Test-run rotate-ip.py"));
        QDir::setCurrent(old_dir);
        // Checked before the log: even where stem is not installed, the probe has already run and
        // would have picked up the planted file.
        QVERIFY2(!exists(marker), "the planted stem.py ran");
        const QStringList log = plugin_log(f);
        // The warning stands right after the start line. value(1) gives an empty text when the log
        // is shorter, so the test is harmless then. Without a real stem, the plugin's own output
        // cannot be compared.
        if (log.value(1).startsWith(QStringLiteral("[warn]")))
            DUDIRID_REQUIRE(false, "python3-stem is not installed for /usr/bin/python3");
        QCOMPARE(log,
                 (QStringList{start_line(QStringLiteral("rotate-ip.py")), "plugin ran", CLOSING}));
    }
};

// Supplies main with a QApplication, which has to exist before a fixture builds its first widget.
QTEST_MAIN(TestPlugins)
#include "test_plugins.moc"
