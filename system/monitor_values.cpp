/*
 * Turns the text tor gives out (log and journal lines, control port events and replies) into typed
 * values, and keeps the stores fed with them: folded log rows, traffic buckets for three spans,
 * and the open circuits and streams. The parsers check the form first and return nothing when it
 * does not fit, so a store is handed complete values. The caller passes in the current time; no
 * clock is read here, and seconds and milliseconds must each come from one steady source for ages
 * and buckets to make sense. Only last_lines touches the disk.
 */
#include "system/monitor_values.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "system/fd.hpp"

namespace dudirid {

namespace {

// The first word of `s` up to a blank, and the rest after it.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
    // One blank is taken, not a run of them: after a double blank the next word comes out empty,
    // which callers either skip or refuse. Both halves are views into `s`.
    const std::size_t blank = s.find(' ');
    if (blank == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, blank), s.substr(blank + 1)};
}

bool is_word_char(char c) {
    return is_alnum(c) || c == '_' || c == '-';
}

// Whether `s` is "HH:MM:SS", optionally with a fraction.
bool is_clock_time(std::string_view s) {
    // The length test comes first so that the fixed positions exist. The fraction is a dot and one
    // to nine digits. Ranges are not looked at, so "99:99:99" passes; parse_tor_time checks them
    // itself.
    if (s.size() < 8 || s[2] != ':' || s[5] != ':')
        return false;
    for (std::size_t i : {0, 1, 3, 4, 6, 7})
        if (!is_digit(s[i]))
            return false;
    std::string_view fraction = s.substr(8);
    return fraction.empty() || (fraction.size() >= 2 && fraction.size() <= 10 &&
                                fraction[0] == '.' && all_digits(fraction.substr(1)));
}

// "[notice] " at the start of `text`: its severity, and `text` moved past it.
std::optional<LogSeverity> take_severity(std::string_view& text) {
    // `text` moves only when the bracketed word is a known severity; otherwise it stays whole and
    // the caller can still show the bracket as part of the message. For "[notice] x" the word is
    // six characters long and nine are removed.
    if (!text.starts_with('['))
        return std::nullopt;
    const std::size_t close = text.find("] ");
    if (close == std::string_view::npos)
        return std::nullopt;
    std::optional<LogSeverity> severity = parse_log_severity(text.substr(1, close - 1));
    if (severity)
        text.remove_prefix(close + 2);
    return severity;
}

}  // namespace

// ---- tor's messages

std::optional<HistoryLine> parse_log_file_line(std::string_view line) {
    // "Dec 18 09:38:11.000 [notice] text"
    if (line.size() < 20 || !is_upper(line[0]) || !is_lower(line[1]) || !is_lower(line[2]) ||
        line[3] != ' ')
        return std::nullopt;
    // The search starts at the day's first character, so "Dec 18" gives 6 and "Dec 8" gives 5. A
    // result of 4 means that the day is missing, or padded with a second blank.
    const std::size_t day_end = line.find(' ', 4);
    if (day_end == std::string_view::npos || day_end == 4 || day_end > 6 ||
        !all_digits(line.substr(4, day_end - 4)))
        return std::nullopt;
    const std::size_t time_end = line.find(' ', day_end + 1);
    if (time_end == std::string_view::npos ||
        !is_clock_time(line.substr(day_end + 1, time_end - day_end - 1)))
        return std::nullopt;
    std::string_view rest = line.substr(time_end + 1);
    HistoryLine out;
    // A severity is required here. That also lets parse_journal_line use this function to tell
    // whether a message carries tor's own time and severity.
    out.severity = take_severity(rest);
    if (!out.severity)
        return std::nullopt;
    out.time = std::string(line.substr(0, time_end));
    out.text = shown_text(rest);
    return out;
}

