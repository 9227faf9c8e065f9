#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "system/onion_services.hpp"

// The onion services' folders below tor's data folder, which belong to
// debian-tor: read and written as root directly, else through sudo as
// debian-tor. Key bytes go to sudo on standard input only, never in an
// argument; every file is written whole or not at all, owner-only.
namespace dudirid {

// The bytes of a file in a service's folder, or none when it is not there.
// Throws Failure when it cannot be read or is larger than `cap`.
std::optional<std::string> read_tor_file(const std::string& path, std::size_t cap);

// The names in a service's folder's `dir` (none when it is not there).
std::vector<std::string> list_tor_dir(const std::string& dir);

// Writes `bytes` as `dir`/`name` (0600, `dir` made 0700 with its missing
// parents below the data folder), owned by debian-tor.
void write_tor_file(const std::string& dir, const std::string& name, const std::string& bytes);

// Removes a file or a whole folder; nothing when it is not there.
void remove_tor_path(const std::string& path);

// The key files of the service whose folder is `dir`, with its address
// from the secret key. Throws Failure when the folder has no key yet.
OnionKeys read_service_keys(const std::string& dir);

// Creates or replaces the folder `dir` with `keys`' files: made beside it
// in full, then put in its place, so a failure leaves the old folder.
void restore_service_keys(const std::string& dir, const OnionKeys& keys);

}  // namespace dudirid
