// A full tor status refresh against a running tor (own data folder,
// DisableNetwork 1, a hashed control password, so the probe reads the
// bootstrap phase): how long the UI thread is held in all, and the longest
// single hold. Every event the event loop hands to the probe or to one of
// its parts (socket notifiers, timers, deferred deletes) is timed, and so
// is the call of refresh() itself; the status label is updated from the
// probe's signal, so its share counts too.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "app/startup_environment.hpp"
#include "bench/benches.hpp"
#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/paths.hpp"
#include "system/tor_ops.hpp"
#include "ui/status_line.hpp"
#include "ui/tor_status_probe.hpp"

namespace dudirid::bench {

namespace {

// Times what the event loop hands to the objects below `watched`.
class TimingApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (watched == nullptr || depth_ > 0 || !below(receiver))
            return QApplication::notify(receiver, event);
        bool handled = false;
        hold([&] { handled = QApplication::notify(receiver, event); });
        return handled;
    }
    // Runs `f` as one hold of the UI thread: its time by the clock and in
    // CPU (the clock also counts the time other processes of the machine
    // had the core meanwhile).
    template <class F>
    void hold(F f) {
        ++depth_;
        const std::int64_t start = now_ns(), cpu = thread_cpu_ns();
        f();
        blocks.push_back(now_ns() - start);
        cpu_blocks.push_back(thread_cpu_ns() - cpu);
        --depth_;
    }
    QObject* watched = nullptr;
    std::vector<std::int64_t> blocks, cpu_blocks;

  private:
    bool below(const QObject* o) const {
        for (; o != nullptr; o = o->parent())
            if (o == watched)
                return true;
        return false;
    }
    int depth_ = 0;
};

const char* const PASSWORD = "bench password";

std::int64_t sum_of(const std::vector<std::int64_t>& v) {
    std::int64_t sum = 0;
    for (std::int64_t x : v)
        sum += x;
    return sum;
}

double ms(std::int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

}  // namespace

int tor_status_bench(int argc, char** argv, const RunCounts& counts) {
    std::optional<StartupEnvironment> environment(std::in_place);
    TimingApplication app(argc, argv);
    environment.reset();

    ::setenv("PATH", (std::string(std::getenv("PATH")) + ":/usr/sbin:/sbin").c_str(), 1);
    if (which_path("tor").empty()) {
        std::fprintf(stderr, "tor status: tor is not installed\n");
        return 1;
    }
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    const std::string port_file = base + "/control-port";
    try {
        std::ofstream(base + "/torrc")
            << "SocksPort 127.0.0.1:auto\nControlPort 127.0.0.1:auto\n"
            << "ControlPortWriteToFile " << port_file << "\nDataDirectory " << base
            << "/data\nDisableNetwork 1\nHashedControlPassword " << tor_hash_password(PASSWORD)
            << "\nLog notice file " << base << "/tor.log\n__OwningControllerProcess " << ::getpid()
            << "\n";
    } catch (const Failure& e) {
        std::fprintf(stderr, "tor status: %s\n", e.what());
        return 1;
    }
    std::ofstream(base + "/empty") << "";
    // The probe's view of it: the control port from the file tor writes;
    // tor runs as the bench's user, which the live torrc names as tor's.
    const passwd* user = ::getpwuid(::geteuid());
    std::ofstream(base + "/live-torrc") << "User " << (user != nullptr ? user->pw_name : "root")
                                        << "\nSocksPort 9050\nControlPort auto\n"
                                        << "ControlPortWriteToFile " << port_file << "\n";
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t tor = spawn_process(
        {"tor", "-f", base + "/torrc", "--defaults-torrc", base + "/empty"}, devnull, devnull);
    ::close(devnull);
    struct StopTor {
        pid_t pid;
        ~StopTor() {
            ::kill(pid, SIGTERM);
            wait_for_exit(pid);
        }
    } stop{tor};
    for (int i = 0; i < 300 && !path_exists(port_file); ++i)
        ::usleep(100000);

    TorStatusProbe::Config config;
    config.torrc_path = base + "/live-torrc";
    config.defaults_torrc_path = base + "/empty";
    config.password = [] { return QString::fromUtf8(PASSWORD); };
    TorStatusProbe probe(config);
    QWidget window;
    StatusLine label(&window);
    label.resize(900, label.sizeHint().height());
    window.resize(920, 40);
    window.show();
    QObject::connect(&probe, &TorStatusProbe::updated, &label, &StatusLine::set_full_text);
    app.watched = &probe;

    const int warm_up = 2;
    const int rounds = counts.rounds(50, 10);
    std::fprintf(stderr, "tor status: %d refreshes (+%d warm-up)\n", rounds, warm_up);
    std::vector<double> totals, longest, cpu_totals, cpu_longest, took, callbacks;
    for (int round = 0; round < warm_up + rounds; ++round) {
        app.blocks.clear();
        app.cpu_blocks.clear();
        QEventLoop loop;
        QObject::connect(&probe, &TorStatusProbe::updated, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        const std::int64_t start = now_ns();
        app.hold([&] { probe.refresh(); });
        loop.exec();
        const double line_ms = ms_since(start);
        // What is left to the loop after the line: deleting the probe's
        // finished parts.
        QApplication::processEvents();
        if (probe.busy() || !probe.line().contains(QStringLiteral("bootstrapping"))) {
            std::fprintf(stderr, "tor status: no bootstrap in the line: %s\n",
                         qPrintable(probe.line()));
            return 1;
        }
        if (round < warm_up)
            continue;
        totals.push_back(ms(sum_of(app.blocks)));
        longest.push_back(ms(*std::max_element(app.blocks.begin(), app.blocks.end())));
        cpu_totals.push_back(ms(sum_of(app.cpu_blocks)));
        cpu_longest.push_back(ms(*std::max_element(app.cpu_blocks.begin(), app.cpu_blocks.end())));
        took.push_back(line_ms);
        callbacks.push_back(static_cast<double>(app.blocks.size()));
    }
    std::fprintf(stderr, "tor status: %s\n", qPrintable(probe.line()));
    const double worst_block = worst(longest);
    print_row(
        {"tor status refresh, running tor: UI thread held per refresh (ms)",
         fixed(median(totals), 2), "-", "-", "-", "longest hold ≤ 5 ms", yes_no(worst_block <= 5.0),
         "longest single hold " + fixed(worst_block, 2) + " ms (worst of " +
             std::to_string(longest.size()) + "), median " + fixed(median(longest), 2) +
             " ms; in CPU time: " + fixed(median(cpu_totals), 2) + " ms per refresh, longest " +
             fixed(worst(cpu_longest), 2) + " ms; " + fixed(median(callbacks), 0) +
             " holds per refresh; line after " + fixed(median(took), 1) + " ms"});
    return 0;
}

}  // namespace dudirid::bench
