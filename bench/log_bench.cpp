// One log line: log_main (append, scroll to the end, redraw at once) followed
// by an X round trip, so the time covers the line being on the screen. Two
// real windows side by side, one with an empty main log and one with 100,000
// lines, and below them a stock QPlainTextEdit of the main log's size doing
// the same job the plain way, measured in turn; the empty ones are emptied
// again after each run.
#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "app/startup_environment.hpp"
#include "bench/bench_window.hpp"
#include "bench/benches.hpp"
#include "ui/widgets.hpp"

namespace dudirid::bench {

namespace {

// One run gives one sample, the mean over this many lines, which evens out the cost of single
// lines.
constexpr int LINES_PER_RUN = 100;
constexpr int FILLED_LINES = 100000;

QString message(int n) {
    return QStringLiteral("[bench] line %1: the quick brown fox jumps over the lazy dog 0123456789")
        .arg(n);
}

// CPU time spent while lines were logged, summed over runs.
struct CpuSplit {
    double program_ms = 0;
    double x_server_ms = 0;  // stays negative when the server is unknown
    // The divisor for both sums: 20 rounds of 100 lines make 2000.
    long lines = 0;
};

// Returns the mean wall time per line, and adds the run's CPU time to `cpu` when one is given.
// `messages` must not be empty, since its size is the divisor.
double per_line_ms(DudiridApp& app, const std::vector<QString>& messages, CpuSplit* cpu = nullptr) {
    // Read only for the runs that count: the server's figure is a file read.
    const double program_start = cpu != nullptr ? process_cpu_ms() : 0;
    const double x_start = cpu != nullptr ? x_server_cpu_ms() : 0;
    // The wall clock starts after the CPU readings and is read again before the closing ones, so
    // reading the server's figure from /proc is not part of the line's time.
    std::int64_t start = now_ns();
    for (const QString& m : messages) {
        app.log_main(m);
        // Waiting after each line, not once at the end, keeps the requests of several lines from
        // piling up and being handled together.
        x_round_trip();
    }
    const double ms = ms_since(start);
    if (cpu != nullptr) {
        cpu->program_ms += process_cpu_ms() - program_start;
        // The server's figure is a total since it started, so only the difference is added: a sum
        // of 40 with readings of 1000 and 1030 becomes 70. An unknown start sets -1, which the
        // report takes as no figure.
        cpu->x_server_ms = x_start < 0 ? -1 : cpu->x_server_ms + x_server_cpu_ms() - x_start;
        cpu->lines += static_cast<long>(messages.size());
    }
    return ms / static_cast<double>(messages.size());
}

// Counts the paints of each widget while it is installed.
class PaintCounter : public QObject {
  public:
    // Installed on the application object, this sees the events of every widget in both windows.
    // Returning false passes the event on, so the widgets still paint while they are counted.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints[watched];
        return false;
    }
    std::map<QObject*, int> paints;
};

struct PaintCheck {
    int calls = 0;
    int log_painted = 0;    // calls after which the log's view had been painted
    int other_widgets = 0;  // paints of any other widget, all calls together
};

// Logs `calls` lines and checks after each one which widgets were painted. No events are handled
// here between the call and the count, so a log view that left its painting to a later turn of the
// event loop would not be counted in log_painted.
PaintCheck check_paints(DudiridApp& app, int calls) {
    PaintCheck check;
    PaintCounter counter;
    qApp->installEventFilter(&counter);
    QObject* view = main_log(app)->viewport();
    for (int i = 0; i < calls; ++i) {
        // Cleared before each call, so a paint from an earlier line cannot pass for one of this
        // line.
        counter.paints.clear();
        app.log_main(message(i));
        ++check.calls;
        // Looking up a view that was not painted adds it with a count of 0; the loop below passes
        // over the view, so that entry does no harm.
        if (counter.paints[view] > 0)
            ++check.log_painted;
        for (const auto& [widget, n] : counter.paints)
            if (widget != view) {
                check.other_widgets += n;
                // Only the first call names the other widgets, to keep the debug output short.
                if (i == 0 && std::getenv("DUDIRID_BENCH_DEBUG"))
                    std::fprintf(stderr, "  also painted: %s %s\n",
                                 widget->metaObject()->className(),
                                 qPrintable(widget->objectName()));
            }
    }
    qApp->removeEventFilter(&counter);
    return check;
}

// The same job done the plain way: appendPlainText, scroll to the end,
// repaint at once, then the same X round trip.
double stock_per_line_ms(QPlainTextEdit& stock, const std::vector<QString>& messages) {
    std::int64_t start = now_ns();
    for (const QString& m : messages) {
        stock.appendPlainText(m);
        stock.verticalScrollBar()->setValue(stock.verticalScrollBar()->maximum());
        // repaint() paints before it returns, where update() would leave it to the event loop. The
        // round trip would then wait for drawing that had not been sent yet.
        stock.viewport()->repaint();
        x_round_trip();
    }
    return ms_since(start) / static_cast<double>(messages.size());
}

}  // namespace

