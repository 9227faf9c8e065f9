/*
 * Works out where the program finds its templates and writes its data, and makes those folders.
 * from_executable resolves the running binary; layout_of tells a folder install from a system-wide
 * one by where the defaults folder lies; data_folder picks the writable folder from that layout
 * and the Runner; installed combines the answers into one Paths. ensure_dirs then creates folders
 * named there. The other functions look up programs, files, time and the effective user afresh on
 * each call and keep no state.
 */
#include "system/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "system/failure.hpp"
#include "system/fd.hpp"

namespace dudirid {

std::string join_path(const std::string& a, const std::string& b) {
    std::string_view left(a);
    std::string_view right(b);
    // Stops at one character so that the root survives: "/usr//" becomes "/usr", but "//" becomes
    // "/".
    while (left.size() > 1 && left.back() == '/')
        left.remove_suffix(1);
    // An absolute right part is therefore put below the left one and does not replace it: "/a" and
    // "/b" give "/a/b".
    while (!right.empty() && right.front() == '/')
        right.remove_prefix(1);
    if (left == "/")
        return "/" + std::string(right);
    return std::string(left) + "/" + std::string(right);
}

namespace {

// The folder part of an absolute path; "/" for a file in the root.
std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A path without a slash, the empty one included, also gives "/", so callers never get an
    // empty folder.
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts; a failing stat counts as no folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    // Unset and set-but-empty stay distinct here; data_folder has to test for the empty string
    // itself.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<uid_t> parse_uid(const std::string& text) {
    uid_t uid = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, uid);
    // The whole text must be the number: "1000x" stops before the end, "-1" and " 5" do not parse
    // for an unsigned type, and a value too large for uid_t sets ec.
    if (text.empty() || ec != std::errc() || at != end)
        return std::nullopt;
    return uid;
}

constexpr const char* DATA_NAME = "dudirid";

}  // namespace

Paths Paths::under(const std::string& base_dir, const std::string& exe_path,
                   const std::string& torrc_path, const std::string& torsocks_path) {
    // Fields not assigned here keep the defaults of the struct, so DATA_OWNER stays empty.
    Paths p;
    p.exe_path = exe_path;
    p.BASE_DIR = base_dir;
    p.SHARE_DIR = join_path(base_dir, "share");
    p.DEFAULTS_DIR = join_path(base_dir, "defaults");
    p.DEFAULT_TORRC = join_path(p.DEFAULTS_DIR, "torrc");
    p.DEFAULT_TORSOCKS = join_path(p.DEFAULTS_DIR, "torsocks.conf");
    p.DEFAULT_ROTATE_PY = join_path(p.DEFAULTS_DIR, "rotate-ip.py");
    p.DEFAULT_ROTATE_SH = join_path(p.DEFAULTS_DIR, "rotate-ip.sh");
    p.PLUGINS_DIR = join_path(base_dir, "plugins");
    p.BACKUPS_DIR = join_path(base_dir, "backups");
    p.TORRC_PATH = torrc_path;
    p.TORSOCKS_PATH = torsocks_path;
    return p;
}

Layout layout_of(const std::string& exe_dir) {
    if (is_dir(join_path(exe_dir, "defaults")))
        return Layout::BesideExecutable;
    const std::size_t slash = exe_dir.rfind('/');
    // For "/usr/bin" the last part is "bin" and the folder tested is
    // "/usr/share/dudirid/defaults".
    if (slash != std::string::npos && exe_dir.substr(slash + 1) == "bin" &&
        is_dir(join_path(dir_of(exe_dir), "share/dudirid/defaults")))
        return Layout::SystemWide;
    return Layout::BesideExecutable;
}

