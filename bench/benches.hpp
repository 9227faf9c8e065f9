#pragma once

#include "bench/bench_util.hpp"

// The measurements; each prints its rows and returns 0, or non-zero when it could not measure at
// all.
namespace dudirid::bench {

int startup_bench(const RunCounts& counts);
int log_bench(int argc, char** argv, const RunCounts& counts);
int run_cmd_bench(const RunCounts& counts);
int tor_check_bench(const RunCounts& counts);
int test_run_bench(int argc, char** argv, const RunCounts& counts);
int tor_status_bench(int argc, char** argv, const RunCounts& counts);
int backups_bench(int argc, char** argv, const RunCounts& counts);
int long_actions_bench(int argc, char** argv, const RunCounts& counts);
int bridge_paste_bench(int argc, char** argv, const RunCounts& counts);
int monitor_bench(int argc, char** argv, const RunCounts& counts);

}  // namespace dudirid::bench
