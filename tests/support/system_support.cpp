/*
 * Gives system-layer tests a world of their own and puts the process back afterwards. A TempTree
 * lays out a throwaway program folder with its Paths; a LiveFiles built from it chooses by
 * effective uid whether the live files are written directly or through sudo. The guard classes
 * change process-wide state in their constructors and restore it in their destructors, so they
 * belong in nested scopes. FakeBin writes scripts whose calls are read back from record files. The
 * free functions start a private tor, hold ports and inspect files; the setup steps that are
 * checked throw std::runtime_error.
 */
#include "system_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "system/child.hpp"
#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"

namespace dudirid::test {

bool in_ci() {
    // Only the exact text counts: CI=1 gives false, and a missing tool then skips a test instead
    // of failing it.
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

bool in_test_user_run() {
    return ::geteuid() != 0 && std::getenv("DUDIRID_SUDO_FIXTURE") != nullptr;
}

bool private_etc_tor() {
    // The marker lies only in the stand-in, and the stand-in is a file
    // system of its own, not part of /etc.
    struct stat etc {};
    struct stat tor {};
    // If /etc/tor is missing its stat fails, so the device numbers are not compared while one of
    // them is still zero.
    return ::stat("/etc", &etc) == 0 && ::stat("/etc/tor", &tor) == 0 && etc.st_dev != tor.st_dev &&
           ::access("/etc/tor/dudirid-test-stand-in", F_OK) == 0;
}

// An override that is set but empty still wins, since only an unset variable falls through to the
// built-in path.
std::string source_dir() {
    // A test run as the unprivileged test user gets a readable copy.
    if (const char* copy = std::getenv("DUDIRID_TEST_SOURCE_DIR"))
        return copy;
    return DUDIRID_SOURCE_DIR;
}
std::string build_dir() {
    return DUDIRID_BUILD_DIR;
}

std::string LiveFiles::dir() const {
    return dir_;
}

LiveFiles::LiveFiles(const TempTree& tree) {
    static int counter = 0;
    if (::geteuid() == 0) {
        dir_ = tree.etc();
    } else {
        const char* fixture = std::getenv("DUDIRID_SUDO_FIXTURE");
        if (fixture == nullptr)
            throw std::runtime_error("DUDIRID_SUDO_FIXTURE is not set");
        // The pid keeps test processes apart and the counter keeps instances within one apart: the
        // second one in process 4321 gets "t4321_2".
        dir_ = std::string(fixture) + "/t" + std::to_string(::getpid()) + "_" +
               std::to_string(++counter);
        // The test user cannot write into dir_, so content is first written here and then
        // installed from here. The folder lies in the tree, so the TempTree must outlive every
        // call of make().
        staging_ = tree.base() + "/.staging";
        QDir().mkpath(QString::fromStdString(staging_));
        CmdResult r = run_cmd({"sudo", "install", "-d", "-m", "0755", dir_});
        if (r.rc != 0)
            throw std::runtime_error("cannot make the live folder: " + r.out);
    }
}

std::string LiveFiles::make(const std::string& name, const std::string& content,
                            unsigned mode) const {
    std::string path = dir_ + "/" + name;
    if (::geteuid() == 0) {
        // The unnamed stream closes at the end of this statement, so the content is on file before
        // the path is returned. The chmod then sets the exact mode, which the umask would
        // otherwise cut down.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
        return path;
    }
    // Root-owned, made through the test user's sudo rule.
    std::string staged = staging_ + "/" + name;
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << content;
    ::chmod(staged.c_str(), 0644);
    // Just two modes exist on this route: 0640 would be installed as 0600, while the root route
    // would keep 0640.
    CmdResult r = run_cmd({"sudo", "install", "-m", mode == 0644 ? "0644" : "0600", staged, path});
    if (r.rc != 0)
        throw std::runtime_error("cannot make root-owned file: " + r.out);
    return path;
}

std::string LiveFiles::read(const std::string& path) const {
    if (::geteuid() == 0)
        return slurp(path);
    // A file made with mode 0600 belongs to root, so the test user cannot open it directly.
    CmdResult r = run_cmd({"sudo", "cat", path});
    if (r.rc != 0)
        throw std::runtime_error("cannot read root-owned file: " + r.out);
    return r.out;
}

TempTree::TempTree(bool with_defaults) {
    // The member dir_ made its folder before this body runs, so only the outcome is checked. It
    // removes the folder and its content when the tree is destroyed.
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    // Links in the temporary path are resolved, so these paths still match as text after the
    // program resolves them itself.
    std::string root = QDir(dir_.path()).canonicalPath().toStdString();
    std::string base = root + "/app";
    etc_ = root + "/etc";
    QDir().mkpath(QString::fromStdString(base));
    QDir().mkpath(QString::fromStdString(etc_));
    paths_ = Paths::under(base, base + "/dudirid", etc_ + "/torrc", etc_ + "/torsocks.conf");
    // No AppArmor rules unless a test writes them.
    paths_.APPARMOR_TOR_ABSTRACTION = etc_ + "/apparmor.d/abstractions/tor";
    paths_.APPARMOR_TOR_LOCAL = etc_ + "/apparmor.d/local/system_tor";
    // The program's polkit action is installed unless a test removes it;
    // outside etc/, which holds the live files and nothing else.
    paths_.POLKIT_ACTIONS_DIR = root + "/share/polkit-1/actions";
    QDir().mkpath(QString::fromStdString(paths_.POLKIT_ACTIONS_DIR));
    QFile action(
        QString::fromStdString(paths_.POLKIT_ACTIONS_DIR + "/" + POLKIT_ACTION_ID + ".policy"));
    // Opening for writing creates the file and nothing is put in it: the policy is present by name
    // but empty.
    if (!action.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the polkit action");
    if (with_defaults) {
        QDir().mkpath(QString::fromStdString(paths_.DEFAULTS_DIR));
        for (const char* name : {"torrc", "torsocks.conf", "rotate-ip.py", "rotate-ip.sh"}) {
            QFile::copy(QString::fromStdString(source_dir() + "/defaults/" + name),
                        QString::fromStdString(paths_.DEFAULTS_DIR + "/" + name));
        }
    }
}

std::string TempTree::write(const std::string& relative, const std::string& content,
                            unsigned mode) const {
    // A leading slash means the path is used as it stands, so a member of paths() can be passed.
    // Otherwise "etc/torrc" lands in the tree's etc/. The name must not be empty, because front()
    // needs a character.
    std::string path =
        relative.front() == '/' ? relative : dir_.path().toStdString() + "/" + relative;
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
}

EnvGuard::EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
    // An unset variable and an empty one are kept apart: the first is removed again, the second is
    // set back to "".
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

NotRoot::NotRoot() {
    if (::geteuid() != 0)
        return;
    // Only the effective uid changes. The real uid stays root, which is what lets the destructor
    // switch back; setuid would give root up for good.
    if (::seteuid(NOBODY) != 0)
        throw std::runtime_error("cannot drop the effective uid");
    dropped_ = true;
}

NotRoot::~NotRoot() {
    // A destructor cannot usefully throw, and going on would run later tests under the wrong uid.
    if (dropped_ && ::seteuid(0) != 0)
        std::abort();
}

// umask() returns the previous mask as it sets the new one, so one call both saves and changes.
Umask::Umask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
Umask::~Umask() {
    ::umask(static_cast<mode_t>(old_));
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0)
        throw std::runtime_error("cannot read the file size limit");
    old_limit_ = lim.rlim_cur;
    // Ignored before the limit drops, since the default action of SIGXFSZ ends the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit moves. The hard limit stays, so the old value can be restored without
    // privileges.
    lim.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
        throw std::runtime_error("cannot set the file size limit");
}

FileSizeLimit::~FileSizeLimit() {
    // Undone in reverse: the limit goes up while the signal is still ignored, so no write in
    // between can kill the process.
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = old_limit_;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::signal(SIGXFSZ, old_handler_);
}

// QTemporaryDir creates its folder for the owner alone, so it has to be opened up here.
FakeBin::FakeBin() {
    // Scripts run as other users too (through sudo or a test user).
    ::chmod(dir_.path().toLocal8Bit().constData(), 0755);
}

std::string FakeBin::add(const std::string& name, const std::string& body) const {
    std::string path = dir() + "/" + name;
    std::ofstream(path, std::ios::trunc) << "#!/bin/bash\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string FakeBin::add_recorder(const std::string& name, const std::string& body,
                                  const std::string& before) const {
    std::string record = dir() + "/" + name + ".calls";
    // The braces send both printf outputs to the record in append mode. A call with arguments -f
    // and torrc adds the lines "-f" and "torrc", then a line holding only the byte 0x1e, which
    // calls() takes as the end of that call.
    return add(name, before + "\n{ printf '%s\\n' \"$@\"; printf '\\x1e\\n'; } >> '" + record +
                         "'\n" + body);
}

std::string FakeBin::add_sudo(const std::string& body) const {
    // The shift drops -A before recording, so "sudo -A cat x" is recorded as "cat", "x". A call
    // without -A exits with 97 and leaves no record.
    return add_recorder("sudo", body,
                        "[ \"${1-}\" = -A ] || { echo 'fake sudo: no -A' >&2; exit 97; }\nshift");
}

std::vector<QStringList> FakeBin::calls(const std::string& name) const {
    std::vector<QStringList> out;
    QFile f(QString::fromStdString(dir() + "/" + name + ".calls"));
    // No record file means the script was not called, which gives an empty list, not an error.
    if (!f.open(QIODevice::ReadOnly))
        return out;
    QStringList current;
    // The split leaves an empty piece after the last line feed, and printf writes an empty line
    // for a call without arguments. Both come while current is empty and are dropped, so a bare
    // call yields an empty list. An empty argument after a non-empty one is kept.
    for (const QByteArray& raw : f.readAll().split('\n')) {
        QString line = QString::fromUtf8(raw);
        if (line == QStringLiteral("\x1e")) {
            out.push_back(current);
            current.clear();
        } else if (!raw.isEmpty() || !current.isEmpty()) {
            current << line;
        }
    }
    return out;
}

void FakeBin::link(const std::string& name) const {
    std::string target = which_path(name);
    if (target.empty())
        throw std::runtime_error("not installed: " + name);
    // symlink does not replace anything, so a name already in the folder makes this throw.
    if (::symlink(target.c_str(), (dir() + "/" + name).c_str()) != 0)
        throw std::runtime_error("cannot link " + name);
}

int hold_loopback_port(bool listening, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so bind lets the kernel pick a free one and getsockname reads
    // back which it was.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (listening && ::listen(fd, 8) != 0)) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot hold a loopback port");
    }
    port = ntohs(addr.sin_port);
    // The caller now owns the descriptor and must close it to release the port.
    return fd;
}

pid_t spawn_test_tor(const std::string& dir, const std::string& extra) {
    std::ofstream(dir + "/torrc") << "SocksPort 0\n"
                                  << "ControlPort 127.0.0.1:auto\n"
                                  << "ControlPortWriteToFile " << dir << "/control-port\n"
                                  << "DataDirectory " << dir << "/data\n"
                                  << "DisableNetwork 1\n"
                                  << "CookieAuthentication 0\n"
                                  << "Log notice file " << dir << "/tor.log\n"
                                  << "__OwningControllerProcess " << ::getpid() << "\n"
                                  << extra;
    // An empty defaults file keeps tor from reading the one installed on the machine.
    std::ofstream(dir + "/defaults-torrc") << "";
    Fd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return spawn_process({"tor", "-f", dir + "/torrc", "--defaults-torrc", dir + "/defaults-torrc"},
                         devnull.get(), devnull.get());
}

int test_tor_control_port(const std::string& dir) {
    // "PORT=127.0.0.1:40123" and a line feed, once tor listens.
    const std::string port_file = dir + "/control-port";
    if (!exists(port_file))
        return 0;
    const std::string line = slurp(port_file);
    const std::size_t colon = line.rfind(':');
    // Without the final line feed the file may be half written, and a cut-off port would look
    // valid, so the caller is told 0 and can ask again.
    if (line.empty() || line.back() != '\n' || colon == std::string::npos)
        return 0;
    return std::atoi(line.c_str() + colon + 1);
}

// Only a Failure is turned into a message; another exception type passes through to the test.
std::optional<std::string> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Failure& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// It goes by the effective uid, so inside a NotRoot scope started as root it looks up uid 65534.
std::string own_user_name() {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr)
        throw std::runtime_error("this test's user has no name");
    return pw->pw_name;
}

bool running_as_root() {
    return ::geteuid() == 0;
}

QStringList lines_of(const QString& text) {
    QStringList lines = text.split(u'\n');
    // "a\nb\n" splits into "a", "b" and "", and the last is dropped. Only one is: "a\n\n" keeps an
    // empty second line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int mode_of(const std::string& path) {
    struct stat st {};
    // lstat looks at a link itself, not at its target.
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
    struct stat st {};
    // A dangling link counts as existing too.
    return ::lstat(path.c_str(), &st) == 0;
}

QStringList list_dir(const std::string& path) {
    QStringList names =
        QDir(QString::fromStdString(path))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Sorted again for a plain case-sensitive order, "Z" before "a", since QDir ignores case by
    // default.
    names.sort();
    return names;
}

}  // namespace dudirid::test