std::optional<HistoryLine> parse_journal_line(std::string_view line) {
    // "2026-12-18T09:38:11+0000 host tor[123]: text"
    auto [time, rest] = split_word(line);
    auto [host, after_host] = split_word(rest);
    auto [ident, text] = split_word(after_host);
    // The size test guards the fixed positions read after it; with 19 characters present, the
    // eight from position 11 are the clock time, whatever zone offset follows.
    if (time.size() < 19 || time[4] != '-' || time[10] != 'T' || host.empty() ||
        !is_clock_time(time.substr(11, 8)))
        return std::nullopt;
    // The prefix and the "]:" cannot overlap, so the ident has at least six characters and the
    // subtraction does not wrap. "tor[123]:" has nine, which leaves the three digits "123".
    if (!(ident.starts_with("tor[") || ident.starts_with("Tor[")) || !ident.ends_with("]:") ||
        !all_digits(ident.substr(4, ident.size() - 6)))
        return std::nullopt;
    HistoryLine out;
    out.time = std::string(time);
    // tor writing to its standard output gives its own time and severity.
    if (std::optional<HistoryLine> own = parse_log_file_line(text)) {
        // Only severity and text are taken over. The time stays the journal's, which carries the
        // year that tor's own stamp lacks.
        out.severity = own->severity;
        out.text = std::move(own->text);
        return out;
    }
    // Unlike in a log file, the severity may be absent here: the line is still accepted, with
    // `severity` empty and the message whole.
    out.severity = take_severity(text);
    out.text = shown_text(text);
    return out;
}

