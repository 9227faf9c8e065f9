// Reading, backing up and replacing the live files. The same binary runs as
// root (direct route) and as the unprivileged test user through the real
// sudo against root-owned files (test_files_as_user); tests of the sudo
// route's own texts use small fakes and run on both.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <thread>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system_support.hpp"

extern char** environ;

using namespace dudirid;
using namespace dudirid::test;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

// The time stamps a file made within the next few seconds may carry.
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

QStringList temp_files(const std::string& dir) {
    return list_dir(dir).filter(QRegularExpression(QStringLiteral("^\\.dudirid_tmp_")));
}

// A temporary name: the stamp and 16 random hexadecimal digits.
const QString TMP_RE =
    QStringLiteral("\\.dudirid_tmp_\\d{4}-\\d{2}-\\d{2}_\\d{6}_[0-9a-f]{16}\\.txt");
const QString BACKUP_RE =
    QStringLiteral("torrc\\.prewrite\\.\\d{4}-\\d{2}-\\d{2}_\\d{6}(_\\d+)?\\.bak");

// Whether `actual` is `expected`, where "{tmp}" in `expected` stands for any
// temporary name and everything else is literal.
bool matches(const QString& expected, const std::string& actual) {
    QStringList parts = expected.split(QStringLiteral("{tmp}"));
    for (QString& part : parts)
        part = QRegularExpression::escape(part);
    return QRegularExpression(QStringLiteral("\\A") + parts.join(TMP_RE) + QStringLiteral("\\z"))
        .match(q(actual))
        .hasMatch();
}

// The failure a table row expects ("" for success) against what happened.
void check_outcome(const QString& expected, const std::optional<std::string>& failure) {
    if (expected.isEmpty()) {
        QVERIFY2(!failure, failure ? failure->c_str() : "");
        return;
    }
    QVERIFY2(failure.has_value(), qPrintable("no failure, expected: " + expected));
    QVERIFY2(matches(expected, *failure),
             qPrintable("\nexpected: " + expected + "\nactual:   " + q(*failure)));
}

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
        // As bytes: Qt's own decoding would drop a leading byte-order mark.
        QCOMPARE(QByteArray::fromStdString(text), expected.toUtf8());
    }
}

// Makes a live file of the given kind at `path` where it is not a regular
// file: "fifo" or "zero" (a symbolic link to /dev/zero).
void make_special(const QString& kind, const std::string& path) {
    if (kind == QLatin1String("fifo")) {
        if (::mkfifo(path.c_str(), 0644) != 0)
            throw std::runtime_error("cannot make a FIFO");
    } else if (::symlink("/dev/zero", path.c_str()) != 0) {
        throw std::runtime_error("cannot link to /dev/zero");
    }
}

// getfacl's entries of a file, numeric, or "" when getfacl is missing.
QString acl_of(const std::string& path) {
    return q(run_cmd({"getfacl", "-n", "--omit-header", "--absolute-names", path}).out);
}

void set_acl(const std::vector<std::string>& args) {
    std::vector<std::string> cmd{"setfacl"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    CmdResult r = run_cmd(cmd);
    if (r.rc != 0)
        throw std::runtime_error("setfacl failed: " + r.out);
}

// Mounts made by a test, undone in reverse order when it ends.
class Mounts {
  public:
    ~Mounts() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }
    bool bind(const std::string& from, const std::string& to) {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        points_.push_back(to);
        return true;
    }
    bool tmpfs(const std::string& at, const std::string& options) {
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return false;
        points_.push_back(at);
        return true;
    }

  private:
    std::vector<std::string> points_;
};

// Texts for the crash test: large enough that a kill lands inside the
// copying, writing and flushing, distinct in every line and in length.
std::string crash_text(const char* tag, int lines) {
    std::string out;
    out.reserve(static_cast<std::size_t>(lines) * 48);
    for (int i = 0; i < lines; ++i)
        out += std::string(tag) + " line " + std::to_string(i) + " of the crash test text\n";
    return out;
}
const std::string& crash_old() {
    static const std::string text = crash_text("old", 80000);
    return text;
}
const std::string& crash_new() {
    static const std::string text = crash_text("new", 90000);
    return text;
}

