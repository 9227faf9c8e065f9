// tor's check of the shipped torrc, as Save to Live runs it before its
// question, against the plain command the tor service runs on the same file
// (posix_spawnp + waitpid, output to /dev/null), taken in turn.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benches.hpp"
#include "system/paths.hpp"
#include "system/tor_check.hpp"

// Times two ways of having tor verify one torrc text and prints the ratio of their medians. The
// text is read once, then handed to program_check as a string and to raw_check as a file in a
// temporary folder. Each returns milliseconds, or -1 on failure, so a single sign test in the
// round loop covers both.
extern char** environ;

namespace dudirid::bench {

namespace {

// The service's own command on `file`, through sudo when not root, as the
// check goes.
double raw_check(const Paths& paths, const std::string& file) {
    std::vector<std::string> args;
    if (!is_root())
        args.emplace_back("sudo");
    args.insert(args.end(), {"tor", "--defaults-torrc", paths.TOR_SERVICE_DEFAULTS, "-f", file,
                             "--RunAsDaemon", "0", "--verify-config"});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn has
    // returned.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 must be opened before 2 is copied from it; the other way round, tor's errors
    // would still reach the bench's own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::int64_t start = now_ns();
    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double ms = ms_since(start);
    // A non-zero exit and death by a signal both become -1, so a refused file never counts as a
    // fast run.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double program_check(const Paths& paths, const std::string& text) {
    std::int64_t start = now_ns();
    TorVerdict v = check_torrc_text(paths, text);
    double ms = ms_since(start);
    return v.state == TorVerdict::State::accepted ? ms : -1;
}

}  // namespace

int tor_check_bench(const RunCounts& counts) {
    char base_template[] = "/tmp/dudirid-bench-torcheck.XXXXXX";
    if (::mkdtemp(base_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string base = base_template;
    Paths paths = Paths::under(base, base + "/dudirid");
    std::ostringstream torrc;
    torrc << std::ifstream(std::string(DUDIRID_BENCH_BIN_DIR) + "/defaults/torrc").rdbuf();
    const std::string text = torrc.str();
    const std::string file = base + "/torrc";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // raw_check first uses it.
    std::ofstream(file) << text;

    const int warm_up = 2;
    const int rounds = counts.rounds(40, 8);
    std::fprintf(stderr, "tor check: %d rounds each way (+%d warm-up)\n", rounds, warm_up);
    std::vector<double> ours, raw;
    int status = 0;
    for (int round = 0; round < warm_up + rounds; ++round) {
        double a = 0, b = 0;
        // Even rounds start with the program's check and odd ones with the plain command, so
        // neither side always runs on caches the other has just filled.
        if (round % 2 == 0) {
            a = program_check(paths, text);
            b = raw_check(paths, file);
        } else {
            b = raw_check(paths, file);
            a = program_check(paths, text);
        }
        // Leaves the loop instead of returning, so the temporary file and folder are still
        // removed.
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "tor did not accept the shipped torrc (is tor installed?)\n");
            status = 1;
            break;
        }
        if (round >= warm_up) {
            ours.push_back(a);
            raw.push_back(b);
        }
    }
    ::unlink(file.c_str());
    ::rmdir(base.c_str());
    if (status != 0)
        return status;
    // Medians of 55 and 50 ms give 1.10× and pass; 65 and 50 give 1.30× and fail.
    double ratio = median(ours) / median(raw);
    print_row({"tor's check of the shipped torrc before Save to Live (ms)", fixed(median(ours), 1),
               "tor --verify-config on the same file", fixed(median(raw), 1), fixed(ratio, 2) + "×",
               "≤ 1.2×", yes_no(ratio <= 1.2),
               "worst " + fixed(worst(ours), 1) + " ms, reference worst " + fixed(worst(raw), 1) +
                   " ms; " + (is_root() ? "as root" : "through sudo")});
    return 0;
}

}  // namespace dudirid::bench
