#pragma once

#include <array>
#include <string>
#include <string_view>

#include "system/paths.hpp"

namespace dudirid {

// A live file the program changes, as every page and text names it.
struct LiveFile {
    const char* name;          // "torrc": editor heading, template name, questions, backups
    const char* tag;           // "[torrc]", before each of its log lines
    const char* shown;         // "/etc/tor/torrc": the real path the texts name, wherever it is
    std::string Paths::*path;  // where it is
    std::string Paths::*template_path;  // its stock template
    const char* editor;                 // its editor's object name on the Edit Configuration page
    // tor checks a new text first, and tor is restarted after a change.
    bool restarts_tor;
};

inline constexpr LiveFile LIVE_TORRC{
    "torrc",       "[torrc]", "/etc/tor/torrc", &Paths::TORRC_PATH, &Paths::DEFAULT_TORRC,
    "torrcEditor", true};
inline constexpr LiveFile LIVE_TORSOCKS{"torsocks.conf",
                                        "[torsocks]",
                                        "/etc/tor/torsocks.conf",
                                        &Paths::TORSOCKS_PATH,
                                        &Paths::DEFAULT_TORSOCKS,
                                        "torsocksEditor",
                                        false};
inline constexpr std::array<const LiveFile*, 2> LIVE_FILES{&LIVE_TORRC, &LIVE_TORSOCKS};

// The live file of that name ("torrc", "torsocks.conf"), or null.
inline const LiveFile* live_file_named(std::string_view name) {
    for (const LiveFile* file : LIVE_FILES)
        if (name == file->name)
            return file;
    return nullptr;
}

}  // namespace dudirid
