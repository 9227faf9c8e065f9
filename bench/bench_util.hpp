#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Shared pieces of the benchmarks: a monotonic clock that all processes
// share, medians, the result rows the driver turns into one table, and the X
// round trip that tells when the server has drawn what was sent.
namespace dudirid::bench {

// CLOCK_MONOTONIC in nanoseconds: comparable across processes.
std::int64_t now_ns();
double ms_since(std::int64_t start_ns);
// CPU time of the calling thread, in nanoseconds.
std::int64_t thread_cpu_ns();

double median(std::vector<double> values);
double worst(const std::vector<double>& values);
// The value under which `share` (0 to 1) of the values lie, the nearest
// rank.
double percentile(std::vector<double> values, double share);

// Peak resident memory of this process (VmHWM), in KiB.
long peak_rss_kib();
// Resident memory of this process now (VmRSS), and its proportional share
// (Pss, pages shared with other processes counted in part), in KiB.
long rss_kib();
long pss_kib();

// CPU time used so far, in ms: by this process (all threads), and by the X
// server whose process id the driver passes in DUDIRID_BENCH_XVFB_PID (-1
// when unknown; counted in the kernel's 10 ms ticks, so only sums over many
// lines mean something).
double process_cpu_ms();
double x_server_cpu_ms();

// Waits until the X server has handled every request sent so far, so what
// the program drew is on the screen. Does nothing off X.
void x_round_trip();

// One line of the final table, printed on standard output as
//   ROW <tab> measurement <tab> value <tab> reference <tab> reference value
//       <tab> ratio <tab> target <tab> met <tab> note
// Values are already formatted; empty fields are shown as a dash.
struct Row {
    std::string measurement;
    std::string value;
    std::string reference;
    std::string reference_value;
    std::string ratio;
    std::string target;
    std::string met;  // "yes", "NO" or "" for information only
    std::string note;
};
void print_row(const Row& row);

std::string fixed(double value, int decimals);
std::string yes_no(bool met);

// How many runs each measurement takes; fewer with --quick.
struct RunCounts {
    bool quick = false;
    int rounds(int full, int quick_count) const { return quick ? quick_count : full; }
};

}  // namespace dudirid::bench
