// The Backups window on its own, with scripted dialogs: it lists, compares,
// restores and prunes the backups of a temporary program folder.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "system/files.hpp"
#include "test_support.hpp"
#include "ui/backups_window.hpp"
#include "ui/widgets.hpp"

using namespace dudirid;
using namespace dudirid::test;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// "file|reason|time|size" of each row, top to bottom.
QStringList rows(const BackupsWindow& w) {
    QStringList out;
    for (int i = 0; i < w.list()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = w.list()->topLevelItem(i);
        out << QStringList{item->text(0), item->text(1), item->text(2), item->text(3)}.join('|');
    }
    return out;
}

void select_row(const BackupsWindow& w, const QString& reason) {
    for (int i = 0; i < w.list()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = w.list()->topLevelItem(i);
        if (item->text(1) == reason) {
            w.list()->setCurrentItem(item);
            return;
        }
    }
    QFAIL(qPrintable("no row " + reason));
}

// The colour the text of a line of the diff view is drawn in.
QColor line_colour(const BackupsWindow& w, int line) {
    const QTextBlock block = w.diff_view()->document()->findBlockByNumber(line);
    return block.begin().fragment().charFormat().foreground().color();
}

QString diff_text(const BackupsWindow& w) {
    return w.diff_view()->toPlainText();
}

QStringList temp_copies(const Paths& p) {
    return list_dir(p.BASE_DIR).filter(QRegularExpression("^\\.dudirid_tmp_"));
}

// A `diff` first on PATH that records its pid and runs until it is released
// (at the latest after a few seconds, so that a window waiting for it ends),
// then records that it ran to its end.
class SlowDiff {
  public:
    SlowDiff()
        : path_("PATH", bin_.dir() + ":" + std::getenv("PATH")), timer_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              done_.wait_for(lock, std::chrono::seconds(8), [this] { return over_; });
              release();
          }) {
        bin_.add("diff", "echo $$ >> '" + file("pids") + "'\nwhile [ ! -e '" + file("release") +
                             "' ]; do sleep 0.02; done\necho $$ >> '" + file("ended") +
                             "'\nexit 1");
    }
    ~SlowDiff() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            over_ = true;
        }
        done_.notify_all();
        timer_.join();
    }
    SlowDiff(const SlowDiff&) = delete;
    SlowDiff& operator=(const SlowDiff&) = delete;
    void release() const { std::ofstream(file("release")) << "go\n"; }
    // The diffs started, and those that ran to their end.
    QStringList started() const { return lines("pids"); }
    QStringList ended() const { return lines("ended"); }
    // The started ones that are still there, as a process or unreaped.
    int alive() const {
        int n = 0;
        for (const QString& pid : started())
            n += exists("/proc/" + pid.toStdString()) ? 1 : 0;
        return n;
    }

  private:
    std::string file(const char* name) const { return bin_.dir() + "/" + name; }
    QStringList lines(const char* name) const {
        QFile f(QString::fromStdString(file(name)));
        return f.open(QIODevice::ReadOnly) ? lines_of(QString::fromUtf8(f.readAll()))
                                           : QStringList();
    }
    FakeBin bin_;
    EnvGuard path_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool over_ = false;
    std::thread timer_;
};

}  // namespace

class TestBackupsWindow : public QObject {
    Q_OBJECT
  private slots:
    // The Edit Configuration tab's button opens the window over the main
    // window, listing what is in backups/.
    void opened_from_the_edit_tab() {
        TempTree tree;
        AppFixture f(tree.paths());
        tree.write(tree.paths().BACKUPS_DIR + "/torrc.prewrite.2026-01-02_030405.bak", "x\n");
        QStringList seen;
        QTimer::singleShot(0, [&] {
            auto* w = qobject_cast<BackupsWindow*>(QApplication::activeModalWidget());
            if (w != nullptr) {
                seen << w->windowTitle() << rows(*w);
                seen << (w->parentWidget() != nullptr && w->parentWidget()->window() == &f.root
                             ? QStringLiteral("over the window")
                             : QStringLiteral("on its own"));
                w->reject();
            }
        });
        QTest::mouseClick(f.button(QStringLiteral("Backups…")), Qt::LeftButton);
        QCOMPARE(seen, (QStringList{"Backups", "torrc|prewrite|2026-01-02 03:04:05|2 bytes",
                                    "over the window"}));
    }

