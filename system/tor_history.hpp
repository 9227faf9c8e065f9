#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "system/monitor_values.hpp"

// tor's messages from before the Monitor page opened: the end of tor's log
// file when the torrc names one this account may read, else of the journal
// when this account may read it, else a sentence saying where they are and
// who may read them.
namespace dudirid {

inline constexpr std::size_t HISTORY_LINES = 200;

struct TorHistory {
    std::vector<HistoryLine> lines;
    // Said instead of lines when they could not be read; empty otherwise.
    std::string note;
};

struct HistorySources {
    std::string torrc_path;
    std::string defaults_torrc_path;
    // journalctl, or empty when there is none.
    std::string journalctl;
    std::string unit = "tor@default";
};

// Reads files and runs journalctl: for a worker thread.
TorHistory read_tor_history(const HistorySources& sources, std::size_t count = HISTORY_LINES);

}  // namespace dudirid
