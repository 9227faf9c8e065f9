// A backup of several megabytes against a live torrc that differs from it on
// every other line. How long the comparison takes (it runs beside the
// window), against GNU diff alone on the same two files; the longest time
// the Backups window leaves its events unhandled from the selection of that
// backup until its coloured diff (cut at DIFF_MAX_LINES) is on the screen;
// and how long closing the window holds when it is closed 0.3 s into the
// comparison of a backup eight times as large.
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app/startup_environment.hpp"
#include "bench/bench_window.hpp"
#include "bench/benches.hpp"
#include "system/command.hpp"
#include "ui/backups_window.hpp"
#include "ui/flow.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "ui/workflow.hpp"

namespace dudirid::bench {

namespace {

constexpr int LINES = 100000;                                     // about 5 MiB per file
const char* const HUGE = "torrc.prewrite.2026-01-03_000000.bak";  // 8 × LINES
const char* const BIG = "torrc.prewrite.2026-01-02_000000.bak";
const char* const SMALL = "torrc.prewrite.2026-01-01_000000.bak";

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string torrc_lines(bool backup, int lines = LINES) {
    std::string out;
    out.reserve(static_cast<std::size_t>(lines) * 52);
    for (int i = 0; i < lines; ++i) {
        const bool changed = backup && i % 2 == 1;
        out += (changed ? "# was: " : "") + std::string("ExitPolicy accept 10.0.") +
               std::to_string(i % 256) + "." + std::to_string(i % 200) + ":" +
               std::to_string(1000 + i) + " # rule " + std::to_string(i) + "\n";
    }
    return out;
}

void select(BackupsWindow& w, const char* name) {
    QTreeWidget* list = w.list();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->toolTip(0) == QLatin1String(name))
            list->setCurrentItem(list->topLevelItem(i));
}

// Selects the backup and handles events until its diff is shown and drawn.
// Returns the longest time between two turns of the event loop, in ms; the
// whole time goes to `total_ms`.
double longest_pause(BackupsWindow& w, const char* name, double& total_ms) {
    std::int64_t last = now_ns();
    double longest = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const std::int64_t now = now_ns();
        longest = std::max(longest, double(now - last) / 1e6);
        last = now;
    });
    ticker.start();
    const std::int64_t start = now_ns();
    last = start;
    select(w, name);
    while (w.comparing() || w.diff_view()->toPlainText().startsWith(QStringLiteral("Comparing")))
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    x_round_trip();
    total_ms = ms_since(start);
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    return longest;
}

}  // namespace

int backups_bench(int argc, char** argv, const RunCounts& counts) {
    ProgramApplication qapp(argc, argv);
    if (!on_x_server())
        return 1;
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString() + "/app";
    const std::string etc = dir.path().toStdString() + "/etc";
    Paths paths = Paths::under(base, base + "/dudirid", etc + "/torrc", etc + "/torsocks.conf");
    ensure_dirs(paths);
    mkdir(etc.c_str(), 0755);
    const std::string live = torrc_lines(false);
    write_file(paths.TORRC_PATH, live);
    write_file(paths.BACKUPS_DIR + "/" + BIG, torrc_lines(true));
    write_file(paths.BACKUPS_DIR + "/" + SMALL, "SocksPort 9050\n");
    std::fprintf(stderr, "backups: two files of %.1f MiB, every other line differs\n",
                 double(live.size()) / (1 << 20));

    const int rounds = counts.rounds(10, 3);
    std::vector<double> ours, plain;
    for (int round = 0; round < 1 + rounds; ++round) {
        std::int64_t start = now_ns();
        BackupDiff diff = diff_backup(paths, BIG);
        const double a = ms_since(start);
        start = now_ns();
        CmdResult r = run_cmd({"diff", "-u", paths.BACKUPS_DIR + "/" + BIG, paths.TORRC_PATH},
                              {.raw_output = true});
        const double b = ms_since(start);
        if (diff.identical || r.rc != 1) {
            std::fprintf(stderr, "the comparison failed (diff rc=%d)\n", r.rc);
            return 1;
        }
        if (round > 0) {
            ours.push_back(a);
            plain.push_back(b);
        }
    }
    print_row({"backups: compare a 5 MiB backup with the live file (ms)", fixed(median(ours), 1),
               "diff -u on the same files", fixed(median(plain), 1),
               fixed(median(ours) / median(plain), 2) + "×", "", "",
               "runs beside the window; reads both, writes two owner-only copies, keeps " +
                   std::to_string(DIFF_MAX_LINES) + " lines of the diff"});

    const Colors colors;
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(dark_palette(colors));
    qApp->setStyleSheet(dark_stylesheet(colors));
    QuietDialogs dialogs;
    FlowRunner flows(dialogs);
    LiveFileWorkflow workflow(paths, dialogs, flows, {[](const QString&) {}});
    BackupsWindow w(nullptr, workflow);
    w.show();
    double total = 0;
    longest_pause(w, SMALL, total);
    std::vector<double> pauses, totals;
    for (int round = 0; round < rounds; ++round) {
        pauses.push_back(longest_pause(w, BIG, total));
        totals.push_back(total);
        longest_pause(w, SMALL, total);
    }
    const double worst_pause = worst(pauses);
    print_row({"backups window: longest pause, selection to coloured 5 MiB diff (ms)",
               fixed(median(pauses), 1), "", "", "", "≤ 100 ms, worst", yes_no(worst_pause <= 100),
               "worst " + fixed(worst_pause, 1) + " ms; first " + std::to_string(DIFF_MAX_LINES) +
                   " lines of the diff on screen after " + fixed(median(totals), 1) +
                   " ms (median)"});

    // Its own program folder, so that the huge backup is the newest there and
    // the window compares it as soon as it opens.
    const std::string base2 = dir.path().toStdString() + "/app2";
    Paths huge_paths =
        Paths::under(base2, base2 + "/dudirid", paths.TORRC_PATH, paths.TORSOCKS_PATH);
    ensure_dirs(huge_paths);
    const std::string huge = torrc_lines(true, 8 * LINES);
    write_file(huge_paths.BACKUPS_DIR + "/" + HUGE, huge);
    std::vector<double> closes;
    int still_comparing = 0;
    LiveFileWorkflow huge_workflow(huge_paths, dialogs, flows, {[](const QString&) {}});
    for (int round = 0; round < rounds; ++round) {
        auto* hw = new BackupsWindow(nullptr, huge_workflow);
        hw->show();
        const std::int64_t opened = now_ns();
        while (ms_since(opened) < 300)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        still_comparing += hw->comparing() ? 1 : 0;
        const std::int64_t start = now_ns();
        hw->close();
        delete hw;
        closes.push_back(ms_since(start));
    }
    const double worst_close = worst(closes);
    const qsizetype copies_left =
        QDir(QString::fromStdString(base2))
            .entryList({QString::fromLatin1(TEMP_PREFIX) + u'*'}, QDir::Files | QDir::Hidden)
            .size();
    print_row({"backups window: closed 0.3 s into comparing a " +
                   fixed(double(huge.size()) / (1 << 20), 0) + " MiB backup (ms)",
               fixed(median(closes), 1), "", "", "", "≤ 100 ms, worst",
               yes_no(worst_close <= 100 && still_comparing == rounds && copies_left == 0),
               "worst " + fixed(worst_close, 1) + " ms; still comparing at the close in " +
                   std::to_string(still_comparing) + "/" + std::to_string(rounds) +
                   " rounds; temporary copies left: " + std::to_string(copies_left)});
    return dialogs.errors == 0 ? 0 : 1;
}

}  // namespace dudirid::bench
