#pragma once

// The end-to-end bridge tests' world: this process in a network namespace of
// its own with only a loopback device, a local obfs4 bridge (tor with
// obfs4proxy) in it, and client tors, each stopped by its pid together with
// the transport programs it started. The namespace has no name: the kernel
// removes it when the last process in it ends, however the test ends.

#include <sys/types.h>

#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "system/transports.hpp"
#include "system_support.hpp"

// Root, tor and obfs4proxy, then this process (and all it starts from here
// on) in its own network namespace with only loopback, which is up. Skips
// with a clear message without them (fails under CI=true). For
// initTestCase; `tor` gets tor's path.
#define DUDIRID_ENTER_OFFLINE_NETWORK(tor)                                                        \
    do {                                                                                          \
        DUDIRID_REQUIRE_ROOT(                                                                     \
            "needs root: the bridge and the client tor run in a network namespace with loopback " \
            "only");                                                                              \
        tor = dudirid::test::on_path("tor");                                                      \
        DUDIRID_REQUIRE(!tor.empty(), "tor (a test package) is not installed");                   \
        DUDIRID_REQUIRE(dudirid::is_executable_file(dudirid::test::OBFS4PROXY),                   \
                        "obfs4proxy (a test package) is not installed");                          \
        DUDIRID_REQUIRE(dudirid::test::enter_network_namespace(),                                 \
                        "network namespaces are not allowed here (unshare CLONE_NEWNET)");        \
        QCOMPARE(dudirid::test::network_devices(), QStringList{"lo"});                            \
        QVERIFY2(dudirid::test::loopback_up(),                                                    \
                 "the namespace's loopback device does not come up");                             \
    } while (false)

namespace dudirid::test {

inline constexpr const char* OBFS4PROXY = "/usr/bin/obfs4proxy";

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

// A local obfs4 bridge as tor 0.4.9 runs one, on loopback ports, in the
// folder `dir` (made here, owner only).
class LocalObfs4Bridge {
  public:
    LocalObfs4Bridge(const std::string& tor, const std::string& dir);
    // Waits for the bridge's ready line: the one line of
    // DataDirectory/bridgelines that is no comment. Its text from "obfs4"
    // on, or empty; `why` then says what the bridge printed.
    std::string wait_for_line(std::string& why);
    void stop() { tor_.stop(); }

    static constexpr int OR_PORT = 47001;
    static constexpr int OBFS4_PORT = 47002;
    static constexpr const char* NICKNAME = "LocalObfs4Bridge";

  private:
    std::string dir_;
    TorProcess tor_;
};

// What the end-to-end tests share: tor, and the local bridge with its line,
// in a folder of the test's. The bridge stops with it.
struct OfflineBridgeWorld {
    QTemporaryDir dir;
    std::string tor;  // DUDIRID_ENTER_OFFLINE_NETWORK sets it
    std::unique_ptr<LocalObfs4Bridge> bridge;
    std::string line;  // as tor wrote it, without "Bridge"
    // Starts the bridge and waits for its line: empty when it is ready,
    // else why not.
    std::string start_bridge();
    void stop() {
        if (bridge)
            bridge->stop();
    }
};

// A bridge line with some bytes of its cert changed: still 70 base64
// characters of 52 bytes, so only the handshake can tell.
std::string with_corrupted_cert(const std::string& line);

}  // namespace dudirid::test