int log_bench(int argc, char** argv, const RunCounts& counts) {
    // The application object has to exist before the platform can be asked for and before any
    // widget is built.
    ProgramApplication qapp(argc, argv);
    if (!on_x_server())
        return 1;
    BenchWindow empty(0);
    BenchWindow full(1220);

    std::fprintf(stderr, "log lines: filling one log to %d lines\n", FILLED_LINES);
    QString fill;
    // Room for 80 characters a line: the longest message, with a five-digit number, has 74 and its
    // line break makes 75, so the string does not have to grow while it is filled.
    fill.reserve(FILLED_LINES * 80);
    for (int i = 0; i < FILLED_LINES; ++i)
        fill += message(i) + u'\n';
    // The text goes in as one piece, since logging 100,000 lines one by one would paint after
    // each.
    main_log(full.app())->replace_all(fill);
    full.app().log_main(QStringLiteral("[bench] filled"));
    settle(300);
    // Taken before the runs, because they add to this log and it is not emptied between rounds:
    // with 2 + 20 rounds of 100 lines it is given 2200 more.
    const int full_lines = main_log(full.app())->blockCount();

    QPlainTextEdit stock;
    stock.setWindowTitle(QStringLiteral("stock"));
    // Painting costs depend on the area, so the stock widget takes the size of the log it is
    // compared with.
    stock.resize(main_log(empty.app())->size());
    stock.move(0, 820);
    stock.show();
    settle(300);

    // Built ahead, so that formatting the text is not part of the measured time.
    std::vector<QString> messages;
    for (int i = 0; i < LINES_PER_RUN; ++i)
        messages.push_back(message(i));
    // Brings the two small logs back to the same start. Without it the "0 lines" case would grow
    // by 100 lines a round. Settling lets the repaint after the emptying happen before the clock
    // starts.
    auto empty_log = [&] {
        main_log(empty.app())->replace_all(QString());
        stock.clear();
        settle(20);
    };

    const int warm_up = 2;
    const int rounds = counts.rounds(20, 5);
    std::fprintf(stderr, "log lines: %d rounds of %d lines in each window (+%d warm-up)\n", rounds,
                 LINES_PER_RUN, warm_up);
    std::vector<double> at_zero, at_full, at_stock;
    CpuSplit full_cpu;
    for (int round = 0; round < warm_up + rounds; ++round) {
        empty_log();
        double a = 0, b = 0, c = 0;
        // Warm-up rounds pass no CpuSplit, so their CPU time stays out of the sums just as their
        // times stay out of the samples.
        CpuSplit* cpu = round >= warm_up ? &full_cpu : nullptr;
        // Every other round runs in reverse order, with the stock widget always in the middle, so
        // that a machine growing slower or faster during a round does not favour one window.
        if (round % 2 == 0) {
            a = per_line_ms(empty.app(), messages);
            c = stock_per_line_ms(stock, messages);
            b = per_line_ms(full.app(), messages, cpu);
        } else {
            b = per_line_ms(full.app(), messages, cpu);
            c = stock_per_line_ms(stock, messages);
            a = per_line_ms(empty.app(), messages);
        }
        if (round >= warm_up) {
            at_zero.push_back(a);
            at_full.push_back(b);
            at_stock.push_back(c);
        }
    }

    if (std::getenv("DUDIRID_BENCH_DEBUG")) {
        // Walks from the log's viewport up to the top-level window and prints what decides whether
        // each widget paints its own background or needs its parent's painted first.
        for (QWidget* w = main_log(empty.app())->viewport(); w; w = w->parentWidget())
            std::fprintf(stderr,
                         "%s '%s': autofill %d opaque-attr %d nosysbg %d styled %d base-alpha %d "
                         "window-alpha %d role %d\n",
                         w->metaObject()->className(), qPrintable(w->objectName()),
                         w->autoFillBackground(), w->testAttribute(Qt::WA_OpaquePaintEvent),
                         w->testAttribute(Qt::WA_NoSystemBackground),
                         w->testAttribute(Qt::WA_StyledBackground),
                         w->palette().color(QPalette::Base).alpha(),
                         w->palette().color(w->backgroundRole()).alpha(), int(w->backgroundRole()));
    }
    if (std::getenv("DUDIRID_BENCH_DEBUG")) {
        // Times one step on its own: the median of five samples, each the mean of 100 calls on a
        // log that was just emptied. Emptying and settling lie outside the clock.
        auto time_it = [&](const char* what, auto&& fn) {
            std::vector<double> v;
            for (int r = 0; r < 5; ++r) {
                empty_log();
                std::int64_t t = now_ns();
                for (int i = 0; i < 100; ++i)
                    fn(messages[i]);
                v.push_back(ms_since(t) / 100);
                settle(10);
            }
            std::fprintf(stderr, "%-40s %.3f ms\n", what, median(v));
        };
        LogView* log = main_log(empty.app());
        // The next steps build up what logging a line involves, so the difference between two
        // results is the price of the step that was added.
        time_it("append only", [&](const QString& m) { log->append(m + u'\n'); });
        time_it("append + scroll", [&](const QString& m) {
            log->append(m + u'\n');
            log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
        });
        time_it("append + scroll + layout", [&](const QString& m) {
            log->append(m + u'\n');
            log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
            // Delivers only the layout requests already posted, at once, so their cost falls
            // inside the timed call.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        });
        time_it("log_main", [&](const QString& m) { empty.app().log_main(m); });
        time_it("log_main + round trip", [&](const QString& m) {
            empty.app().log_main(m);
            x_round_trip();
        });
        time_it("round trip", [&](const QString&) { x_round_trip(); });
        time_it("viewport repaint()", [&](const QString&) { log->viewport()->repaint(); });
        time_it("scrollbar repaint()",
                [&](const QString&) { log->verticalScrollBar()->repaint(); });
        // The same measurement is repeated between changes to the scroll bar, so each variant has
        // a figure taken close to it in time to compare with.
        time_it("log_main + round trip", [&](const QString& m) {
            empty.app().log_main(m);
            x_round_trip();
        });
        // A scroll bar that fills its own background may spare its parents a repaint; the timings
        // with this on and off show whether that holds.
        log->verticalScrollBar()->setAutoFillBackground(true);
        time_it("opaque scrollbar repaint()",
                [&](const QString&) { log->verticalScrollBar()->repaint(); });
        time_it("opaque sb: log_main + round trip", [&](const QString& m) {
            empty.app().log_main(m);
            x_round_trip();
        });
        log->verticalScrollBar()->setAutoFillBackground(false);
        time_it("log_main + round trip", [&](const QString& m) {
            empty.app().log_main(m);
            x_round_trip();
        });
        log->verticalScrollBar()->setAutoFillBackground(true);
        time_it("opaque sb: log_main + round trip", [&](const QString& m) {
            empty.app().log_main(m);
            x_round_trip();
        });
        {
            PaintCounter counter;
            qApp->installEventFilter(&counter);
            empty.app().log_main(messages[0]);
            qApp->removeEventFilter(&counter);
            for (const auto& [widget, n] : counter.paints)
                std::fprintf(stderr, "  opaque sb painted: %s %s\n",
                             widget->metaObject()->className(), qPrintable(widget->objectName()));
        }
        // Switched off again, because the paint checks below use this same window and must not
        // count with the changed scroll bar.
        log->verticalScrollBar()->setAutoFillBackground(false);
    }
    // The last timed run left its lines in the log, so it is emptied for the check to start at 0
    // lines.
    empty_log();
    PaintCheck zero_check = check_paints(empty.app(), 20);
    PaintCheck full_check = check_paints(full.app(), 20);
    // Read after the last logged line: the view must still follow the end after all the runs.
    bool at_end = main_log(full.app())->verticalScrollBar()->value() ==
                  main_log(full.app())->verticalScrollBar()->maximum();

    double zero_ms = median(at_zero), full_ms = median(at_full), stock_ms = median(at_stock);
    auto painted_note = [](const PaintCheck& c) {
        return "line painted before return in " + std::to_string(c.log_painted) + "/" +
               std::to_string(c.calls) + " calls, other widgets repainted " +
               std::to_string(c.other_widgets) + "×";
    };
    // Below 1 the log is faster than the stock widget: 0.3 ms against 0.6 ms gives 0.5×, within
    // the target. The row is met only if, besides, every checked call painted its line before it
    // returned.
    const double stock_ratio = zero_ms / stock_ms;
    print_row({"log line at 0 lines (ms per line)", fixed(zero_ms, 3),
               "stock QPlainTextEdit, same size", fixed(stock_ms, 3), fixed(stock_ratio, 2) + "×",
               "≤ 0.6×", yes_no(stock_ratio <= 0.6 && zero_check.log_painted == zero_check.calls),
               painted_note(zero_check) + "; incl. X round trip"});
    double ratio = full_ms / zero_ms;
    // Where a line's time goes: this program's CPU, and the X server's,
    // which copies the scrolled text area on every line.
    std::string cpu_note;
    // Only counted rounds add lines, so this keeps a run without any from dividing by zero.
    if (full_cpu.lines > 0) {
        const double n = static_cast<double>(full_cpu.lines);
        cpu_note = "; CPU per line: program " + fixed(full_cpu.program_ms / n, 3) + " ms";
        // A negative sum means the server's process was not known; the note then leaves its part
        // out instead of showing a false figure.
        if (full_cpu.x_server_ms >= 0)
            cpu_note += ", X server " + fixed(full_cpu.x_server_ms / n, 3) + " ms";
    }
    // Speed alone does not meet this target: a log that put off its painting or lost its place at
    // the end would look fast without showing the line.
    print_row({"log line at 100,000 lines (ms per line)", fixed(full_ms, 3), "same call at 0 lines",
               fixed(zero_ms, 3), fixed(ratio, 2) + "×", "≤ 1.2×",
               yes_no(ratio <= 1.2 && full_check.log_painted == full_check.calls && at_end),
               painted_note(full_check) + "; " + std::to_string(full_lines) +
                   " lines before the runs" +
                   (at_end ? ", scrolled to the end" : ", NOT at the end") + cpu_note});
    // A missed target shows as NO in its row and does not change the exit code, which tells only
    // whether measuring was possible.
    return 0;
}

}  // namespace dudirid::bench
