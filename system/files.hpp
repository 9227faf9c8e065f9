#pragma once

#include <string>

#include "app/paths.hpp"

// Reading the program's own text files and reading, backing up and replacing
// the root-owned live files: directly as root, through sudo otherwise. Every
// function throws Failure with a plain message.
namespace dudirid {

// UTF-8 with U+FFFD for invalid bytes; CR LF and lone CR become LF.
std::string read_text_file(const std::string& path);

// Creates or empties the file and writes `content` as it stands. A new file
// gets the default mode under the umask; an existing one keeps its mode.
void write_text_file(const std::string& path, const std::string& content);

// The live file's text: read directly as root, else with `sudo cat`, whose
// standard output alone becomes the text.
std::string read_live_file(const std::string& path);

// Copies the live file to BACKUPS_DIR/{base}.{label}.{stamp}.bak with its
// metadata and returns the backup's full path.
std::string backup_file(const Paths& paths, const std::string& src_path, const std::string& label);

// Replaces the live file with `content`, mode 0644, through a temporary file
// in BASE_DIR that is removed again on every path.
void write_protected_file(const Paths& paths, const std::string& dest_path,
                          const std::string& content);

// Writes `content` to a file that is owner-only (mode `mode`, no group or
// other bits) before any of the content goes in, whatever the umask. Never
// follows a symbolic link at `path`.
void write_private_file(const std::string& path, const std::string& content, unsigned mode);

}  // namespace dudirid
