// The backups of the live files: listing, reading, comparing, restoring and
// removing them. The same binary runs as root (direct route) and as the
// unprivileged test user through the real sudo, where the backups that
// `sudo cp -a` makes are root's (test_backups_as_user).
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QTest>
#include <functional>
#include <optional>

#include "system/backups.hpp"
#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/text.hpp"
#include "system_support.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A live file's bytes as they are (through sudo cat when not root).
std::string raw_live(const std::string& path) {
    // The live file may be root's with mode 0600, which an ordinary user cannot open, so only the
    // root run reads it directly.
    if (running_as_root())
        return slurp(path);
    // The output has to stay raw: the restore test compares bytes that are not valid UTF-8 and
    // contain CR LF, and a conversion to text would change them.
    CmdResult r = run_cmd({"sudo", "cat", path}, {.raw_output = true});
    // Throwing keeps an error message of cat from being compared as if it were the file's content.
    if (r.rc != 0)
        throw std::runtime_error("cannot read " + path + ": " + r.out);
    return r.out;
}

// The names in `dir` that begin with the prefix of temporary files. An empty list after an
// operation means that it left none behind.
QStringList temp_files(const std::string& dir) {
    return list_dir(dir).filter(QRegularExpression(QStringLiteral("^\\.dudirid_tmp_")));
}

// Puts an entry into BACKUPS_DIR: "file:" and content, "link:" and target,
// "fifo", or "dir".
void make_entry(const TempTree& tree, const std::string& name, const QByteArray& what) {
    const std::string path = tree.paths().BACKUPS_DIR + "/" + name;
    // Both prefixes, "file:" and "link:", are five characters long, hence mid(5) in either branch.
    // Content goes through std::string and may hold NUL bytes; a link's target is a C string and
    // ends at the first one.
    if (what.startsWith("file:")) {
        tree.write(path, what.mid(5).toStdString());
    } else if (what.startsWith("link:")) {
        if (::symlink(what.mid(5).constData(), path.c_str()) != 0)
            throw std::runtime_error("cannot link " + path);
    } else if (what == "fifo") {
        if (::mkfifo(path.c_str(), 0644) != 0)
            throw std::runtime_error("cannot make a FIFO");
    } else if (::mkdir(path.c_str(), 0755) != 0) {
        // The last branch takes every other value of `what`, so a misspelt kind makes a folder
        // too.
        throw std::runtime_error("cannot make a folder");
    }
}

// An entry built in memory alone, for the tests of `backups_beyond`; no file stands behind it, and
// its size and time are not set here.
BackupEntry entry(const std::string& file, const std::string& stamp, int serial, bool usable,
                  const std::string& label = "prewrite") {
    BackupEntry e;
    e.file = file;
    e.label = label;
    e.stamp = stamp;
    e.serial = serial;
    e.usable = usable;
    // The first backup of a second carries no serial in its name: serial 1 gives
    // "torrc.prewrite.2026-01-01_000000.bak", serial 10 gives
    // "torrc.prewrite.2026-01-01_000000_10.bak".
    e.name = file + "." + label + "." + stamp + (serial > 1 ? "_" + std::to_string(serial) : "") +
             ".bak";
    return e;
}

using Entries = QList<QPair<QString, QByteArray>>;  // name, what (see make_entry)

}  // namespace