namespace {

// A Log option's value: whether notices are among its severities, and
// where it writes ("file", "syslog", …) with the rest after that word.
struct LogTarget {
    bool notices = false;
    // Both are views into the option's value, so they must not outlive that string;
    // notice_log_file copies the path out before moving on.
    std::string_view kind;
    std::string_view rest;
};

// Reads severity words until one is not a severity; that word is the target and what follows is
// its argument. "notice-err file /var/log/tor/log" gives notices, "file" and the path. A value
// with severities but no target gives nothing.
std::optional<LogTarget> parse_log_value(std::string_view value) {
    LogTarget out;
    std::string_view rest = value;
    while (!rest.empty()) {
        auto [word, after] = split_word(rest);
        rest = after;
        if (word.empty())
            continue;
        // "[handshake,~net]notice-err": domains before the severity range.
        if (word.starts_with('[')) {
            const std::size_t close = word.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            word.remove_prefix(close + 1);
        }
        // Without a dash `substr` takes the whole word, so a single severity and a range go
        // through the same test.
        const std::size_t dash = word.find('-');
        std::optional<LogSeverity> low = parse_log_severity(word.substr(0, dash));
        // An unknown word ends the severities rather than making the value invalid, because this
        // is how the target is recognised.
        if (!low) {
            out.kind = word;
            out.rest = rest;
            return out;
        }
        // A lone severity runs up to Err: "info" therefore includes notices and "warn" does not.
        // After a dash the second word must be a severity too, or the whole value is refused.
        std::optional<LogSeverity> high = dash == std::string_view::npos
                                              ? LogSeverity::Err
                                              : parse_log_severity(word.substr(dash + 1));
        if (!high)
            return std::nullopt;
        // tor reads "notice" as notice and worse; a range in either order.
        const auto [a, b] = std::minmax(*low, *high);
        if (a <= LogSeverity::Notice && LogSeverity::Notice <= b)
            out.notices = true;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> notice_log_file(const std::vector<TorrcLine>& defaults,
                                           const std::vector<TorrcLine>& torrc) {
    // The first fitting option wins, in the order option_values gives them. A file target that
    // does not take notices is passed over, as is one without a path.
    for (const std::string& value : option_values(defaults, torrc, "Log")) {
        std::optional<LogTarget> target = parse_log_value(value);
        if (target && target->notices && target->kind == "file") {
            std::string path = strip(target->rest);
            if (!path.empty())
                return path;
        }
    }
    return std::nullopt;
}

// Unlike notice_log_file, this does not ask for notices: a syslog target at whatever severity is
// enough.
bool logs_to_syslog(const std::vector<TorrcLine>& defaults, const std::vector<TorrcLine>& torrc) {
    for (const std::string& value : option_values(defaults, torrc, "Log")) {
        std::optional<LogTarget> target = parse_log_value(value);
        if (target && target->kind == "syslog")
            return true;
    }
    return false;
}

std::optional<std::vector<std::string>> last_lines(const std::string& path, std::size_t count,
                                                   std::size_t max_bytes) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. The type is then checked on the open descriptor, so it is the
    // type of the very file that gets read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // With 1000 bytes and a limit of 100, reading starts at 899 and takes 101 bytes. If byte 899
    // is a line feed, the line at 900 is whole and kept; if not, the rest of a cut line is dropped
    // below. At 101 bytes the start is 0 and the whole file is read.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // One byte before the window tells whether its first line is whole.
    const std::uint64_t start = size > max_bytes ? size - max_bytes - 1 : 0;
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so the loop continues from what it has. Bytes
    // appended since fstat are not read.
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // The file became shorter after fstat; the buffer is cut to what was really read, so no
        // zero bytes pass for text.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    std::string_view text = bytes;
    if (start > 0) {
        // No line feed in the window means one line longer than the window. The result is then an
        // empty list, not a failure.
        const std::size_t lf = text.find('\n');
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
    // The final line feed ends the last line and does not start another; left in, it would yield
    // an extra empty line at the end.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    std::vector<std::string> out;
    // Works from the end backwards, so it can stop after `count` lines without splitting the rest.
    // The lines come out newest first and are turned round at the end.
    while (!text.empty() && out.size() < count) {
        const std::size_t lf = text.rfind('\n');
        const std::size_t from = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view l = text.substr(from);
        if (l.ends_with('\r'))
            l.remove_suffix(1);
        out.emplace_back(l);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(0, lf);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

bool LogRows::would_fold(const LogRow& row) const {
    // Compares with the newest row alone, so equal messages with another between them stay
    // separate. `history` must match too, which keeps rows read from a log apart from live ones.
    // Time and count do not matter.
    if (rows_.empty())
        return false;
    const LogRow& last = rows_.back();
    return last.severity == row.severity && last.text == row.text && last.history == row.history;
}

void LogRows::drop_oldest() {
    if (rows_.empty())
        return;
    // `dropped_` counts rows, not messages: a folded row that stands for five messages adds one.
    rows_.pop_front();
    ++dropped_;
}

LogRows::Added LogRows::add(LogRow row) {
    Added added;
    if (would_fold(row)) {
        LogRow& last = rows_.back();
        // The count is added, not raised by one, because the incoming row may stand for several
        // messages itself: 3 and 2 make 5. The row takes the newer time.
        last.count += row.count;
        last.time = std::move(row.time);
        added.folded = true;
        return added;
    }
    rows_.push_back(std::move(row));
    // A limit of 0 is treated as 1, so the row just added is still there when add returns.
    while (rows_.size() > std::max<std::size_t>(max_rows_, 1)) {
        drop_oldest();
        ++added.dropped;
    }
    return added;
}

void LogRows::clear() {
    rows_.clear();
    dropped_ = 0;
}

std::optional<int> newnym_delay(std::string_view notice) {
    constexpr std::string_view START = "Rate limiting NEWNYM request: delaying by ";
    constexpr std::string_view END = " second(s)";
    if (!notice.starts_with(START) || !notice.ends_with(END))
        return std::nullopt;
    notice.remove_prefix(START.size());
    notice.remove_suffix(END.size());
    std::optional<int> seconds = notice.size() <= 6 ? parse_digits<int>(notice) : std::nullopt;
    return seconds;
}

// ---- Traffic

std::optional<BandwidthSample> bw_event(const ControlMessage& event) {
    // The event must be a single line without a data part. A body of "1200 340" gives 1200 read
    // and 340 written.
    if (event.keyword() != "BW" || event.lines.size() != 1 || event.lines[0].data)
        return std::nullopt;
    auto [read, rest] = split_word(event.event_body());
    auto [written, fields] = split_word(rest);
    std::optional<std::uint64_t> r = parse_digits<std::uint64_t>(read);
    std::optional<std::uint64_t> w = parse_digits<std::uint64_t>(written);
    if (!r || !w)
        return std::nullopt;
    // Further fields after the two numbers are accepted and ignored as long as they have the
    // KEY=value form; another bare word means the line is not what it seems.
    for (std::string_view field : words_of(fields))
        if (field.find('=') == std::string_view::npos)
            return std::nullopt;
    return BandwidthSample{*r, *w};
}

std::optional<std::vector<BandwidthSample>> parse_bw_event_cache(std::string_view value) {
    const std::vector<std::string_view> words = words_of(value);
    // Tells a blank value, which is a valid empty cache, from one with content that words_of gives
    // no words for, which is refused.
    if (value.find_first_not_of(' ') != std::string_view::npos && words.empty())
        return std::nullopt;
    std::vector<BandwidthSample> out;
    for (std::string_view word : words) {
        const std::size_t comma = word.find(',');
        if (comma == std::string_view::npos)
            return std::nullopt;
        std::optional<std::uint64_t> r = parse_digits<std::uint64_t>(word.substr(0, comma));
        std::optional<std::uint64_t> w = parse_digits<std::uint64_t>(word.substr(comma + 1));
        if (!r || !w)
            return std::nullopt;
        out.push_back({*r, *w});
    }
    // The samples run from oldest to newest, so the surplus comes off the front and the latest
    // remain.
    if (out.size() > MAX_CACHE_SAMPLES)
        out.erase(out.begin(), out.end() - MAX_CACHE_SAMPLES);
    return out;
}

std::optional<std::uint64_t> parse_byte_count(std::string_view value) {
    return parse_digits<std::uint64_t>(value);
}

namespace {
// Must equal point_count(Span::Minutes5): `known` and `current` use it as the modulus for
// rings_[0], whose size `add` takes from point_count.
constexpr std::int64_t MINUTES5_SECONDS = 300;
constexpr std::int64_t A_DAY = 24 * 3600;

// Rounds towards minus infinity, where plain division rounds towards zero: -1 by 60 gives -1, not
// 0. A time before 0 thus gets a negative index, which `points` skips, and does not fall into
// bucket 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}
}  // namespace

// Together with point_seconds this fixes a span's length: 300 points of 1 second, 60 of 60 and 96
// of 900, which is 5 minutes, one hour and one day. It is also the size of the span's ring, so
// changing one function without the other changes the period shown.
std::size_t TrafficHistory::point_count(Span span) {
    switch (span) {
        case Span::Minutes5:
            return 300;
        case Span::Hour:
            return 60;
        case Span::Day:
            return 96;
    }
    return 0;
}

std::int64_t TrafficHistory::point_seconds(Span span) {
    switch (span) {
        case Span::Minutes5:
            return 1;
        case Span::Hour:
            return 60;
        case Span::Day:
            return 900;
    }
    return 1;
}

void TrafficHistory::clear() {
    for (std::vector<Bucket>& ring : rings_)
        std::fill(ring.begin(), ring.end(), Bucket{});
    // -1 stands for "no sample yet"; it cannot be mistaken for a real second because `add` refuses
    // negative ones.
    first_second_ = last_second_ = -1;
}

bool TrafficHistory::known(std::int64_t second) const {
    if (last_second_ < 0 || second > last_second_ || second < first_second_)
        return false;
    // Within the last 5 minutes each second has its own bucket; before that
    // every second since the first counts as given.
    if (second <= last_second_ - MINUTES5_SECONDS)
        return true;
    // Reached only when a sample has been taken since the last clear, so the ring has its size.
    // `second` lies between the first and last second, hence is not negative, and the modulus
    // gives a valid slot.
    const std::vector<Bucket>& ring = rings_[0];
    const Bucket& b = ring[static_cast<std::size_t>(floor_div(second, 1) % MINUTES5_SECONDS)];
    return b.index == second;
}

void TrafficHistory::add(std::int64_t second, BandwidthSample sample) {
    if (second < 0)
        return;
    // A jump of over a day either way empties the rings. After a step back, the later indices
    // still in the slots would otherwise make the `b.index > index` test below discard the new
    // samples.
    if (last_second_ >= 0 && (second > last_second_ + A_DAY || second < last_second_ - A_DAY))
        clear();
    // A second counts once: the first sample stays and a repeat is ignored, otherwise its bytes
    // would be added twice to the same bucket.
    if (known(second))
        return;
    for (int r = 0; r < 3; ++r) {
        // The numbers 0 to 2 must match the order of the Span values, since `points` and `average`
        // pick the ring by the same cast.
        const Span span = static_cast<Span>(r);
        std::vector<Bucket>& ring = rings_[r];
        if (ring.empty())
            ring.resize(point_count(span));
        // Second 7260 has index 7260, 121 and 8 in the three rings and goes into slots 60, 1 and
        // 8. The full index is stored in the bucket because the slot alone does not tell which
        // round of the ring it is from.
        const std::int64_t index = floor_div(second, point_seconds(span));
        Bucket& b = ring[static_cast<std::size_t>(index % static_cast<std::int64_t>(ring.size()))];
        if (b.index > index)
            continue;  // older than what the ring holds now
        // The slot still holds an earlier round, so it starts again from zero for this period.
        if (b.index < index)
            b = Bucket{index, 0, 0, 0};
        b.read += sample.read;
        b.written += sample.written;
        // Counts the seconds really sampled, which is what rates are divided by, so a gap does not
        // pull them down.
        ++b.seconds;
    }
    first_second_ = first_second_ < 0 ? second : std::min(first_second_, second);
    last_second_ = std::max(last_second_, second);
}

void TrafficHistory::prefill(std::int64_t now, const std::vector<BandwidthSample>& cache) {
    const std::size_t n = std::min(cache.size(), MAX_CACHE_SAMPLES);
    for (std::size_t i = cache.size() - n; i < cache.size(); ++i) {
        // The last cache entry belongs to `now` and those before it go back a second each: three
        // samples at 100 are for 98, 99 and 100. Seconds already known keep the sample they have.
        const std::int64_t second = now - static_cast<std::int64_t>(cache.size() - 1 - i);
        if (!known(second))
            add(second, cache[i]);
    }
}

std::vector<TrafficHistory::Point> TrafficHistory::points(Span span, std::int64_t now) const {
    const std::size_t count = point_count(span);
    // Points run from oldest to newest, the last being the bucket that holds `now`. Periods
    // without data keep the default Point, so the result has the full length even when nothing has
    // been recorded.
    std::vector<Point> out(count);
    const std::vector<Bucket>& ring = rings_[static_cast<int>(span)];
    if (ring.empty())
        return out;
    const std::int64_t last = floor_div(now, point_seconds(span));
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t index = last - static_cast<std::int64_t>(count - 1 - k);
        if (index < 0)
            continue;
        const Bucket& b = ring[static_cast<std::size_t>(index % static_cast<std::int64_t>(count))];
        // A slot may hold an earlier round of the ring; comparing the full index keeps old traffic
        // from showing up as recent.
        if (b.index != index || b.seconds == 0)
            continue;
        // Divides by the seconds sampled, not the bucket's length: 6000 bytes in 10 sampled
        // seconds of a minute give 600 a second, not 100. The bucket still being filled is
        // therefore not shown too low.
        out[k] = {double(b.read) / b.seconds, double(b.written) / b.seconds, true};
    }
    return out;
}

std::optional<BandwidthSample> TrafficHistory::current(std::int64_t now) const {
    const std::vector<Bucket>& ring = rings_[0];
    if (ring.empty())
        return std::nullopt;
    // Looks back over `now` and the four seconds before it, newest first, so an event that is a
    // little late does not blank the reading. The lower bound of 0 keeps the modulus from going
    // negative.
    for (std::int64_t second = now; second > now - 5 && second >= 0; --second) {
        const Bucket& b = ring[static_cast<std::size_t>(second % MINUTES5_SECONDS)];
        if (b.index == second && b.seconds > 0)
            return BandwidthSample{b.read, b.written};
    }
    return std::nullopt;
}

std::optional<TrafficHistory::Point> TrafficHistory::average(Span span, std::int64_t now) const {
    const std::vector<Bucket>& ring = rings_[static_cast<int>(span)];
    if (ring.empty())
        return std::nullopt;
    const std::int64_t last = floor_div(now, point_seconds(span));
    const auto count = static_cast<std::int64_t>(point_count(span));
    double read = 0, written = 0, seconds = 0;
    // Sums bytes and seconds before dividing, so buckets weigh by their sampled time: 6000 bytes
    // in 60 seconds and 1000 in 1 give about 115 a second, not the 550 that averaging the two
    // rates would give. The index range leaves out buckets of an earlier round or later than
    // `now`.
    for (const Bucket& b : ring)
        if (b.index > last - count && b.index <= last && b.seconds > 0) {
            read += double(b.read);
            written += double(b.written);
            seconds += b.seconds;
        }
    // No sampled second gives nothing, which differs from a measured rate of zero.
    if (seconds == 0)
        return std::nullopt;
    return Point{read / seconds, written / seconds, true};
}

std::size_t TrafficHistory::memory_bytes() const {
    std::size_t n = sizeof(*this);
    for (const std::vector<Bucket>& ring : rings_)
        n += ring.capacity() * sizeof(Bucket);
    return n;
}

// ---- Circuits and streams

std::optional<std::int64_t> parse_tor_time(std::string_view text) {
    // "2026-12-18T09:38:11.123456"; a blank for the "T" as tor's other dates.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != ' ') || !is_clock_time(text.substr(11)))
        return std::nullopt;
    std::optional<int> year = parse_digits<int>(text.substr(0, 4));
    std::optional<unsigned> month = parse_digits<unsigned>(text.substr(5, 2));
    std::optional<unsigned> day = parse_digits<unsigned>(text.substr(8, 2));
    std::optional<int> hour = parse_digits<int>(text.substr(11, 2));
    std::optional<int> minute = parse_digits<int>(text.substr(14, 2));
    std::optional<int> second = parse_digits<int>(text.substr(17, 2));
    // Second 60 is let through for a leap second and simply adds up, so 23:59:60 becomes midnight
    // of the next day.
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // Refuses dates the calendar does not have, such as 30 February, which the digit checks let
    // pass.
    if (!date.ok())
        return std::nullopt;
    // sys_days counts from the Unix epoch in UTC, so no local time zone enters the result.
    std::int64_t ms = std::chrono::sys_days(date).time_since_epoch() / std::chrono::milliseconds(1);
    ms += ((*hour * 60 + *minute) * 60 + *second) * std::int64_t(1000);
    std::string_view fraction = text.substr(19);
    if (!fraction.empty()) {
        fraction.remove_prefix(1);
        // Cut or padded to three digits to give milliseconds: ".5" becomes "500" and ".123456"
        // becomes "123". is_clock_time has already made sure these are digits, so the value parsed
        // from them can be used without a test.
        std::string milli(fraction.substr(0, 3));
        milli.resize(3, '0');
        ms += *parse_digits<int>(milli);
    }
    return ms;
}

namespace {

// The limits act in different ways: a longer id makes the whole line invalid, hops beyond the
// limit are left off the path, and the last one is passed to shown_text for field values.
constexpr std::size_t MAX_ID_CHARS = 16;
constexpr std::size_t MAX_HOPS = 32;
constexpr std::size_t MAX_FIELD_CHARS = 256;

bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= MAX_ID_CHARS && all_of(id, is_alnum);
}

bool valid_status(std::string_view status) {
    return !status.empty() && status.size() <= 32 &&
           all_of(status, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; });
}

// The "KEY=value" fields after the fixed words of a CIRC or STREAM line,
// values quoted or not; nothing when they are not in that form.
std::optional<std::vector<std::pair<std::string_view, std::string>>> parse_fields(
    std::string_view rest) {
    // Keys are views into the line and must not outlive it; values are owned strings, as
    // take_quoted returns a new one.
    std::vector<std::pair<std::string_view, std::string>> out;
    while (!rest.empty()) {
        if (rest[0] == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        const std::size_t eq = rest.find('=');
        if (eq == 0 || eq == std::string_view::npos)
            return std::nullopt;
        std::string_view key = rest.substr(0, eq);
        // This also catches a bare word before a field: in "FOO BAR=1" the key would be "FOO BAR",
        // and the blank is no word character.
        if (!all_of(key, is_word_char))
            return std::nullopt;
        rest.remove_prefix(eq + 1);
        std::string value;
        if (rest.starts_with('"')) {
            std::optional<std::string> quoted = take_quoted(rest);
            // After the closing quote there must be a blank or the end, so a value like "a"b is
            // refused and not split in two.
            if (!quoted || (!rest.empty() && rest[0] != ' '))
                return std::nullopt;
            value = std::move(*quoted);
        } else {
            auto [word, after] = split_word(rest);
            value = std::string(word);
            rest = word.size() == rest.size() ? std::string_view() : rest.substr(word.size());
        }
        out.emplace_back(key, std::move(value));
    }
    return out;
}

std::string field_text(std::string_view value) {
    return shown_text(value, MAX_FIELD_CHARS);
}

RelayName hop_of(std::string_view text) {
    if (std::optional<RelayName> relay = parse_relay_name(text))
        return *relay;
    // A hop in an unknown form is kept as its text, with the first member empty, so that it still
    // has its place in the path.
    return RelayName{{}, shown_text(text, 64)};
}

}  // namespace

std::optional<CircuitLine> parse_circuit_line(std::string_view line) {
    auto [id, rest] = split_word(line);
    auto [status, after_status] = split_word(rest);
    if (!valid_id(id) || !valid_status(status))
        return std::nullopt;
    CircuitLine out;
    out.id = std::string(id);
    out.status = std::string(status);
    // `rest` keeps the word after the status until that word proves to be a path. If it is a field
    // instead, as for a circuit without hops yet, parse_fields still gets to see it.
    rest = after_status;
    auto [path, after_path] = split_word(rest);
    // The path, when there, is the one word that is not a field ("$FP=nick"
    // holds a "=" too).
    if (!path.empty() && (path.starts_with('$') || path.find('=') == std::string_view::npos)) {
        std::string_view hops = path;
        while (!hops.empty() && out.path.size() < MAX_HOPS) {
            const std::size_t comma = hops.find(',');
            out.path.push_back(hop_of(hops.substr(0, comma)));
            hops = comma == std::string_view::npos ? std::string_view() : hops.substr(comma + 1);
        }
        // Moves past the whole path word, even when the hop limit ended the loop early.
        rest = after_path;
    }
    std::optional<std::vector<std::pair<std::string_view, std::string>>> fields =
        parse_fields(rest);
    if (!fields)
        return std::nullopt;
    // Unknown keys are ignored, and for a repeated key the last value stands. A TIME_CREATED that
    // cannot be read leaves `created_ms` empty without failing the line.
    for (const auto& [key, value] : *fields) {
        if (key == "BUILD_FLAGS")
            out.build_flags = field_text(value);
        else if (key == "PURPOSE")
            out.purpose = field_text(value);
        else if (key == "REASON")
            out.reason = field_text(value);
        else if (key == "TIME_CREATED")
            out.created_ms = parse_tor_time(value);
    }
    return out;
}

std::optional<StreamLine> parse_stream_line(std::string_view line) {
    auto [id, rest] = split_word(line);
    auto [status, after_status] = split_word(rest);
    // Four fixed words come first, as in "12 SUCCEEDED 7 host:443 PURPOSE=USER". A "=" in the
    // fourth means that the target is missing and a field stands in its place, so the line is
    // refused.
    auto [circuit, after_circuit] = split_word(after_status);
    auto [target, fields_text] = split_word(after_circuit);
    if (!valid_id(id) || !valid_status(status) || !valid_id(circuit) || target.empty() ||
        target.find('=') != std::string_view::npos)
        return std::nullopt;
    std::optional<std::vector<std::pair<std::string_view, std::string>>> fields =
        parse_fields(fields_text);
    if (!fields)
        return std::nullopt;
    StreamLine out;
    out.id = std::string(id);
    out.status = std::string(status);
    out.circuit_id = std::string(circuit);
    out.target = field_text(target);
    for (const auto& [key, value] : *fields) {
        if (key == "REASON")
            out.reason = field_text(value);
        else if (key == "SOURCE_ADDR")
            out.source_addr = field_text(value);
        else if (key == "PURPOSE")
            out.purpose = field_text(value);
    }
    return out;
}

namespace {

bool closes(std::string_view status) {
    return status == "CLOSED" || status == "FAILED";
}

// Adds or replaces the entry for `id`; drops the oldest over `cap`.
template <class Entry, class Line>
bool apply_to(std::map<std::string, Entry>& table, const Line& line, std::int64_t now_ms,
              std::size_t cap) {
    // The result says whether the table changed. Closing an entry that is not there, perhaps
    // because it was dropped for space, changes nothing and gives false.
    auto it = table.find(line.id);
    if (closes(line.status)) {
        if (it == table.end())
            return false;
        table.erase(it);
        return true;
    }
    if (it != table.end()) {
        // The line is replaced whole, so a field the new one lacks is gone. `seen_ms` stays at the
        // first sighting, which means that updates do not protect an old entry from being dropped.
        it->second.line = line;
        return true;
    }
    // Room is made only for a new id, after closings and updates have been dealt with. Entries
    // first seen in the same millisecond are decided by id_less, so the lower id goes.
    if (table.size() >= cap) {
        auto oldest =
            std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                if (a.second.seen_ms != b.second.seen_ms)
                    return a.second.seen_ms < b.second.seen_ms;
                return id_less(a.first, b.first);
            });
        table.erase(oldest);
    }
    table.emplace(line.id, Entry{line, now_ms});
    return true;
}

}  // namespace

void CircuitTable::clear() {
    circuits_.clear();
    streams_.clear();
}

bool CircuitTable::apply(const CircuitLine& line, std::int64_t now_ms) {
    return apply_to(circuits_, line, now_ms, MAX_CIRCUITS);
}

bool CircuitTable::apply(const StreamLine& line, std::int64_t now_ms) {
    return apply_to(streams_, line, now_ms, MAX_STREAMS);
}

std::optional<RelayName> CircuitTable::exit_of(const Stream& stream) const {
    // Takes the last hop of the path as last reported, which for a circuit still being built is
    // the hop reached so far. A stream whose circuit is not in the table has no exit to show.
    auto it = circuits_.find(stream.line.circuit_id);
    if (it == circuits_.end() || it->second.line.path.empty())
        return std::nullopt;
    return it->second.line.path.back();
}

bool id_less(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na != nb)
        return na;  // numbers first
    if (!na)
        return a < b;
    auto significant = [](std::string_view s) {
        const std::size_t nonzero = s.find_first_not_of('0');
        return nonzero == std::string_view::npos ? std::string_view() : s.substr(nonzero);
    };
    // Without leading zeros the longer number is the larger, and equal lengths compare as text, so
    // "9" comes before "10" and no conversion can overflow. "7" and "007" rank as equal.
    a = significant(a);
    b = significant(b);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::optional<RelayDetails> parse_relay_details(const std::vector<std::string>& lines) {
    std::optional<RelayDetails> out;
    // Flags and bandwidth are gathered apart from the entry and attached at the end; without an
    // "r" line they are discarded and the result is empty.
    std::vector<std::string> flags;
    std::optional<std::uint64_t> bandwidth;
    for (std::string_view line : lines) {
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty())
            continue;
        if (words[0] == "r" && !out) {
            // "r nick identity [digest] date time IP ORPORT DIRPORT": the
            // digest is not there in a microdescriptor consensus.
            const std::size_t n = words.size();
            if (n != 8 && n != 9)
                return std::nullopt;
            RelayDetails d;
            // Counted from the end because the optional digest shifts what comes before: with 8 or
            // 9 words alike, the OR port is the second from last, the address the third, and date
            // and time the fifth and fourth.
            std::optional<int> port = parse_port(words[n - 2]);
            const std::string_view address = words[n - 3];
            if (words[1].size() > 19 || !all_of(words[1], is_alnum) || !port ||
                address.size() > 64 ||
                !all_of(address, [](char c) { return is_hex(c) || c == '.' || c == ':'; }))
                return std::nullopt;
            std::string published = std::string(words[n - 5]) + " " + std::string(words[n - 4]);
            // Parsed only as a check; the text itself is what gets stored.
            if (!parse_tor_time(published))
                return std::nullopt;
            d.nickname = std::string(words[1]);
            d.address = std::string(address);
            d.or_port = *port;
            d.published = std::move(published);
            out = std::move(d);
        } else if (words[0] == "s") {
            // A flag of odd form is skipped without failing the entry, unlike a bad "r" line,
            // which ends the whole parse.
            for (std::size_t i = 1; i < words.size() && flags.size() < 32; ++i)
                if (words[i].size() <= 32 && all_of(words[i], is_alnum))
                    flags.emplace_back(words[i]);
        } else if (words[0] == "w") {
            for (std::size_t i = 1; i < words.size(); ++i)
                if (words[i].starts_with("Bandwidth="))
                    bandwidth = parse_digits<std::uint64_t>(words[i].substr(10));
        }
    }
    if (out) {
        out->flags = std::move(flags);
        out->bandwidth = bandwidth;
    }
    return out;
}

