#pragma once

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

// Every location the program uses. `main` fixes them once from the running
// executable; tests build them around temporary folders, so nothing but the
// real program ever touches /etc/tor.
struct Paths {
    std::string exe_path;  // absolute, symbolic links resolved
    std::string BASE_DIR;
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
    // The folder polkit reads its actions from.
    std::string POLKIT_ACTIONS_DIR = POLKIT_ACTIONS;

    // The layout below `base_dir`, with the live files at their given places.
    static Paths under(const std::string& base_dir, const std::string& exe_path,
                       const std::string& torrc_path = "/etc/tor/torrc",
                       const std::string& torsocks_path = "/etc/tor/torsocks.conf");
    // The layout of the running program, from /proc/self/exe.
    static Paths from_executable();

    // Where a shipped file lies. There is no self-unpacking package, so the
    // resource folder is BASE_DIR.
    std::string resource_path(const std::string& relative_path) const;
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

// Creates DEFAULTS_DIR, PLUGINS_DIR and BACKUPS_DIR in this order, with their
// parents. Stops at the first failure and throws Failure with the system's
// error text.
void ensure_dirs(const Paths& paths);

}  // namespace dudirid
