#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "system/transports.hpp"

// Where the program's files and tor's lie: tor's accounts and files, and
// the one Paths struct that `main` fixes and tests build around temporary
// folders.
namespace dudirid {

// The user Debian's tor service runs as: tor's check runs as this user, and
// listeners and processes of this user count as tor's.
inline constexpr const char* TOR_SERVICE_USER = "debian-tor";
// The kernel's process list.
inline constexpr const char* PROC_DIR = "/proc";
// The file Debian's tor service reads before the torrc.
inline constexpr const char* TOR_SERVICE_DEFAULTS_TORRC =
    "/usr/share/tor/tor-service-defaults-torrc";

// The polkit action "Run as Admin" relaunches the program under, and where
// polkit looks for actions.
inline constexpr const char* POLKIT_ACTION_ID = "org.dudirid.run-as-root";
inline constexpr const char* POLKIT_ACTIONS = "/usr/share/polkit-1/actions";

// How the running copy is installed, seen from its executable's folder.
enum class Layout {
    // A build folder or a folder install: the templates in defaults/ beside
    // the executable, which the user can write into, so plugins/ and
    // backups/ lie there too.
    BesideExecutable,
    // bin/dudirid with the templates in share/dudirid/defaults (the Debian
    // package, /usr/bin): the executable's folder is not the user's, so the
    // data lies in the user's own data folder.
    SystemWide,
};

// The layout of an executable in `exe_dir`: defaults/ beside it wins;
// otherwise a folder named bin with ../share/dudirid/defaults is a system-wide
// install. Anything else counts as beside the executable (as before there
// was a package), where a missing defaults/ is made and reported as usual.
Layout layout_of(const std::string& exe_dir);

// A user account from the password database.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The account of `uid` (getpwuid_r), or none.
std::optional<Account> account_of(uid_t uid);

// Who runs the program, as data_folder needs it. `from_process` reads the
// running process; tests write their own.
struct Runner {
    uid_t uid = 0;                          // effective uid
    std::optional<std::string> pkexec_uid;  // PKEXEC_UID: who started pkexec
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::function<std::optional<Account>(uid_t)> account_of = dudirid::account_of;

    static Runner from_process();
};

// Where the program keeps what it writes (plugins/, backups/ and its short-
// lived temporary files), and whose that folder is.
struct DataFolder {
    std::string dir;
    // Set when root works in another user's folder (Run as Admin through
    // pkexec): the folders made there, and the files that are no secret, are
    // given to that user, so one user sees one list of backups whichever
    // instance made them.
    std::optional<Account> owner;
};

// The data folder: beside the executable in a build folder or a folder
// install; for a system-wide install $XDG_DATA_HOME/dudirid (an absolute
// one only, as the XDG base directory rules say), else
// $HOME/.local/share/dudirid, else the home in the password database. Root
// started through pkexec uses the folder of the user who started it, whose
// environment pkexec has cleared: that user's home from the password
// database. A PKEXEC_UID that is not a number of a known account counts as
// absent.
DataFolder data_folder(Layout layout, const std::string& exe_dir, const Runner& runner);

// Every location the program uses. `main` fixes them once from the running
// executable; tests build them around temporary folders, so nothing but the
// real program ever touches /etc/tor.
struct Paths {
    std::string exe_path;  // absolute, symbolic links resolved
    // The folder the program writes into: plugins/, backups/ and temporary
    // files (see data_folder).
    std::string BASE_DIR;
    // Whose BASE_DIR is when root works in another user's folder.
    std::optional<Account> DATA_OWNER;
    // The install's share/ folder: where its menu entry and polkit action were
    // installed.
    std::string SHARE_DIR;
    std::string DEFAULTS_DIR;
    std::string DEFAULT_TORRC;
    std::string DEFAULT_TORSOCKS;
    std::string DEFAULT_ROTATE_PY;
    std::string DEFAULT_ROTATE_SH;
    std::string PLUGINS_DIR;
    std::string BACKUPS_DIR;
    std::string TORRC_PATH;
    std::string TORSOCKS_PATH;
    // The settings Debian's tor service starts tor with before torrc.
    std::string TOR_SERVICE_DEFAULTS = TOR_SERVICE_DEFAULTS_TORRC;
    // tor's AppArmor rules: the abstraction Debian's profile includes, and
    // the local file where the admin adds to it.
    std::string APPARMOR_TOR_ABSTRACTION = dudirid::APPARMOR_TOR_ABSTRACTION;
    std::string APPARMOR_TOR_LOCAL = dudirid::APPARMOR_TOR_LOCAL;
    // tor's data folder, below which the onion services' folders lie.
    std::string TOR_DATA_DIR = "/var/lib/tor";
    // The folder polkit reads its actions from.
    std::string POLKIT_ACTIONS_DIR = POLKIT_ACTIONS;

    // The layout below `base_dir`, with the live files at their given places.
    static Paths under(const std::string& base_dir, const std::string& exe_path,
                       const std::string& torrc_path = "/etc/tor/torrc",
                       const std::string& torsocks_path = "/etc/tor/torsocks.conf");
    // The layout of an executable installed as `layout`, writing into `data`.
    static Paths installed(Layout layout, const std::string& exe_path, const DataFolder& data);
    // The layout of the running program, from /proc/self/exe and who runs it.
    static Paths from_executable();
};

// Exactly one "/" between the two parts.
std::string join_path(const std::string& a, const std::string& b);

// Local time as "%Y-%m-%d_%H%M%S".
std::string now_stamp();

// Whether an executable called `bin_name` is found through PATH, looked up
// afresh on every call. An empty or missing PATH finds nothing.
bool which(const std::string& bin_name);

// The full path `bin_name` resolves to through PATH, or "" when none does.
std::string which_path(const std::string& bin_name);

// Whether anything is at `path`; a symbolic link counts, whether or not it
// leads anywhere.
bool path_exists(const std::string& path);

// Effective user id is 0, asked on every call.
bool is_root();

// Creates BASE_DIR, DEFAULTS_DIR, PLUGINS_DIR and BACKUPS_DIR in this order,
// with their parents. A missing BASE_DIR and its missing parents are made
// owner-only (0700), as the XDG rules want of a data folder. Folders made are
// given to DATA_OWNER when set. Stops at the first failure and throws Failure
// with the system's error text.
void ensure_dirs(const Paths& paths);

}  // namespace dudirid
