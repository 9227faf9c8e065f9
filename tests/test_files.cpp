// Reading, backing up and replacing the live files. The same binary runs as
// root (direct route) and as the unprivileged test user through the real
// sudo against root-owned files (test_files_as_user); tests of the sudo
// route's own texts use small fakes and run on both.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <ctime>
#include <functional>

#include "system/failure.hpp"
#include "system/files.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

bool running_as_root() {
    return ::geteuid() == 0;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

// The message of the Failure `f` throws, or nothing when it succeeds.
std::optional<std::string> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Failure& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The names a file made within the next few seconds may get.
std::vector<std::string> stamps_ahead(int seconds) {
    std::vector<std::string> out;
    std::time_t now = std::time(nullptr);
    for (int i = 0; i < seconds; ++i) {
        std::time_t t = now + i;
        std::tm local{};
        ::localtime_r(&t, &local);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &local);
        out.emplace_back(buf);
    }
    return out;
}

QStringList temp_files(const std::string& base) {
    return list_dir(base).filter(QRegularExpression(QStringLiteral("^\\.dudirid_tmp_")));
}

const QString TMP_RE = QStringLiteral("\\.dudirid_tmp_\\d{4}-\\d{2}-\\d{2}_\\d{6}\\.txt");

// A root test run takes the sudo route as nobody (NotRoot): the tree is
// opened so that nobody may write the program's folder.
void share_with_nobody(const TempTree& tree) {
    if (!running_as_root())
        return;
    std::string top = tree.base().substr(0, tree.base().rfind('/'));
    if (::chmod(top.c_str(), 0755) != 0 || ::chown(tree.base().c_str(), NotRoot::NOBODY, 0) != 0)
        throw std::runtime_error("cannot share the tree");
}

// A read's outcome against a table's expectation: "FAIL:" and the message,
// or the text read.
void check_read(const std::optional<std::string>& failure, const std::string& text,
                const QString& expected) {
    if (expected.startsWith("FAIL:")) {
        QVERIFY(failure.has_value());
        QCOMPARE(QString::fromStdString(*failure), expected.mid(5));
    } else {
        QVERIFY2(!failure, failure ? failure->c_str() : "");
        QCOMPARE(QString::fromStdString(text), expected);
    }
}

}  // namespace

