// Constants, paths and environment queries: no window needed.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "system/failure.hpp"
#include "system/paths.hpp"
#include "system_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

// Asked of this binary, run through a link, by base_dir_through_links.
constexpr const char* PRINT_PATHS = "--print-paths";

}  // namespace

// Qt Test runs each private slot as a test of its own. A slot ending in _data fills a table, and
// the slot of the same name without that ending runs once per row and reads the columns by QFETCH,
// so column names and types must match on both sides. Some tests hand made-up values straight to
// the path functions. Where the place of the executable matters, they copy this binary into a
// temporary tree and start it with PRINT_PATHS, which main answers before any test begins.
class TestPaths : public QObject {
    Q_OBJECT
  private slots:
    // The first argument prefixes the defaults, plugins and backups paths, while the two files of
    // the Tor service stay under /etc/tor, outside the base.
    void layout_under_base() {
        Paths p = Paths::under("/opt/d", "/opt/d/dudirid");
        QCOMPARE(p.DEFAULTS_DIR, std::string("/opt/d/defaults"));
        QCOMPARE(p.DEFAULT_TORRC, std::string("/opt/d/defaults/torrc"));
        QCOMPARE(p.DEFAULT_TORSOCKS, std::string("/opt/d/defaults/torsocks.conf"));
        QCOMPARE(p.DEFAULT_ROTATE_PY, std::string("/opt/d/defaults/rotate-ip.py"));
        QCOMPARE(p.DEFAULT_ROTATE_SH, std::string("/opt/d/defaults/rotate-ip.sh"));
        QCOMPARE(p.PLUGINS_DIR, std::string("/opt/d/plugins"));
        QCOMPARE(p.BACKUPS_DIR, std::string("/opt/d/backups"));
        QCOMPARE(p.TORRC_PATH, std::string("/etc/tor/torrc"));
        QCOMPARE(p.TORSOCKS_PATH, std::string("/etc/tor/torsocks.conf"));
    }

