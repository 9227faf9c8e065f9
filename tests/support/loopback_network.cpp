/*
 * Gives an end-to-end test a network of its own and control over the processes it starts there. A
 * test enters the namespace first and brings loopback up, then starts a tor as a direct child or
 * through a systemctl script put on PATH. Either way a TorProcess holds the pid and stops it
 * together with its direct children. Whether a process has ended is asked of waitpid first and of
 * /proc when it is not a child of this process.
 */
#include "loopback_network.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "system/fd.hpp"
#include "system/transports.hpp"

namespace dudirid::test {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The fields of /proc/PID/stat after the name: state, parent, …; empty
// when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or brackets, so the last match is the one
    // that ends it: "42 (a) b) S 7" gives the fields S and 7.
    const std::size_t close = stat.rfind(") ");
    std::vector<std::string> out;
    if (close == std::string::npos)
        return out;
    std::istringstream in(stat.substr(close + 2));
    for (std::string field; in >> field;)
        out.push_back(field);
    return out;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return out;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long child = std::strtol(entry->d_name, &end, 10);
        if (child <= 0 || *end != '\0')
            continue;
        const std::vector<std::string> fields = stat_fields(pid_t(child));
        if (fields.size() > 1 && fields[1] == std::to_string(pid))
            out.push_back(pid_t(child));
    }
    ::closedir(dir);
    return out;
}

// Whether `pid` has ended: reaped here when it is this process's, else
// gone or left as another parent's zombie.
bool ended(pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid)
        return true;
    // Zero from waitpid means a child that still runs; ECHILD means the process is not a child of
    // this one, so only /proc can tell.
    if (r < 0 && errno == ECHILD) {
        const std::vector<std::string> fields = stat_fields(pid);
        return fields.empty() || fields[0] == "Z" || fields[0] == "X";
    }
    return false;
}

void stop_one(pid_t pid) {
    if (ended(pid))
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = SteadyClock::now() + 15s;
    while (SteadyClock::now() < deadline) {
        if (ended(pid))
            return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    // No deadline here: SIGKILL cannot be caught, and the loop goes on until ended() has reaped
    // the process or seen it gone.
    while (!ended(pid))
        std::this_thread::sleep_for(10ms);
}

}  // namespace

std::string on_path(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && is_executable_file(dir + "/" + name))
            return dir + "/" + name;
    return {};
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

bool enter_network_namespace() {
    // Only the calling thread moves, and threads it starts later follow, so this has to come
    // before other threads are running. Sockets already open stay in the old namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
}

QStringList network_devices() {
    QStringList out;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i)
            out << i->if_name;
        ::if_freenameindex(list);
    }
    return out;
}

bool loopback_up() {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (s.get() < 0 || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0)
        return false;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

void stop_process_tree(pid_t pid) {
    // Listed before the stop, because orphans get a new parent and children_of(pid) would no
    // longer find them.
    const std::vector<pid_t> helpers = children_of(pid);
    stop_one(pid);
    for (pid_t p : helpers)
        stop_one(p);
}

pid_t start_child(const std::vector<std::string>& argv, const std::string& log,
                  const std::string& input) {
    std::vector<std::string> args = argv;
    std::vector<char*> c_argv;
    for (std::string& a : args)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, and then no death signal would come; a
        // changed parent pid shows this.
        if (::getppid() != parent)
            ::_exit(127);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int in = ::open(input.c_str(), O_RDONLY);
        if (in >= 0)
            ::dup2(in, 0);
        ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    return pid;
}

TorProcess::TorProcess(const std::string& tor, const std::string& dir, const std::string& torrc)
    : log_(dir + "/tor.out") {
    const std::string torrc_path = dir + "/torrc";
    const std::string defaults = dir + "/defaults-torrc";
    write_text(torrc_path, torrc);
    write_text(defaults, "");
    pid_ = start_child({tor, "-f", torrc_path, "--defaults-torrc", defaults}, log_);
}

TorProcess TorProcess::started_elsewhere(std::string pid_file, std::string log) {
    TorProcess p;
    p.pid_file_ = std::move(pid_file);
    p.log_ = std::move(log);
    return p;
}

TorProcess::TorProcess(TorProcess&& other) noexcept
    : log_(std::move(other.log_)), pid_file_(std::move(other.pid_file_)), pid_(other.pid_) {
    // Both are cleared so that the destructor of the moved-from object, which calls stop(), does
    // not end the tor that now belongs to this one.
    other.pid_ = -1;
    other.pid_file_.clear();
}

// Reads the file anew on each call until it holds a positive number, so an empty or absent file
// just leaves -1. Once "1234" is read the file is forgotten, and a later restart that rewrites it
// does not change which tor this object means.
pid_t TorProcess::pid() {
    if (pid_ <= 0 && !pid_file_.empty()) {
        const std::string text = read_text(pid_file_);
        char* end = nullptr;
        const long pid = std::strtol(text.c_str(), &end, 10);
        if (pid > 0 && end != text.c_str()) {
            pid_ = pid_t(pid);
            pid_file_.clear();
        }
    }
    return pid_;
}

bool TorProcess::started() {
    return pid() > 0;
}

bool TorProcess::running() {
    if (pid() <= 0)
        return false;
    if (ended(pid_)) {
        // ended() may have reaped the process, so the kernel can give its number to another;
        // forgetting it keeps stop() from signalling a stranger. From here on started() is false
        // too.
        pid_ = -1;
        return false;
    }
    return true;
}

void TorProcess::stop() {
    if (pid() <= 0)
        return;
    stop_process_tree(pid_);
    pid_ = -1;
}

// The paths go between single quotes in the script, so none of them may hold a single quote.
StandInSystemctl::StandInSystemctl(const std::string& tor, const std::string& torrc,
                                   const std::string& dir, const std::string& before)
    : pid_file_(dir + "/client.pid"), out_(dir + "/client.out") {
    const std::string empty = dir + "/empty-defaults";
    write_text(empty, "");
    // The old tor ends as a zombie of this process (the reaper): its state
    // says it is gone.
    bin_.add_recorder("systemctl",
                      before + "\nif [ -s '" + pid_file_ + "' ]; then\n  old=$(cat '" + pid_file_ +
                          "')\n  kill \"$old\" 2>/dev/null\n"
                          "  while [ -e \"/proc/$old\" ] && [ \"$(cut -d' ' -f3 "
                          "\"/proc/$old/stat\" 2>/dev/null)\" != Z ]; do sleep 0.1; done\nfi\n'" +
                          tor + "' -f '" + torrc + "' --defaults-torrc '" + empty + "' >'" + out_ +
                          "' 2>&1 </dev/null &\necho $! >'" + pid_file_ + "'");
    // The earlier PATH stays behind the script's folder, since the script itself needs cat, cut
    // and sleep.
    const char* old_path = std::getenv("PATH");
    path_.emplace("PATH", bin_.dir() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
}

}  // namespace dudirid::test