std::optional<Account> account_of(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; the size is only a first guess, which the
    // loop below doubles while getpwuid_r answers ERANGE.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    // An unknown uid and a failed lookup both leave this null, so callers cannot tell them apart.
    if (found == nullptr)
        return std::nullopt;
    // The strings in pw point into buf, so home is copied before buf goes away.
    return Account{pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

Runner Runner::from_process() {
    Runner r;
    r.uid = ::geteuid();
    r.pkexec_uid = env_value("PKEXEC_UID");
    r.xdg_data_home = env_value("XDG_DATA_HOME");
    r.home = env_value("HOME");
    return r;
}

DataFolder data_folder(Layout layout, const std::string& exe_dir, const Runner& runner) {
    if (layout == Layout::BesideExecutable)
        return {exe_dir, std::nullopt};
    const auto in_home = [](const std::string& home) {
        return join_path(join_path(home, ".local/share"), DATA_NAME);
    };
    // PKEXEC_UID counts for root alone: in an ordinary user's environment it must not choose
    // another user's home.
    if (runner.uid == 0 && runner.pkexec_uid) {
        if (std::optional<uid_t> uid = parse_uid(*runner.pkexec_uid); uid && *uid != 0) {
            std::optional<Account> user = runner.account_of(*uid);
            // A relative home would depend on the working folder. An unusable account falls
            // through to the environment below, with no owner set.
            if (user && !user->home.empty() && user->home.front() == '/')
                return {in_home(user->home), user};
        }
    }
    // The empty test has to come before front(), which is undefined on an empty string.
    if (runner.xdg_data_home && !runner.xdg_data_home->empty() &&
        runner.xdg_data_home->front() == '/')
        return {join_path(*runner.xdg_data_home, DATA_NAME), std::nullopt};
    if (runner.home && !runner.home->empty() && runner.home->front() == '/')
        return {in_home(*runner.home), std::nullopt};
    std::optional<Account> self = runner.account_of(runner.uid);
    return {in_home(self && !self->home.empty() ? self->home : "/"), std::nullopt};
}

Paths Paths::installed(Layout layout, const std::string& exe_path, const DataFolder& data) {
    const std::string exe_dir = dir_of(exe_path);
    // Fills in the executable and the live tor files; the folders that depend on the layout or on
    // data are replaced below.
    Paths p = under(exe_dir, exe_path);
    if (layout == Layout::SystemWide) {
        // An executable in "/usr/bin" gets "/usr/share" here and "/usr/share/dudirid/defaults"
        // next.
        p.SHARE_DIR = join_path(dir_of(exe_dir), "share");
        p.DEFAULTS_DIR = join_path(p.SHARE_DIR, "dudirid/defaults");
        // The template paths are plain strings built from the former DEFAULTS_DIR, so each has to
        // be built again after it changes.
        p.DEFAULT_TORRC = join_path(p.DEFAULTS_DIR, "torrc");
        p.DEFAULT_TORSOCKS = join_path(p.DEFAULTS_DIR, "torsocks.conf");
        p.DEFAULT_ROTATE_PY = join_path(p.DEFAULTS_DIR, "rotate-ip.py");
        p.DEFAULT_ROTATE_SH = join_path(p.DEFAULTS_DIR, "rotate-ip.sh");
    }
    p.BASE_DIR = data.dir;
    p.DATA_OWNER = data.owner;
    p.PLUGINS_DIR = join_path(data.dir, "plugins");
    p.BACKUPS_DIR = join_path(data.dir, "backups");
    return p;
}

Paths Paths::from_executable() {
    std::string exe;
    // Given a null buffer, realpath allocates the result, which is freed once copied.
    if (char* real = ::realpath("/proc/self/exe", nullptr)) {
        exe = real;
        std::free(real);
    }
    const Layout layout = layout_of(dir_of(exe));
    // The same layout goes to both calls, so templates and data cannot follow different decisions.
    return installed(layout, exe, data_folder(layout, dir_of(exe), Runner::from_process()));
}

std::string now_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    // The stamp takes 17 characters and a terminator. Two calls within one second give the same
    // text.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &local);
    return buf;
}

std::string which_path(const std::string& bin_name) {
    if (bin_name.empty())
        return {};
    auto runnable = [](const std::string& candidate) {
        struct stat st {};
        // The regular-file test is needed because access also grants X_OK on a folder that may be
        // searched.
        return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    // A name with a slash is a path of its own, as the shell treats it.
    if (bin_name.find('/') != std::string::npos)
        return runnable(bin_name) ? bin_name : "";
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // After the last entry there is no colon, and the empty rest ends the loop.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // An empty or relative entry would be looked up from the working
        // folder, which may be anyone's; the program never looks there.
        if (dir.empty() || dir.front() != '/')
            continue;
        std::string candidate = join_path(std::string(dir), bin_name);
        if (runnable(candidate))
            return candidate;
    }
    return {};
}

bool which(const std::string& bin_name) {
    return !which_path(bin_name).empty();
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_root() {
    return ::geteuid() == 0;
}

namespace {

// Makes `path` and its missing parents with `mode`, and gives each folder
// it made to `owner`: through the folder opened without following a link,
// so a link put in its place is never what changes hands.
void make_dirs(const std::string& path, mode_t mode, const std::optional<Account>& owner) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // A link to an existing folder is accepted too, and a folder that was already there keeps
        // its owner and mode.
        if (S_ISDIR(st.st_mode))
            return;
        throw Failure(errno_text(EEXIST, path));
    }
    std::size_t slash = path.rfind('/');
    // Parents come first: "/a/b/c" makes "/a", then "/a/b". A slash at position 0 ends the
    // recursion at the root.
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash), mode, owner);
    if (::mkdir(path.c_str(), mode) != 0) {
        // Another process may have made the folder since the stat; it is then used but not given
        // to owner.
        if (errno != EEXIST)
            throw Failure(errno_text(errno, path));
    } else if (owner) {
        Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || ::fchown(dir.get(), owner->uid, owner->gid) != 0)
            throw Failure(errno_text(errno, path));
    }
    // Catches an EEXIST from something that is no folder, such as a link leading nowhere.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure(errno_text(EEXIST, path));
}

}  // namespace

void ensure_dirs(const Paths& paths) {
    // Has to come first: made as a parent of PLUGINS_DIR, a missing BASE_DIR would get the wider
    // mode 0777, less the umask.
    make_dirs(paths.BASE_DIR, 0700, paths.DATA_OWNER);
    for (const std::string* dir : {&paths.DEFAULTS_DIR, &paths.PLUGINS_DIR, &paths.BACKUPS_DIR})
        make_dirs(*dir, 0777, paths.DATA_OWNER);
}

}  // namespace dudirid
