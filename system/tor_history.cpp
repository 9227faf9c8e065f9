/*
 * Gathers tor's recent messages from one source, or leaves a note saying where they are. The
 * defaults and the torrc are parsed first, since a notice log file found in them settles the
 * source: the journal is tried only when there is none. Raw lines from either source pass through
 * a parser, and those it gives nothing for are dropped, so fewer than `count` may come back.
 */
#include "system/tor_history.hpp"

#include <unistd.h>

#include <chrono>

#include "system/command.hpp"
#include "system/files.hpp"
#include "system/torrc_ports.hpp"

namespace dudirid {

namespace {

// A file that yields no text counts as one without lines, so the search goes on with the other.
std::vector<TorrcLine> torrc_of(const std::string& path) {
    std::optional<std::string> text = read_small_file(path, MAX_TORRC_BYTES);
    return text ? parse_torrc_lines(*text) : std::vector<TorrcLine>{};
}

// The groups whose members may read the whole journal.
bool may_read_journal() {
    return ::geteuid() == 0 || in_group("adm") || in_group("systemd-journal");
}

std::string journal_note(const std::string& unit) {
    return "tor's earlier messages are in the journal (journalctl -u " + unit +
           "), which root and the groups adm and systemd-journal may read.";
}

}  // namespace

TorHistory read_tor_history(const HistorySources& sources, std::size_t count) {
    TorHistory history;
    const std::vector<TorrcLine> defaults = torrc_of(sources.defaults_torrc_path);
    const std::vector<TorrcLine> torrc = torrc_of(sources.torrc_path);
    if (std::optional<std::string> file = notice_log_file(defaults, torrc)) {
        std::optional<std::vector<std::string>> lines = last_lines(*file, count);
        // An unreadable log file ends the search here, without falling back to the journal.
        if (!lines) {
            history.note =
                "tor's earlier messages are in " + *file + ", which this account may not read.";
            return history;
        }
        for (const std::string& line : *lines)
            if (std::optional<HistoryLine> h = parse_log_file_line(line))
                history.lines.push_back(std::move(*h));
        return history;
    }
    if (sources.journalctl.empty() || !may_read_journal()) {
        history.note = journal_note(sources.unit);
        return history;
    }
    RunOptions options;
    options.stdout_only = true;
    options.lossy = true;
    options.time_limit = std::chrono::seconds(10);
    const CmdResult got = run_cmd({sources.journalctl, "-u", sources.unit, "-n",
                                   std::to_string(count), "-o", "short-iso", "--no-pager", "-q"},
                                  options);
    if (got.rc == 0) {
        std::size_t start = 0;
        while (start < got.out.size()) {
            // The last line may lack its line feed: for "a\nb" `end` is 1, then 3 (the size), and
            // `start` becomes 4, which ends the loop.
            std::size_t end = got.out.find('\n', start);
            if (end == std::string::npos)
                end = got.out.size();
            if (std::optional<HistoryLine> h =
                    parse_journal_line(std::string_view(got.out).substr(start, end - start)))
                history.lines.push_back(std::move(*h));
            start = end + 1;
        }
    }
    // A failed or timed-out run leaves no lines, so its status picks the note.
    if (history.lines.empty())
        history.note = got.rc == 0 ? "The journal holds no messages of " + sources.unit + "."
                                   : journal_note(sources.unit);
    return history;
}

}  // namespace dudirid
