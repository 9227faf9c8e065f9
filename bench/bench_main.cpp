// dudirid-bench PART [--quick]: one part of the measurements, as result rows
// on standard output and progress on standard error. bench/run.sh runs all
// parts on a private X server and prints the table.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/benches.hpp"

using namespace dudirid::bench;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s "
            "startup|log|runcmd|torcheck|testrun|torstatus|backups|longactions|paste|monitor "
            "[--quick]\n",
            argv[0]);
        return 2;
    }
    RunCounts counts;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0)
            counts.quick = true;
    const std::string part = argv[1];
    if (part == "startup")
        return startup_bench(counts);
    if (part == "log")
        return log_bench(argc, argv, counts);
    if (part == "runcmd")
        return run_cmd_bench(counts);
    if (part == "torcheck")
        return tor_check_bench(counts);
    if (part == "testrun")
        return test_run_bench(argc, argv, counts);
    if (part == "torstatus")
        return tor_status_bench(argc, argv, counts);
    if (part == "backups")
        return backups_bench(argc, argv, counts);
    if (part == "longactions")
        return long_actions_bench(argc, argv, counts);
    if (part == "paste")
        return bridge_paste_bench(argc, argv, counts);
    if (part == "monitor")
        return monitor_bench(argc, argv, counts);
    std::fprintf(stderr, "unknown part: %s\n", part.c_str());
    return 2;
}
