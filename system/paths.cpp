#include "system/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "system/failure.hpp"

namespace dudirid {

std::string join_path(const std::string& a, const std::string& b) {
    std::string_view left(a);
    std::string_view right(b);
    while (left.size() > 1 && left.back() == '/')
        left.remove_suffix(1);
    while (!right.empty() && right.front() == '/')
        right.remove_prefix(1);
    if (left == "/")
        return "/" + std::string(right);
    return std::string(left) + "/" + std::string(right);
}

Paths Paths::under(const std::string& base_dir, const std::string& exe_path,
                   const std::string& torrc_path, const std::string& torsocks_path) {
    Paths p;
    p.exe_path = exe_path;
    p.BASE_DIR = base_dir;
    p.DEFAULTS_DIR = p.resource_path("defaults");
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

Paths Paths::from_executable() {
    std::string exe;
    if (char* real = ::realpath("/proc/self/exe", nullptr)) {
        exe = real;
        std::free(real);
    }
    const std::size_t slash = exe.rfind('/');
    return under(slash == 0 || slash == std::string::npos ? std::string("/") : exe.substr(0, slash),
                 exe);
}

std::string Paths::resource_path(const std::string& relative_path) const {
    return join_path(BASE_DIR, relative_path);
}

std::string now_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &local);
    return buf;
}

std::string which_path(const std::string& bin_name) {
    if (bin_name.empty())
        return {};
    auto runnable = [](const std::string& candidate) {
        struct stat st {};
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

void make_dirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return;
        throw Failure(errno_text(EEXIST, path));
    }
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw Failure(errno_text(errno, path));
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure(errno_text(EEXIST, path));
}

}  // namespace

void ensure_dirs(const Paths& paths) {
    for (const std::string* dir : {&paths.DEFAULTS_DIR, &paths.PLUGINS_DIR, &paths.BACKUPS_DIR})
        make_dirs(*dir);
}

}  // namespace dudirid
