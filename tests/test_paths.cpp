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

class TestPaths : public QObject {
    Q_OBJECT
  private slots:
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
        QTest::newRow("the root") << "/"
                                  << "x"
                                  << "/x";
        QTest::newRow("slashes on both sides") << "/a/"
                                               << "/b"
                                               << "/a/b";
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
        QTest::newRow("link to a link") << "links/chain";
        QTest::newRow("through a linked folder") << "linked-folder/prog";
    }
    void base_dir_through_links() {
        QFETCH(QString, started_as);
        QTemporaryDir dir;
        const QString top = QDir(dir.path()).canonicalPath();
        QVERIFY(QDir(top).mkpath(QStringLiteral("real")));
        QVERIFY(QDir(top).mkpath(QStringLiteral("links")));
        const QString prog = top + QStringLiteral("/real/prog");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), prog));
        QCOMPARE(::chmod(prog.toLocal8Bit().constData(), 0755), 0);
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
        QCOMPARE(QString::fromLocal8Bit(run.readAllStandardOutput()).split(u'\n'),
                 (QStringList{top + QStringLiteral("/real/prog"), top + QStringLiteral("/real"),
                              top + QStringLiteral("/real/defaults"), QString()}));
    }

    void now_stamp_form() {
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
        QTest::newRow("fixed, fourteen hours east") << "<+14>-14" << 14 * 3600;
        QTest::newRow("fixed, nine and a half hours west") << "<-0930>9:30" << -(9 * 3600 + 1800);
        QTest::newRow("named zone, +14:00") << "Pacific/Kiritimati" << 14 * 3600;
        QTest::newRow("named zone, +05:45") << "Asia/Kathmandu" << 5 * 3600 + 45 * 60;
    }
    void now_stamp_in_local_time() {
        QFETCH(QString, tz);
        QFETCH(int, offset);
        if (!tz.startsWith(u'<'))
            DUDIRID_REQUIRE(QFile::exists(QStringLiteral("/usr/share/zoneinfo/") + tz),
                            "tzdata is not installed");
        std::string stamp;
        std::time_t before = 0;
        std::time_t after = 0;
        {
            EnvGuard zone("TZ", tz.toStdString());
            ::tzset();
            before = std::time(nullptr);
            stamp = now_stamp();
            after = std::time(nullptr);
        }
        ::tzset();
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
        QTest::newRow("empty entries only") << "::" << false << "prog" << false;
        QTest::newRow("later entry") << "/nonexistent:@bin" << false << "prog" << true;
        QTest::newRow("installed but not on PATH") << "/nonexistent" << false << "prog" << false;
        QTest::newRow("working folder as '.'") << "." << false << "prog" << false;
        QTest::newRow("relative folder") << "rel:rel/" << false << "prog" << false;
        QTest::newRow("relative before absolute") << "rel:@bin" << false << "prog" << true;
    }
    void which() {
        QFETCH(QString, path_value);
        QFETCH(bool, unset);
        QFETCH(QString, name);
        QFETCH(bool, found);
        FakeBin bin;
        bin.add("prog", "exit 0");
        std::string plain = bin.add("plain", "exit 0");
        ::chmod(plain.c_str(), 0644);
        QDir(QString::fromStdString(bin.dir())).mkdir(QStringLiteral("adir"));
        QDir(QString::fromStdString(bin.dir())).mkdir(QStringLiteral("rel"));
        bin.add("rel/prog", "exit 0");
        // which() looks in the folders of PATH, never in the working folder.
        QDir::setCurrent(QString::fromStdString(bin.dir()));
        std::string value = path_value.toStdString();
        if (auto at = value.find("@bin"); at != std::string::npos)
            value.replace(at, 4, bin.dir());
        EnvGuard path("PATH", unset ? std::nullopt : std::optional<std::string>(value));
        QCOMPARE(dudirid::which(name.toStdString()), found);
    }

    void which_looks_afresh() {
        FakeBin bin;
        EnvGuard path("PATH", bin.dir());
        QVERIFY(!dudirid::which("late"));
        bin.add("late", "exit 0");
        QVERIFY(dudirid::which("late"));
    }

    // Asked afresh: the effective uid that a test drops for a while counts.
    void is_root_asked_on_every_call() {
        if (::geteuid() != 0) {
            QVERIFY(!is_root());
            return;
        }
        QVERIFY(is_root());
        {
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
        tree.write(p.PLUGINS_DIR + "/keep", "x");
        ensure_dirs(p);  // all present: nothing changes
        QCOMPARE(slurp(p.PLUGINS_DIR + "/keep"), std::string("x"));
    }

    void ensure_dirs_with_missing_parents() {
        TempTree tree(false);
        Paths p = Paths::under(tree.base() + "/deep/er", tree.base() + "/deep/er/x");
        ensure_dirs(p);
        QVERIFY(QFileInfo(QString::fromStdString(p.BACKUPS_DIR)).isDir());
    }

    void ensure_dirs_stops_at_a_file_in_the_way() {
        TempTree tree(false);
        const Paths& p = tree.paths();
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

int main(int argc, char** argv) {
    // Started through a link by base_dir_through_links: the paths the
    // program would find, one a line, and nothing else.
    if (argc == 2 && std::strcmp(argv[1], PRINT_PATHS) == 0) {
        const Paths p = Paths::from_executable();
        std::printf("%s\n%s\n%s\n", p.exe_path.c_str(), p.BASE_DIR.c_str(), p.DEFAULTS_DIR.c_str());
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestPaths test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_paths.moc"