// Each slot runs once for every row of the slot with the same name and "_data", on a temporary
// tree of its own where it needs files. Several slots are named like the function they test and
// hide it inside the class, so those calls need the `dudirid::` in front; without it the slot
// would be found instead.
class TestBackups : public QObject {
    Q_OBJECT
  private slots:
    // Expected rows: "name size" for a usable entry, "name unusable" else.
    void list_backups_data() {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QStringList>("rows");
        const QString t = "torrc.prewrite.2026-01-02_030405";
        // Three torrc backups share one second and come out as 10, 2, 1. Compared as text, "_2"
        // would rank above "_10". The sizes are the raw byte counts: "\xff\xfe\r\n" is 4, and the
        // empty file is a usable backup of size 0.
        QTest::newRow("newest first; serial as a number; unknown label kept")
            << Entries{{"torrc.prewrite.2026-01-02_030405.bak", "file:a\n"},
                       {"torrc.prewrite.2026-01-02_030405_2.bak", "file:bb\n"},
                       {"torrc.prewrite.2026-01-02_030405_10.bak", "file:ccc\n"},
                       {"torsocks.conf.prerestore.2026-01-02_030405.bak", "file:d\n"},
                       {"torrc.preappend.2025-12-31_235959.bak", "file:\xff\xfe\r\n"},
                       {"torrc.prerollback.2026-01-03_000000.bak", "file:"},
                       {"torsocks.conf.manual.2026-01-01_120000.bak", "file:e\n"}}
            << QStringList{"torrc.prerollback.2026-01-03_000000.bak 0",
                           t + "_10.bak 4",
                           t + "_2.bak 3",
                           t + ".bak 2",
                           "torsocks.conf.prerestore.2026-01-02_030405.bak 2",
                           "torsocks.conf.manual.2026-01-01_120000.bak 2",
                           "torrc.preappend.2025-12-31_235959.bak 4"};
        // The entry itself is judged, not what it leads to: the link is unusable although its
        // target is a regular file. Unusable entries keep their place by date in the list, here
        // even ahead of the usable one.
        QTest::newRow("anything but a regular file is unusable")
            << Entries{{"torrc.prewrite.2026-02-01_000000.bak", "link:/etc/passwd"},
                       {"torsocks.conf.prewrite.2026-02-02_000000.bak", "fifo"},
                       {"torrc.prewrite.2026-02-03_000000.bak", "dir"},
                       {"torrc.prewrite.2026-01-01_000000.bak", "file:x"}}
            << QStringList{"torrc.prewrite.2026-02-03_000000.bak unusable",
                           "torsocks.conf.prewrite.2026-02-02_000000.bak unusable",
                           "torrc.prewrite.2026-02-01_000000.bak unusable",
                           "torrc.prewrite.2026-01-01_000000.bak 1"};
        // Near misses, mostly one deviation each: a missing or empty label, capitals or a hyphen
        // in it, month 13, hour 24, a time of five digits, a wrong ending, a file name that is not
        // exactly torrc or torsocks.conf. Serials start at 2 without leading zeros, so "_1", "_02"
        // and a bare "_" are refused too.
        QTest::newRow("other names are left out")
            << Entries{{"torrc", "file:x"},
                       {"torrc.bak", "file:x"},
                       {"torrc.prewrite.bak", "file:x"},
                       {"torrc..2026-01-02_030405.bak", "file:x"},
                       {"torrc.PreWrite.2026-01-02_030405.bak", "file:x"},
                       {"torrc.pre-write.2026-01-02_030405.bak", "file:x"},
                       {"torrc.prewrite.2026-13-02_030405.bak", "file:x"},
                       {"torrc.prewrite.2026-01-02_240405.bak", "file:x"},
                       {"torrc.prewrite.2026-01-02_03040.bak", "file:x"},
                       {"torrc.prewrite.2026-01-02_030405_1.bak", "file:x"},
                       {"torrc.prewrite.2026-01-02_030405_02.bak", "file:x"},
                       {"torrc.prewrite.2026-01-02_030405_.bak", "file:x"},
                       {"torrc.prewrite.2026-01-02_030405.bak.txt", "file:x"},
                       {"torrc.prewrite.2026-01-02_030405.BAK", "file:x"},
                       {"torrc2.prewrite.2026-01-02_030405.bak", "file:x"},
                       {"tor.prewrite.2026-01-02_030405.bak", "file:x"},
                       {"torsocks.prewrite.2026-01-02_030405.bak", "file:x"},
                       {".dudirid_tmp_2026-01-02_030405_0123456789abcdef.txt", "file:x"}}
            << QStringList{};
        // The folder exists here but holds nothing; the case without a folder is checked at the
        // start of every row.
        QTest::newRow("empty folder") << Entries{} << QStringList{};
    }
    void list_backups() {
        QFETCH(Entries, entries);
        QFETCH(QStringList, rows);
        TempTree tree;
        const Paths& p = tree.paths();
        // This has to come before `ensure_dirs`, which makes the folder: listing without one gives
        // an empty list and no failure.
        QVERIFY(dudirid::list_backups(p).empty());  // no folder yet
        ensure_dirs(p);
        for (const auto& [name, what] : entries)
            make_entry(tree, name.toStdString(), what);
        QStringList got;
        for (const BackupEntry& e : dudirid::list_backups(p)) {
            got << q(e.name) + (e.usable ? " " + QString::number(e.size) : " unusable");
            // The parsed parts must join to the very name on disk, with the serial written only
            // from 2 on.
            QCOMPARE(q(e.name), q(e.file + "." + e.label + "." + e.stamp +
                                  (e.serial > 1 ? "_" + std::to_string(e.serial) : "") + ".bak"));
            // The stamp is read as local time, so the expected seconds depend on the machine's
            // time zone in the same way as the listed ones.
            QDateTime local = QDateTime::fromString(q(e.stamp), "yyyy-MM-dd_HHmmss");
            QCOMPARE(qint64(e.time), local.toSecsSinceEpoch());
        }
        // Comparing whole lists checks the order and the number of entries as well as their names.
        QCOMPARE(got, rows);
    }

