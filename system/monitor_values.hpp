#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "system/control_protocol.hpp"
#include "system/control_values.hpp"
#include "system/text.hpp"
#include "system/torrc_ports.hpp"
// What the Monitor page shows of tor, read into values and kept within
// bounds: tor's messages with their repeats folded, its traffic over three
// spans, its circuits and streams, and the relays they pass. Everything
// here comes from a peer or a file that may hold anything; nothing here
// waits on one.
namespace dudirid {

// shown_text (system/text.hpp) makes text from outside plain for showing.

// ---- tor's messages

// LogSeverity, parse_log_severity, severity_word, LogEvent and log_event
// are in system/control_values.hpp, shared with the bridges' follow-up.

// One line of tor's history. `time` as the source wrote it.
struct HistoryLine {
    std::optional<LogSeverity> severity;  // nothing when the source does not say
    std::string time;
    std::string text;
};
// A line of tor's own log file: "Dec 18 09:38:11.000 [notice] Bootstrapped
// 100% (done): Done".
std::optional<HistoryLine> parse_log_file_line(std::string_view line);
// A line of "journalctl -o short-iso": "2026-12-18T09:38:11+0000 host
// tor[123]: text" (also "Tor[123]:"); tor's "[warn] " prefix, when there,
// gives the severity.
std::optional<HistoryLine> parse_journal_line(std::string_view line);

// The file of the first "Log" option (torrc over its defaults file, as
// option_values combines them) that writes notices to a file: "Log notice
// file PATH", "Log notice-err file PATH", "Log info file PATH", a domain
// list before the severity allowed. Nothing when tor logs notices
// elsewhere (syslog, stdout, stderr) or not at all.
std::optional<std::string> notice_log_file(const std::vector<TorrcLine>& defaults,
                                           const std::vector<TorrcLine>& torrc);
// How tor's notices reach the journal: whether a Log option names syslog.
bool logs_to_syslog(const std::vector<TorrcLine>& defaults, const std::vector<TorrcLine>& torrc);

// The last `count` lines of a file, reading at most `max_bytes` from its
// end (a first line cut there is dropped). Nothing when it cannot be read.
std::optional<std::vector<std::string>> last_lines(const std::string& path, std::size_t count,
                                                   std::size_t max_bytes = 256 * 1024);

// One row of the messages list: repeats of the last row fold into it.
struct LogRow {
    LogSeverity severity = LogSeverity::Notice;
    std::string text;  // shown_text already
    std::string time;  // of the last repeat, as shown ("09:38:11")
    std::size_t count = 1;
    bool history = false;  // from before the page opened
};
// The rows shown, at most `max_rows`: the oldest go first.
class LogRows {
  public:
    static constexpr std::size_t DEFAULT_MAX_ROWS = 5000;
    explicit LogRows(std::size_t max_rows = DEFAULT_MAX_ROWS) : max_rows_(max_rows) {}
    struct Added {
        bool folded = false;      // the last row counted one more (and took `time`)
        std::size_t dropped = 0;  // rows dropped at the front to make room (0 or 1)
    };
    // A message whose severity and text equal the last row's folds into it.
    Added add(LogRow row);
    // Whether `row` would fold into the last row.
    bool would_fold(const LogRow& row) const;
    bool full() const { return rows_.size() >= std::max<std::size_t>(max_rows_, 1); }
    // Drops the oldest row (counted in dropped()).
    void drop_oldest();
    const std::deque<LogRow>& rows() const { return rows_; }
    // All rows dropped since the start.
    std::size_t dropped() const { return dropped_; }
    void clear();

  private:
    std::size_t max_rows_;
    std::deque<LogRow> rows_;
    std::size_t dropped_ = 0;
};

// "Rate limiting NEWNYM request: delaying by 10 second(s)": the seconds;
// nothing for other notices.
std::optional<int> newnym_delay(std::string_view notice);

// ---- Traffic

// Bytes read and written in one second.
struct BandwidthSample {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};
// "650 BW 1024 2048" (key=value fields after the two numbers allowed).
std::optional<BandwidthSample> bw_event(const ControlMessage& event);
// The value of "GETINFO bw-event-cache": "R,W R,W …", oldest first. At most
// MAX_CACHE_SAMPLES taken (the newest). Nothing when it is not in that form.
inline constexpr std::size_t MAX_CACHE_SAMPLES = 24 * 3600;
std::optional<std::vector<BandwidthSample>> parse_bw_event_cache(std::string_view value);
// "GETINFO traffic/read" and "traffic/written": a byte count.
std::optional<std::uint64_t> parse_byte_count(std::string_view value);

// Bytes per second over the last 5 minutes (each second), the last hour
// (each minute) and the last 24 hours (each 15 minutes), all kept at once
// in fixed rings. A span with no sample (tor was down, or the page was not
// open yet) stays a gap.
class TrafficHistory {
  public:
    enum class Span { Minutes5, Hour, Day };
    struct Point {
        double read = 0;  // bytes per second, averaged over the seconds known
        double written = 0;
        bool known = false;  // false: a gap
    };
    static std::size_t point_count(Span span);     // 300, 60, 96
    static std::int64_t point_seconds(Span span);  // 1, 60, 900

