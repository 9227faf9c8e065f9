/*
 * Gives the measurements their clocks, their statistics, their readings of memory and CPU use, and
 * the output of result rows. A measurement takes now_ns() before the work and ms_since() after it,
 * gathers the times of its runs and reduces them with median() or worst(). Nothing is kept between
 * calls: CPU figures are running totals, so a caller subtracts two readings to get a cost. Figures
 * read from /proc come back as -1 when they cannot be found, which a caller has to test before
 * subtracting.
 */
#include "bench/bench_util.hpp"

#include <xcb/xcb.h>

#include <unistd.h>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace dudirid::bench {

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double ms_since(std::int64_t start_ns) {
    return static_cast<double>(now_ns() - start_ns) / 1e6;
}

std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    // The vector came by value, so sorting leaves the caller's order of runs alone.
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    // An even count takes the mean of the middle two: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double worst(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ranks count from 1: a share of 0.5 of five values gives ceil(2.5) = 3, the third smallest.
    // The clamp keeps a share of 0 from reaching before the first value.
    const auto rank = static_cast<std::size_t>(std::ceil(share * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

namespace {

// The KiB of the line that starts with `key` in a /proc file of this
// process, or -1.
long proc_kib(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    // The key has to stand at the start of the line; stol then skips the blanks after it and stops
    // at the unit.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

}  // namespace

long peak_rss_kib() {
    return proc_kib("/proc/self/status", "VmHWM:");
}

long rss_kib() {
    return proc_kib("/proc/self/status", "VmRSS:");
}

long pss_kib() {
    return proc_kib("/proc/self/smaps_rollup", "Pss:");
}

double process_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double x_server_cpu_ms() {
    const char* pid = std::getenv("DUDIRID_BENCH_XVFB_PID");
    if (pid == nullptr || *pid == '\0')
        return -1;
    std::ifstream stat(std::string("/proc/") + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    // Fields 14 and 15 (user and system ticks) follow the command name,
    // which ends at the last ')'.
    std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    // Two characters past the ')' the text begins with field 3, so eleven fields are skipped to
    // reach field 14.
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    unsigned long user = 0, system = 0;
    if (!(fields >> user >> system))
        return -1;
    // Ticks become ms through the system's tick rate: at 100 ticks a second, 250 ticks are 2500
    // ms.
    return static_cast<double>(user + system) * 1000.0 /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void x_round_trip() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    if (x11 == nullptr)
        return;
    xcb_connection_t* conn = x11->connection();
    // The server handles a connection's requests in order, so the answer to this small query
    // arrives after the drawing sent before it has been handled. The reply's content is not
    // needed, but it is the caller's to free.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

void print_row(const Row& row) {
    auto field = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    // Fields go out unescaped, so they must hold no tab or line break. endl flushes, so a row is
    // out before the next measurement starts.
    std::cout << "ROW\t" << field(row.measurement) << '\t' << field(row.value) << '\t'
              << field(row.reference) << '\t' << field(row.reference_value) << '\t'
              << field(row.ratio) << '\t' << field(row.target) << '\t' << field(row.met) << '\t'
              << field(row.note) << std::endl;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string yes_no(bool met) {
    return met ? "yes" : "NO";
}

}  // namespace dudirid::bench
