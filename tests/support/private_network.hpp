#pragma once

// A small private tor network for the end-to-end tests, offline: 3
// directory authorities voting every 10 s, 2 exits and 2 middles, all on
// loopback in this process's own loopback-only network namespace
// (loopback_network.hpp), plus a local web server; the torrc lines a tor of
// the test needs to join it; fetching a page through a SOCKS port; and a
// blocking control connection to ask a tor and wait for its events. Every
// tor and the web server stop by their pids when the fixture goes, and die
// with the test besides (the parent-death signal, __OwningControllerProcess).

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "loopback_network.hpp"
#include "system/control_protocol.hpp"
#include "system/fd.hpp"

// Root, tor, tor-gencert, curl and python3, then this process in its own
// network namespace with only loopback. Skips with a clear message without
// them (fails under CI=true). For initTestCase; `tools` gets their paths.
#define DUDIRID_ENTER_PRIVATE_NETWORK(tools)                                                  \
    do {                                                                                      \
        DUDIRID_REQUIRE_ROOT(                                                                 \
            "needs root: the private tor network runs in a network namespace with loopback "  \
            "only");                                                                          \
        tools = dudirid::test::PrivateNetworkTools::find();                                   \
        DUDIRID_REQUIRE(!tools.tor.empty(), "tor (a test package) is not installed");         \
        DUDIRID_REQUIRE(!tools.tor_gencert.empty(),                                           \
                        "tor-gencert (in the test package tor) is not installed");            \
        DUDIRID_REQUIRE(!tools.curl.empty(), "curl (a test package) is not installed");       \
        DUDIRID_REQUIRE(!tools.python3.empty(), "python3 (a test package) is not installed"); \
        DUDIRID_ENTER_LOOPBACK_NETWORK();                                                     \
    } while (false)

namespace dudirid::test {

using Millis = std::chrono::milliseconds;

struct PrivateNetworkTools {
    std::string tor, tor_gencert, curl, python3;
    // Each from PATH, empty when missing.
    static PrivateNetworkTools find();
};

// A control connection of a test to a tor on 127.0.0.1, logged in with a
// password. It waits, up to a time limit, where the program never would.
class ControlClient {
  public:
    // Connects and logs in, trying again while the port is not open yet,
    // up to `timeout`. Empty once logged in, else why not.
    std::string open(int port, const std::string& password, Millis timeout = Millis(30000));
    bool is_open() const { return fd_.get() >= 0; }
    // Sends one command (CR LF added) and waits for its reply; nothing when
    // the connection failed or none came in time. Events that come
    // meanwhile are kept for wait_event.
    std::optional<ControlMessage> command(const std::string& line, Millis timeout = Millis(10000));
    // "GETINFO key": its lines; nothing on an error.
    std::optional<std::vector<std::string>> getinfo(const std::string& key,
                                                    Millis timeout = Millis(10000));
    // The first event, kept or coming within `timeout`, that `match` takes;
    // it and the events kept before it are taken out.
    std::optional<ControlMessage> wait_event(
        const std::function<bool(const ControlMessage&)>& match, Millis timeout);
    // Waits for "GETINFO status/bootstrap-phase" to say PROGRESS=100. The
    // last phase tor gave, as it gave it.
    std::string wait_bootstrapped(Millis timeout);

  private:
    // Reads what comes until `deadline` at most; false once the
    // connection failed.
    bool receive(std::chrono::steady_clock::time_point deadline);

