#pragma once

// The end-to-end bridge tests' world: this process in a network namespace of
// its own with only a loopback device (loopback_network.hpp), a local obfs4
// bridge (tor with obfs4proxy) in it, and client tors, each stopped by its
// pid together with the transport programs it started.

#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "loopback_network.hpp"
#include "system/transports.hpp"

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
        DUDIRID_ENTER_LOOPBACK_NETWORK();                                                         \
    } while (false)

namespace dudirid::test {

inline constexpr const char* OBFS4PROXY = "/usr/bin/obfs4proxy";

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
