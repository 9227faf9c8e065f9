// Start-up: from just before the process is spawned to the first paint that
// has reached the X server, for the program and for a bare Qt window, taken
// in turn. The program also runs once more per round with a GNOME desktop
// name in its environment, which must not make it load the GTK theme.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benches.hpp"

// Times program starts by spawning each variant, reading one report line from its standard output
// and reaping it. startup_bench sets up the variants, run_once turns one start into a Sample, and
// the samples gather in the vectors of their Variant until the medians and worst values are
// printed. The bare window must stay at index 0, because the rows compare the others with it. One
// failed start ends the benchmark with status 1 and no rows.
extern char** environ;

namespace dudirid::bench {

namespace {

// ms and mib grow together, one entry per counted round. label is a borrowed pointer, so it must
// outlive the variant, as the string literals used here do.
struct Variant {
    const char* label;
    std::string exe;
    std::vector<std::string> extra_env;
    std::vector<double> ms;
    std::vector<double> mib;
};

struct Sample {
    double ms;
    double mib;
};

// Copies the caller's environment without its desktop and platform names, so a variant gets those
// only through extra_env and the result does not depend on the session that starts the benchmark.
std::vector<std::string> base_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (name == "XDG_CURRENT_DESKTOP" || name == "DESKTOP_SESSION" || name == "QT_QPA_PLATFORM")
            continue;
        env.push_back(entry);
    }
    return env;
}

std::optional<Sample> run_once(const Variant& v, const std::string& stderr_log) {
    std::vector<std::string> env = base_environment();
    env.insert(env.end(), v.extra_env.begin(), v.extra_env.end());
    // These pointers refer into the strings of env, so env must stay unchanged until the spawn has
    // returned.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = v.exe;
    char* argv[] = {exe.data(), nullptr};

    int fds[2];
    // Both ends close on exec, while the copy that dup2 puts on descriptor 1 stays open in the
    // child. The parent closes its own write end after the spawn; otherwise a child that died
    // silently would never show up as end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = -1;
    std::int64_t start = now_ns();
    int err = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), std::strerror(err));
        return std::nullopt;
    }

    std::string out;
    // Thirty seconds after the start, in nanoseconds. Each poll waits at most one second, so the
    // deadline is checked even if the child stays silent.
    std::int64_t give_up = start + std::int64_t{30} * 1000000000;
    while (out.find('\n') == std::string::npos && now_ns() < give_up) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Without a full line the child may still be running, and waitpid would block on it. If it has
    // already exited, it is not yet reaped, so the pid still belongs to it and the signal does no
    // harm.
    if (out.find('\n') == std::string::npos)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);

    std::istringstream in(out);
    std::string tag;
    long long painted = 0;
    long kib = 0;
    if (!(in >> tag >> painted >> kib) || tag != "FIRST_PAINT") {
        std::fprintf(stderr, "%s did not report a first paint; see %s\n", exe.c_str(),
                     stderr_log.c_str());
        return std::nullopt;
    }
    // The subtraction needs parent and child to read the same clock. A paint 85000000 ns after
    // start gives 85.0 ms, and 30720 KiB gives 30.0 MiB.
    return Sample{static_cast<double>(painted - start) / 1e6, static_cast<double>(kib) / 1024.0};
}

}  // namespace

int startup_bench(const RunCounts& counts) {
    // bench/ab.sh runs copies of two builds and says where this one lies.
    const char* bin_env = std::getenv("DUDIRID_BENCH_BIN_DIR");
    const std::string bin =
        bin_env != nullptr && *bin_env != '\0' ? bin_env : DUDIRID_BENCH_BIN_DIR;
    const std::string stderr_log = bin + "/bench/startup-stderr.log";
    ::unlink(stderr_log.c_str());
    std::vector<Variant> variants{
        {"bare Qt window", bin + "/bench/bare-window", {}, {}, {}},
        {"program", bin + "/dudirid-bench-start", {}, {}, {}},
        {"program, GNOME desktop",
         bin + "/dudirid-bench-start",
         {"XDG_CURRENT_DESKTOP=GNOME", "DESKTOP_SESSION=gnome"},
         {},
         {}},
    };
    // An A/B run (bench/ab.sh) adds another build of the program, taken in
    // turn with the others.
    const char* other = std::getenv("DUDIRID_BENCH_OTHER_START");
    if (other != nullptr && *other != '\0')
        variants.push_back({"program, other build", other, {}, {}, {}});
    const int warm_up = 2;
    const int rounds = counts.rounds(100, 5);
    std::fprintf(stderr, "start-up: %d rounds of %zu programs (+%d warm-up)\n", rounds,
                 variants.size(), warm_up);
    for (int round = 0; round < warm_up + rounds; ++round) {
        // Alternate the order so no variant always follows the same one.
        for (std::size_t k = 0; k < variants.size(); ++k) {
            // With three variants, even rounds run 0, 1, 2 and odd rounds 2, 1, 0.
            Variant& v = variants[round % 2 == 0 ? k : variants.size() - 1 - k];
            std::optional<Sample> s = run_once(v, stderr_log);
            if (!s)
                return 1;
            // Warm-up starts must succeed too, but their figures are dropped.
            if (round >= warm_up) {
                v.ms.push_back(s->ms);
                v.mib.push_back(s->mib);
            }
        }
    }

    const Variant& bare = variants[0];
    const double bare_ms = median(bare.ms);
    for (std::size_t i = 1; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        double ratio = median(v.ms) / bare_ms;
        print_row({std::string("start-up to first paint, ") + v.label + " (ms)",
                   fixed(median(v.ms), 1), bare.label, fixed(bare_ms, 1), fixed(ratio, 2) + "×",
                   "≤ 1.25×", yes_no(ratio <= 1.25),
                   "worst " + fixed(worst(v.ms), 1) + " ms, reference worst " +
                       fixed(worst(bare.ms), 1) + " ms"});
    }
    for (std::size_t i = 1; i < variants.size(); ++i) {
        if (i == 2)
            continue;  // the same program as i == 1
        const Variant& program = variants[i];
        // The printed figure is the median, but the limit is held against the worst sample: a
        // median of 30 MiB with a single start at 37 MiB misses it.
        double mib = median(program.mib);
        print_row({std::string("peak memory at first paint, ") + program.label + " (MiB)",
                   fixed(mib, 1), bare.label, fixed(median(bare.mib), 1),
                   fixed(mib / median(bare.mib), 2) + "×", "≤ 36 MiB",
                   yes_no(worst(program.mib) <= 36.0),
                   "VmHWM; worst " + fixed(worst(program.mib), 1) + " MiB"});
    }
    return 0;
}

}  // namespace dudirid::bench