std::string country_code(std::string_view value) {
    auto letter = [](char c) { return is_upper(c) || is_lower(c); };
    if (value.size() != 2 || !letter(value[0]) || !letter(value[1]) || value == "??")
        return "??";
    std::string out(value);
    for (char& c : out)
        c = is_upper(c) ? char(c - 'A' + 'a') : c;
    return out;
}

// ---- Units

namespace {

std::string amount_text(double value, const char* suffix) {
    static constexpr std::array<const char*, 7> UNITS = {"B",   "KiB", "MiB", "GiB",
                                                         "TiB", "PiB", "EiB"};
    // Written as a negation so that NaN, which fails every comparison, becomes 0 along with
    // negative values.
    if (!(value > 0))
        value = 0;
    char buf[64];
    // Tests the rounded value, because 1023.6 would print as "1024 B". It goes on instead: the
    // loop leaves it alone, the step after it divides once more, and the result is "1.0 KiB".
    if (std::round(value) < 1024) {
        std::snprintf(buf, sizeof buf, "%.0f %s%s", std::round(value), UNITS[0], suffix);
        return buf;
    }
    std::size_t unit = 0;
    // Stops at the last unit, so larger amounts show as a growing number of EiB.
    while (unit + 1 < UNITS.size() && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    // One decimal below 10, whole numbers above; a value that rounds up to
    // 1024 goes on to the next unit.
    if (value >= 9.95 && std::round(value) >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    // The limit is 9.95 and not 10 because one decimal would turn 9.96 into "10.0"; this way it
    // prints as "10", while 9.94 gives "9.9" and 1536 bytes give "1.5 KiB".
    if (value < 9.95)
        std::snprintf(buf, sizeof buf, "%.1f %s%s", value, UNITS[unit], suffix);
    else
        std::snprintf(buf, sizeof buf, "%.0f %s%s", value, UNITS[unit], suffix);
    return buf;
}

}  // namespace

std::string rate_text(double bytes_per_second) {
    return amount_text(bytes_per_second, "/s");
}

std::string bytes_text(std::uint64_t bytes) {
    // A double is exact up to 2^53; the rounding above that is far too small to show in the few
    // digits printed.
    return amount_text(static_cast<double>(bytes), "");
}

}  // namespace dudirid