    Fd fd_;
    ControlReader reader_{MAX_CONTROL_LINE_BYTES, 1024 * 1024};
    std::deque<ControlMessage> replies_, events_;
};

// The lines of "GETINFO circuit-status" and a circuit's id: the
// fingerprints of its hops in order; nothing when it is not listed.
std::optional<std::vector<std::string>> circuit_hops(const std::vector<std::string>& status,
                                                     const std::string& id);

// What curl did: its exit status (999 when it could not run), the page's
// body, and what it printed on failure.
struct Fetched {
    int rc = 0;
    std::string body;
    std::string errors;
};
// Fetches `url` through the SOCKS port on 127.0.0.1 (names resolved by the
// far end), giving up after `timeout`.
Fetched fetch(const std::string& curl, int socks_port, const std::string& url,
              std::chrono::seconds timeout = std::chrono::seconds(30));

// python3's http.server on 127.0.0.1:PORT, serving one known page from the
// folder `dir` (made here).
class LocalWebServer {
  public:
    LocalWebServer(const std::string& python3, const std::string& dir, int port);
    ~LocalWebServer() { stop(); }
    LocalWebServer(const LocalWebServer&) = delete;
    LocalWebServer& operator=(const LocalWebServer&) = delete;
    // Waits until it takes connections; empty then, else why not.
    std::string wait_ready(Millis timeout);
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The page's text, with a random part no other page has.
    const std::string& page() const { return page_; }
    void stop();

  private:
    std::string dir_;
    int port_;
    std::string page_;
    pid_t pid_ = -1;
};

enum class RouterRole { Authority, Exit, Middle };

struct Router {
    std::string nickname;
    std::string fingerprint;  // 40 hexadecimal digits, upper case
    RouterRole role;
    int or_port;
    int control_port;
    std::string dir;  // its folder: torrc, tor.out, notice.log, data/
};

// The network, in the folder `dir` (the test's temporary folder). Its
// ports: 5100-5399 for the routers, 5500 for the web server; a tor of the
// test takes others.
class PrivateNetwork {
  public:
    PrivateNetwork(PrivateNetworkTools tools, std::string dir);
    ~PrivateNetwork() { stop(); }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Makes the keys, starts the web server and the authorities, and the
    // relays once the authorities have published their first consensus.
    // Empty when all started, else why not.
    std::string start();
    // Waits until every authority and relay holds a consensus listing all
    // 7 routers and their microdescriptors: a tor started then bootstraps
    // on the whole network. Empty then, else what each had.
    std::string wait_ready(std::chrono::seconds timeout);

    // What a tor of the test needs to join the network: the authorities,
    // the testing options, no guards or vanguards and a short circuit build
    // timeout (the network is too small for them), and its end with this
    // process. `extra` follows: its own lines (own_lines) and any others.
    std::string client_torrc(const std::string& extra = {}) const;
    // A tor's own lines: DataDirectory `dir`/data (made here, owner only),
    // the SOCKS port (with ExtendedErrors; 0: none), the control port with
    // the network's password (control_password), no cookie, its notices in
    // `dir`/notice.log.
    std::string own_lines(const std::string& dir, int socks_port, int control_port) const;
    // A tor for onion services: the test adds its HiddenServiceDir and
    // HiddenServicePort lines as `extra`.
    std::string onion_service_torrc(const std::string& dir, int control_port,
                                    const std::string& extra) const {
        return client_torrc(own_lines(dir, 0, control_port) + extra);
    }
    // Starts a tor of the test from a torrc, in `dir` (made here).
    TorProcess start_tor(const std::string& dir, const std::string& torrc) const;

    const std::string& control_password() const { return password_; }
    const std::vector<Router>& routers() const { return routers_; }
    std::vector<Router> with_role(RouterRole role) const;
    const LocalWebServer& web() const { return *web_; }
    const PrivateNetworkTools& tools() const { return tools_; }
    // Every router's output and notices, for a failure message.
    std::string logs() const;
    void stop();

  private:
    std::string make_keys();
    std::string router_torrc(const Router& r) const;
    std::string start_router(const Router& r);

    PrivateNetworkTools tools_;
    std::string dir_;
    std::string password_;
    std::string hashed_password_;
    std::string dir_authorities_;  // the DirAuthority lines
    std::vector<Router> routers_;
    std::vector<TorProcess> tors_;
    std::optional<LocalWebServer> web_;
};

}  // namespace dudirid::test
