// Test-run deadline: a child that floods its output, a silent child and a
// child that stops in the middle of a line, each run 20 times in turn. The
// time runs from the child's start (posix_spawn returning, seen through the
// wrapper below) to the return of the call, when the closing line has been
// drawn. With the run_rotate_sh handler built the handler itself runs the
// child; otherwise test_window() below does, with the same pieces and steps.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/startup_environment.hpp"
#include "bench/bench_window.hpp"
#include "bench/benches.hpp"
#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/text.hpp"
#include "tabs/plugins_tab.hpp"
#include "ui/flow.hpp"
#include "ui/widgets.hpp"

namespace {
std::int64_t last_spawn_ns = 0;
}  // namespace

// Every child the program starts goes through posix_spawn; this definition
// takes the place of libc's within this executable and notes when it returned.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const[], char* const[]);
    static const Spawn real = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "posix_spawn"));
    int result = real(pid, path, actions, attr, argv, envp);
    last_spawn_ns = dudirid::bench::now_ns();
    return result;
}

namespace dudirid::bench {

namespace {

const QString CLOSING = QStringLiteral("[run] stopped (test window).");

#if !DUDIRID_BENCH_USE_HANDLER
// The child's merged output into the plugin log, line by line, until its end
// or until 5 s after its start; SIGTERM when still running; the closing line.
void test_window(DudiridApp& app, const std::vector<std::string>& argv) {
    const LocaleDecoder decoder;
    MergedChild child(argv);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    LineReader reader(child.fd());
    std::string line;
    try {
        while (Clock::now() < deadline) {
            if (reader.next(line, deadline) != LineReader::Status::Line)
                break;
            app.log_plugins(QString::fromStdString(decoder.decode(line)));
        }
    } catch (const Failure&) {
        child.terminate();
        throw;
    }
    child.terminate();
    app.log_plugins(CLOSING);
}
#endif

struct Scenario {
    const char* label;
    std::string script;
    std::vector<double> ms;       // from the child's start
    std::vector<double> call_ms;  // from the call
    std::vector<double> lines;
    std::vector<double> paints;
    std::vector<double> gaps;
};

// Paints of the plugin log's view and the longest time between two.
class PaintClock : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            std::int64_t now = now_ns();
            if (count > 0 && now - last > longest_gap)
                longest_gap = now - last;
            last = now;
            ++count;
        }
        return false;
    }
    int count = 0;
    std::int64_t last = 0;
    std::int64_t longest_gap = 0;
};

std::string write_script(const std::string& dir, const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
}

bool run_one(DudiridApp& app, Scenario& s, bool keep) {
    plugin_log(app)->replace_all(QString());
    settle(20);
    PaintClock clock;
    plugin_log(app)->viewport()->installEventFilter(&clock);
#if DUDIRID_BENCH_USE_HANDLER
    {
        std::ifstream in(s.script);
        std::string path = app.paths().PLUGINS_DIR + "/rotate-ip.sh";
        std::ofstream(path) << in.rdbuf();
        ::chmod(path.c_str(), 0700);
    }
    last_spawn_ns = 0;
    std::int64_t call = now_ns();
    app.plugins_tab().run_rotate_sh();
    // The handler returns at its first wait, and the run goes on while the
    // event loop turns.
    while (app.flows().busy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
#else
    last_spawn_ns = 0;
    std::int64_t call = now_ns();
    test_window(app, {"bash", s.script});
#endif
    double ms = ms_since(last_spawn_ns);
    double call_ms = ms_since(call);
    if (last_spawn_ns == 0) {
        std::fprintf(stderr, "%s: no child was started\n", s.label);
        return false;
    }
    plugin_log(app)->viewport()->removeEventFilter(&clock);
    QString text = plugin_log(app)->toPlainText();
    if (!text.endsWith(CLOSING + u'\n')) {
        std::fprintf(stderr, "%s: the plugin log does not end with the closing line\n", s.label);
        return false;
    }
    if (keep) {
        s.ms.push_back(ms);
        s.call_ms.push_back(call_ms);
        s.lines.push_back(plugin_log(app)->blockCount() - 1);
        s.paints.push_back(clock.count);
        s.gaps.push_back(static_cast<double>(clock.longest_gap) / 1e6);
    }
    reap_children();
    settle(50);
    return true;
}

}  // namespace

int test_run_bench(int argc, char** argv, const RunCounts& counts) {
    ProgramApplication qapp(argc, argv);
    if (!on_x_server())
        return 1;
    BenchWindow window(0);
    DudiridApp& app = window.app();
    app.tabs()->setCurrentIndex(2);
    settle(100);

    const std::string dir = window.base();
    std::vector<Scenario> scenarios{
        {"flooding child",
         write_script(dir, "flood.sh",
                      "exec yes 'flood: the quick brown fox jumps over the lazy dog 0123456789'"),
         {},
         {},
         {},
         {},
         {}},
        {"silent child", write_script(dir, "silent.sh", "exec sleep 30"), {}, {}, {}, {}, {}},
        {"child stopping mid-line",
         write_script(dir, "midline.sh",
                      "echo 'a whole first line'\nprintf 'stopped in the middle of a li'\n"
                      "exec sleep 30"),
         {},
         {},
         {},
         {},
         {}},
    };
    const int rounds = counts.rounds(20, 3);
    std::fprintf(stderr, "test-run: %d rounds of %zu children, 5 s each (%s)\n", rounds,
                 scenarios.size(),
                 DUDIRID_BENCH_USE_HANDLER ? "run_rotate_sh handler" : "MergedChild + LineReader");
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < scenarios.size(); ++k) {
            Scenario& s = scenarios[(k + static_cast<std::size_t>(round)) % scenarios.size()];
            if (!run_one(app, s, true))
                return 1;
        }
    }

    for (const Scenario& s : scenarios) {
        double worst_ms = worst(s.ms);
        std::string note = "median " + fixed(median(s.ms), 1) + " ms; from the call, worst " +
                           fixed(worst(s.call_ms), 1) + " ms";
        if (worst(s.lines) > 0)
            note += "; " + fixed(median(s.lines), 0) + " lines and " + fixed(median(s.paints), 0) +
                    " repaints per run, longest gap between repaints " + fixed(worst(s.gaps), 1) +
                    " ms";
        print_row({"test-run, " + std::string(s.label) + ": closing line after start (ms)",
                   fixed(worst_ms, 1), "child's start + 5 s", "5000.0",
                   std::string("+").append(fixed(worst_ms - 5000.0, 1)).append(" ms"),
                   "≤ 5020 ms, worst of " + std::to_string(s.ms.size()),
                   yes_no(worst_ms <= 5020.0 && worst_ms >= 5000.0), note});
    }
    return 0;
}

}  // namespace dudirid::bench