// The program's save sequence (backup, then write) in a process of its
// own, for the crash test to kill. One byte on standard output says it
// starts.
int crash_helper(const std::string& base, const std::string& live) {
    std::string dir = live.substr(0, live.rfind('/'));
    Paths p = Paths::under(base, base + "/dudirid", live, dir + "/torsocks.conf");
    const std::string& text = crash_new();
    if (::write(1, "g", 1) != 1)
        return 3;
    try {
        backup_file(p, live, "prewrite");
        write_protected_file(p, live, text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

// Starts this binary as the crash helper in a process group of its own.
// Returns its pid; `ready` gets the end of the pipe it signals on.
pid_t start_crash_helper(const std::string& base, const std::string& live, Fd& ready) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::string exe = QCoreApplication::applicationFilePath().toStdString();
    std::vector<std::string> args{exe, "--crash-helper", base, live};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int err = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    ready.reset(fds[0]);
    if (err != 0)
        throw std::runtime_error("cannot start the crash helper");
    return pid;
}

// Waits for the helper's end; then, as its children are now this
// process's (a child subreaper), for the commands it had started (sudo
// install, mv, cp run to their end like after a real crash). Returns the
// helper's wait status.
int reap_crash_helper(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int other = 0;
    while (::waitpid(-pid, &other, 0) > 0 || errno == EINTR) {
    }
    return status;
}

}  // namespace

class TestFiles : public QObject {
    Q_OBJECT
  private slots:
    // The same bytes read as the same text on every route, as tor itself
    // reads them: directly as root; through sudo for a file only root may
    // read (the real sudo as the test user, a stand-in that runs cat when a
    // root run drops to nobody); directly, with no sudo at all, for a file
    // anyone may read. Expected: the text, or "FAIL:" and the message;
    // {path} stands for the live file.
    void read_live_file_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("kind");  // "file", "missing", "fifo", "zero"
        QTest::addColumn<QString>("expected");
        auto text = [](const QByteArray& utf8) { return QString::fromUtf8(utf8); };
        QTest::newRow("valid UTF-8")
            << QByteArray("Nickname caf\xc3\xa9 # \xe2\x9c\x93 \xf0\x9d\x84\x9e\n") << "file"
            << text("Nickname caf\xc3\xa9 # \xe2\x9c\x93 \xf0\x9d\x84\x9e\n");
        QTest::newRow("CR LF and lone CR") << QByteArray("a\r\nb\rc\r\n") << "file"
                                           << "a\nb\nc\n";
        QTest::newRow("not UTF-8") << QByteArray("ok\xff\n# caf\xe9\n") << "file"
                                   << QStringLiteral("ok\uFFFD\n# caf\uFFFD\n");
        QTest::newRow("sequence cut off at the end")
            << QByteArray("ab\xe2\x82") << "file" << QStringLiteral("ab\uFFFD");
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbfSocksPort 9050\n") << "file"
                                         << QStringLiteral("\uFEFFSocksPort 9050\n");
        QTest::newRow("NUL") << QByteArray("a\0b\n", 4) << "file"
                             << QString::fromUtf8(QByteArray("a\0b\n", 4));
        QTest::newRow("empty") << QByteArray() << "file"
                               << "";
        QTest::newRow("no final line feed") << QByteArray(" x ") << "file"
                                            << " x ";
        // Nothing to read: no route asks sudo (and so for a password).
        QTest::newRow("missing") << QByteArray() << "missing"
                                 << "FAIL:No such file or directory: '{path}'";
        // Refused before anything reads them: either would block for good.
        QTest::newRow("FIFO") << QByteArray() << "fifo"
                              << "FAIL:Not a regular file: '{path}'";
        QTest::newRow("link to /dev/zero") << QByteArray() << "zero"
                                           << "FAIL:Not a regular file: '{path}'";
    }
    void read_live_file() {
        QFETCH(QByteArray, content);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        TempTree tree;
        LiveFiles live(tree);
        share_with_nobody(tree);
        std::string path = live.dir() + "/torrc";
        if (kind != QLatin1String("file") && kind != QLatin1String("missing")) {
            // In a folder of the user's own: nothing may be run on it.
            path = tree.etc() + "/special";
            make_special(kind, path);
        }
        expected.replace("{path}", q(path));
        // `sudo` is the body of a stand-in sudo first on PATH, for a root
        // run that drops to nobody; `sudo_calls` how often it may be called.
        auto read = [&](const char* route, bool drop, const std::string& sudo,
                        std::size_t sudo_calls) {
            FakeBin bin;
            bin.add_sudo(sudo);
            std::optional<EnvGuard> env;
            if (!sudo.empty()) {
                const char* old = std::getenv("PATH");
                env.emplace("PATH", bin.dir() + ":" + (old ? old : "/usr/bin:/bin"));
            }
            std::string text;
            std::optional<std::string> failure;
            {
                std::optional<NotRoot> not_root;
                if (drop)
                    not_root.emplace();
                failure = failure_of([&] { text = dudirid::read_live_file(path); });
            }
            qInfo("route: %s", route);
            QVERIFY2(bin.calls("sudo").size() <= sudo_calls, route);
            check_read(failure, text, expected);
        };
        const bool file = kind == QLatin1String("file");
        if (file)
            live.make("torrc", content.toStdString(), 0600);
        // As root: directly. As the test user: through the real sudo (or,
        // for no file, without it).
        read(running_as_root() ? "root" : "real sudo", false, "", 0);
        if (QTest::currentTestFailed())
            return;
        if (running_as_root()) {
            read("stand-in sudo, as nobody", true, "exec \"$@\"", file ? 1 : 0);
            if (QTest::currentTestFailed())
                return;
        }
        if (!file)
            return;
        // Anyone may read it: read directly, and a sudo that would refuse is
        // never asked.
        live.make("torrc", content.toStdString(), 0644);
        read("readable by anyone", true, "exit 1", 0);
    }

    void read_through_sudo_data() {
        QTest::addColumn<QString>("sudo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("warning on the error stream is no part of the text")
            << "echo 'sudo: unable to resolve host box: Name or service not known' >&2; exec \"$@\""
            << "line 1\n\nline 3  \n";
        QTest::newRow("failing read that printed nothing") << "exit 1"
                                                           << "FAIL:";
        QTest::newRow("failing read shows what went to the error stream")
            << "echo 'sudo: a warning' >&2; exec \"$1\" \"$2.gone\""
            << "FAIL:sudo: a warning\ncat: {path}.gone: No such file or directory";
        QTest::newRow("message not in the locale's encoding")
            << "printf 'sudo: \\377\\n' >&2; exit 1" << QStringLiteral("FAIL:sudo: \uFFFD");
    }
    void read_through_sudo() {
        QFETCH(QString, sudo);
        QFETCH(QString, expected);
        TempTree tree;
        std::string path = tree.paths().TORRC_PATH;
        // Readable by root alone (mode 0 keeps out even its owner, the test
        // user), so the read goes through sudo; the stand-in reads it as
        // root would.
        tree.write(path, "line 1\n\nline 3  \n", 0);
        FakeBin bin;
        bin.add_sudo("chmod u+r \"$2\" 2>/dev/null; " + sudo.toStdString());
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
            // Someone else's file with its own mode, old times, an attribute
            // and an ACL: the copy is root's, with the rest kept.
            QCOMPARE(::chown(src.c_str(), 1234, 1234), 0);
            QCOMPARE(::chmod(src.c_str(), 0640), 0);
            QCOMPARE(::setxattr(src.c_str(), "user.dudirid", "kept", 4, 0), 0);
            set_acl({"-m", "u:4321:r", src});
            timespec times[2] = {{1000000000, 111}, {1000000001, 222}};
            QCOMPARE(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
        }
        struct stat before = stat_of(src);
        const qint64 first = QDateTime::currentSecsSinceEpoch();
        std::string backup = backup_file(p, src, "prewrite");
        const qint64 last = QDateTime::currentSecsSinceEpoch();

        // Named for the local time of the copy: one of the seconds it took.
        QStringList expected;
        for (qint64 t = first; t <= last; ++t)
            expected << "torrc.prewrite." +
                            QDateTime::fromSecsSinceEpoch(t).toString(
                                QStringLiteral("yyyy-MM-dd_HHmmss")) +
                            ".bak";
        QStringList names = list_dir(p.BACKUPS_DIR);
        QCOMPARE(names.size(), 1);
        QVERIFY2(expected.contains(names[0]),
                 qPrintable(names[0] + " not in " + expected.join(u' ')));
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
            QCOMPARE(acl_of(backup), QStringLiteral("user::rw-\nuser:4321:r--\ngroup::r--\n"
                                                    "mask::r--\nother::---\n\n"));
        }
        QCOMPARE(temp_files(p.BACKUPS_DIR), QStringList());
    }

    // Root working in a user's data folder (Run as Admin through pkexec):
    // a copy anyone may read is that user's, one of a file others may not
    // read stays root's; both keep the live file's mode.
    void backup_in_another_users_folder_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner");
        QTest::newRow("readable by anyone") << 0644 << 4321;
        QTest::newRow("group only") << 0640 << 0;
        QTest::newRow("owner only") << 0600 << 0;
    }
    void backup_in_another_users_folder() {
        QFETCH(int, mode);
        QFETCH(int, owner);
        DUDIRID_REQUIRE_ROOT("only root makes a file for another user");
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        p.DATA_OWNER = Account{4321, 4322, tree.base()};
        std::string src = live.make("torrc", "HashedControlPassword 16:00\n", 0600);
        QCOMPARE(::chmod(src.c_str(), static_cast<mode_t>(mode)), 0);
        struct stat st = stat_of(backup_file(p, src, "prewrite"));
        QCOMPARE(int(st.st_uid), owner);
        QCOMPARE(int(st.st_gid), owner == 0 ? 0 : 4322);
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    void two_backups_within_one_second_keep_both() {
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (const QString& name : list_dir(p.BACKUPS_DIR))
                QFile::remove(q(p.BACKUPS_DIR + "/") + name);
            std::string start = stamps_ahead(1)[0];
            std::string src = live.make("torrc", "first\n", 0644);
            std::string one = backup_file(p, src, "prewrite");
            live.make("torrc", "second, longer\n", 0644);
            std::string two = backup_file(p, src, "prewrite");
            if (stamps_ahead(1)[0] != start)
                continue;  // crossed a second: try again
            QCOMPARE(q(one), q(p.BACKUPS_DIR + "/torrc.prewrite." + start + ".bak"));
            QCOMPARE(q(two), q(p.BACKUPS_DIR + "/torrc.prewrite." + start + "_2.bak"));
            QCOMPARE(list_dir(p.BACKUPS_DIR).size(), 2);
            QCOMPARE(slurp(one), std::string("first\n"));
            QCOMPARE(slurp(two), std::string("second, longer\n"));
            QCOMPARE(mode_of(two), 0644);
            return;
        }
        QFAIL("never two backups within one second");
    }

    // Backups that cannot be made leave nothing in backups/, not even a
    // temporary file. {path}: the live file; {backups}: BACKUPS_DIR.
    void backup_is_refused_data() {
        QTest::addColumn<QString>("kind");  // "missing", "fifo", "zero", "limit"
        QTest::addColumn<QString>("as_root");
        QTest::addColumn<QString>("not_root");
        QTest::newRow("live file missing") << "missing"
                                           << "No such file or directory: '{path}'"
                                           << "cp: cannot stat '{path}': No such file or directory";
        QTest::newRow("FIFO") << "fifo"
                              << "Not a regular file: '{path}'"
                              << "Not a regular file: '{path}'";
        QTest::newRow("link to /dev/zero") << "zero"
                                           << "Not a regular file: '/dev/zero'"
                                           << "Not a regular file: '/dev/zero'";
        // The limit on file sizes stands in for a full disk. sudo's session
        // lifts it for cp ("ROOT": the row is for the direct route only).
        QTest::newRow("file size limit (a full disk)") << "limit"
                                                       << "File too large: '{backups}/{tmp}'"
                                                       << "ROOT";
    }
    void backup_is_refused() {
        QFETCH(QString, kind);
        QFETCH(QString, as_root);
        QFETCH(QString, not_root);
        QString expected = running_as_root() ? as_root : not_root;
        if (expected == QLatin1String("ROOT"))
            DUDIRID_REQUIRE_ROOT("sudo's session lifts the file size limit for cp");
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        std::string path = p.TORRC_PATH;
        const std::string big(100000, 'x');
        if (kind == QLatin1String("limit")) {
            live.make("torrc", big, 0644);
        } else if (kind != QLatin1String("missing")) {
            path = tree.etc() + "/special";
            make_special(kind, path);
        }
        std::optional<std::string> failure;
        {
            std::optional<FileSizeLimit> limit;
            if (kind == QLatin1String("limit"))
                limit.emplace(4096);
            failure = failure_of([&] { backup_file(p, path, "prewrite"); });
        }
        expected.replace("{path}", q(path)).replace("{backups}", q(p.BACKUPS_DIR));
        check_outcome(expected, failure);
        QVERIFY(QFileInfo(q(p.BACKUPS_DIR)).isDir());
        QCOMPARE(list_dir(p.BACKUPS_DIR), QStringList());
        if (kind == QLatin1String("missing"))
            QVERIFY(!exists(p.TORRC_PATH));
        if (kind == QLatin1String("limit"))
            QCOMPARE(live.read(path), big);
    }

    // {dest}: the path written; {dir}: its folder; {base}: BASE_DIR; {tmp}:
    // any temporary name. "ROOT": the row is for the direct route only.
    void write_protected_file_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("as_root");
        QTest::addColumn<QString>("not_root");
        const QString kept = QStringLiteral("\nThe live file was not changed.");
        QTest::newRow("0600 live file becomes 0644") << "0600"
                                                     << ""
                                                     << "";
        QTest::newRow("live file missing: made, root's") << "missing"
                                                         << ""
                                                         << "";
        QTest::newRow("folder of the live file missing")
            << "no folder"
            << "No such file or directory: '{dir}'" + kept
            << "install: cannot create regular file '{dir}/{tmp}': No such file or directory" +
                   kept;
        QTest::newRow("symbolic link: the target replaced, the link kept") << "symlink"
                                                                           << ""
                                                                           << "";
        QTest::newRow("FIFO") << "fifo"
                              << "Not a regular file: '{dest}'" + kept
                              << "Not a regular file: '{dest}'" + kept;
        QTest::newRow("link to /dev/zero")
            << "zero"
            << "Not a regular file: '/dev/zero'" + kept << "Not a regular file: '/dev/zero'" + kept;
        // The limit on file sizes stands in for a full disk.
        QTest::newRow("file size limit (a full disk)")
            << "limit"
            << "File too large: '{dir}/{tmp}'" + kept << "File too large: '{base}/{tmp}'" + kept;
        // The sudo route's install makes a new root-owned file by design.
        QTest::newRow("user attribute kept") << "xattr"
                                             << ""
                                             << "ROOT";
        QTest::newRow("ACL kept") << "acl"
                                  << ""
                                  << "ROOT";
        QTest::newRow("default ACLs of the folders do not reach it") << "default acl"
                                                                     << ""
                                                                     << "ROOT";
        QTest::newRow("mount point: written in place") << "mount"
                                                       << ""
                                                       << "ROOT";
        QTest::newRow("mount point on a full disk: old text put back")
            << "mount full"
            << "No space left on device: '{dest}'\nThe live file was put back as it was."
            << "ROOT";
    }
    void write_protected_file() {
        QFETCH(QString, setup);
        QFETCH(QString, as_root);
        QFETCH(QString, not_root);
        QString expected = running_as_root() ? as_root : not_root;
        if (expected == QLatin1String("ROOT"))
            DUDIRID_REQUIRE_ROOT("the direct route runs as root only");
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        Mounts mounts;
        std::string dest = live.dir() + "/torrc";
        std::string target = dest;  // where the text lands
        std::string content = "SocksPort 9050\n# café — new\n";
        const std::string old = "old text\n";
        if (setup == QLatin1String("no folder")) {
            dest = target = live.dir() + "/missing/torrc";
        } else if (setup == QLatin1String("symlink")) {
            live.make("torrc", old, 0600);
            dest = tree.etc() + "/torrc-link";
            QCOMPARE(::symlink(target.c_str(), dest.c_str()), 0);
        } else if (setup == QLatin1String("fifo") || setup == QLatin1String("zero")) {
            dest = tree.etc() + "/special";
            make_special(setup.left(4), dest);
        } else if (setup != QLatin1String("missing")) {
            live.make("torrc", old, 0600);
        }
        if (running_as_root() && (setup == "0600" || setup == "xattr"))
            QCOMPARE(::chown(dest.c_str(), 1234, 5678), 0);
        if (setup == QLatin1String("xattr"))
            QCOMPARE(::setxattr(dest.c_str(), "user.dudirid", "kept", 4, 0), 0);
        if (setup == QLatin1String("acl"))
            set_acl({"-m", "u:1234:rw,g:5678:r", dest});
        if (setup == QLatin1String("default acl")) {
            set_acl({"-d", "-m", "u:1234:rwx", p.BASE_DIR});
            set_acl({"-d", "-m", "u:1234:rwx", live.dir()});
        }
        if (setup.startsWith(QLatin1String("mount"))) {
            // A single file bound onto the live file, as a container does.
            std::string from = tree.etc() + "/bound";
            if (setup == QLatin1String("mount full")) {
                QVERIFY(QDir().mkpath(q(from)));
                DUDIRID_REQUIRE(mounts.tmpfs(from, "size=16k"), "cannot mount a file system here");
                from += "/torrc";
                content = std::string(64 * 1024, 'n');
            }
            tree.write(from, old, 0600);
            DUDIRID_REQUIRE(mounts.bind(from, dest), "cannot mount a file here");
        }
        expected.replace("{dest}", q(dest))
            .replace("{dir}", q(target.substr(0, target.rfind('/'))))
            .replace("{base}", q(p.BASE_DIR));

        WriteOutcome outcome;
        std::optional<std::string> failure;
        {
            std::optional<FileSizeLimit> limit;
            if (setup == QLatin1String("limit")) {
                content = std::string(64 * 1024, 'n');
                limit.emplace(4096);
            }
            failure =
                failure_of([&] { outcome = dudirid::write_protected_file(p, dest, content); });
        }
        check_outcome(expected, failure);
        // Nothing temporary stays, in the program's folder or beside the
        // live file.
        QCOMPARE(temp_files(p.BASE_DIR), QStringList());
        QCOMPARE(temp_files(live.dir()), QStringList());
        QCOMPARE(outcome.in_place, setup == QLatin1String("mount"));
        if (setup == QLatin1String("mount"))
            QCOMPARE(q(outcome.reason), QStringLiteral("it is a mount point"));

        if (setup == QLatin1String("no folder")) {
            QVERIFY(!exists(dest));
        } else if (setup == QLatin1String("fifo")) {
            QVERIFY(S_ISFIFO(stat_of(dest).st_mode));
        } else if (setup == QLatin1String("zero")) {
            QVERIFY(S_ISLNK(stat_of(dest).st_mode));
        } else if (setup == QLatin1String("limit") || setup == QLatin1String("mount full")) {
            QCOMPARE(q(live.read(target)), q(old));
        } else {
            QCOMPARE(live.read(target), content);
            struct stat st = stat_of(target);
            QVERIFY(S_ISREG(st.st_mode));
            QCOMPARE(st.st_mode & 07777, 0644u);
            // As root the new file takes over the live file's owner and
            // group; install makes a new root-owned one.
            bool others = running_as_root() && (setup == "0600" || setup == "xattr");
            QCOMPARE(st.st_uid, others ? 1234u : 0u);
            QCOMPARE(st.st_gid, others ? 5678u : 0u);
        }
        if (setup == QLatin1String("symlink")) {
            QVERIFY(S_ISLNK(stat_of(dest).st_mode));
            QCOMPARE(QFile::symLinkTarget(q(dest)), q(target));
        }
        if (setup == QLatin1String("xattr")) {
            char value[16] = {};
            QCOMPARE(::getxattr(dest.c_str(), "user.dudirid", value, sizeof value), ssize_t(4));
            QCOMPARE(QByteArray(value), QByteArray("kept"));
        }
        // The ACL's entries stay; 0644 narrows its mask as chmod does.
        if (setup == QLatin1String("acl"))
            QCOMPARE(acl_of(dest), QStringLiteral("user::rw-\nuser:1234:rw-\t#effective:r--\n"
                                                  "group::---\ngroup:5678:r--\nmask::r--\n"
                                                  "other::r--\n\n"));
        if (setup == QLatin1String("default acl")) {
            QCOMPARE(acl_of(dest), QStringLiteral("user::rw-\ngroup::r--\nother::r--\n\n"));
            QCOMPARE(::getxattr(dest.c_str(), "system.posix_acl_access", nullptr, 0), ssize_t(-1));
        }
    }

    // The sudo route's own commands and texts, with fakes that do what the
    // row says; the fake install also notes the mode of the file it copies.
    // {live}, {base}, {backups}, {dir}: the live file, BASE_DIR, BACKUPS_DIR
    // and the live file's folder.
    void sudo_route_with_fakes_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("program");  // the fake that fails, if any
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("calls");
        const QString kept = QStringLiteral("\nThe live file was not changed.");
        QTest::newRow("write succeeds") << "write"
                                        << ""
                                        << ""
                                        << "" << QStringList{"install", "mv"};
        QTest::newRow("install fails silently after a partial copy")
            << "write"
            << "install"
            << "echo part > \"$4\"; exit 3"
            << "Write failed (rc=3)" + kept << QStringList{"install", "rm"};
        QTest::newRow("install fails with a message")
            << "write"
            << "install"
            << "printf '\\n install: cannot create regular file  \\n' >&2; exit 1"
            << "install: cannot create regular file" + kept << QStringList{"install"};
        QTest::newRow("mv fails") << "write"
                                  << "mv"
                                  << "echo 'mv: cannot move: Device or resource busy' >&2; exit 1"
                                  << "mv: cannot move: Device or resource busy" + kept
                                  << QStringList{"install", "mv", "rm"};
        QTest::newRow("mv fails and the copy cannot be removed")
            << "write"
            << "mv+rm"
            << "exit 2"
            << "Write failed (rc=2)" + kept + "\nA temporary copy was left at '{dir}/{tmp}'."
            << QStringList{"install", "mv", "rm"};
        // Asking again to remove the copy would be a second question after a
        // refusal.
        QTest::newRow("sudo refuses the rename")
            << "write"
            << "mv"
            << "printf 'sudo: no password was provided\\nsudo: a password is required\\n' >&2; "
               "exit 1"
            << "sudo: no password was provided\nsudo: a password is required\nTo work as root "
               "without sudo, use Run as Admin." +
                   kept + "\nA temporary copy was left at '{dir}/{tmp}'."
            << QStringList{"install", "mv"};
        QTest::newRow("backup succeeds") << "backup"
                                         << ""
                                         << ""
                                         << "" << QStringList{"cp"};
        QTest::newRow("backup fails silently") << "backup"
                                               << "cp"
                                               << "exit 4"
                                               << "Backup failed (rc=4)" << QStringList{"cp"};
        QTest::newRow("backup fails with a message after a partial copy")
            << "backup"
            << "cp"
            << "echo part > \"${@: -1}\"; echo 'cp: error writing: No space left on device' >&2; "
               "exit 1"
            << "cp: error writing: No space left on device" << QStringList{"cp"};
    }
    void sudo_route_with_fakes() {
        QFETCH(QString, op);
        QFETCH(QString, program);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QFETCH(QStringList, calls);
        TempTree tree;
        const Paths& p = tree.paths();
        tree.write(p.TORRC_PATH, "live\n", 0600);
        const std::string dir = tree.etc();
        FakeBin bin;
        bin.add_sudo("exec \"$@\"");
        // Working fakes copy and remove for real, inside the tree only.
        auto fake = [&](const std::string& name, const std::string& works) {
            bool fails =
                program == q(name) || (program == "mv+rm" && (name == "mv" || name == "rm"));
            std::string script = fails ? body.toStdString() : works;
            if (name == "install")
                script = "stat -c %a \"$3\" > '" + bin.dir() + "/tmp_mode'\n" + script;
            bin.add(name, script);
        };
        fake("install", "cp \"$3\" \"$4\"");
        fake("mv", "exec /bin/mv \"$@\"");
        fake("rm", "exec /bin/rm \"$@\"");
        fake("cp", "exec /bin/cp \"$@\"");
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
        expected.replace("{dir}", q(dir));
        check_outcome(expected, failure);

        std::vector<QStringList> made = bin.calls("sudo");
        QStringList names;
        for (const QStringList& call : made)
            names << call.value(0);
        QCOMPARE(names, calls);
        auto is = [](const QString& pattern, const QString& actual) {
            return QRegularExpression("\\A" + pattern + "\\z").match(actual).hasMatch();
        };
        const QString esc_base = QRegularExpression::escape(q(p.BASE_DIR + "/"));
        const QString esc_dir = QRegularExpression::escape(q(dir + "/"));
        if (op == "write") {
            const QStringList& install = made[0];
            QCOMPARE(install.size(), 5);
            QCOMPARE(install.mid(0, 3), (QStringList{"install", "-m", "0644"}));
            QVERIFY2(is(esc_base + TMP_RE, install[3]), qPrintable(install[3]));
            QVERIFY2(is(esc_dir + TMP_RE, install[4]), qPrintable(install[4]));
            QCOMPARE(QString::fromStdString(slurp(bin.dir() + "/tmp_mode")).trimmed(),
                     QStringLiteral("600"));
            for (std::size_t i = 1; i < made.size(); ++i) {
                if (made[i][0] == "mv")
                    QCOMPARE(made[i], (QStringList{"mv", "-T", install[4], q(p.TORRC_PATH)}));
                else
                    QCOMPARE(made[i], (QStringList{"rm", "-f", install[4]}));
            }
            QCOMPARE(temp_files(p.BASE_DIR), QStringList());
            if (!expected.contains(QLatin1String("A temporary copy was left")))
                QCOMPARE(temp_files(dir), QStringList());
        } else {
            const QStringList& cp = made[0];
            QCOMPARE(cp.size(), 5);
            QCOMPARE(cp.mid(0, 4),
                     (QStringList{"cp", "-a", "--remove-destination", q(p.TORRC_PATH)}));
            QVERIFY2(is(QRegularExpression::escape(q(p.BACKUPS_DIR + "/")) + TMP_RE, cp[4]),
                     qPrintable(cp[4]));
            if (expected.isEmpty()) {
                QCOMPARE(list_dir(p.BACKUPS_DIR),
                         QStringList{q(backup.substr(backup.rfind('/') + 1))});
                QVERIFY2(is(BACKUP_RE, list_dir(p.BACKUPS_DIR).value(0)), backup.c_str());
                QCOMPARE(slurp(backup), std::string("live\n"));
            } else {
                QCOMPARE(list_dir(p.BACKUPS_DIR), QStringList());
            }
        }
        // Only the working fakes' mv changes it.
        bool wrote = op == "write" && expected.isEmpty();
        QCOMPARE(slurp(p.TORRC_PATH), std::string(wrote ? "new\n" : "live\n"));
    }

    void program_folder_not_writable() {
        TempTree tree;
        const Paths& p = tree.paths();
        tree.write(p.TORRC_PATH, "live\n", 0644);
        FakeBin bin;
        bin.add_sudo("exec \"$@\"");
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
        check_outcome(
            "Permission denied: '" + q(p.BASE_DIR) + "/{tmp}'\nThe live file was not changed.",
            write_failure);
        QCOMPARE(q(backup_failure.value_or("(no failure)")),
                 q("Permission denied: '" + p.PLUGINS_DIR + "'"));
        QVERIFY(bin.calls("sudo").empty());
        QCOMPARE(list_dir(p.BASE_DIR), before);
        QCOMPARE(slurp(p.TORRC_PATH), std::string("live\n"));
    }

    // What someone else put where the program makes its files is never
    // written into, read from or followed: a backup takes the next free
    // name, a write never uses a name known beforehand.
    void planted_files_are_never_used_data() {
        QTest::addColumn<QString>("what");   // "symlink" (to a victim) or "file"
        QTest::addColumn<QString>("where");  // "backup", "folder", "temp"
        QTest::addColumn<QString>("error");
        QTest::newRow("symbolic links at the backup names") << "symlink"
                                                            << "backup"
                                                            << "";
        QTest::newRow("files at the backup names") << "file"
                                                   << "backup"
                                                   << "";
        QTest::newRow("symbolic link as the backups folder") << "symlink"
                                                             << "folder"
                                                             << "Not a directory: '{backups}'";
        QTest::newRow("symbolic links at once-predictable temporary names") << "symlink"
                                                                            << "temp"
                                                                            << "";
        QTest::newRow("files at once-predictable temporary names") << "file"
                                                                   << "temp"
                                                                   << "";
    }
    void planted_files_are_never_used() {
        QFETCH(QString, what);
        QFETCH(QString, where);
        QFETCH(QString, error);
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        live.make("torrc", "live secret\n", 0600);
        std::string victim = tree.write("victim", "precious\n", 0640);
        std::string victim_dir = tree.etc() + "/victim_dir";
        QVERIFY(QDir().mkpath(q(victim_dir)));
        std::vector<std::string> planted;
        const std::vector<std::string> stamps = stamps_ahead(5);
        if (where == "folder") {
            planted.push_back(p.BACKUPS_DIR);
        } else {
            ensure_dirs(p);
            for (const std::string& stamp : stamps) {
                if (where == "backup") {
                    planted.push_back(p.BACKUPS_DIR + "/torrc.prewrite." + stamp + ".bak");
                } else {
                    // The old names, in the program's folder and (where the
                    // test may write there) beside the live file.
                    planted.push_back(p.BASE_DIR + "/.dudirid_tmp_" + stamp + ".txt");
                    if (running_as_root())
                        planted.push_back(live.dir() + "/.dudirid_tmp_" + stamp + ".txt");
                }
            }
        }
        for (const std::string& at : planted) {
            if (what == "symlink") {
                const std::string& to = where == "folder" ? victim_dir : victim;
                QCOMPARE(::symlink(to.c_str(), at.c_str()), 0);
            } else {
                tree.write(at, "planted\n", 0666);
                if (running_as_root())
                    QCOMPARE(::chown(at.c_str(), 1234, 1234), 0);
            }
        }
        std::string backup;
        auto failure = failure_of([&] {
            if (where == "temp")
                dudirid::write_protected_file(p, p.TORRC_PATH, "new\n");
            else
                backup = backup_file(p, p.TORRC_PATH, "prewrite");
        });
        check_outcome(QString(error).replace("{backups}", q(p.BACKUPS_DIR)), failure);
        QCOMPARE(slurp(victim), std::string("precious\n"));
        QCOMPARE(mode_of(victim), 0640);
        QCOMPARE(list_dir(victim_dir), QStringList());
        // What was planted is left for the owner of the folder to see.
        for (const std::string& at : planted) {
            if (what == "symlink") {
                QVERIFY(S_ISLNK(stat_of(at).st_mode));
            } else {
                QCOMPARE(slurp(at), std::string("planted\n"));
                QCOMPARE(mode_of(at), 0666);
            }
        }
        if (where == "temp") {
            QCOMPARE(live.read(p.TORRC_PATH), std::string("new\n"));
            // Only what was planted: the write's own file is gone.
            QCOMPARE(std::size_t(temp_files(p.BASE_DIR).size() + temp_files(live.dir()).size()),
                     planted.size());
        } else {
            QCOMPARE(live.read(p.TORRC_PATH), std::string("live secret\n"));
        }
        if (where == "backup") {
            // The stamp's own name is taken: the next one is "_2".
            QString name = q(backup.substr(backup.rfind('/') + 1));
            bool second = false;
            for (const std::string& stamp : stamps)
                second = second || name == q("torrc.prewrite." + stamp + "_2.bak");
            QVERIFY2(second, qPrintable(name));
            QCOMPARE(mode_of(backup), 0600);
            QCOMPARE(stat_of(backup).st_uid, 0u);
            if (running_as_root())
                QCOMPARE(slurp(backup), std::string("live secret\n"));
        }
    }

    // remove_leftover_temp_files: which files of an interrupted run go.
    // Each row places one file; `removed` says whether it goes.
    void leftover_temp_files_data() {
        QTest::addColumn<QString>("where");  // "base", "backups", "live"
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("age");        // minutes
        QTest::addColumn<QString>("owner");  // "me", "other", "root as nobody"
        QTest::addColumn<QString>("kind");   // "file", "dir", "symlink"
        QTest::addColumn<bool>("removed");
        const QString tmp = QStringLiteral(".dudirid_tmp_2026-12-15_170001_0123456789abcdef.txt");
        QTest::newRow("old, in the program's folder") << "base" << tmp << 2 << "me"
                                                      << "file" << true;
        QTest::newRow("old, in backups/") << "backups" << tmp << 2 << "me"
                                          << "file" << true;
        QTest::newRow("old, the former name form")
            << "base"
            << ".dudirid_tmp_2026-12-15_170001.txt" << 2 << "me"
            << "file" << true;
        QTest::newRow("old, beside the live file (as root)") << "live" << tmp << 2 << "me"
                                                             << "file" << true;
        QTest::newRow("younger than a minute") << "base" << tmp << 0 << "me"
                                               << "file" << false;
        QTest::newRow("another prefix") << "base"
                                        << ".other_tmp_2026-12-15_170001.txt" << 2 << "me"
                                        << "file" << false;
        QTest::newRow("a backup") << "backups"
                                  << "torrc.prewrite.2026-12-15_170001.bak" << 2 << "me"
                                  << "file" << false;
        QTest::newRow("a folder") << "base" << tmp << 2 << "me"
                                  << "dir" << false;
        QTest::newRow("a symbolic link") << "base" << tmp << 2 << "me"
                                         << "symlink" << false;
        QTest::newRow("another user's") << "base" << tmp << 2 << "other"
                                        << "file" << false;
        // Left by sudo cp -a: root's, in the user's own backups/.
        QTest::newRow("root's in backups/, not root") << "backups" << tmp << 2 << "root as nobody"
                                                      << "file" << true;
        QTest::newRow("root's in the program's folder, not root")
            << "base" << tmp << 2 << "root as nobody"
            << "file" << false;
    }
    void leftover_temp_files() {
        QFETCH(QString, where);
        QFETCH(QString, name);
        QFETCH(int, age);
        QFETCH(QString, owner);
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        if (owner != "me" || where == "live")
            DUDIRID_REQUIRE_ROOT("needs root to set up");
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        ensure_dirs(p);
        std::string dir = where == "base"      ? p.BASE_DIR
                          : where == "backups" ? p.BACKUPS_DIR
                                               : live.dir();
        std::string path = dir + "/" + name.toStdString();
        if (kind == "dir")
            QVERIFY(QDir().mkpath(q(path)));
        else if (kind == "symlink")
            QCOMPARE(::symlink("/nowhere", path.c_str()), 0);
        else
            tree.write(path, "left\n", 0600);
        if (owner == "other")
            QCOMPARE(::lchown(path.c_str(), 1234, 1234), 0);
        timespec times[2] = {{std::time(nullptr) - age * 60, 0},
                             {std::time(nullptr) - age * 60, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        // Something of the program's own in each place, which stays.
        tree.write(p.BACKUPS_DIR + "/torrc.prewrite.2026-12-15_170000.bak", "backup\n", 0600);
        std::string live_file = live.make("torrc", "live\n", 0644);

        int count = -1;
        if (owner == "root as nobody") {
            share_with_nobody(tree);
            QCOMPARE(::chown(p.BACKUPS_DIR.c_str(), NotRoot::NOBODY, 0), 0);
            NotRoot not_root;
            count = remove_leftover_temp_files(p);
        } else {
            count = remove_leftover_temp_files(p);
        }
        QCOMPARE(count, removed ? 1 : 0);
        QCOMPARE(exists(path), !removed);
        QCOMPARE(slurp(p.BACKUPS_DIR + "/torrc.prewrite.2026-12-15_170000.bak"),
                 std::string("backup\n"));
        QCOMPARE(live.read(live_file), std::string("live\n"));
    }

    // The save sequence (backup, then write) killed with SIGKILL at random
    // instants over its run, on the route this binary takes: afterwards the
    // live file is wholly the old or the new text, and every backup is a
    // complete copy of the old text. DUDIRID_CRASH_SEED repeats a run.
    void crash_leaves_old_or_new_text() {
        TempTree tree;
        LiveFiles live(tree);
        Paths p = live.paths_for(tree);
        const std::string& old_text = crash_old();
        const std::string& new_text = crash_new();
        const std::string path = live.make("torrc", old_text, 0644);
        const bool root = running_as_root();
        // Commands the helper started outlive it; they become ours to wait
        // for.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        struct NoSubreaper {
            ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
        } no_subreaper;

        std::uint64_t seed = std::random_device{}();
        const char* given = std::getenv("DUDIRID_CRASH_SEED");
        if (given != nullptr && *given != '\0')
            seed = std::strtoull(given, nullptr, 10);
        qInfo("crash test seed: %llu (DUDIRID_CRASH_SEED=%llu repeats it)",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
        std::mt19937_64 rng(seed);

        // One run to its end: what it does, and how long it takes, over
        // which the kills are spread.
        auto run = [&](std::optional<std::chrono::microseconds> kill_after) {
            Fd ready;
            pid_t pid = start_crash_helper(p.BASE_DIR, path, ready);
            char byte = 0;
            ssize_t got;
            while ((got = ::read(ready.get(), &byte, 1)) < 0 && errno == EINTR) {
            }
            auto start = std::chrono::steady_clock::now();
            if (got == 1 && kill_after) {
                std::this_thread::sleep_for(*kill_after);
                ::kill(pid, SIGKILL);
            }
            int status = reap_crash_helper(pid);
            return std::make_pair(status, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - start));
        };
        auto [status, span] = run(std::nullopt);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the helper's save failed");
        QVERIFY(slurp(path) == new_text);

        const int kills = root ? 40 : 20;
        int live_old = 0, live_new = 0, finished = 0, backups = 0, leftovers = 0;
        std::uniform_int_distribution<long> instant(0, static_cast<long>(span.count()));
        for (int i = 0; i < kills; ++i) {
            live.make("torrc", old_text, 0644);
            for (const QString& name : list_dir(p.BACKUPS_DIR))
                QVERIFY(QFile::remove(q(p.BACKUPS_DIR + "/") + name));
            auto [st, ignored] = run(std::chrono::microseconds(instant(rng)));
            Q_UNUSED(ignored);
            if (WIFEXITED(st)) {
                QCOMPARE(WEXITSTATUS(st), 0);
                ++finished;
            }
            const std::string now = slurp(path);
            if (now == old_text) {
                ++live_old;
            } else if (now == new_text) {
                ++live_new;
            } else {
                QFAIL(qPrintable(QStringLiteral("kill %1: the live file is neither text (%2 bytes)")
                                     .arg(i)
                                     .arg(now.size())));
            }
            for (const QString& name : list_dir(p.BACKUPS_DIR)) {
                std::string at = p.BACKUPS_DIR + "/" + name.toStdString();
                if (name.startsWith(QLatin1String(".dudirid_tmp_"))) {
                    ++leftovers;
                    continue;
                }
                QVERIFY2(QRegularExpression("\\A" + BACKUP_RE + "\\z").match(name).hasMatch(),
                         qPrintable(name));
                QVERIFY2(
                    slurp(at) == old_text,
                    qPrintable(QStringLiteral("kill %1: incomplete backup %2").arg(i).arg(name)));
                ++backups;
            }
            for (const QString& name : temp_files(p.BASE_DIR)) {
                ++leftovers;
                QVERIFY(QFile::remove(q(p.BASE_DIR + "/") + name));
            }
            for (const QString& name : list_dir(live.dir())) {
                if (name == QLatin1String("torrc"))
                    continue;
                QVERIFY2(name.startsWith(QLatin1String(".dudirid_tmp_")), qPrintable(name));
                ++leftovers;
                std::string at = live.dir() + "/" + name.toStdString();
                if (root)
                    QVERIFY(QFile::remove(q(at)));
                else
                    QCOMPARE(run_cmd({"sudo", "rm", "-f", at}).rc, 0);
            }
        }
        qInfo(
            "crash test: %d kills over %lld us (%s route): live file old %d, new %d; "
            "%d finished before the kill; %d complete backups; %d temporary files left",
            kills, static_cast<long long>(span.count()), root ? "root" : "sudo", live_old, live_new,
            finished, backups, leftovers);
        QCOMPARE(live_old + live_new, kills);
    }
};

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--crash-helper") == 0)
        return crash_helper(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    TestFiles tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_files.moc"