    void join_path_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<QString>("joined");
        QTest::newRow("plain") << "/a"
                               << "b"
                               << "/a/b";
        // Trimming the slashes at the seam must not eat the root itself: the result is "/x",
        // neither "//x" nor the relative "x".
        QTest::newRow("the root") << "/"
                                  << "x"
                                  << "/x";
        QTest::newRow("slashes on both sides") << "/a/"
                                               << "/b"
                                               << "/a/b";
        // The four slashes that meet at the seam become one, while the slash inside "b/c" stays as
        // it is.
        QTest::newRow("several slashes") << "/a//"
                                         << "//b/c"
                                         << "/a/b/c";
        QTest::newRow("relative") << "a"
                                  << "b"
                                  << "a/b";
    }
    void join_path() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(QString, joined);
        // The namespace has to be spelled out: inside the class, a bare join_path finds this slot,
        // which takes no arguments.
        QCOMPARE(QString::fromStdString(dudirid::join_path(a.toStdString(), b.toStdString())),
                 joined);
    }

    // The program's folder is where its file really lies, whatever link it
    // was started through. A copy of this binary stands in for the program
    // and says which paths it finds.
    void base_dir_through_links_data() {
        QTest::addColumn<QString>("started_as");  // below the temporary folder
        QTest::newRow("the file itself") << "real/prog";
        QTest::newRow("absolute link") << "links/absolute";
        QTest::newRow("relative link") << "links/relative";
        // Two hops: chain leads to absolute, which leads to the file, so following one link is not
        // enough.
        QTest::newRow("link to a link") << "links/chain";
        // Here the last part of the path is a plain file and a folder above it is the link.
        // Looking only at whether the file itself is a link would report linked-folder instead of
        // real.
        QTest::newRow("through a linked folder") << "linked-folder/prog";
    }
    void base_dir_through_links() {
        QFETCH(QString, started_as);
        QTemporaryDir dir;
        // The temporary folder may itself be reached through a link. Resolving that first keeps
        // the expected paths equal to the fully resolved ones that the child prints.
        const QString top = QDir(dir.path()).canonicalPath();
        QVERIFY(QDir(top).mkpath(QStringLiteral("real")));
        QVERIFY(QDir(top).mkpath(QStringLiteral("links")));
        // This has to be a real copy: were it a link to the test binary, resolving it would lead
        // out of the temporary tree.
        const QString prog = top + QStringLiteral("/real/prog");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), prog));
        QCOMPARE(::chmod(prog.toLocal8Bit().constData(), 0755), 0);
        // The target goes into the link exactly as given, so a relative one counts from the folder
        // that holds the link: "../real/prog" in links/ leads to real/prog. The place of the link
        // is always taken below top.
        const auto link = [&](const QString& target, const QString& at) {
            return ::symlink(target.toLocal8Bit().constData(),
                             (top + u'/' + at).toLocal8Bit().constData()) == 0;
        };
        QVERIFY(link(prog, QStringLiteral("links/absolute")));
        QVERIFY(link(QStringLiteral("../real/prog"), QStringLiteral("links/relative")));
        QVERIFY(link(QStringLiteral("absolute"), QStringLiteral("links/chain")));
        QVERIFY(link(top + QStringLiteral("/real"), QStringLiteral("linked-folder")));

        QProcess run;
        run.setWorkingDirectory(top + QStringLiteral("/links"));
        run.start(top + u'/' + started_as, {QString::fromLatin1(PRINT_PATHS)});
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitCode(), 0);
        // The output ends with a line break, so splitting it gives an empty fourth element.
        // Comparing the whole list thus also proves that the child printed nothing beyond its
        // three lines.
        QCOMPARE(QString::fromLocal8Bit(run.readAllStandardOutput()).split(u'\n'),
                 (QStringList{top + QStringLiteral("/real/prog"), top + QStringLiteral("/real"),
                              top + QStringLiteral("/real/defaults"), QString()}));
    }

    // Where the program writes, by how it is installed and who runs it. The
    // password database is a stand-in: uid 1000 is "ann" with home
    // /home/ann; uid 0 is root with home /root.
    void data_folder_by_install_and_user_data() {
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("uid");
        QTest::addColumn<QString>("pkexec_uid");  // "-": unset
        QTest::addColumn<QString>("xdg_data_home");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("owner");  // -1: none
        // The enum values travel through an int column and are cast back to Layout in the test, so
        // the table needs no meta-type for the enum.
        const int system = static_cast<int>(Layout::SystemWide);
        const int beside = static_cast<int>(Layout::BesideExecutable);
        // Streams the values in the order in which the columns were added. "-" as pkexec_uid, ""
        // as xdg or home and -1 as owner are markers for "not there", which the test turns back
        // into unset fields.
        const auto row = [](const QString& name, int layout, int uid, const char* pkexec_uid,
                            const char* xdg, const char* home, const char* folder, int owner) {
            QTest::newRow(qPrintable(name))
                << layout << uid << QString::fromLatin1(pkexec_uid) << QString::fromLatin1(xdg)
                << QString::fromLatin1(home) << QString::fromLatin1(folder) << owner;
        };
        // A folder install and a build folder are both laid out beside the
        // executable: same rule, whoever runs it.
        for (const QString& where :
             {QStringLiteral("folder install"), QStringLiteral("build folder")}) {
            row(where + ", user", beside, 1000, "-", "/home/ann/.xdg", "/home/ann", "/opt/d", -1);
            row(where + ", root from a root login", beside, 0, "-", "", "/root", "/opt/d", -1);
            row(where + ", root through pkexec", beside, 0, "1000", "", "/root", "/opt/d", -1);
        }
        const char* ann = "/home/ann/.local/share/dudirid";
        const char* root = "/root/.local/share/dudirid";
        row("system-wide, user", system, 1000, "-", "", "/home/ann", ann, -1);
        // The trailing slash of the variable must not be doubled: "/data/ann/" gives
        // "/data/ann/dudirid".
        row("system-wide, user with XDG_DATA_HOME", system, 1000, "-", "/data/ann/", "/home/ann",
            "/data/ann/dudirid", -1);
        // The XDG rules accept absolute paths only, so "data" counts as if the variable were unset
        // and the folder under the home is used.
        row("system-wide, user, relative XDG_DATA_HOME ignored", system, 1000, "-", "data",
            "/home/ann", ann, -1);
        // With neither variable set, the home has to come from the account that account_of returns
        // for uid 1000.
        row("system-wide, user without HOME", system, 1000, "-", "", "", ann, -1);
        // PKEXEC_UID counts only for root. Uid 1000 could set it to anything, and the value 0 must
        // not lead to root's folder.
        row("system-wide, user with a PKEXEC_UID of their own", system, 1000, "0", "", "/home/ann",
            ann, -1);
        row("system-wide, root from a root login", system, 0, "-", "", "/root", root, -1);
        // HOME is root's here, so ann's folder can only come from looking up uid 1000. This row
        // and the next are the ones that expect an owner, because root would otherwise leave
        // folders in ann's home that belong to root.
        row("system-wide, root through pkexec", system, 0, "1000", "", "/root", ann, 1000);
        row("system-wide, root through pkexec, root's own XDG_DATA_HOME ignored", system, 0, "1000",
            "/root/.xdg", "/root", ann, 1000);
        // Root asking for root is no change of user: root's own folder, and no owner to hand
        // anything to.
        row("system-wide, root through pkexec by root", system, 0, "0", "", "/root", root, -1);
        // The lookup of 4242 gives nullopt, so the result falls back to root's own folder.
        row("system-wide, root through pkexec, unknown uid", system, 0, "4242", "", "/root", root,
            -1);
        // A parser that stops at the first non-digit would read 1000 and pick ann's folder. The
        // whole text has to be a number.
        row("system-wide, root through pkexec, PKEXEC_UID not a number", system, 0, "1000x", "",
            "/root", root, -1);
    }
    void data_folder_by_install_and_user() {
        QFETCH(int, layout);
        QFETCH(int, uid);
        QFETCH(QString, pkexec_uid);
        QFETCH(QString, xdg_data_home);
        QFETCH(QString, home);
        QFETCH(QString, folder);
        QFETCH(int, owner);
        Runner runner;
        runner.uid = static_cast<uid_t>(uid);
        // Fields are assigned only when the row holds a real value, so an unset variable reaches
        // data_folder as unset and not as an empty string.
        if (pkexec_uid != u'-')
            runner.pkexec_uid = pkexec_uid.toStdString();
        if (!xdg_data_home.isEmpty())
            runner.xdg_data_home = xdg_data_home.toStdString();
        if (!home.isEmpty())
            runner.home = home.toStdString();
        // Ann's group, 1001, differs from her uid on purpose: were the two mixed up on the way,
        // the gid check at the end would notice.
        runner.account_of = [](uid_t id) -> std::optional<Account> {
            if (id == 1000)
                return Account{1000, 1001, "/home/ann"};
            if (id == 0)
                return Account{0, 0, "/root"};
            return std::nullopt;
        };
        const DataFolder data = data_folder(static_cast<Layout>(layout), "/opt/d", runner);
        QCOMPARE(QString::fromStdString(data.dir), folder);
        // A missing owner is folded to -1, the marker used in the table, so that one comparison
        // covers both cases.
        QCOMPARE(data.owner ? static_cast<int>(data.owner->uid) : -1, owner);
        if (data.owner)
            QCOMPARE(data.owner->gid, gid_t(1001));
    }

    // The running program tells its install from the folders around its
    // executable: a copy of this binary stands in for it.
    void layout_found_from_the_executable_data() {
        QTest::addColumn<QString>("exe");          // below the temporary folder
        QTest::addColumn<QStringList>("folders");  // made there
        QTest::addColumn<QString>("base");         // @data: XDG_DATA_HOME/dudirid
        QTest::addColumn<QString>("defaults");
        QTest::newRow("build folder or folder install")
            << "opt/prog" << QStringList{"opt/defaults"} << "opt"
            << "opt/defaults";
        // The templates are found by going from usr/bin to usr/share/dudirid. The base then moves
        // away from the executable into the user's data folder.
        QTest::newRow("system-wide")
            << "usr/bin/prog" << QStringList{"usr/share/dudirid/defaults"} << "@data"
            << "usr/share/dudirid/defaults";
        // Both template folders exist here, and the one beside the executable wins, even though
        // the folder is called bin.
        QTest::newRow("a bin folder with defaults/ beside the executable")
            << "usr/bin/prog" << QStringList{"usr/bin/defaults", "usr/share/dudirid/defaults"}
            << "usr/bin"
            << "usr/bin/defaults";
        // With no templates anywhere, the answer falls back to the folder of the executable. The
        // defaults path is still reported, although nothing exists there.
        QTest::newRow("a bin folder without templates")
            << "usr/bin/prog" << QStringList{} << "usr/bin"
            << "usr/bin/defaults";
    }
    void layout_found_from_the_executable() {
        QFETCH(QString, exe);
        QFETCH(QStringList, folders);
        QFETCH(QString, base);
        QFETCH(QString, defaults);
        QTemporaryDir dir;
        const QString top = QDir(dir.path()).canonicalPath();
        for (const QString& f : folders)
            QVERIFY(QDir(top).mkpath(f));
        // For some rows this folder already exists, made along with the template folders. mkpath
        // counts that as success.
        QVERIFY(QDir(top).mkpath(QFileInfo(exe).path()));
        const QString prog = top + u'/' + exe;
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), prog));
        QCOMPARE(::chmod(prog.toLocal8Bit().constData(), 0755), 0);
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The variable is changed in the child's environment only. It is an absolute path inside
        // the temporary tree, so the "@data" row gets a known base and does not depend on the real
        // home.
        env.insert(QStringLiteral("XDG_DATA_HOME"), top + QStringLiteral("/xdg"));
        run.setProcessEnvironment(env);
        run.start(prog, {QString::fromLatin1(PRINT_PATHS)});
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitCode(), 0);
        const QString expected_base = base == QStringLiteral("@data")
                                          ? top + QStringLiteral("/xdg/dudirid")
                                          : top + u'/' + base;
        QCOMPARE(QString::fromLocal8Bit(run.readAllStandardOutput()).split(u'\n'),
                 (QStringList{prog, expected_base, top + u'/' + defaults, QString()}));
    }

    void now_stamp_form() {
        // Seventeen characters: ten for the date with its two hyphens, one underscore and six
        // digits for the time, as in 2024-05-06_070809. The pattern is anchored at both ends.
        QString stamp = QString::fromStdString(now_stamp());
        QCOMPARE(stamp.size(), 17);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{6}$"))
                     .match(stamp)
                     .hasMatch(),
                 qPrintable(stamp));
    }

    // Local time of the zone in TZ, 24-hour clock, leading zeros; compared
    // with the same second written out by Qt at that zone's offset.
    void now_stamp_in_local_time_data() {
        QTest::addColumn<QString>("tz");
        QTest::addColumn<int>("offset");  // seconds east of UTC
        // A POSIX TZ string counts its offset westwards, so "-14" means fourteen hours east. The
        // second column counts eastwards: 14 * 3600 = 50400.
        QTest::newRow("fixed, fourteen hours east") << "<+14>-14" << 14 * 3600;
        // The same turn of sign: 9:30 in the string is west, hence -(32400 + 1800) = -34200
        // seconds.
        QTest::newRow("fixed, nine and a half hours west") << "<-0930>9:30" << -(9 * 3600 + 1800);
        QTest::newRow("named zone, +14:00") << "Pacific/Kiritimati" << 14 * 3600;
        QTest::newRow("named zone, +05:45") << "Asia/Kathmandu" << 5 * 3600 + 45 * 60;
    }
    void now_stamp_in_local_time() {
        QFETCH(QString, tz);
        QFETCH(int, offset);
        // The strings in angle brackets carry their offset with them. The named zones have to be
        // read from the system's zone files, so those must be there.
        if (!tz.startsWith(u'<'))
            DUDIRID_REQUIRE(QFile::exists(QStringLiteral("/usr/share/zoneinfo/") + tz),
                            "tzdata is not installed");
        std::string stamp;
        std::time_t before = 0;
        std::time_t after = 0;
        {
            // The C library reads TZ again on tzset(), hence the call right after the change. The
            // guard's block ends before the second tzset(), so that call no longer sees the test's
            // zone and later tests are not affected by it.
            EnvGuard zone("TZ", tz.toStdString());
            ::tzset();
            // The clock may move on to the next second while the stamp is made. Reading it on both
            // sides gives the range in which the stamp must lie.
            before = std::time(nullptr);
            stamp = now_stamp();
            after = std::time(nullptr);
        }
        ::tzset();
        // One text for each second in that range. If before is 100 and after is 101, the stamps of
        // both seconds are accepted.
        QStringList expected;
        for (std::time_t t = before; t <= after; ++t)
            expected << QDateTime::fromSecsSinceEpoch(t, Qt::OffsetFromUTC, offset)
                            .toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
        QVERIFY2(expected.contains(QString::fromStdString(stamp)),
                 qPrintable(QString::fromStdString(stamp) + " not in " + expected.join(u' ')));
    }

    void which_data() {
        QTest::addColumn<QString>("path_value");
        QTest::addColumn<bool>("unset");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::newRow("on PATH") << "@bin" << false << "prog" << true;
        QTest::newRow("not executable") << "@bin" << false << "plain" << false;
        QTest::newRow("a folder of that name") << "@bin" << false << "adir" << false;
        QTest::newRow("absent") << "@bin" << false << "nothing-here" << false;
        QTest::newRow("empty PATH") << "" << false << "prog" << false;
        QTest::newRow("unset PATH") << "" << true << "prog" << false;
        // The shell takes an empty entry as the working folder. The test makes that folder the one
        // holding prog, so finding it here would show that empty entries are followed.
        QTest::newRow("empty entries only") << "::" << false << "prog" << false;
        QTest::newRow("later entry") << "/nonexistent:@bin" << false << "prog" << true;
        QTest::newRow("installed but not on PATH") << "/nonexistent" << false << "prog" << false;
        QTest::newRow("working folder as '.'") << "." << false << "prog" << false;
        // rel/prog exists and can be run from the working folder, so it can be missed only because
        // relative entries are passed over.
        QTest::newRow("relative folder") << "rel:rel/" << false << "prog" << false;
        // A relative entry is skipped, but it does not end the search: the absolute one after it
        // is still looked at.
        QTest::newRow("relative before absolute") << "rel:@bin" << false << "prog" << true;
    }
    void which() {
        QFETCH(QString, path_value);
        QFETCH(bool, unset);
        QFETCH(QString, name);
        QFETCH(bool, found);
        FakeBin bin;
        bin.add("prog", "exit 0");
        // Written as a runnable script and then stripped of its execute bits, which leaves a file
        // that exists but cannot be run.
        std::string plain = bin.add("plain", "exit 0");
        ::chmod(plain.c_str(), 0644);
        // Folders usually carry execute bits too, so a test of the mode alone would take adir for
        // a program.
        QDir(QString::fromStdString(bin.dir())).mkdir(QStringLiteral("adir"));
        QDir(QString::fromStdString(bin.dir())).mkdir(QStringLiteral("rel"));
        bin.add("rel/prog", "exit 0");
        // which() looks in the folders of PATH, never in the working folder.
        QDir::setCurrent(QString::fromStdString(bin.dir()));
        std::string value = path_value.toStdString();
        // Replaces the first "@bin" only, four characters long. No row uses it twice.
        if (auto at = value.find("@bin"); at != std::string::npos)
            value.replace(at, 4, bin.dir());
        EnvGuard path("PATH", unset ? std::nullopt : std::optional<std::string>(value));
        QCOMPARE(dudirid::which(name.toStdString()), found);
    }

    void which_looks_afresh() {
        FakeBin bin;
        // PATH stays the same through both calls and only the content of the folder changes, so an
        // answer remembered from the first call would fail the second.
        EnvGuard path("PATH", bin.dir());
        QVERIFY(!dudirid::which("late"));
        bin.add("late", "exit 0");
        QVERIFY(dudirid::which("late"));
    }

    // Asked afresh: the effective uid that a test drops for a while counts.
    void is_root_asked_on_every_call() {
        // Without root there is nothing to drop, so only the negative answer can be checked.
        if (::geteuid() != 0) {
            QVERIFY(!is_root());
            return;
        }
        QVERIFY(is_root());
        {
            // The drop lasts for this block. The check after it shows that the answer turns back
            // to true as well.
            NotRoot not_root;
            QVERIFY(!is_root());
        }
        QVERIFY(is_root());
    }

    void ensure_dirs_creates_and_keeps() {
        TempTree tree(false);
        const Paths& p = tree.paths();
        ensure_dirs(p);
        for (const std::string* d : {&p.DEFAULTS_DIR, &p.PLUGINS_DIR, &p.BACKUPS_DIR})
            QVERIFY(QFileInfo(QString::fromStdString(*d)).isDir());
        // The marker file would be gone if the second call removed the folder and made it again.
        tree.write(p.PLUGINS_DIR + "/keep", "x");
        ensure_dirs(p);  // all present: nothing changes
        QCOMPARE(slurp(p.PLUGINS_DIR + "/keep"), std::string("x"));
    }

    void ensure_dirs_with_missing_parents() {
        TempTree tree(false);
        // Neither deep nor deep/er exists, so two levels have to be made before the three folders
        // themselves.
        Paths p = Paths::under(tree.base() + "/deep/er", tree.base() + "/deep/er/x");
        ensure_dirs(p);
        QVERIFY(QFileInfo(QString::fromStdString(p.BACKUPS_DIR)).isDir());
    }

    // Root working in a user's data folder makes it owner-only, with its
    // missing parents, and gives every folder it made to that user; a folder
    // that was there keeps its owner.
    void ensure_dirs_for_another_user() {
        DUDIRID_REQUIRE_ROOT("only root can give a folder to another user");
        TempTree tree(false);
        // Made beforehand by root. This is the existing parent that must still belong to root at
        // the end, while .local and share below it are missing.
        QCOMPARE(::mkdir((tree.base() + "/home").c_str(), 0755), 0);
        const std::string data = tree.base() + "/home/.local/share/dudirid";
        // Uid 4321 and gid 4322 differ from each other and from root's 0, so a swapped or
        // forgotten change of owner shows up in the comparisons.
        Paths p = Paths::installed(Layout::SystemWide, tree.base() + "/usr/bin/dudirid",
                                   {data, Account{4321, 4322, tree.base() + "/home"}});
        QVERIFY(QDir().mkpath(QString::fromStdString(p.DEFAULTS_DIR)));
        ensure_dirs(p);
        const auto owner_of = [](const std::string& path) {
            struct stat st {};
            // A path that does not exist gives -1, -1, which matches no expected owner, so a
            // missing folder fails the comparison.
            return ::stat(path.c_str(), &st) == 0 ? QPair<int, int>(int(st.st_uid), int(st.st_gid))
                                                  : QPair<int, int>(-1, -1);
        };
        const auto mode_of = [](const std::string& path) {
            struct stat st {};
            // The mask drops the file type and keeps the permission bits with set-id and sticky:
            // 040700 becomes 0700.
            return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        for (const std::string& made :
             {tree.base() + "/home/.local", tree.base() + "/home/.local/share", data}) {
            QCOMPARE(owner_of(made), (QPair<int, int>(4321, 4322)));
            QCOMPARE(mode_of(made), 0700);
        }
        for (const std::string* made : {&p.PLUGINS_DIR, &p.BACKUPS_DIR})
            QCOMPARE(owner_of(*made), (QPair<int, int>(4321, 4322)));
        QCOMPARE(owner_of(tree.base() + "/home"), (QPair<int, int>(0, 0)));
        // This folder was there before the call and holds the program's templates, so it must not
        // pass to the user.
        QCOMPARE(owner_of(p.DEFAULTS_DIR), (QPair<int, int>(0, 0)));
    }

    void ensure_dirs_stops_at_a_file_in_the_way() {
        TempTree tree(false);
        const Paths& p = tree.paths();
        // The obstacle sits at the second of the three folders. That shows the order: defaults/ is
        // made first, the failure comes at plugins/, and backups/ is no longer tried.
        tree.write(p.PLUGINS_DIR, "not a folder");
        try {
            ensure_dirs(p);
            QFAIL("ensure_dirs did not fail");
        } catch (const Failure& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QString::fromStdString(p.PLUGINS_DIR)),
                     e.what());
        }
        QVERIFY(QFileInfo(QString::fromStdString(p.DEFAULTS_DIR)).isDir());  // made before
        QVERIFY(!exists(p.BACKUPS_DIR));                                     // not after
    }

    void ensure_dirs_in_a_read_only_folder() {
        if (::geteuid() == 0)
            QSKIP(
                "root is not held back by write permission; the run as the unprivileged test "
                "user (test_paths_as_user) covers this case");
        TempTree tree(false);
        const Paths& p = tree.paths();
        QCOMPARE(::chmod(tree.base().c_str(), 0555), 0);
        // The text is kept and compared later because a failing QCOMPARE leaves the function at
        // once. The folder must be writable again by then, or the tree could not be cleared away.
        // If nothing is thrown, the text stays empty and the comparison fails.
        QString error;
        try {
            ensure_dirs(p);
        } catch (const Failure& e) {
            error = QString::fromUtf8(e.what());
        }
        ::chmod(tree.base().c_str(), 0755);
        QCOMPARE(error, "Permission denied: '" + QString::fromStdString(p.DEFAULTS_DIR) + "'");
        QVERIFY(!exists(p.DEFAULTS_DIR) && !exists(p.PLUGINS_DIR) && !exists(p.BACKUPS_DIR));
    }
};

// PRINT_PATHS is handled before Qt Test sees the arguments, since it would reject an option it
// does not know. layout_found_from_the_executable starts copies in this way too.
int main(int argc, char** argv) {
    // Started through a link by base_dir_through_links: the paths the
    // program would find, one a line, and nothing else.
    if (argc == 2 && std::strcmp(argv[1], PRINT_PATHS) == 0) {
        const Paths p = Paths::from_executable();
        // Both tests that start a copy compare these three lines by position, so their order and
        // number must change together with the expected lists there.
        std::printf("%s\n%s\n%s\n", p.exe_path.c_str(), p.BASE_DIR.c_str(), p.DEFAULTS_DIR.c_str());
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestPaths test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_paths.moc"
