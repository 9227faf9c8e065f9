#pragma once

// Test helpers for the system layer: temporary folders, stand-in live files,
// fake programs, environment guards. No Qt GUI, no window.

#include <unistd.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/paths.hpp"

namespace dudirid::test {

// Whether the suite runs under CI (CI=true), where the test command has
// installed every test package and runs as root.
bool in_ci();

// Whether this is the run of a test binary as the unprivileged test user
// (tests/sudo/as-test-user.sh), beside its run as root.
bool in_test_user_run();

// Whether /etc/tor is the stand-in that tests/support/private-etc-tor.sh lays
// over it in a mount namespace of the test's own.
bool private_etc_tor();

}  // namespace dudirid::test

// What the test needs and the test command provides (a tool, a mount, a
// namespace): when it is missing the test skips with `what`, except under
// CI, where that is a failure. The shell scripts' twin is
// tests/support/skip.sh.
#define DUDIRID_REQUIRE(condition, what)          \
    do {                                          \
        if (!(condition)) {                       \
            if (dudirid::test::in_ci())           \
                QFAIL("missing under CI: " what); \
            QSKIP(what);                          \
        }                                         \
    } while (false)

// A case for root only. The test user's run skips it, since the run as root
// covers it; any other run without root lacks what it needs.
#define DUDIRID_REQUIRE_ROOT(what)                            \
    do {                                                      \
        if (::geteuid() != 0) {                               \
            if (dudirid::test::in_test_user_run())            \
                QSKIP(what " (the run as root covers this)"); \
            DUDIRID_REQUIRE(false, what);                     \
        }                                                     \
    } while (false)

namespace dudirid::test {

// A fresh program folder: BASE_DIR with the shipped defaults/ copied in, and
// an etc/ folder standing in for /etc/tor.
class TempTree {
  public:
    explicit TempTree(bool with_defaults = true);
    const Paths& paths() const { return paths_; }
    std::string base() const { return paths_.BASE_DIR; }
    std::string etc() const { return etc_; }
    // Writes a file below the tree (parents created) and returns its path.
    std::string write(const std::string& relative, const std::string& content,
                      unsigned mode = 0644) const;

  private:
    QTemporaryDir dir_;
    std::string etc_;
    Paths paths_;
};

// Stand-ins for the live files. As root they are plain files in the tree's
// etc/ folder. As the unprivileged test user (tests/sudo/as-test-user.sh)
// they are root-owned files in a folder only root may write, made through
// the user's narrow sudo rule, so the program must take its sudo route.
class LiveFiles {
  public:
    explicit LiveFiles(const TempTree& tree);
    std::string dir() const;
    // Creates (or replaces) a live file with the given content and mode
    // (0644 or 0600) and returns its path.
    std::string make(const std::string& name, const std::string& content,
                     unsigned mode = 0644) const;
    // A live file's bytes (through sudo cat when not root; the locale must
    // be UTF-8 and the content text).
    std::string read(const std::string& path) const;
    // Paths for the tree with the live files placed here.
    Paths paths_for(const TempTree& tree) const {
        Paths p = tree.paths();
        p.TORRC_PATH = dir_ + "/torrc";
        p.TORSOCKS_PATH = dir_ + "/torsocks.conf";
        return p;
    }

  private:
    std::string dir_;
    std::string staging_;
};

// Replaces an environment variable for one scope.
class EnvGuard {
  public:
    EnvGuard(const char* name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Drops the effective uid to nobody (65534) for one scope when the test runs
// as root, so the program takes its non-root route; does nothing when the
// test already runs unprivileged. Scripts the program starts meanwhile run
// with the real uid again (bash resets it), which fakes do not mind.
class NotRoot {
  public:
    NotRoot();
    ~NotRoot();
    NotRoot(const NotRoot&) = delete;
    NotRoot& operator=(const NotRoot&) = delete;
    static constexpr unsigned NOBODY = 65534;

  private:
    bool dropped_ = false;
};

// Sets the process's file-creation mask for one scope.
class Umask {
  public:
    explicit Umask(unsigned mask);
    ~Umask();
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    unsigned old_;
};

// Limits the size of files this process (and what it starts) may write,
// for one scope, with SIGXFSZ ignored: a write past the limit then fails
// with EFBIG ("File too large") as one on a full disk fails with ENOSPC.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    unsigned long old_limit_;
    void (*old_handler_)(int);
};

// A folder of small executable scripts standing in for system programs.
class FakeBin {
  public:
    FakeBin();
    std::string dir() const { return dir_.path().toStdString(); }
    // Writes `name` as a bash script with the given body.
    std::string add(const std::string& name, const std::string& body) const;
    // A script that appends its arguments, one per line, to a record file and
    // then runs `body`. `before` runs first: a call it ends is not recorded.
    std::string add_recorder(const std::string& name, const std::string& body = "exit 0",
                             const std::string& before = "") const;
    // A stand-in sudo: it fails unless the program asked for the password
    // dialog (-A first), then records the command it was asked to run and
    // runs `body` with that command as "$@".
    std::string add_sudo(const std::string& body = "exec \"$@\"") const;
    // The arguments of every call of a recorder, one list per call.
    std::vector<QStringList> calls(const std::string& name) const;
    // Links a real program from the system into the folder.
    void link(const std::string& name) const;

  private:
    QTemporaryDir dir_;
};

// A loopback TCP port held by a socket of this process (close-on-exec,
// non-blocking), for as long as the socket is open: listening, or only
// bound, so that every connection to it is refused and no one else can take
// it. Returns the socket and sets `port`; throws when it cannot.
int hold_loopback_port(bool listening, int& port);

// Starts a tor of the test's own in `dir`: no network, no SOCKS port, no
// cookie, its control port on a loopback port it chooses and writes to
// dir/control-port, its log in dir/tor.log, its data in dir/data; it ends
// by itself should the test die without stopping it. `extra` is added to
// its torrc. Returns its pid; the caller stops and reaps it.
pid_t spawn_test_tor(const std::string& dir, const std::string& extra);
// The control port the tor of spawn_test_tor wrote, or 0 while it has not.
int test_tor_control_port(const std::string& dir);

// The name of the user this test runs as.
std::string own_user_name();
// The message of the Failure `f` throws, or nothing when it succeeds.
std::optional<std::string> failure_of(const std::function<void()>& f);

// The test runs as root (direct route), not as the test user (sudo route).
bool running_as_root();

// The lines of a log or editor, without the empty line after the last
// line break.
QStringList lines_of(const QString& text);

// Reads a whole file as bytes; throws when it is missing.
std::string slurp(const std::string& path);
// Mode bits (07777) of a path, or -1 when it does not exist.
int mode_of(const std::string& path);
bool exists(const std::string& path);
// File names in a folder, sorted.
QStringList list_dir(const std::string& path);

// The directory of the project's sources and of the built program.
std::string source_dir();
std::string build_dir();

}  // namespace dudirid::test
