// Constants, paths and environment queries: no window needed.
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTest>

#include "app/dudirid_app.hpp"
#include "app/paths.hpp"
#include "system/failure.hpp"
#include "test_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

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
        QCOMPARE(join_path("/", "x"), std::string("/x"));
        QCOMPARE(join_path("/a/", "/b"), std::string("/a/b"));
    }

    void base_dir_is_the_real_folder_of_the_executable() {
        // This test binary stands in for the program: a symbolic link to it
        // from elsewhere still yields the folder of the real file.
        Paths p = Paths::from_executable();
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        QVERIFY(n > 0);
        std::string exe(buf, static_cast<std::size_t>(n));
        QCOMPARE(p.exe_path, exe);
        QCOMPARE(p.BASE_DIR, exe.substr(0, exe.rfind('/')));
        QCOMPARE(p.DEFAULTS_DIR, p.BASE_DIR + "/defaults");
    }

    void now_stamp_form() {
        QString stamp = QString::fromStdString(now_stamp());
        QCOMPARE(stamp.size(), 17);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{6}$"))
                     .match(stamp)
                     .hasMatch(),
                 qPrintable(stamp));
        // Local time, 24-hour clock, leading zeros.
        EnvGuard tz("TZ", "UTC");
        tzset();
        QString expected =
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
        QString got = QString::fromStdString(now_stamp());
        QVERIFY2(got == expected || got.left(13) == expected.left(13),
                 qPrintable(got + " " + expected));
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

    void is_root_follows_effective_uid() { QCOMPARE(is_root(), ::geteuid() == 0); }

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
            QSKIP("root writes into read-only folders");
        TempTree tree(false);
        ::chmod(tree.base().c_str(), 0555);
        QVERIFY_THROWS_EXCEPTION(Failure, ensure_dirs(tree.paths()));
        ::chmod(tree.base().c_str(), 0755);
    }

    void scaled_data() {
        QTest::addColumn<QString>("geom");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unit scale") << "1200x780" << 1.0 << "1200x780";
        QTest::newRow("larger, truncated") << "1200x780" << 1.25 << "1500x975";
        QTest::newRow("fraction truncated") << "101x33" << 1.5 << "151x49";
        QTest::newRow("smaller") << "980x640" << 0.7 << "685x447";
        QTest::newRow("blanks dropped") << "  1200x780\t" << 1.0 << "1200x780";
        QTest::newRow("upper-case X unchanged") << "1200X780" << 2.0 << "1200X780";
        QTest::newRow("position unchanged") << " 1200x780+10+20" << 2.0 << " 1200x780+10+20";
        QTest::newRow("empty unchanged") << "" << 2.0 << "";
        QTest::newRow("leading zeros dropped") << "0100x020" << 1.0 << "100x20";
        QTest::newRow("non-ASCII digits unchanged") << "١٢x٣" << 1.0 << "١٢x٣";
    }
    void scaled() {
        QFETCH(QString, geom);
        QFETCH(double, scale);
        QFETCH(QString, expected);
        QCOMPARE(DudiridApp::scaled_geometry(geom, scale), expected);
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