    void compare_restore_and_prune() {
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        tree.write(p.TORRC_PATH, "SocksPort 9050\nControlPort 9051\n");
        tree.write(p.TORSOCKS_PATH, "TorPort 9050\n");
        const std::string old_torrc = "SocksPort 9050\r\n\xff\n";
        tree.write(p.BACKUPS_DIR + "/torrc.prewrite.2026-01-02_030405.bak", old_torrc);
        tree.write(p.BACKUPS_DIR + "/torsocks.conf.prerestore.2026-01-01_000000.bak",
                   "TorPort 9999\n");
        const std::string link = p.BACKUPS_DIR + "/torrc.preappend.2025-12-31_235959.bak";
        QCOMPARE(::symlink(p.TORRC_PATH.c_str(), link.c_str()), 0);

        WorkflowFixture wf(p);
        ScriptedDialogs& dialogs = wf.dialogs;
        const QStringList& log = wf.log;
        {
            // Closed while its first comparison runs: that one is canceled.
            BackupsWindow early(nullptr, wf.workflow);
            QVERIFY(early.comparing());
        }
        QCOMPARE(list_dir(p.BASE_DIR).filter(QRegularExpression("^\\.dudirid_tmp_")),
                 QStringList());
        // tor's check: a stand-in that keeps each text it is given and
        // refuses while told to.
        FakeBin bin;
        EnvGuard path("PATH", bin.dir() + ":" + std::getenv("PATH"));
        // tor's check runs as the tor service's user, who notes here.
        QTemporaryDir notes;
        ::chmod(notes.path().toLocal8Bit().constData(), 0777);
        const std::string d = notes.path().toStdString();
        const std::string refuse = d + "/refuse";
        bin.add("tor", "d='" + d + "'\n" + R"(n=$(ls "$d" | grep -c '^checked')
while [ $# -gt 0 ]; do
  if [ "$1" = -f ]; then
    if [ "$2" = - ]; then cat; else cat "$2"; fi > "$d/checked$n"
  fi
  shift
done
[ -e "$d/refuse" ] || exit 0
echo 'Jan 01 00:00:00.000 [err] Stand-in tor refuses it.'
exit 1)");
        auto checked = [&] {
            std::vector<std::string> out;
            for (const QString& name : list_dir(d).filter(QRegularExpression("^checked")))
                out.push_back(slurp(d + "/" + name.toStdString()));
            return out;
        };
        BackupsWindow w(nullptr, wf.workflow);
        w.show();
        QCOMPARE(w.windowTitle(), QStringLiteral("Backups"));
        QCOMPARE(rows(w), (QStringList{"torrc|prewrite|2026-01-02 03:04:05|18 bytes",
                                       "torsocks.conf|prerestore|2026-01-01 00:00:00|13 bytes",
                                       "torrc|preappend|2025-12-31 23:59:59|not a regular file"}));

        // The newest is selected at once: what restoring it would undo.
        QTRY_VERIFY(!w.comparing());
        QCOMPARE(diff_text(w),
                 "--- torrc.prewrite.2026-01-02_030405.bak\n+++ " + q(p.TORRC_PATH) +
                     "\n@@ -1,2 +1,2 @@\n SocksPort 9050\n-\uFFFD\n+ControlPort 9051");
        QCOMPARE(line_colour(w, 0), QColor("#e6edf3"));  // fg
        QCOMPARE(line_colour(w, 3), QColor("#e6edf3"));
        QCOMPARE(line_colour(w, 4), QColor("#ff3355"));  // danger
        QCOMPARE(line_colour(w, 5), QColor("#00ffc6"));  // accent

        // tor's check refuses, and the answer to writing it anyway is no:
        // nothing else is asked or written.
        std::ofstream(refuse) << "";
        dialogs.answer({false});
        QTest::mouseClick(w.restore_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(checked(), std::vector<std::string>{old_torrc});
        QCOMPARE(dialogs.questions(), QStringList{"tor rejects this configuration"});
        QCOMPARE(log, QStringList{"[torrc] Not written: tor rejects the configuration."});
        wf.log.clear();
        dialogs.shown.clear();
        QVERIFY(QFile::remove(q(refuse)));
        // The question answered no: nothing either. Each try compares the
        // backup again, and only a finished comparison can be restored.
        QVERIFY(!w.restore_button()->isEnabled());
        QTRY_VERIFY(w.restore_button()->isEnabled());
        dialogs.answer({false});
        QTest::mouseClick(w.restore_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(dialogs.questions(), QStringList{"Restore backup"});
        QVERIFY(dialogs.shown[0].text.contains("torrc backup of 2026-01-02 03:04:05"));
        QCOMPARE(slurp(p.TORRC_PATH), std::string("SocksPort 9050\nControlPort 9051\n"));
        QCOMPARE(log, QStringList{"[torrc] tor accepts the new configuration."});
        wf.log.clear();
        QCOMPARE(rows(w).size(), 3);

        // Yes: the backup's own bytes go live after a backup of the live file,
        // and tor is restarted.
        QTRY_VERIFY(w.restore_button()->isEnabled());
        dialogs.answer({true});
        QTest::mouseClick(w.restore_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(slurp(p.TORRC_PATH), old_torrc);
        QCOMPARE(log.size(), 4);
        QCOMPARE(log[0], QStringLiteral("[torrc] tor accepts the new configuration."));
        QVERIFY2(QRegularExpression("\\A\\[torrc\\] Backup created: " +
                                    QRegularExpression::escape(q(p.BACKUPS_DIR)) +
                                    "/torrc\\.prerollback\\.[0-9_-]{17}\\.bak\\z")
                     .match(log[1])
                     .hasMatch(),
                 qPrintable(log[1]));
        QCOMPARE(log.mid(2), (QStringList{"[torrc] Restored live /etc/tor/torrc from backup of "
                                          "2026-01-02 03:04:05.",
                                          "systemctl restart tor (rc=0)"}));
        QCOMPARE(wf.tor_changes, std::vector<bool>{true});
        const QString rollback = log[1].mid(log[1].lastIndexOf('/') + 1);
        QCOMPARE(w.list()->topLevelItem(0)->text(1), QStringLiteral("prerollback"));
        QCOMPARE(w.list()->topLevelItem(0)->toolTip(0), rollback);
        QCOMPARE(w.list()->currentItem()->text(2), QStringLiteral("2026-01-02 03:04:05"));
        QTRY_VERIFY(!w.comparing());
        QCOMPARE(diff_text(w), QStringLiteral("identical to the live file"));
        wf.log.clear();

        // torsocks.conf: no check, no restart.
        w.set_filter("torsocks.conf");
        QCOMPARE(rows(w), QStringList{"torsocks.conf|prerestore|2026-01-01 00:00:00|13 bytes"});
        QTRY_VERIFY(w.restore_button()->isEnabled());
        dialogs.answer({true});
        QTest::mouseClick(w.restore_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(slurp(p.TORSOCKS_PATH), std::string("TorPort 9999\n"));
        QCOMPARE(log.size(), 2);
        QVERIFY2(log[0].startsWith("[torsocks] Backup created: " + q(p.BACKUPS_DIR) +
                                   "/torsocks.conf.prerollback."),
                 qPrintable(log[0]));
        QCOMPARE(log[1], QStringLiteral("[torsocks] Restored live /etc/tor/torsocks.conf from "
                                        "backup of 2026-01-01 00:00:00."));
        QCOMPARE(wf.tor_changes, std::vector<bool>{true});
        QCOMPARE(checked().size(), std::size_t(3));  // torrc only

        // The link can be seen and deleted, never restored; its target stays.
        w.set_filter("");
        select_row(w, "preappend");
        QVERIFY(!w.restore_button()->isEnabled());
        QCOMPARE(diff_text(w), QStringLiteral("Not a regular file: it is never opened."));
        dialogs.answer({true});
        QTest::mouseClick(w.delete_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(dialogs.questions().last(), QStringLiteral("Delete backup"));
        QVERIFY(!exists(link));
        QCOMPARE(slurp(p.TORRC_PATH), old_torrc);
        QCOMPARE(rows(w).size(), 4);

        // Twelve more of torrc: the four oldest of its fourteen go.
        QVERIFY(!w.keep_button()->isEnabled());
        for (int day = 1; day <= 12; ++day)
            tree.write(p.BACKUPS_DIR + QString("/torrc.prewrite.2025-06-%1_000000.bak")
                                           .arg(day, 2, 10, QChar('0'))
                                           .toStdString(),
                       "x\n");
        w.refresh();
        QVERIFY(w.keep_button()->isEnabled());
        dialogs.answer({true});
        QTest::mouseClick(w.keep_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(dialogs.questions().last(), QStringLiteral("Delete old backups"));
        QCOMPARE(dialogs.shown.back().text,
                 QStringLiteral("Delete 4 old backups, keeping the newest 10 of each file?"));
        QStringList left = list_dir(p.BACKUPS_DIR);
        QCOMPARE(left.size(), 12);
        for (const char* gone : {"01", "02", "03", "04"})
            QVERIFY(!left.contains(QString("torrc.prewrite.2025-06-%1_000000.bak").arg(gone)));
        QCOMPARE(rows(w).size(), 12);
        QVERIFY(!w.keep_button()->isEnabled());

        QCOMPARE(dialogs.errors(), QStringList());
        QCOMPARE(dialogs.unexpected_questions, 0);
        QTRY_VERIFY(!w.comparing());
        QCOMPARE(list_dir(p.BASE_DIR).filter(QRegularExpression("^\\.dudirid_tmp_")),
                 QStringList());
    }

    // Closing the window ends the comparison under way: its diff is gone
    // (reaped, not left to finish) and so are its temporary copies.
    void closing_cancels_the_comparison() {
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        tree.write(p.TORRC_PATH, "SocksPort 9050\n");
        tree.write(p.BACKUPS_DIR + "/torrc.prewrite.2026-01-02_030405.bak", "SocksPort 9999\n");
        WorkflowFixture wf(p);
        SlowDiff slow;
        {
            BackupsWindow w(nullptr, wf.workflow);
            w.show();
            QTRY_COMPARE(slow.started().size(), 1);
            QCOMPARE(temp_copies(p).size(), 2);
            w.close();
            QTRY_COMPARE(slow.alive(), 0);
        }
        QCOMPARE(slow.ended(), QStringList());
        QCOMPARE(temp_copies(p), QStringList());
    }

    // A new selection cancels the comparison under way, and the next one
    // starts only once it has ended: never two at once.
    void one_comparison_at_a_time() {
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        tree.write(p.TORRC_PATH, "SocksPort 9050\n");
        for (const char* label : {"prewrite", "prerestore", "preappend", "manual"})
            tree.write(p.BACKUPS_DIR + "/torrc." + label + ".2026-01-02_030405.bak", label);
        WorkflowFixture wf(p);
        SlowDiff slow;
        BackupsWindow w(nullptr, wf.workflow);
        w.show();
        QTRY_COMPARE(slow.started().size(), 1);
        int started = 1;
        for (int round = 0; round < 2; ++round) {
            for (const char* label : {"prewrite", "prerestore", "preappend", "manual"}) {
                select_row(w, label);
                ++started;
                QTRY_COMPARE(slow.started().size(), started);
                QCOMPARE(slow.alive(), 1);
                QVERIFY(!w.restore_button()->isEnabled());
            }
        }
        slow.release();
        QTRY_VERIFY(!w.comparing());
        QCOMPARE(slow.alive(), 0);
        QCOMPARE(slow.ended(), slow.started().mid(started - 1));
        QVERIFY(w.restore_button()->isEnabled());
        QCOMPARE(temp_copies(p), QStringList());
    }

    // A diff longer than the view takes shows its first lines and says how
    // many more there are.
    void long_diff_is_cut() {
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        tree.write(p.TORRC_PATH, "");
        std::string backup;
        for (int i = 0; i < 20010; ++i)
            backup += "SocksPort " + std::to_string(i) + "\n";
        tree.write(p.BACKUPS_DIR + "/torrc.prewrite.2026-01-02_030405.bak", backup);
        WorkflowFixture wf(p);
        BackupsWindow w(nullptr, wf.workflow);
        QTRY_VERIFY(!w.comparing());
        // Two header lines, the hunk's and 20,010 removed ones: 20,013.
        const QStringList shown = lines_of(diff_text(w));
        QCOMPARE(shown.size(), 20001);
        QCOMPARE(shown[2], QStringLiteral("@@ -1,20010 +0,0 @@"));
        QCOMPARE(shown[19999], QStringLiteral("-SocksPort 19996"));
        QCOMPARE(shown[20000], QStringLiteral("… 13 more lines not shown."));
        QCOMPARE(line_colour(w, 20000), QColor("#9aa7b2"));  // muted
        QCOMPARE(BackupsWindow::more_lines_text(1), QStringLiteral("… 1 more line not shown."));
        QCOMPARE(BackupsWindow::more_lines_text(1234567),
                 QStringLiteral("… 1,234,567 more lines not shown."));
    }

    // "Restore this backup" writes what was compared: a backup swapped
    // since is refused and the live file stays; compared again, it goes.
    void restore_refuses_a_backup_changed_since() {
        TempTree tree;
        const Paths& p = tree.paths();
        ensure_dirs(p);
        tree.write(p.TORSOCKS_PATH, "TorPort 9999\n");
        const std::string backup = tree.write(
            p.BACKUPS_DIR + "/torsocks.conf.prewrite.2026-01-02_030405.bak", "TorPort 9050\n");
        WorkflowFixture wf(p);
        ScriptedDialogs& dialogs = wf.dialogs;
        const QStringList& log = wf.log;
        BackupsWindow w(nullptr, wf.workflow);
        QTRY_VERIFY(!w.comparing());
        QVERIFY(w.restore_button()->isEnabled());
        QVERIFY(diff_text(w).contains("-TorPort 9050\n+TorPort 9999"));

        const std::string swap = tree.write(p.BACKUPS_DIR + "/swap", "TorAddress 10.0.0.1\n");
        QCOMPARE(::rename(swap.c_str(), backup.c_str()), 0);
        dialogs.answer({true});
        QTest::mouseClick(w.restore_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(dialogs.errors(),
                 QStringList{"Restore failed: The backup changed after it was compared. "
                             "Compare it again."});
        QCOMPARE(slurp(p.TORSOCKS_PATH), std::string("TorPort 9999\n"));
        QCOMPARE(log, QStringList());
        QCOMPARE(list_dir(p.BACKUPS_DIR).size(), 1);

        QTRY_VERIFY(w.restore_button()->isEnabled());
        QVERIFY(diff_text(w).contains("-TorAddress 10.0.0.1\n+TorPort 9999"));
        dialogs.answer({true});
        QTest::mouseClick(w.restore_button(), Qt::LeftButton);
        wf.wait_idle();
        QCOMPARE(slurp(p.TORSOCKS_PATH), std::string("TorAddress 10.0.0.1\n"));
        QCOMPARE(dialogs.errors().size(), 1);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestBackupsWindow tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_backups_window.moc"