    // The second ending at `second` (a monotonic count of seconds). Samples
    // for seconds already given are dropped. A second more than a day away
    // from the newest one given (the clock jumped) starts afresh.
    void add(std::int64_t second, BandwidthSample sample);
    // The cache tor keeps: its last sample for `now`, the one before for
    // `now - 1`, …; only seconds not known yet are taken, so nothing counts
    // twice and no peak appears where the cache begins.
    void prefill(std::int64_t now, const std::vector<BandwidthSample>& cache);
    // point_count(span) points ending with the one that holds `now`, oldest
    // first.
    std::vector<Point> points(Span span, std::int64_t now) const;
    // The rate of the newest known second among the last 5 up to `now`
    // (nothing when tor has been silent longer); the average over the
    // seconds the span knows (total bytes over known seconds).
    std::optional<BandwidthSample> current(std::int64_t now) const;
    std::optional<Point> average(Span span, std::int64_t now) const;
    // Bytes this object holds, for the memory budget.
    std::size_t memory_bytes() const;

  private:
    struct Bucket {
        std::int64_t index = -1;  // second / point_seconds; -1: empty
        std::uint64_t read = 0, written = 0;
        std::uint32_t seconds = 0;  // seconds known in it
    };
    bool known(std::int64_t second) const;
    void clear();

    std::vector<Bucket> rings_[3];
    std::int64_t first_second_ = -1;  // the oldest and newest second given
    std::int64_t last_second_ = -1;
};

// ---- Circuits and streams

// tor's "2026-12-18T09:38:11.123456" (UTC) as milliseconds since the epoch.
std::optional<std::int64_t> parse_tor_time(std::string_view text);

// A line of "GETINFO circuit-status" or the body of a CIRC event:
// "5 BUILT $FP~a,$FP~b,$FP~c BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL
// TIME_CREATED=2026-12-18T09:38:11.123456". The path may be missing
// (LAUNCHED); fields tor may add later are skipped, quoted values too. A
// hop in another form than "$FP~nick" keeps its text (made plain, at most
// 64 characters) as nickname, with no fingerprint. Values from the peer
// (purpose, flags, reason, target, …) are made plain by shown_text.
struct CircuitLine {
    std::string id;
    std::string status;  // LAUNCHED, BUILT, GUARD_WAIT, EXTENDED, FAILED, CLOSED
    std::vector<RelayName> path;
    std::string purpose;  // GENERAL, HS_CLIENT_REND, …; empty when not given
    std::string build_flags;
    std::optional<std::int64_t> created_ms;
    std::string reason;
};
std::optional<CircuitLine> parse_circuit_line(std::string_view line);
// A line of "GETINFO stream-status" ("ID STATUS CIRCID TARGET") or the body
// of a STREAM event (the same, then REASON=…, SOURCE_ADDR=…, PURPOSE=…).
struct StreamLine {
    std::string id;
    std::string status;      // NEW, SENTCONNECT, SUCCEEDED, CLOSED, FAILED, DETACHED, …
    std::string circuit_id;  // "0" while not attached
    std::string target;      // "192.0.2.1:80", "example.onion:443"
    std::string reason;
    std::string source_addr;
    std::string purpose;
};
std::optional<StreamLine> parse_stream_line(std::string_view line);

// The circuits and streams tor has open now, at most MAX_CIRCUITS and
// MAX_STREAMS (the oldest go first). CLOSED and FAILED ones leave; an event
// for a circuit or stream never announced adds it unless it closes it.
inline constexpr std::size_t MAX_CIRCUITS = 1000;
inline constexpr std::size_t MAX_STREAMS = 1000;
class CircuitTable {
  public:
    struct Circuit {
        CircuitLine line;
        std::int64_t seen_ms = 0;  // when the page first learnt of it
    };
    struct Stream {
        StreamLine line;
        std::int64_t seen_ms = 0;
    };
    void clear();
    // Returns whether the table changed.
    bool apply(const CircuitLine& line, std::int64_t now_ms);
    bool apply(const StreamLine& line, std::int64_t now_ms);
    const std::map<std::string, Circuit>& circuits() const { return circuits_; }
    const std::map<std::string, Stream>& streams() const { return streams_; }
    // The last hop of the stream's circuit, when both are known.
    std::optional<RelayName> exit_of(const Stream& stream) const;

  private:
    std::map<std::string, Circuit> circuits_;
    std::map<std::string, Stream> streams_;
};
// Circuit and stream ids sort as numbers: "9" before "10".
bool id_less(std::string_view a, std::string_view b);

// A relay as "GETINFO ns/id/FINGERPRINT" describes it: the lines "r nick
// identity digest date time IP ORPORT DIRPORT", "s Flag …", "w
// Bandwidth=N" (and others, skipped).
struct RelayDetails {
    std::string nickname;
    std::string address;
    int or_port = 0;
    std::vector<std::string> flags;
    std::optional<std::uint64_t> bandwidth;  // kilobytes per second, as tor votes it
    std::string published;                   // "2026-12-18 09:38:11"
};
std::optional<RelayDetails> parse_relay_details(const std::vector<std::string>& lines);
// The value of "GETINFO ip-to-country/ADDRESS": a two-letter code in lower
// case, or "??" for anything else (tor's own word for unknown).
std::string country_code(std::string_view value);

// ---- Units

// A rate for people: "0 B/s", "512 B/s", "1.5 KiB/s", "12 MiB/s", "1.2 GiB/s".
std::string rate_text(double bytes_per_second);
// A byte count: "0 B", "1.5 KiB", "3.2 GiB".
std::string bytes_text(std::uint64_t bytes);

}  // namespace dudirid
