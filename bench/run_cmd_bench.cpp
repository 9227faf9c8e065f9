// run_cmd({"true"}) a thousand times against a plain posix_spawnp + waitpid
// loop of the same program, taken in turn in this one process.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>

#include "bench/benches.hpp"
#include "system/command.hpp"

// Compares the time of a thousand run_cmd calls with the same number of bare spawns and waits.
// Each round runs both loops and yields one pair of totals in milliseconds, and the medians over
// the counted rounds give the ratio that is held against 1.1. A loop that fails returns a negative
// time, which ends the benchmark with status 1 before a row is printed.
extern char** environ;

namespace dudirid::bench {

namespace {

constexpr int CALLS = 1000;

double run_cmd_loop() {
    std::int64_t start = now_ns();
    for (int i = 0; i < CALLS; ++i) {
        CmdResult r = run_cmd({"true"});
        if (r.rc != 0) {
            std::fprintf(stderr, "run_cmd(true) gave %d: %s\n", r.rc, r.out.c_str());
            return -1;
        }
    }
    return ms_since(start);
}

double spawn_loop() {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    std::int64_t start = now_ns();
    for (int i = 0; i < CALLS; ++i) {
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return ms_since(start);
}

}  // namespace

int run_cmd_bench(const RunCounts& counts) {
    const int warm_up = 1;
    const int rounds = counts.rounds(10, 3);
    std::fprintf(stderr, "run_cmd: %d rounds of %d calls each way (+%d warm-up)\n", rounds, CALLS,
                 warm_up);
    std::vector<double> ours, plain;
    for (int round = 0; round < warm_up + rounds; ++round) {
        double a = 0, b = 0;
        // Even rounds time run_cmd first and odd rounds the plain loop, so neither side always
        // runs in the wake of the other.
        if (round % 2 == 0) {
            a = run_cmd_loop();
            b = spawn_loop();
        } else {
            b = spawn_loop();
            a = run_cmd_loop();
        }
        if (a < 0 || b < 0)
            return 1;
        if (round >= warm_up) {
            ours.push_back(a);
            plain.push_back(b);
        }
    }
    double ratio = median(ours) / median(plain);
    // A median covers 1000 calls, so dividing by CALLS and multiplying by 1000 turns milliseconds
    // into microseconds per call: 800 ms gives 800 µs.
    print_row({"run_cmd({\"true\"}) × 1000 (ms)", fixed(median(ours), 1),
               "posix_spawnp + waitpid × 1000", fixed(median(plain), 1), fixed(ratio, 2) + "×",
               "≤ 1.1×", yes_no(ratio <= 1.1),
               fixed(median(ours) / CALLS * 1000, 0) + " µs per call"});
    return 0;
}

}  // namespace dudirid::bench