    // {path}: the backup's path.
    void read_backup_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The seven bytes become six characters: \xff turns into U+FFFD, CR LF into one line feed,
        // and the lone CR into a line feed as well. The byte reader must return all seven
        // unchanged.
        QTest::newRow("bytes kept, text as the editors read it")
            << "file:"
            << "torrc.prewrite.2026-01-02_030405.bak" << QByteArray("a\xff\r\nb\rc")
            << QStringLiteral("a\uFFFD\nb\nc");
        // The link's target exists and is readable, so the refusal can only come from the entry
        // being a link.
        QTest::newRow("symbolic link") << "link:/etc/passwd"
                                       << "torrc.prewrite.2026-01-02_030405.bak" << QByteArray()
                                       << "FAIL:Not a regular file: '{path}'";
        // A plain open of a FIFO for reading waits until someone opens it for writing. Nobody does
        // so here, so a reader that did not refuse it could hang the test.
        QTest::newRow("FIFO") << "fifo"
                              << "torrc.prewrite.2026-01-02_030405.bak" << QByteArray()
                              << "FAIL:Not a regular file: '{path}'";
        // A file called torrc does lie in the folder, so it is the name that is refused and not a
        // missing file.
        QTest::newRow("not a backup's name")
            << "file:"
            << "torrc" << QByteArray("x") << "FAIL:Not a backup: 'torrc'";
        // Nothing is created for this row. The message speaks of the name and not of a missing
        // file, which shows that the name is judged before the disk is asked.
        QTest::newRow("no way out of the folder")
            << "none"
            << "../torrc.prewrite.2026-01-02_030405.bak" << QByteArray()
            << "FAIL:Not a backup: '../torrc.prewrite.2026-01-02_030405.bak'";
    }
    void read_backup() {
        QFETCH(QString, what);
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        // The row's bytes are appended to the kind, so "file:" followed by "x" makes a file
        // holding x.
        if (what != "none")
            make_entry(tree, name.toStdString(), what.toUtf8() + bytes);
        std::string got_bytes, got_text;
        // A failure in the first call skips the second, so the failing rows exercise
        // `read_backup_bytes` only.
        auto failure = failure_of([&] {
            got_bytes = read_backup_bytes(p, name.toStdString());
            got_text = read_backup_text(p, name.toStdString());
        });
        if (text.startsWith("FAIL:")) {
            // When nothing failed, "(none)" takes the message's place and the comparison reports
            // the mismatch.
            QCOMPARE(q(failure.value_or("(none)")),
                     text.mid(5).replace("{path}", q(p.BACKUPS_DIR + "/") + name));
        } else {
            QVERIFY2(!failure, failure.value_or("").c_str());
            QCOMPARE(QByteArray::fromStdString(got_bytes), bytes);
            QCOMPARE(q(got_text), text);
        }
    }

    // The backup is the user's; the live file is root's and owner-only on
    // the sudo route. "" for identical, "FAIL:" for a failure; {name} and
    // {live} stand for the backup's name and the live file's path.
    void diff_backup_data() {
        QTest::addColumn<QByteArray>("backup");
        QTest::addColumn<QString>("live");  // "(missing)": no live file
        QTest::addColumn<QString>("expected");
        // The backup is the old side and the live file the new one. A "-" line is therefore in the
        // backup only, and a "+" line in the live file only.
        const QString head = "--- {name}\n+++ {live}\n";
        QTest::newRow("changed line") << QByteArray("a\nb\nc\n") << "a\nB\nc\n"
                                      << head + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n";
        QTest::newRow("identical") << QByteArray("a\nb\n") << "a\nb\n"
                                   << "";
        // The line b is missing from the live file, so it shows as removed and the hunk shrinks
        // from three lines to two.
        QTest::newRow("line deleted since") << QByteArray("a\nb\nc\n") << "a\nc\n"
                                            << head + "@@ -1,3 +1,2 @@\n a\n-b\n c\n";
        // The backup's "a" has no line feed and the live file's has one, so the two count as
        // different lines and both appear. A count of one is left out of the hunk header: "-1"
        // covers one line, "+1,2" two lines from the first.
        QTest::newRow("line added since, no final line feed")
            << QByteArray("a") << "a\nControlPort 9051\n"
            << head + "@@ -1 +1,2 @@\n-a\n\\ No newline at end of file\n+a\n+ControlPort 9051\n";
        // Identical refers to the text, not the bytes: the backup's \xff and CR LF read as U+FFFD
        // and a line feed, which is what the live file holds literally.
        QTest::newRow("invalid bytes and CR LF compare as the editor shows them")
            << QByteArray("x\xff\r\n") << "x\uFFFD\n"
            << "";
        // One unit of the backup is 5 bytes, 1,250,000 in all. Parts of a power of two do not
        // divide evenly by 5, so cuts drift through the unit: a first part of 65536 bytes, for
        // example, would end between the two bytes of the accented letter. The literal is split
        // before the "a" because that letter is a hexadecimal digit and would otherwise join the
        // escape \xa9.
        QTest::newRow("over a megabyte, read in parts that cut no character or CR LF")
            << QByteArray(
                   "\xc3\xa9"
                   "a\r\n")
                   .repeated(250000)
            << QStringLiteral(
                   "\u00e9"
                   "a\n")
                   .repeated(250000)
            << "";
        // The explicit length 4 keeps the bytes after the NUL, where a C string would end. The NUL
        // stays in the diff's text and makes the line differ from "ab".
        QTest::newRow("NUL byte is still text") << QByteArray("a\0b\n", 4) << "ab\n"
                                                << head + "@@ -1 +1 @@\n-a" + QChar(0) + "b\n+ab\n";
        // Found missing without sudo on both routes.
        QTest::newRow("live file missing") << QByteArray("a\n") << "(missing)"
                                           << "FAIL:No such file or directory: '{live}'";
    }
    void diff_backup() {
        QFETCH(QByteArray, backup);
        QFETCH(QString, live);
        QFETCH(QString, expected);
        TempTree tree;
        LiveFiles files(tree);
        Paths p = files.paths_for(tree);
        ensure_dirs(p);
        // Without this call the path in `p` names a file that does not exist, which is the case
        // the last row needs.
        if (live != "(missing)")
            files.make("torrc", live.toStdString(), 0600);
        const std::string name = "torrc.prewrite.2026-01-02_030405.bak";
        tree.write(p.BACKUPS_DIR + "/" + name, backup.toStdString());
        BackupDiff diff;
        auto failure = failure_of([&] { diff = dudirid::diff_backup(p, name); });
        expected.replace("{name}", q(name)).replace("{live}", q(p.TORRC_PATH));
        if (expected.startsWith("FAIL:")) {
            QCOMPARE(q(failure.value_or("(none)")), expected.mid(5));
        } else {
            QVERIFY2(!failure, failure.value_or("").c_str());
            // The flag must be set exactly when the row expects no text, and the text itself must
            // then be empty.
            QCOMPARE(diff.identical, expected.isEmpty());
            QCOMPARE(q(diff.text), expected);
        }
        // Checked after failures too: a comparison that stops early may not leave a temporary file
        // behind either.
        QCOMPARE(temp_files(p.BASE_DIR), QStringList());
    }

    // A backup that `backup_file` made (root's through sudo cp -a on the
    // sudo route, owner-only like its live file) goes back byte for byte,
    // after a "prerollback" backup of what was live.
    void restore_backup_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("torrc") << "torrc";
        QTest::newRow("torsocks.conf") << "torsocks.conf";
    }
    void restore_backup() {
        QFETCH(QString, file);
        TempTree tree;
        LiveFiles files(tree);
        Paths p = files.paths_for(tree);
        // Any detour through text would show: the content mixes CR LF, a valid two-byte character,
        // two invalid bytes and a last line without a line feed.
        const std::string old_bytes = "SocksPort 9050\r\n# caf\xc3\xa9 \xff\xfe\r\nend";
        const std::string live = files.make(file.toStdString(), old_bytes, 0600);
        const std::string made = backup_file(p, live, "prewrite");
        const std::string name = made.substr(made.rfind('/') + 1);
        // The order matters: the backup is made while the live file still holds the old bytes with
        // mode 0600, then the live file gets other content and mode 0644.
        files.make(file.toStdString(), "changed since\n", 0644);

        const std::string bytes = read_backup_bytes(p, name);
        QCOMPARE(QByteArray::fromStdString(bytes), QByteArray::fromStdString(old_bytes));
        std::vector<std::string> heard;
        // The callback receives the path of the backup that the restore makes of the live file.
        // The restore is given the bytes read above as well as the name.
        dudirid::restore_backup(p, name, bytes,
                                [&](const std::string& path) { heard.push_back(path); });

        QCOMPARE(QByteArray::fromStdString(raw_live(live)), QByteArray::fromStdString(old_bytes));
        // The mode stays that of the live file being replaced; the 0600 the file had when it was
        // backed up does not come back with the content.
        QCOMPARE(mode_of(live), 0644);
        QCOMPARE(heard.size(), std::size_t(1));
        // The whole path is matched from start to end. The file name is escaped since
        // torsocks.conf contains a dot, and a serial is allowed in case the name of that second is
        // taken.
        QVERIFY2(
            QRegularExpression("\\A" + QRegularExpression::escape(q(p.BACKUPS_DIR + "/") + file) +
                               "\\.prerollback\\.\\d{4}-\\d\\d-\\d\\d_\\d{6}(_\\d+)?\\.bak\\z")
                .match(q(heard[0]))
                .hasMatch(),
            heard[0].c_str());
        const std::string rollback = heard[0].substr(heard[0].rfind('/') + 1);
        // What was live just before the restore can be brought back from the new backup.
        QCOMPARE(q(read_backup_bytes(p, rollback)), QStringLiteral("changed since\n"));
        // The restored backup is still there, next to the new one.
        QCOMPARE(dudirid::list_backups(p).size(), std::size_t(2));
    }

    void backups_beyond_data() {
        QTest::addColumn<QList<BackupEntry>>("entries");
        QTest::addColumn<int>("keep");
        QTest::addColumn<QStringList>("removed");
        // Listed oldest first, the reverse of what the removal order needs, so the function cannot
        // lean on the order of its input.
        QList<BackupEntry> twelve;
        for (int day = 1; day <= 12; ++day)
            twelve << entry("torrc",
                            QString("2026-01-%1_000000").arg(day, 2, 10, QChar('0')).toStdString(),
                            1, true);
        QList<BackupEntry> mixed = twelve;
        // Both are older than every torrc entry. If all 14 were counted together with 10 to keep,
        // these two would go along with two of torrc's; counted per file, two are far below the
        // limit.
        mixed << entry("torsocks.conf", "2025-01-01_000000", 1, true)
              << entry("torsocks.conf", "2025-01-02_000000", 1, true);
        // Ten entries with ten to keep is the exact limit, where nothing goes yet.
        QTest::newRow("fewer than kept")
            << QList<BackupEntry>(twelve.mid(0, 10)) << 10 << QStringList{};
        // Twelve less ten leaves two to remove, the days 1 and 2, named newest first.
        QTest::newRow("the oldest torrc ones go, each file counted alone")
            << mixed << 10
            << QStringList{"torrc.prewrite.2026-01-02_000000.bak",
                           "torrc.prewrite.2026-01-01_000000.bak"};
        // Serial 10 is the newest and stays. Ordered as text, "_2" would have stayed in its place.
        QTest::newRow("serials of one second, in any order")
            << QList<BackupEntry>{entry("torrc", "2026-01-01_000000", 2, true),
                                  entry("torrc", "2026-01-01_000000", 1, true),
                                  entry("torrc", "2026-01-01_000000", 10, true)}
            << 1
            << QStringList{"torrc.prewrite.2026-01-01_000000_2.bak",
                           "torrc.prewrite.2026-01-01_000000.bak"};
        // The unusable entry of January 3 does not use up the one place, so January 2 stays and
        // January 1 goes. The unusable one of 2025 is left alone although it is the oldest.
        QTest::newRow("unusable entries neither counted nor removed")
            << QList<BackupEntry>{entry("torrc", "2026-01-03_000000", 1, false),
                                  entry("torrc", "2026-01-02_000000", 1, true),
                                  entry("torrc", "2026-01-01_000000", 1, true),
                                  entry("torrc", "2025-01-01_000000", 1, false)}
            << 1 << QStringList{"torrc.prewrite.2026-01-01_000000.bak"};
        // From index 11 on, the list holds torrc's day 12 and the two torsocks.conf entries;
        // keeping none removes all three.
        QTest::newRow("keep none") << QList<BackupEntry>(mixed.mid(11)) << 0
                                   << QStringList{"torrc.prewrite.2026-01-12_000000.bak",
                                                  "torsocks.conf.prewrite.2025-01-02_000000.bak",
                                                  "torsocks.conf.prewrite.2025-01-01_000000.bak"};
    }
    void backups_beyond() {
        QFETCH(QList<BackupEntry>, entries);
        QFETCH(int, keep);
        QFETCH(QStringList, removed);
        QStringList got;
        for (const std::string& name :
             dudirid::backups_beyond({entries.begin(), entries.end()}, std::size_t(keep)))
            got << q(name);
        QCOMPARE(got, removed);
    }

    // Deleting touches exactly the named entry of BACKUPS_DIR, never a live
    // file; "" for success.
    void delete_backup_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("left");
        // In alphabetical order, as the folder listing is compared with the rest of this list
        // directly.
        const QStringList all{"torrc.prewrite.2026-01-01_000000.bak",
                              "torrc.prewrite.2026-01-02_000000.bak",
                              "torsocks.conf.prewrite.2026-01-03_000000.bak"};
        QTest::newRow("a backup") << all[0] << "" << all.mid(1);
        QTest::newRow("a link to the live file goes, the live file stays")
            << all[2] << "" << all.mid(0, 2);
        // A backup that no longer exists counts as deleted: no failure, and the other entries
        // stay.
        QTest::newRow("gone already") << "torrc.prewrite.2020-01-01_000000.bak"
                                      << "" << all;
        QTest::newRow("not a backup") << "torrc"
                                      << "Not a backup: 'torrc'" << all;
        QTest::newRow("no way out")
            << "../etc/torrc.prewrite.2026-01-01_000000.bak"
            << "Not a backup: '../etc/torrc.prewrite.2026-01-01_000000.bak'" << all;
    }
    void delete_backup() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QFETCH(QStringList, left);
        TempTree tree;
        LiveFiles files(tree);
        Paths p = files.paths_for(tree);
        ensure_dirs(p);
        const std::string live = files.make("torsocks.conf", "live\n", 0644);
        make_entry(tree, "torrc.prewrite.2026-01-01_000000.bak", "file:1");
        make_entry(tree, "torrc.prewrite.2026-01-02_000000.bak", "file:2");
        // This backup's name is valid but the entry is a link to the live file, so following it
        // when deleting would hit the live file.
        make_entry(tree, "torsocks.conf.prewrite.2026-01-03_000000.bak",
                   QByteArray::fromStdString("link:" + live));
        auto failure = failure_of([&] { dudirid::delete_backup(p, name.toStdString()); });
        QCOMPARE(q(failure.value_or("")), expected);
        QCOMPARE(list_dir(p.BACKUPS_DIR), left);
        QCOMPARE(raw_live(live), std::string("live\n"));
    }

    // A restore writes the bytes its comparison read, and only while the
    // backup still holds them: one changed after it was compared is refused
    // before anything is backed up or written. The user owns BACKUPS_DIR, so
    // a file renamed over a backup swaps it on the sudo route too.
    void restore_what_was_compared_data() {
        QTest::addColumn<QString>("now");  // the backup after the comparison
        QTest::addColumn<QString>("expected");
        QTest::newRow("other bytes") << "SocksPort 0.0.0.0:9050\n" << QString(BACKUP_CHANGED);
        // The old bytes are a prefix of the new ones, so a check that stopped at the old length
        // would miss the change.
        QTest::newRow("one byte more") << "TorPort 9050\n\n" << QString(BACKUP_CHANGED);
        QTest::newRow("removed") << "(removed)"
                                 << "No such file or directory: '{path}'";
        // The swap puts a different file in place with equal content. It is accepted, so the
        // content decides and not the file's identity or time.
        QTest::newRow("the same bytes again") << "TorPort 9050\n"
                                              << "";
    }
    void restore_what_was_compared() {
        QFETCH(QString, now);
        QFETCH(QString, expected);
        TempTree tree;
        LiveFiles files(tree);
        Paths p = files.paths_for(tree);
        const std::string live = files.make("torsocks.conf", "TorPort 9050\n", 0600);
        const std::string made = backup_file(p, live, "prewrite");
        const std::string name = made.substr(made.rfind('/') + 1);
        files.make("torsocks.conf", "TorPort 9999\n", 0644);
        // `bytes` carries the backup's raw content as the comparison read it; the restore below
        // gets it back to check against the disk.
        const BackupDiff diff = dudirid::diff_backup(p, name);
        QCOMPARE(q(diff.bytes), QStringLiteral("TorPort 9050\n"));

        if (now == "(removed)") {
            QCOMPARE(::unlink(made.c_str()), 0);
        } else {
            // Written beside the backup so that the rename stays within one file system. The
            // rename also takes the name "swap" away, so it does not linger in the folder.
            const std::string swap = tree.write(p.BACKUPS_DIR + "/swap", now.toStdString());
            QCOMPARE(::rename(swap.c_str(), made.c_str()), 0);
        }
        std::vector<std::string> heard;
        auto failure = failure_of([&] {
            dudirid::restore_backup(p, name, diff.bytes,
                                    [&](const std::string& path) { heard.push_back(path); });
        });
        QCOMPARE(q(failure.value_or("")), expected.replace("{path}", q(made)));
        if (expected.isEmpty()) {
            QCOMPARE(raw_live(live), std::string("TorPort 9050\n"));
            QCOMPARE(heard.size(), std::size_t(1));
        } else {
            QCOMPARE(raw_live(live), std::string("TorPort 9999\n"));
            // A refusal comes before the callback and before a new backup: the folder holds just
            // the swapped file, or nothing when it was removed.
            QCOMPARE(heard, std::vector<std::string>());
            QCOMPARE(dudirid::list_backups(p).size(), std::size_t(now == "(removed)" ? 0 : 1));
        }
    }

    // An ordinary user's backups: one of its own is read, compared and
    // deleted directly; root's owner-only one with sudo cat and sudo rm. A
    // fake sudo first on PATH records every call: as root the route runs as
    // nobody and the fake runs the command itself; as the test user it hands
    // the call on to the real sudo and its narrow rule.
    void backups_route_of_an_ordinary_user_data() {
        QTest::addColumn<bool>("users_own");
        QTest::newRow("root's backup") << false;
        QTest::newRow("the user's own backup") << true;
    }
    void backups_route_of_an_ordinary_user() {
        QFETCH(bool, users_own);
        TempTree tree;
        LiveFiles files(tree);
        Paths p = files.paths_for(tree);
        const std::string content = "HashedControlPassword 16:00\n\xff\n";
        const std::string live = files.make("torrc", content, 0600);
        // Made before the fake sudo is on PATH, so the calls for making it are not among the
        // recorded ones.
        std::string made = backup_file(p, live, "prewrite");
        // Replaces the backup by a file of the same name, content and mode, so that the two rows
        // differ in the owner alone.
        if (users_own) {
            QCOMPARE(::unlink(made.c_str()), 0);
            tree.write(made, content, 0600);
        }
        const std::string name = made.substr(made.rfind('/') + 1);
        files.make("torrc", "SocksPort 9050\n", 0644);
        FakeBin bin;
        const char* path = std::getenv("PATH");
        // The former folders stay behind the fake's, so that cat and rm are still found.
        EnvGuard env("PATH", bin.dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        auto read_compare_delete = [&] {
            QCOMPARE(QByteArray::fromStdString(read_backup_bytes(p, name)),
                     QByteArray::fromStdString(content));
            // The backup's second line is the single byte \xff, which the diff shows as U+FFFD,
            // the three bytes ef bf bd.
            QVERIFY(dudirid::diff_backup(p, name).text.find("-\xef\xbf\xbd\n") !=
                    std::string::npos);
            dudirid::delete_backup(p, name);
            QCOMPARE(list_dir(p.BACKUPS_DIR), QStringList());
        };
        if (!running_as_root()) {
            QCOMPARE(mode_of(made), 0600);
            // The full path is needed: a bare sudo would find the fake again, first on PATH. With
            // -A the real one takes a password from a helper program and not from the terminal.
            bin.add_sudo("exec /usr/bin/sudo -A \"$@\"");
            read_compare_delete();
        } else {
            // Nobody's program folder, holding root's backup or nobody's.
            const std::string top = tree.base().substr(0, tree.base().rfind('/'));
            // The folder above the tree must be open to others, or nobody could not reach anything
            // below it.
            QCOMPARE(::chmod(top.c_str(), 0755), 0);
            QCOMPARE(::chown(tree.base().c_str(), NotRoot::NOBODY, 0), 0);
            // Deleting a file takes write permission on its folder, so nobody has to own the
            // folder to remove its own backup directly.
            QCOMPARE(::chown(p.BACKUPS_DIR.c_str(), NotRoot::NOBODY, 0), 0);
            if (users_own)
                QCOMPARE(::chown(made.c_str(), NotRoot::NOBODY, 0), 0);
            bin.add_sudo("exec \"$@\"");
            // Comes last, after the changes of mode and owner, which need root. It lasts to the
            // end of this block.
            NotRoot not_root;
            read_compare_delete();
        }
        // Reading the live file is its own business; here only the backup's
        // calls count.
        std::vector<QStringList> backup_calls;
        for (const QStringList& call : bin.calls("sudo"))
            if (call.join(' ').contains(q(p.BACKUPS_DIR)))
                backup_calls.push_back(call);
        std::vector<QStringList> expected;
        // One cat for `read_backup_bytes`, one for `diff_backup`, then the rm of `delete_backup`.
        // For the user's own backup the list stays empty, so a single needless sudo call fails the
        // test.
        if (!users_own)
            expected = {{"cat", q(made)}, {"cat", q(made)}, {"rm", "-f", "--", q(made)}};
        QCOMPARE(backup_calls, expected);
    }
};

int main(int argc, char** argv) {
    // No window is involved, so the core application is enough and no display is needed.
    QCoreApplication app(argc, argv);
    TestBackups tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_backups.moc"