class TestFiles : public QObject {
    Q_OBJECT
  private slots:
    // Expected texts: "FAIL:" and the message for a failure; {path} stands
    // for the live file.
    void read_live_file_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("as_root");
        QTest::addColumn<QString>("not_root");
        QTest::newRow("CR LF and lone CR") << QByteArray("a\r\nb\rc\r\n") << true << "a\nb\nc\n"
                                           << "a\nb\nc\n";
        QTest::newRow("not UTF-8") << QByteArray("ok\xff\n") << true << QStringLiteral("ok\uFFFD\n")
                                   << "FAIL:ERROR running ['sudo', 'cat', '{path}']: cannot decode "
                                      "byte 0xff at position 2 "
                                      "as UTF-8: invalid or incomplete sequence";
        QTest::newRow("empty") << QByteArray() << true << ""
                               << "";
        QTest::newRow("no final line feed") << QByteArray(" x ") << true << " x "
                                            << " x ";
        QTest::newRow("missing") << QByteArray() << false
                                 << "FAIL:No such file or directory: '{path}'"
                                 << "FAIL:cat: {path}: No such file or directory";
    }
    void read_live_file() {
        QFETCH(QByteArray, content);
        QFETCH(bool, present);
        QFETCH(QString, as_root);
        QFETCH(QString, not_root);
        TempTree tree;
        LiveFiles live(tree);
        std::string path = live.dir() + "/torrc";
        if (present)
            live.make("torrc", content.toStdString(), 0600);
        QString expected = (running_as_root() ? as_root : not_root).replace("{path}", q(path));
        std::string text;
        auto failure = failure_of([&] { text = dudirid::read_live_file(path); });
        check_read(failure, text, expected);
    }

    void read_through_sudo_data() {
        QTest::addColumn<QString>("sudo");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("warning on the error stream is no part of the text")
            << "echo 'sudo: unable to resolve host box: Name or service not known' >&2; exec \"$@\""
            << true << "line 1\n\nline 3  \n";
        QTest::newRow("failing read that printed nothing") << "exit 1" << true << "FAIL:";
        QTest::newRow("failing read shows what went to the error stream")
            << "echo 'sudo: a warning' >&2; exec \"$@\"" << false
            << "FAIL:sudo: a warning\ncat: {path}: No such file or directory";
    }
    void read_through_sudo() {
        QFETCH(QString, sudo);
        QFETCH(bool, present);
        QFETCH(QString, expected);
        TempTree tree;
        std::string path = tree.paths().TORRC_PATH;
        if (present)
            tree.write(path, "line 1\n\nline 3  \n");
        FakeBin bin;
        bin.add_recorder("sudo", sudo.toStdString());
        EnvGuard env("PATH", bin.dir() + ":/usr/bin:/bin");
        share_with_nobody(tree);
        std::string text;
        std::optional<std::string> failure;
        {
            NotRoot not_root;
            failure = failure_of([&] { text = dudirid::read_live_file(path); });
        }
        QCOMPARE(bin.calls("sudo"), (std::vector<QStringList>{{"cat", q(path)}}));
        expected.replace("{path}", q(path));
        check_read(failure, text, expected);
    }

    void backup_copies_content_mode_and_times() {
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        const std::string content = "SocksPort 9050\r\n# café\n";
        std::string src = live.make("torrc", content, 0600);
        if (running_as_root()) {
            // Someone else's file with its own mode, old times and an
            // attribute: the copy is root's, with the rest kept.
            QCOMPARE(::chown(src.c_str(), 1234, 1234), 0);
            QCOMPARE(::chmod(src.c_str(), 0640), 0);
            timespec times[2] = {{1000000000, 111}, {1000000001, 222}};
            QCOMPARE(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
            QCOMPARE(::setxattr(src.c_str(), "user.dudirid", "kept", 4, 0), 0);
        }
        struct stat before = stat_of(src);
        std::string first = now_stamp();
        std::string backup = backup_file(p, src, "prewrite");
        std::string last = now_stamp();

        QStringList names = list_dir(p.BACKUPS_DIR);
        QCOMPARE(names.size(), 1);
        QVERIFY2(names[0] == q("torrc.prewrite." + first + ".bak") ||
                     names[0] == q("torrc.prewrite." + last + ".bak"),
                 qPrintable(names[0]));
        QCOMPARE(q(backup), q(p.BACKUPS_DIR + "/") + names[0]);
        struct stat st = stat_of(backup);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_mode & 07777, running_as_root() ? 0640u : 0600u);
        QCOMPARE(st.st_uid, 0u);
        QCOMPARE(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(st.st_atim.tv_sec, before.st_atim.tv_sec);
        QCOMPARE(st.st_atim.tv_nsec, before.st_atim.tv_nsec);
        QCOMPARE(st.st_size, static_cast<off_t>(content.size()));
        if (running_as_root()) {
            QCOMPARE(slurp(backup), content);
            char value[16] = {};
            QCOMPARE(::getxattr(backup.c_str(), "user.dudirid", value, sizeof value), ssize_t(4));
            QCOMPARE(QByteArray(value), QByteArray("kept"));
        }
    }

    void two_backups_within_one_second_leave_the_later_copy() {
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        const std::string later = "second, longer";
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (const QString& name : list_dir(p.BACKUPS_DIR))
                QFile::remove(q(p.BACKUPS_DIR + "/") + name);
            std::string start = now_stamp();
            std::string src = live.make("torrc", "first", 0600);
            std::string one = backup_file(p, src, "prewrite");
            live.make("torrc", later, 0600);
            std::string two = backup_file(p, src, "prewrite");
            if (now_stamp() != start)
                continue;  // crossed a second: try again
            QCOMPARE(two, one);
            QCOMPARE(list_dir(p.BACKUPS_DIR).size(), 1);
            QCOMPARE(stat_of(two).st_size, static_cast<off_t>(later.size()));
            QCOMPARE(mode_of(two), 0600);
            if (running_as_root())
                QCOMPARE(slurp(two), later);
            return;
        }
        QFAIL("never two backups within one second");
    }

    void backup_of_a_missing_file_makes_nothing() {
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        auto failure = failure_of([&] { backup_file(p, p.TORRC_PATH, "prewrite"); });
        QVERIFY(failure.has_value());
        QCOMPARE(q(*failure),
                 running_as_root()
                     ? q("No such file or directory: '" + p.TORRC_PATH + "'")
                     : q("cp: cannot stat '" + p.TORRC_PATH + "': No such file or directory"));
        QVERIFY(QFileInfo(q(p.BACKUPS_DIR)).isDir());
        QCOMPARE(list_dir(p.BACKUPS_DIR), QStringList());
        QVERIFY(!exists(p.TORRC_PATH));
    }

    void write_protected_file_data() {
        QTest::addColumn<bool>("folder_present");
        QTest::addColumn<QString>("as_root");
        QTest::addColumn<QString>("not_root");
        QTest::newRow("0600 live file becomes 0644") << true << ""
                                                     << "";
        QTest::newRow("folder of the live file missing")
            << false << "No such file or directory: '{dest}'"
            << "install: cannot create regular file '{dest}': No such file or directory";
    }
    void write_protected_file() {
        QFETCH(bool, folder_present);
        QFETCH(QString, as_root);
        QFETCH(QString, not_root);
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        std::string dest =
            folder_present ? live.make("torrc", "old text\n", 0600) : live.dir() + "/missing/torrc";
        if (folder_present && running_as_root())
            QCOMPARE(::chown(dest.c_str(), 1234, 5678), 0);
        const std::string content = "SocksPort 9050\n# café — new\n";
        QString expected = (running_as_root() ? as_root : not_root).replace("{dest}", q(dest));

        auto failure = failure_of([&] { dudirid::write_protected_file(p, dest, content); });
        QCOMPARE(temp_files(p.BASE_DIR), QStringList());
        if (!expected.isEmpty()) {
            QVERIFY(failure.has_value());
            QCOMPARE(q(*failure), expected);
            QVERIFY(!exists(dest));
            return;
        }
        QVERIFY2(!failure, failure ? failure->c_str() : "");
        QCOMPARE(live.read(dest), content);
        struct stat st = stat_of(dest);
        QCOMPARE(st.st_mode & 07777, 0644u);
        // As root the file is overwritten in place; install makes a new one.
        QCOMPARE(st.st_uid, running_as_root() ? 1234u : 0u);
        QCOMPARE(st.st_gid, running_as_root() ? 5678u : 0u);
    }

    // The sudo route's own texts, with fake cp and install that print what
    // the row says; the fake install also notes the temporary file's mode.
    void sudo_route_with_fakes_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("write succeeds") << "write"
                                        << "exit 0"
                                        << "";
        QTest::newRow("write fails silently") << "write"
                                              << "exit 3"
                                              << "Write failed (rc=3)";
        QTest::newRow("write fails with a message")
            << "write"
            << "printf '\\n install: cannot create regular file  \\n' >&2; exit 1"
            << "install: cannot create regular file";
        QTest::newRow("backup succeeds") << "backup"
                                         << "exit 0"
                                         << "";
        QTest::newRow("backup fails silently") << "backup"
                                               << "exit 4"
                                               << "Backup failed (rc=4)";
        QTest::newRow("backup fails with a message")
            << "backup"
            << "echo 'cp: error writing: No space left on device' >&2; exit 1"
            << "cp: error writing: No space left on device";
    }
    void sudo_route_with_fakes() {
        QFETCH(QString, op);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        TempTree tree;
        const Paths& p = tree.paths();
        tree.write(p.TORRC_PATH, "live\n", 0600);
        FakeBin bin;
        bin.add_recorder("sudo", "exec \"$@\"");
        bin.add("install",
                "stat -c %a \"$3\" > '" + bin.dir() + "/tmp_mode'\n" + body.toStdString());
        bin.add("cp", body.toStdString());
        EnvGuard env("PATH", bin.dir() + ":/usr/bin:/bin");
        share_with_nobody(tree);
        std::string backup;
        std::optional<std::string> failure;
        {
            NotRoot not_root;
            // Owner-only whatever the file-creation mask says.
            Umask open_umask(0);
            failure = failure_of([&] {
                if (op == "write")
                    dudirid::write_protected_file(p, p.TORRC_PATH, "new\n");
                else
                    backup = backup_file(p, p.TORRC_PATH, "prewrite");
            });
        }
        if (expected.isEmpty())
            QVERIFY2(!failure, failure ? failure->c_str() : "");
        else
            QCOMPARE(q(failure.value_or("(no failure)")), expected);

        std::vector<QStringList> calls = bin.calls("sudo");
        QCOMPARE(calls.size(), std::size_t(1));
        const QStringList& call = calls[0];
        if (op == "write") {
            QCOMPARE(call.size(), 5);
            QCOMPARE(call.mid(0, 3), (QStringList{"install", "-m", "0644"}));
            QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(q(p.BASE_DIR + "/")) +
                                        TMP_RE + "$")
                         .match(call[3])
                         .hasMatch(),
                     qPrintable(call[3]));
            QCOMPARE(call[4], q(p.TORRC_PATH));
            QCOMPARE(QString::fromStdString(slurp(bin.dir() + "/tmp_mode")).trimmed(),
                     QStringLiteral("600"));
            QCOMPARE(temp_files(p.BASE_DIR), QStringList());
        } else {
            QCOMPARE(call.size(), 4);
            QCOMPARE(call.mid(0, 3), (QStringList{"cp", "-a", q(p.TORRC_PATH)}));
            QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(q(p.BACKUPS_DIR + "/")) +
                                        "torrc\\.prewrite\\.\\d{4}-\\d{2}-\\d{2}_\\d{6}\\.bak$")
                         .match(call[3])
                         .hasMatch(),
                     qPrintable(call[3]));
            if (expected.isEmpty())
                QCOMPARE(q(backup), call[3]);
        }
        QCOMPARE(slurp(p.TORRC_PATH), std::string("live\n"));
    }

    void program_folder_not_writable() {
        TempTree tree;
        const Paths& p = tree.paths();
        tree.write(p.TORRC_PATH, "live\n", 0644);
        FakeBin bin;
        bin.add_recorder("sudo", "exec \"$@\"");
        EnvGuard env("PATH", bin.dir() + ":/usr/bin:/bin");
        // As root: nobody may enter the tree but not write the root-owned
        // program folder. As the test user: the folder is made read-only.
        if (running_as_root()) {
            std::string top = p.BASE_DIR.substr(0, p.BASE_DIR.rfind('/'));
            QCOMPARE(::chmod(top.c_str(), 0755), 0);
        } else {
            QCOMPARE(::chmod(p.BASE_DIR.c_str(), 0555), 0);
        }
        QStringList before = list_dir(p.BASE_DIR);
        std::optional<std::string> write_failure, backup_failure;
        {
            NotRoot not_root;
            write_failure =
                failure_of([&] { dudirid::write_protected_file(p, p.TORRC_PATH, "new\n"); });
            backup_failure = failure_of([&] { backup_file(p, p.TORRC_PATH, "prewrite"); });
        }
        ::chmod(p.BASE_DIR.c_str(), 0755);
        QVERIFY(write_failure.has_value());
        QVERIFY2(QRegularExpression("^Permission denied: '" +
                                    QRegularExpression::escape(q(p.BASE_DIR + "/")) + TMP_RE + "'$")
                     .match(q(*write_failure))
                     .hasMatch(),
                 write_failure->c_str());
        QCOMPARE(q(backup_failure.value_or("(no failure)")),
                 q("Permission denied: '" + p.PLUGINS_DIR + "'"));
        QVERIFY(bin.calls("sudo").empty());
        QCOMPARE(list_dir(p.BASE_DIR), before);
        QCOMPARE(slurp(p.TORRC_PATH), std::string("live\n"));
    }

    void planted_symlink_is_never_written_through_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("error");
        QTest::newRow("at the backup path") << "backup"
                                            << "Too many levels of symbolic links";
        QTest::newRow("as the backups folder") << "folder"
                                               << "Not a directory";
        QTest::newRow("at the temporary path") << "temp"
                                               << "Too many levels of symbolic links";
    }
    void planted_symlink_is_never_written_through() {
        QFETCH(QString, where);
        QFETCH(QString, error);
        if (!running_as_root())
            QSKIP("the direct route runs as root only");
        TempTree tree;
        const Paths& p = tree.paths();
        tree.write(p.TORRC_PATH, "live\n", 0600);
        std::string victim = tree.write("victim", "precious\n", 0640);
        std::string victim_dir = tree.etc() + "/victim_dir";
        QVERIFY(QDir().mkpath(q(victim_dir)));
        std::vector<std::string> links;
        if (where == "folder") {
            links.push_back(p.BACKUPS_DIR);
            QCOMPARE(::symlink(victim_dir.c_str(), p.BACKUPS_DIR.c_str()), 0);
        } else {
            ensure_dirs(p);
            for (const std::string& stamp : stamps_ahead(5)) {
                std::string at = where == "backup"
                                     ? p.BACKUPS_DIR + "/torrc.prewrite." + stamp + ".bak"
                                     : p.BASE_DIR + "/.dudirid_tmp_" + stamp + ".txt";
                links.push_back(at);
                QCOMPARE(::symlink(victim.c_str(), at.c_str()), 0);
            }
        }
        auto failure = failure_of([&] {
            if (where == "temp")
                dudirid::write_protected_file(p, p.TORRC_PATH, "new\n");
            else
                backup_file(p, p.TORRC_PATH, "prewrite");
        });
        QVERIFY(failure.has_value());
        QVERIFY2(q(*failure).startsWith(error + ": '"), failure->c_str());
        QCOMPARE(slurp(victim), std::string("precious\n"));
        QCOMPARE(mode_of(victim), 0640);
        QCOMPARE(list_dir(victim_dir), QStringList());
        QCOMPARE(slurp(p.TORRC_PATH), std::string("live\n"));
        QCOMPARE(mode_of(p.TORRC_PATH), 0600);
        // What was planted is left for the owner of the folder to see.
        for (const std::string& link : links)
            QVERIFY(S_ISLNK(stat_of(link).st_mode));
    }
};

QTEST_GUILESS_MAIN(TestFiles)
#include "test_files.moc"
