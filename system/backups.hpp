#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/cancellation.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/paths.hpp"

// The backups in BACKUPS_DIR: listing, comparing with the live file,
// putting one back, and removing old ones. A backup made through sudo is
// root's, so reading and removing one go through sudo when the user cannot
// do it alone. Every function throws Failure with a plain message.
namespace dudirid {

// The label of the backup taken of the live file just before a backup is
// put back over it.
inline constexpr const char* ROLLBACK_LABEL = "prerollback";

// What a backup's file name says: "{file}.{label}.{stamp}.bak", where a
// second backup of the same second has "_2", "_3", … after the stamp.
struct BackupName {
    std::string file;   // "torrc" or "torsocks.conf"
    std::string label;  // the reason: "prewrite", "prerollback", … (lower-case letters)
    std::string stamp;  // "%Y-%m-%d_%H%M%S", local time
    int serial = 1;     // the N of "_N", else 1
};

// The parts of a backup's name, or nothing for any other name. Labels are
// not limited to the ones in use today: any word of lower-case letters is
// one, so a backup a later version makes still shows.
std::optional<BackupName> parse_backup_name(const std::string& name);

struct BackupEntry : BackupName {
    std::string name;        // the file name in BACKUPS_DIR
    std::time_t time = 0;    // the stamp read as local time
    std::uint64_t size = 0;  // bytes
    // A regular file. Anything else (a symbolic link, a FIFO) is listed so
    // that it can be seen and deleted, but never opened.
    bool usable = false;
};

// Whether `a` comes before `b` in a list that has the newest first: later
// stamp, then higher serial; the file and the label keep the order fixed.
bool newer_first(const BackupName& a, const BackupName& b);

// Every entry of BACKUPS_DIR with a backup's name, newest first; nothing
// when the folder does not exist yet. Other names are left out.
std::vector<BackupEntry> list_backups(const Paths& paths);

// The live file a backup was taken of: TORRC_PATH or TORSOCKS_PATH.
const std::string& live_path_of(const Paths& paths, const BackupName& backup);

// A backup's own bytes, as a restore writes them back. Read directly when
// the user may, else with `sudo cat` (a backup made through sudo is root's
// and keeps the live file's mode). Anything but a regular file is refused
// before it is opened; so is a name that is not a backup's.
std::string read_backup_bytes(const Paths& paths, const std::string& name);

// The backup as text, as the editors read a file: U+FFFD for bytes that are
// not UTF-8, LF line ends.
std::string read_backup_text(const Paths& paths, const std::string& name);

// How many lines of a diff a comparison keeps; the rest are only counted.
inline constexpr std::size_t DIFF_MAX_LINES = 20000;

struct BackupDiff {
    bool identical = false;
    // `diff -u` from the backup to the live file, its first lines only (see
    // DIFF_MAX_LINES); "" when identical.
    std::string text;
    // The lines of the diff after those in `text`.
    std::size_t more_lines = 0;
    // The backup's own bytes that were compared: what a restore of it writes.
    std::string bytes;
};

// What a canceled comparison throws.
class Canceled : public Failure {
  public:
    Canceled() : Failure("The comparison was canceled.") {}
};

// What restoring the backup would undo: the unified diff from the backup's
// text to the live file's text as it is now, made by GNU diff on two
// owner-only temporary copies in BASE_DIR (so a live file that needs sudo
// to read compares the same way), which are removed on every path. Only the
// first `max_lines` lines of the diff are kept, so a huge one costs no more
// memory than that. When `cancel` is canceled, the diff child is ended and
// reaped, and Canceled is thrown.
BackupDiff diff_backup(const Paths& paths, const std::string& name,
                       const Cancellation* cancel = nullptr,
                       std::size_t max_lines = DIFF_MAX_LINES);

// Refused restore: the backup's bytes are no longer those that were
// compared.
inline constexpr const char* BACKUP_CHANGED =
    "The backup changed after it was compared. Compare it again.";

// Puts `compared` (the backup's bytes as its comparison read them,
// BackupDiff::bytes) back over the backup's live file the way a save writes.
// The backup is read once more first, and unless it still holds exactly
// those bytes the restore is refused with BACKUP_CHANGED before anything is
// done: what goes live is what the user saw compared. Then a fresh
// "prerollback" backup of the live file, whose path `backed_up` hears as
// soon as it exists (so it can be logged even when the write then fails),
// then the protected write of `compared`.
WriteOutcome restore_backup(const Paths& paths, const std::string& name,
                            const std::string& compared,
                            const std::function<void(const std::string&)>& backed_up);

// The names that keeping the newest `keep` backups of each file removes:
// for torrc and torsocks.conf alike, every usable backup after its newest
// `keep`, newest first. Entries that are not regular files are neither
// counted nor removed: they are deleted one by one, when meant.
std::vector<std::string> backups_beyond(const std::vector<BackupEntry>& entries, std::size_t keep);

// Removes one backup from BACKUPS_DIR; one that is gone already counts as
// removed. Only a backup's name is accepted, and the entry itself goes (a
// symbolic link, never what it points to), so no live file is ever touched.
// Directly as root or when the entry is the user's own, else with
// `sudo rm -f -- PATH`.
void delete_backup(const Paths& paths, const std::string& name);

}  // namespace dudirid
