#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/fd.hpp"
#include "system/paths.hpp"

// Reading the program's own text files and reading, backing up and replacing
// the root-owned live files: directly as root, through sudo otherwise. Every
// function throws Failure with a plain message.
namespace dudirid {

// Every temporary file the program makes begins with this, so that one left
// behind by a crash can be recognised and removed later.
inline constexpr const char* TEMP_PREFIX = ".dudirid_tmp_";

// Throws Failure unless `st` is a regular file's: reading a FIFO waits for
// a writer and a device never ends, either of which would freeze the window
// for good. A folder gets the system's own text.
void require_regular(const struct stat& st, const std::string& path);

// A file's bytes when it is a regular file that this process can read
// directly and no larger than `cap`; nothing otherwise. It is opened
// without blocking, so a FIFO put in its place cannot stall the window.
// `missing` tells a file that is not there at all from one that could not
// be read. Never throws.
std::optional<std::string> read_small_file(const std::string& path, std::size_t cap,
                                           bool* missing = nullptr);

// As read_small_file, but only when the file is no symbolic link, and it and
// its folder belong to one of `owners` and only their owner may write them:
// nobody else can have put it there or changed it.
std::optional<std::string> read_owned_file(const std::string& path, std::size_t cap,
                                           const std::vector<uid_t>& owners);

// A file's bytes as text, the same on every route: UTF-8 with U+FFFD for
// invalid bytes (a stray byte in a comment must not keep the file out of
// the editor), line ends as LF.
std::string file_text(std::string_view bytes);

// A file's text (file_text). Anything
// but a regular file (a FIFO, a device) is refused before it is read.
std::string read_text_file(const std::string& path);

// Creates or empties the file and writes `content` as it stands. A new file
// gets the default mode under the umask; an existing one keeps its mode.
void write_text_file(const std::string& path, const std::string& content);

// The live file's text, decoded as read_text_file decodes: read directly
// as root and whenever the user may read it, else with `sudo cat`, whose
// standard output alone becomes the text. A missing file fails without
// sudo, with the system's error text.
std::string read_live_file(const std::string& path);
// The same file's bytes, as they are: for a change that must keep every
// byte it does not change.
std::string read_live_bytes(const std::string& path);

// Copies the live file to BACKUPS_DIR/{base}.{label}.{stamp}.bak with its
// metadata and returns the backup's full path. The copy is made under a
// temporary name and only then given its own, so a backup name never holds
// a partial copy; an existing backup is never replaced: the next free name
// gets "_2", "_3", … after the stamp.
std::string backup_file(const Paths& paths, const std::string& src_path, const std::string& label);

// How a protected write went.
struct WriteOutcome {
    // The live file could not be replaced (a single-file mount point), so
    // its content was rewritten in place; `reason` says why, for the log.
    bool in_place = false;
    std::string reason;
};

// Replaces the live file with `content`, mode 0644: a complete new file is
// made beside it and renamed over it, so the live file is at every instant
// either the old or the new text. A symbolic link at `dest_path` is kept and
// its target replaced. Failure messages say whether the live file changed.
WriteOutcome write_protected_file(const Paths& paths, const std::string& dest_path,
                                  const std::string& content);

// Removes the temporary files an interrupted run left behind: the program's
// own prefix, owned by the running user (in backups/ also by root, where
// `sudo cp -a` makes them), untouched for over a minute, in BASE_DIR and
// backups/ and, as root, beside the live files. Returns how many went.
// Never throws: what cannot be removed stays.
int remove_leftover_temp_files(const Paths& paths);

// `content` in a file of the program's own temporary form in the folder
// `dir`: a fresh unguessable name beginning with TEMP_PREFIX, made
// exclusively and never through a symbolic link, so nothing can be waiting
// at it, and owner-only (0600 whatever the umask) before anything goes in.
// It is removed when this object goes, on every path; a constructor that
// throws Failure (the system's error text) leaves nothing behind. `sync`
// puts it on the disk before it is used.
class PrivateTempFile {
  public:
    PrivateTempFile(const std::string& dir, std::string_view content, bool sync = false);
    ~PrivateTempFile();
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;
    const std::string& path() const;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Writes `content` to a file that is owner-only (mode `mode`, no group or
// other bits) before any of the content goes in, whatever the umask. Never
// follows a symbolic link at `path`.
void write_private_file(const std::string& path, const std::string& content, unsigned mode);

// The bytes of the regular file `name` in the program's own folder
// `dir_path`. Neither the folder nor the file is followed through a symbolic
// link, and the file is opened without blocking, so nothing planted there
// can lead the read elsewhere or hang it.
std::string read_own_file_bytes(const std::string& dir_path, const std::string& name);

}  // namespace dudirid
