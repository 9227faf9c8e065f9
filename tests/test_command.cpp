// The command runner: status, captured output, its decoding, and the
// failure text of a command that cannot be run or read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <clocale>
#include <fstream>
#include <optional>

#include "system/child.hpp"
#include "system/command.hpp"
#include "system/plugin_run.hpp"
#include "system/text.hpp"
#include "system_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// In the scripts `$$` is the pid of this very bash, so a row can send itself a signal or look
// itself up under /proc without knowing its pid beforehand.
std::vector<std::string> bash(const std::string& script) {
    return {"bash", "-c", script};
}

// Rows carry a QStringList because QFETCH needs a type Qt's meta-object system knows. The strings
// leave as UTF-8, so bytes that are not valid UTF-8 cannot come this way; the test for those
// builds its vector by hand.
std::vector<std::string> to_vector(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

// Keeps NUL and undecodable bytes as they are. A QString would put replacement characters in their
// place and could make two different outputs compare equal.
QByteArray bytes(const std::string& s) {
    return QByteArray::fromStdString(s);
}

}  // namespace

// Qt Test calls the private slots in order of declaration, and a slot with a `_data` partner once
// for each of its rows. The class has no fields; what the tests share is the process itself: PATH
// and other variables, the effective user, the locale and the working folder. A test that changes
// one of these has to put it back, by a guard object or by hand, or the tests after it run under
// other conditions.
class TestCommand : public QObject {
    Q_OBJECT
  private slots:
    // A plugin's test-run: its lines until it ends, its window passes or it
    // is canceled.
    void test_run_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("window_ms");
        QTest::addColumn<int>("cancel_after");  // lines; -1: never
        QTest::addColumn<QStringList>("lines");
        // Pins the trimming of each line: "a" loses its two trailing spaces and "\tb\r" its CR,
        // while the leading tab stays because indentation carries meaning in a plugin's output.
        // "err" arrives through the same callback as standard output.
        QTest::newRow("ends by itself") << "printf 'a  \\n\\tb\\r\\n'; echo err >&2" << 20000 << -1
                                        << QStringList{"a", "\tb", "err"};
        // `exec` puts sleep in the shell's place under the same pid, so ending the child ends the
        // sleep too. As a separate process it could outlive the shell for the rest of its 30
        // seconds.
        QTest::newRow("window passes")
            << "echo one; exec sleep 30" << 300 << -1 << QStringList{"one"};
        // Both lines may already be waiting in the pipe, yet only "one" is delivered: once it is
        // in, the size of 1 reaches cancel_after and the cancel question must be asked before the
        // next line is handed over.
        QTest::newRow("canceled") << "echo one; echo two; exec sleep 30" << 20000 << 1
                                  << QStringList{"one"};
    }
    void test_run() {
        QFETCH(QString, script);
        QFETCH(int, window_ms);
        QFETCH(int, cancel_after);
        QFETCH(QStringList, lines);
        QStringList got;
        // The namespace is spelled out because the plain name would find this slot, not the
        // function under test. The two callbacks work together through `got`: one appends to it,
        // the other reads its size. With cancel_after at -1 the first half of the condition is
        // false, so such a run ends by itself or by its window.
        dudirid::test_run(
            {"sh", "-c", script.toStdString()}, std::chrono::milliseconds(window_ms),
            [&] { return cancel_after >= 0 && got.size() >= cancel_after; },
            [&](const std::string& line) { got << QString::fromStdString(line); });
        QCOMPARE(got, lines);
        reap_children();
    }

    void python_can_import() {
        const std::string python = which_path("python3");
        QVERIFY(!python.empty());
        // json belongs to Python's standard library, so this needs no extra package on the
        // machine.
        QVERIFY(dudirid::python_can_import(python, "json"));
        QVERIFY(!dudirid::python_can_import(python, "no_such_module_here"));
        // The name is never code.
        QVERIFY(!dudirid::python_can_import(python, "os; import sys"));
        // An empty path has to count as "cannot import" and not as a program to start.
        QVERIFY(!dudirid::python_can_import("", "json"));
    }

    void status_and_output_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("rc");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("exit status with output")
            << "echo hello; exit 3" << 3 << QByteArray("hello\n");
        QTest::newRow("error stream only")
            << "cat /nonexistent/dudirid" << 1
            << QByteArray("cat: /nonexistent/dudirid: No such file or directory\n");
        // The order holds only because both streams go into one pipe. With a pipe for each,
        // nothing would tell whether "b" came before or after "a".
        QTest::newRow("both streams in writing order")
            << "echo a; echo b >&2; echo c" << 0 << QByteArray("a\nb\nc\n");
        QTest::newRow("nothing printed") << "true" << 0 << QByteArray();
        // CR LF has to be taken as a pair before a lone CR is replaced, or "a\r\nb" would gain an
        // empty line. Here the four line ends, CR LF, CR, CR LF and a final CR with nothing after
        // it, give exactly four LF.
        QTest::newRow("CR LF and lone CR become LF")
            << "printf 'a\\r\\nb\\rc\\r\\n\\r'" << 0 << QByteArray("a\nb\nc\n\n");
        QTest::newRow("UTF-8 passes unchanged")
            << "printf 'caf\\xc3\\xa9 \\xe2\\x80\\x94\\n'" << 0 << QByteArray("café —\n");
        // Death by a signal is reported as the negative signal number, not in the shell's 128 + n
        // form, so it cannot be confused with an exit status. What was printed before the signal
        // is kept.
        QTest::newRow("signal 9") << "echo before; kill -9 $$" << -9 << QByteArray("before\n");
        QTest::newRow("signal 15") << "kill -15 $$" << -15 << QByteArray();
    }
    void status_and_output() {
        QFETCH(QString, script);
        QFETCH(int, rc);
        QFETCH(QByteArray, out);
        CmdResult r = run_cmd(bash(script.toStdString()));
        QCOMPARE(r.rc, rc);
        QCOMPARE(bytes(r.out), out);
    }

    void stdout_only_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("rc");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("status 0 drops the error stream")
            << "echo warn >&2; echo out" << 0 << QByteArray("out\n");
        // The script writes "warn" first, but the result has it last: with two pipes the order of
        // writing is lost, so the error stream is appended as a block after the output.
        QTest::newRow("other status: output, then the error stream")
            << "echo warn >&2; echo out; exit 4" << 4 << QByteArray("out\nwarn\n");
        // The byte 0xff can never occur in UTF-8. Were the error stream decoded before being
        // dropped, this successful command would come back as RC_NOT_RUN with a decoding error in
        // place of "out".
        QTest::newRow("dropped stream is not decoded")
            << "printf '\\xff' >&2; echo out" << 0 << QByteArray("out\n");
        // The error stream is dropped for status 0 alone; a negative status counts as a failure
        // like a positive one.
        QTest::newRow("signal keeps both")
            << "echo out; echo warn >&2; kill -9 $$" << -9 << QByteArray("out\nwarn\n");
    }
    void stdout_only() {
        QFETCH(QString, script);
        QFETCH(int, rc);
        QFETCH(QByteArray, out);
        CmdResult r = run_cmd(bash(script.toStdString()), {.stdout_only = true});
        QCOMPARE(r.rc, rc);
        QCOMPARE(bytes(r.out), out);
    }

    void failure_text_data() {
        QTest::addColumn<QStringList>("cmd");
        QTest::addColumn<bool>("redact");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing program")
            << QStringList{"dudirid-no-such-program", "x"} << false
            << "ERROR running ['dudirid-no-such-program', 'x']: No such file or directory: "
               "'dudirid-no-such-program'";
        // Only the printed form of the vector loses its last element; the elements before it stay,
        // so the message still tells which call failed.
        QTest::newRow("redact_last leaves the secret out")
            << QStringList{"dudirid-no-such-tor", "--hash-password", "s3cret pw"} << true
            << "ERROR running ['dudirid-no-such-tor', '--hash-password']: No such file or "
               "directory: 'dudirid-no-such-tor'";
        // printf gets the text ok\377\n and turns the octal escape into the byte 0xff, at position
        // 2 after "o" and "k". The program did run, but its output is replaced by the message and
        // the status becomes RC_NOT_RUN. In the quoted vector each backslash is doubled.
        QTest::newRow("output that is not UTF-8")
            << QStringList{"printf", "ok\\377\\n"} << false
            << "ERROR running ['printf', 'ok\\\\377\\\\n']: cannot decode byte 0xff at position 2 "
               "as UTF-8: invalid or incomplete sequence";
        // bash takes the word after the script as `$0`, which the script never uses. That puts a
        // secret at the end of the vector without changing what the command does.
        QTest::newRow("undecodable output, redacted")
            << QStringList{"bash", "-c", "printf '\\377'", "s3cret"} << true
            << "ERROR running ['bash', '-c', 'printf \\'\\\\377\\'']: cannot decode byte 0xff at "
               "position 0 as UTF-8: invalid or incomplete sequence";
        // One argument for each quoting rule: a single quote gets a backslash, tab and newline
        // their short escapes, other control characters \x and two hex digits. U+0085 is two bytes
        // in UTF-8 but is shown by its code point, as \x85; the printable é stays as it is.
        QTest::newRow("quotes and control characters")
            << QStringList{"dudirid-no-such-program",
                           "it's",
                           "tab\there\n",
                           QString(QChar(1)) + "\x7f",
                           QString(QChar(0x85)),
                           "café"}
            << false
            << "ERROR running ['dudirid-no-such-program', 'it\\'s', 'tab\\there\\n', '\\x01\\x7f', "
               "'\\x85', 'café']: No such file or directory: 'dudirid-no-such-program'";
    }
    void failure_text() {
        QFETCH(QStringList, cmd);
        QFETCH(bool, redact);
        QFETCH(QString, expected);
        // The vector goes to the runner without a shell, so quotes and backslashes in the expected
        // text come from the formatting of the message alone.
        CmdResult r = run_cmd(to_vector(cmd), {.redact_last = redact});
        QCOMPARE(r.rc, RC_NOT_RUN);
        QCOMPARE(QString::fromStdString(r.out), expected);
        if (redact)
            QVERIFY(r.out.find("s3cret") == std::string::npos);
    }

    void invalid_bytes_in_an_argument_keep_the_text_valid() {
        // The literal is in two pieces because a hex escape takes every hex digit that follows: in
        // one piece, "\xffb" would be read as a single, too large character. The final 0xc3 opens
        // a two-byte UTF-8 sequence that never gets its second byte, so it has to be escaped as
        // well.
        CmdResult r = run_cmd({"dudirid-no-such-program",
                               "a\xff"
                               "b\xc3"});
        QCOMPARE(r.rc, RC_NOT_RUN);
        QCOMPARE(
            QString::fromStdString(r.out),
            QStringLiteral("ERROR running ['dudirid-no-such-program', 'a\\xffb\\xc3']: No such "
                           "file or directory: 'dudirid-no-such-program'"));
    }

    void sudo_prefix_data() {
        QTest::addColumn<bool>("sudo");
        QTest::addColumn<bool>("as_root");
        QTest::addColumn<bool>("given");  // the vector itself starts with "sudo"
        QTest::addColumn<bool>("prefixed");
        QTest::newRow("not root, sudo asked") << true << false << false << true;
        QTest::newRow("not root, not asked") << false << false << false << false;
        // A vector that already names sudo is recognised without the option. It must come out as
        // one "sudo -A echo ...", not as sudo run by sudo.
        QTest::newRow("not root, a sudo vector") << false << false << true << true;
        QTest::newRow("root, sudo asked") << true << true << false << false;
        QTest::newRow("root, not asked") << false << true << false << false;
    }
    // Every sudo command of a non-root program asks for a password in the
    // program's own dialog and never on a terminal: "sudo -A" with the
    // helper and the command to show in its environment, standard input
    // from /dev/null and a process group of its own (so Ctrl+C in a
    // terminal does not reach it) in the program's session (where sudo
    // keeps the user's authentication for the next command).
    void sudo_prefix() {
        QFETCH(bool, sudo);
        QFETCH(bool, as_root);
        QFETCH(bool, given);
        QFETCH(bool, prefixed);
        if (as_root)
            DUDIRID_REQUIRE_ROOT("needs root");
        FakeBin bin;
        const std::string seen = bin.dir() + "/seen";
        // In /proc/$$/stat, counted from 0, field 4 is the process group and field 5 the session;
        // splitting at blanks works because the name in field 1, that of this script, has none.
        // Each check prints its line only if it holds, so a failed one shows as a missing line. At
        // the end `shift` drops "-A" and `exec` runs the command in the same process, so its
        // output and status reach run_cmd unchanged.
        bin.add_recorder(
            "sudo",
            "read -r -a st < /proc/$$/stat\n"
            "{ printf '%s\\n' \"${SUDO_ASKPASS-unset}\" \"${DUDIRID_ASKPASS_FOR-unset}\";"
            "  [ /proc/$$/fd/0 -ef /dev/null ] && echo 'stdin /dev/null';"
            "  [ \"${st[4]}\" = $$ ] && echo 'own group';"
            "  echo \"session ${st[5]}\"; } > '" +
                seen +
                "'\n"
                "shift; exec \"$@\"");
        EnvGuard path("PATH", bin.dir() + ":/usr/bin:/bin");
        // A helper the user has set up must give way to the program's own; the comparison below
        // would show this path if it were passed on.
        EnvGuard askpass("SUDO_ASKPASS", "/the/user/s/own");
        std::optional<NotRoot> not_root;
        if (!as_root)
            not_root.emplace();  // asked anew at each call
        // A shell anywhere on the way would choke on the lone quote or expand `$HOME`. Getting
        // both back literally shows that the arguments are passed on one by one.
        std::vector<std::string> cmd{"echo", "it's", "$HOME"};
        if (given)
            cmd.insert(cmd.begin(), "sudo");
        CmdResult r = run_cmd(cmd, {.sudo = sudo});
        not_root.reset();
        QCOMPARE(r.rc, 0);
        QCOMPARE(bytes(r.out), QByteArray("it's $HOME\n"));
        std::vector<QStringList> calls = bin.calls("sudo");
        QCOMPARE(calls.size(), std::size_t(prefixed ? 1 : 0));
        if (!prefixed)
            return;
        QCOMPARE(calls[0], (QStringList{"-A", "echo", "it's", "$HOME"}));
        QStringList lines = QString::fromStdString(slurp(seen)).split(u'\n', Qt::SkipEmptyParts);
        // The helper finds the command at the gate, not in the environment.
        QVERIFY2(lines.size() > 1 && lines[1].startsWith("dudirid-askpass/") &&
                     !lines[1].contains("echo"),
                 qPrintable(lines.join(u'|')));
        // The remaining lines can then be compared as a whole, which also catches a check that
        // printed nothing.
        lines.removeAt(1);
        // The session is that of the test program while the group is the child's own: the child
        // may be moved to a new group but must not start a new session.
        QCOMPARE(lines, (QStringList{QString::fromStdString(askpass_program()), "stdin /dev/null",
                                     "own group", "session " + QString::number(::getsid(0))}));
        QVERIFY(!askpass_program().empty());
    }

    // What sudo says when it cannot authenticate the user, or will not run
    // the command for them, gets the way out added; nothing else does.
    void sudo_refusal_data() {
        QTest::addColumn<QString>("printed");
        QTest::addColumn<int>("rc");
        QTest::addColumn<bool>("refused");  // one of sudo's refusals in the text
        QTest::newRow("cancelled")
            << "sudo: no password was provided\nsudo: a password is required\n"
            << 1 << true;
        QTest::newRow("three wrong passwords")
            << "Sorry, try again.\nSorry, try again.\nsudo: 3 incorrect password attempts\n"
            << 1 << true;
        // The only refusal here without a final newline: the added advice has to begin on a line
        // of its own even then. It also has the singular "attempt", where the row above has the
        // plural.
        QTest::newRow("one wrong password, then none")
            << "Sorry, try again.\nsudo: 1 incorrect password attempt" << 1 << true;
        QTest::newRow("no terminal and no helper")
            << "sudo: a terminal is required to read the password; either use the -S option to "
               "read from standard input or configure an askpass helper\n"
               "sudo: a password is required\n"
            << 1 << true;
        QTest::newRow("not in the sudoers file") << "alice is not in the sudoers file.\n"
                                                 << 1 << true;
        QTest::newRow("not in the sudoers file, older sudo")
            << "alice is not in the sudoers file.  This incident will be reported.\n"
            << 1 << true;
        QTest::newRow("command not allowed")
            << "Sorry, user alice is not allowed to execute '/usr/bin/apt update' as root on "
               "box.\n"
            << 1 << true;
        QTest::newRow("the command's own failure")
            << "cat: /etc/tor/torrc: No such file or directory\n"
            << 1 << false;
        QTest::newRow("a warning of sudo's") << "sudo: unable to resolve host box\n" << 1 << false;
        // A refusal counts only at the start of a line, so output that cites sudo's words further
        // in is left alone.
        QTest::newRow("a line that merely quotes one") << "note: sudo: a password is required\n"
                                                       << 1 << false;
        // `refused` describes the text by itself. With status 0 the command went through, so
        // sudo_refused still says yes but no advice is added.
        QTest::newRow("refusal text, yet success") << "sudo: a password is required\n" << 0 << true;
    }
    void sudo_refusal() {
        QFETCH(QString, printed);
        QFETCH(int, rc);
        QFETCH(bool, refused);
        const std::string text = printed.toStdString();
        QCOMPARE(sudo_refused(text), refused);
        FakeBin bin;
        // The text travels in a variable and not inside the script, since it contains quotes and
        // newlines that the shell would interpret. printf '%s' also adds no newline, which the row
        // without one depends on.
        bin.add("sudo", "printf '%s' \"$OUT\" >&2; exit " + std::to_string(rc));
        EnvGuard path("PATH", bin.dir() + ":/usr/bin:/bin");
        EnvGuard out("OUT", text);
        // Not through sudo, the same text is the command's own.
        CmdResult plain = run_cmd({"sudo", "true"});
        // Checked for root alone: for anyone else a vector that starts with sudo is itself treated
        // as a sudo command, as sudo_prefix shows, and could get the advice added.
        if (::geteuid() == 0)
            QCOMPARE(plain.out, text);
        NotRoot not_root;
        for (bool stdout_only : {false, true}) {
            CmdResult r = run_cmd({"true"}, {.sudo = true, .stdout_only = stdout_only});
            QCOMPARE(r.rc, rc);
            // Everything the fake sudo prints goes to the error stream, so stdout_only with status
            // 0 leaves nothing. In the other three combinations of mode and success the whole text
            // is expected.
            std::string expected = stdout_only && rc == 0 ? std::string() : text;
            if (refused && rc != 0)
                expected += std::string(text.ends_with('\n') ? "" : "\n") +
                            "To work as root without sudo, use Run as Admin.\n";
            QCOMPARE(r.out, expected);
        }
    }

    void missing_sudo() {
        FakeBin empty;
        // PATH holds nothing but an empty folder, so cat could not be found either. The message
        // has to name sudo, the program that was actually to be started, and show the vector with
        // its prefix.
        EnvGuard path("PATH", empty.dir());
        NotRoot not_root;
        CmdResult r = run_cmd({"cat", "/etc/tor/torrc"}, {.sudo = true});
        QCOMPARE(r.rc, RC_NOT_RUN);
        QCOMPARE(QString::fromStdString(r.out),
                 QStringLiteral("ERROR running ['sudo', '-A', 'cat', '/etc/tor/torrc']: No such "
                                "file or directory: 'sudo'"));
        // With the secret last, as the hashing call has it.
        r = run_cmd({"tor", "--hash-password", "pw"}, {.sudo = true, .redact_last = true});
        // Redaction counts from the end of the finished vector: adding "sudo -A" in front must not
        // shift it onto another argument.
        QCOMPARE(QString::fromStdString(r.out),
                 QStringLiteral("ERROR running ['sudo', '-A', 'tor', '--hash-password']: No such "
                                "file or directory: 'sudo'"));
    }

    void big_output_on_both_streams_data() {
        QTest::addColumn<bool>("stdout_only");
        QTest::newRow("one pipe") << false;
        QTest::newRow("two pipes") << true;
    }
    void big_output_on_both_streams() {
        QFETCH(bool, stdout_only);
        // Far more than a pipe holds, on the error stream first: a reader that
        // waited on standard output alone would never see it end.
        const std::size_t n = 1 << 20;
        // Each stream carries 1 MiB, while a Linux pipe holds 64 KiB by default. The shell gets to
        // the second half only when all of the first has been read, so both pipes have to be
        // drained as data comes in.
        CmdResult r =
            run_cmd(bash("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' e >&2; " +
                         "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' o"),
                    {.stdout_only = stdout_only});
        QCOMPARE(r.rc, 0);
        // One pipe gives all "e" followed by all "o", 2 MiB together; with two pipes the status 0
        // drops the "e" half and 1 MiB is left.
        std::string expected =
            stdout_only ? std::string(n, 'o') : std::string(n, 'e') + std::string(n, 'o');
        // The sizes are compared first, and the contents with QVERIFY, so a failure prints two
        // numbers or an expression and not megabytes of text.
        QCOMPARE(r.out.size(), expected.size());
        QVERIFY(r.out == expected);
    }

    // Every way the program starts a child hands it the standard streams
    // and none of the program's other descriptors, whatever a library opened
    // without close-on-exec: commands, a plugin's test-run, the relaunch.
    void child_gets_only_the_standard_descriptors_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("command, one pipe") << "run_cmd";
        QTest::newRow("command, two pipes") << "run_cmd stdout_only";
        QTest::newRow("test-run") << "MergedChild";
        QTest::newRow("relaunch, the program's own streams") << "spawn_process";
        QTest::newRow("command with input") << "run_cmd input";
        QTest::newRow("command as another user") << "run_cmd as_user";
    }
    void child_gets_only_the_standard_descriptors() {
        QFETCH(QString, way);
        if (way == QLatin1String("run_cmd as_user") && ::geteuid() != 0)
            QSKIP("needs root");
        QTemporaryDir dir;
        ::chmod(dir.path().toLocal8Bit().constData(), 0777);
        // The child reports through a file because its standard streams are part of what is
        // tested, and some of these ways give no output back.
        const std::string report = dir.path().toStdString() + "/fds";
        int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
        // Were one of the standard streams closed in the test itself, open would return its
        // number, and the leak could not be told from a stream the child should have.
        QVERIFY(leaky > 2);
        std::string script;
        // open returns the lowest free number, so descriptors that the program opens for the child
        // afterwards, such as pipe ends, come above `leaky`. The four extra numbers look for
        // those: with `leaky` at 7, the script tries 0 to 11.
        for (int fd = 0; fd <= leaky + 4; ++fd)
            script += "[ -e /proc/$$/fd/" + std::to_string(fd) +
                      " ] && echo open:" + std::to_string(fd) + " >> '" + report + "'; ";
        // `-ef` holds when both paths lead to the same file, so "stdin" is written when the child
        // still has the program's own standard input. The closing "end" proves that the script ran
        // through, and that a short list does not come from one broken off.
        script += "[ /proc/$$/fd/0 -ef /proc/" + std::to_string(::getpid()) +
                  "/fd/0 ] && echo stdin >> '" + report + "'; echo end >> '" + report + "'";
        if (way == QLatin1String("run_cmd")) {
            run_cmd(bash(script));
        } else if (way == QLatin1String("run_cmd stdout_only")) {
            run_cmd(bash(script), {.stdout_only = true});
        } else if (way == QLatin1String("run_cmd input")) {
            run_cmd(bash(script), {.input = "x"});
        } else if (way == QLatin1String("run_cmd as_user")) {
            run_cmd(bash(script), {.as_user = "nobody"});
        } else if (way == QLatin1String("MergedChild")) {
            MergedChild child(bash(script));
            // The report may be read only after the child has ended, or the list could still be
            // growing.
            QTRY_VERIFY_WITH_TIMEOUT(!child.running(), 10000);
        } else {
            wait_for_exit(spawn_process(bash(script), -1, -1));
        }
        ::close(leaky);
        // The order is that in which the script writes its lines, so a leaked descriptor would
        // stand between "open:2" and the rest.
        QStringList expected{"open:0", "open:1", "open:2", "stdin", "end"};
        // Another user may not look at the program's own descriptors.
        if (way == QLatin1String("run_cmd input") || way == QLatin1String("run_cmd as_user"))
            expected.removeAll(QStringLiteral("stdin"));
        QCOMPARE(QString::fromStdString(slurp(report)).split(u'\n', Qt::SkipEmptyParts), expected);
    }

    // Bytes for the command's standard input arrive as they are, however
    // many, while its output is read; a command that reads none of them
    // neither blocks nor breaks the program.
    void input_reaches_the_command_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        // 16 bytes times 2^18 are 4 MiB, many times what a pipe holds, so neither side can finish
        // without the other.
        const QByteArray big = QByteArray("0123456789abcdef").repeated(1 << 18);
        // The length is given because the constructor would otherwise stop at the NUL after "a".
        // The eight bytes are the seven written out and the literal's own closing NUL.
        QTest::newRow("bytes as they are")
            << "cat" << QByteArray("a\0b\xff\r\nc", 8) << QByteArray("a\0b\xff\r\nc", 8);
        // An empty input is still an input: cat must see its end at once and not wait on the
        // program's own standard input.
        QTest::newRow("empty: the input ends at once") << "cat" << QByteArray() << QByteArray();
        // cat stops reading when its output pipe is full. A runner that wrote all the input before
        // reading any output would then wait for cat while cat waits for it.
        QTest::newRow("4 MB through, while the output is read") << "cat" << big << big;
        // echo exits with the input unread. Writing to a pipe without a reader raises SIGPIPE,
        // which by default ends the writing program, here the test itself.
        QTest::newRow("4 MB, not read") << "echo done" << big << QByteArray("done\n");
    }
    void input_reaches_the_command() {
        QFETCH(QString, script);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        // Without raw_output the 0xff would be a decoding error and the CR LF would shrink to LF.
        CmdResult r =
            run_cmd(bash(script.toStdString()), {.raw_output = true, .input = input.toStdString()});
        QCOMPARE(r.rc, 0);
        QVERIFY(bytes(r.out) == output);
    }

    // At its time limit a command is ended with everything it started,
    // also what ignores SIGTERM or no longer holds the output, and the
    // result says so; one that ends in time is not touched.
    void time_limit_ends_the_whole_group_data() {
        QTest::addColumn<QString>("script");  // writes the pid of what it started to $1
        QTest::addColumn<bool>("timed_out");
        QTest::newRow("ends in time") << "sleep 0.1 & echo $! > \"$1\"; wait; echo done" << false;
        QTest::newRow("runs on") << "sleep 300 & echo $! > \"$1\"; wait" << true;
        // An ignored signal stays ignored in the programs a shell starts, so the sleep is deaf to
        // SIGTERM as well, and only SIGKILL ends the two.
        QTest::newRow("ignores SIGTERM")
            << "trap '' TERM; sleep 300 & echo $! > \"$1\"; wait" << true;
        // Both output streams reach their end at once although the processes run on. The end of
        // the output must not be taken for the end of the command, or the limit would never apply.
        QTest::newRow("output closed, runs on")
            << "sleep 300 >/dev/null 2>&1 & echo $! > \"$1\"; exec >&- 2>&-; wait" << true;
    }
    void time_limit_ends_the_whole_group() {
        QFETCH(QString, script);
        QFETCH(bool, timed_out);
        QTemporaryDir dir;
        const std::string pid_file = dir.path().toStdString() + "/pid";
        // The second "bash" fills `$0`, which makes the path of the pid file `$1`. The limit of 60
        // seconds for the row that ends in time is far above its 0.1 seconds, so a slow machine
        // does not trip it.
        CmdResult r = run_cmd({"bash", "-c", script.toStdString(), "bash", pid_file},
                              {.time_limit = std::chrono::milliseconds(timed_out ? 1000 : 60000)});
        QCOMPARE(r.timed_out, timed_out);
        if (!timed_out) {
            QCOMPARE(r.rc, 0);
            QCOMPARE(bytes(r.out), QByteArray("done\n"));
        }
        const pid_t started = std::stoi(slurp(pid_file));
        // An ended process keeps its entry under /proc as a zombie, state Z, until its parent
        // collects it, so that counts as gone too. Reading word by word works because the name,
        // "(sleep)", has no blank in it.
        auto gone = [started] {
            std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
            std::string pid, name, state;
            return !(stat >> pid >> name >> state) || state == "Z";
        };
        // Polled because the sleep loses its parent when bash is killed: another process adopts it
        // and collects it at a time the test does not control.
        QTRY_VERIFY_WITH_TIMEOUT(gone(), 5000);
    }

    // As another user: root gives up root in the child (groups, ids, HOME),
    // anyone else asks sudo, unless already that user.
    void as_user_data() {
        QTest::addColumn<bool>("as_root");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("sudo");  // what sudo was asked, or none
        QTest::newRow("root gives up root") << true << "nobody" << QStringList{};
        QTest::newRow("another user asks sudo")
            << false << "root" << QStringList{"-u", "root", "bash"};
        QTest::newRow("the same user runs it") << false << "nobody" << QStringList{};
    }
    void as_user() {
        QFETCH(bool, as_root);
        QFETCH(QString, user);
        QFETCH(QStringList, sudo);
        if (::geteuid() != 0)
            QSKIP("needs root");
        FakeBin bin;
        // This sudo drops "-u" and the name and runs the rest without changing the user. The ids
        // printed in the sudo row therefore say nothing about the switch, and only the root row
        // compares them.
        bin.add_sudo("[ \"$1\" = -u ] && shift 2\nexec \"$@\"");
        EnvGuard path("PATH", bin.dir() + ":/usr/bin:/bin");
        std::optional<NotRoot> not_root;
        if (!as_root)
            not_root.emplace();
        const std::string script = "id -u; id -g; id -G; echo \"$HOME\" \"$USER\"";
        CmdResult r = run_cmd(bash(script), {.as_user = user.toStdString()});
        not_root.reset();
        QCOMPARE(r.rc, 0);
        std::vector<QStringList> calls = bin.calls("sudo");
        QCOMPARE(calls.size(), std::size_t(sudo.isEmpty() ? 0 : 1));
        if (!sudo.isEmpty())
            QCOMPARE(calls[0].mid(0, 3), sudo);
        if (as_root) {
            // The expected values come from the user database. A child that changed its user id
            // alone would still print root's groups and root's HOME here.
            ChildUser u = lookup_user(user.toStdString());
            QStringList groups;
            for (gid_t g : u.groups)
                groups << QString::number(g);
            QCOMPARE(QString::fromStdString(r.out), QStringLiteral("%1\n%2\n%3\n%4 %5\n")
                                                        .arg(u.uid)
                                                        .arg(u.gid)
                                                        .arg(groups.join(u' '))
                                                        .arg(QString::fromStdString(u.home), user));
        }
    }

    void unknown_user() {
        if (::geteuid() != 0)
            QSKIP("needs root");
        // Root only, because anyone else would hand the unknown name to sudo, and the message
        // would be sudo's. Here the lookup fails before anything is started, hence RC_NOT_RUN.
        CmdResult r = run_cmd({"true"}, {.as_user = "dudirid-no-such-user"});
        QCOMPARE(r.rc, RC_NOT_RUN);
        QCOMPARE(QString::fromStdString(r.out),
                 QStringLiteral("ERROR running ['true']: No such user: 'dudirid-no-such-user'"));
    }

    void environment_and_working_folder_inherited() {
        EnvGuard probe("DUDIRID_PROBE", "x y");
        // `pwd -P` resolves symbolic links, as getcwd does. Plain `pwd` could print the path the
        // user came by and differ from it.
        CmdResult r = run_cmd(bash("echo \"$DUDIRID_PROBE\"; pwd -P"));
        char cwd[4096];
        QVERIFY(::getcwd(cwd, sizeof cwd) != nullptr);
        QCOMPARE(QString::fromStdString(r.out),
                 QString::fromStdString("x y\n" + std::string(cwd) + "\n"));
    }

    // The locale's encoding is read before Qt starts and kept, whatever the
    // locale is switched to afterwards (as later Qt releases do to a locale
    // that is not UTF-8).
    void locale_encoding_is_kept_from_before_qt_starts() {
        {
            EnvGuard all("LC_ALL", "C");
            keep_locale_encoding();
            ::setlocale(LC_ALL, "C.UTF-8");
            // ANSI_X3.4-1968 is the C library's name for plain ASCII, the encoding of the C
            // locale. Getting it after the switch to C.UTF-8 shows that the decoder uses the kept
            // value and does not ask the locale again.
            QCOMPARE(QString::fromStdString(LocaleDecoder().codeset()),
                     QStringLiteral("ANSI_X3.4-1968"));
        }
        // The kept encoding belongs to the whole process. Without reading it again, now that the
        // block has given LC_ALL back, the tests below would go on with ASCII. The check that
        // follows needs the test to be started in a UTF-8 locale.
        keep_locale_encoding();
        ::setlocale(LC_ALL, "");
        QCOMPARE(QString::fromStdString(LocaleDecoder().codeset()), QStringLiteral("UTF-8"));
    }

    // A relative PATH entry is looked up from the working folder, which may
    // be anyone's: a tor planted there must not receive the password.
    void relative_path_entries_never_run() {
        QTemporaryDir work;
        const std::string dir = work.path().toStdString();
        const std::string marker = dir + "/planted-tor-ran";
        QVERIFY(QDir(work.path()).mkdir(QStringLiteral("bin")));
        const std::string planted = dir + "/bin/tor";
        // The stream is a temporary, closed at the end of this statement; Linux refuses to run a
        // file that is still open for writing. Its arguments would land in the marker, so the
        // marker's existence means the password was handed over.
        std::ofstream(planted) << "#!/bin/bash\necho \"$@\" > '" << marker << "'\n";
        QCOMPARE(::chmod(planted.c_str(), 0755), 0);
        const QString old_dir = QDir::currentPath();
        QDir::setCurrent(work.path());
        // From the new working folder "bin" leads straight to the planted, executable tor. Only
        // the rule that relative entries are skipped keeps it from being found.
        EnvGuard path("PATH", "bin:.");
        CmdResult r = run_cmd({"tor", "--hash-password", "s3cret"}, {.redact_last = true});
        // Back before the checks, because a failed QCOMPARE leaves the function at once and would
        // leave the later tests in a folder that is about to be deleted.
        QDir::setCurrent(old_dir);
        QCOMPARE(r.rc, RC_NOT_RUN);
        QVERIFY(!exists(marker));
    }
};

// Starts a QCoreApplication without any GUI, so these tests run on a machine that has no display.
QTEST_GUILESS_MAIN(TestCommand)
#include "test_command.moc"
