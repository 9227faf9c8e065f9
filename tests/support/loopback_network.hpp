#pragma once

// What the offline end-to-end tests share: this process in a network
// namespace of its own with only a loopback device, and the processes they
// start there, each stopped by its pid (with what it started) however the
// test ends. The namespace has no name: the kernel removes it when the last
// process in it ends.

#include <sys/types.h>

#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "system_support.hpp"

// This process (and all it starts from here on) in its own network
// namespace with only loopback, which is up. Skips with a clear message when
// namespaces are not allowed (fails under CI=true). For initTestCase, after
// the test's own requirements (root, its programs).
#define DUDIRID_ENTER_LOOPBACK_NETWORK()                                                   \
    do {                                                                                   \
        DUDIRID_REQUIRE(dudirid::test::enter_network_namespace(),                          \
                        "network namespaces are not allowed here (unshare CLONE_NEWNET)"); \
        QCOMPARE(dudirid::test::network_devices(), QStringList{"lo"});                     \
        QVERIFY2(dudirid::test::loopback_up(),                                             \
                 "the namespace's loopback device does not come up");                      \
    } while (false)

namespace dudirid::test {

// The executable `name` on PATH, or empty.
std::string on_path(const std::string& name);
// A small text file, empty when it cannot be read.
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// Moves this process into a new network namespace, and makes it the reaper
// of the processes its children leave behind (a tor that a stand-in
// started, a transport program), so that each can be waited for by its pid.
bool enter_network_namespace();
// The network devices this process sees.
QStringList network_devices();
// Switches the loopback device of this namespace on.
bool loopback_up();

// Stops the process `pid` (SIGTERM, then SIGKILL after a while) and reaps
// it when it is this process's. The processes it started itself are listed
// first and stopped after it, by their pids too.
void stop_process_tree(pid_t pid);

// Starts `argv` (argv[0] a path) with its output and errors in the file
// `log` and its input from the file `input`, killed should this process die
// first. Its pid, or -1.
pid_t start_child(const std::vector<std::string>& argv, const std::string& log,
                  const std::string& input = "/dev/null");

// A tor of the test, stopped by its pid (with its transport programs) when
// it goes. Either started here, with a torrc and an empty defaults file of
// its own, killed with the test besides; or one that another program
// started and whose pid it wrote into a file.
class TorProcess {
  public:
    TorProcess(const std::string& tor, const std::string& dir, const std::string& torrc);
    // `pid_file` is read when the pid is first needed; `log` has its output.
    static TorProcess started_elsewhere(std::string pid_file, std::string log);
    ~TorProcess() { stop(); }
    TorProcess(TorProcess&& other) noexcept;
    TorProcess(const TorProcess&) = delete;
    TorProcess& operator=(const TorProcess&) = delete;
    TorProcess& operator=(TorProcess&&) = delete;

    bool started();
    bool running();
    // What tor printed, for a failure message.
    std::string output() const { return read_text(log_); }
    void stop();

  private:
    TorProcess() = default;
    pid_t pid();

    std::string log_;
    std::string pid_file_;
    pid_t pid_ = -1;
};

// A stand-in systemctl first on PATH while it lives, whose restart does to
// a test's tor what Debian's service does: the tor an earlier restart
// started is stopped by its pid and waited for, then tor runs on the live
// torrc `torrc` with an empty defaults file, in the background, its pid in
// `dir`/client.pid and its output in `dir`/client.out. `before` runs first.
class StandInSystemctl {
  public:
    StandInSystemctl(const std::string& tor, const std::string& torrc, const std::string& dir,
                     const std::string& before = {});
    // The tor the last restart started.
    TorProcess started() const { return TorProcess::started_elsewhere(pid_file_, out_); }
    // The arguments of each call.
    std::vector<QStringList> calls() const { return bin_.calls("systemctl"); }

  private:
    std::string pid_file_, out_;
    FakeBin bin_;
    std::optional<EnvGuard> path_;
};

}  // namespace dudirid::test
