#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pluggable transports a bridge line can name, the Debian programs that
// serve them, and what can be found out about those programs before tor
// starts one: whether it is there, whether it answers tor's managed-proxy
// handshake, and whether tor's AppArmor profile lets tor start it.
namespace dudirid {

struct Transport {
    std::string name;     // as bridge lines write it: "obfs4"
    std::string package;  // the Debian package: "obfs4proxy"
    std::string program;  // where the package puts it: "/usr/bin/obfs4proxy"
    // Why it cannot be used here; empty when it can.
    std::string unavailable;
    // Shown in the Transports list; transports the same program serves too
    // (obfs2, obfs3, scramblesuit) are known but not listed.
    bool listed = true;
};

// obfs4, meek_lite, snowflake, webtunnel (not packaged), then the older
// transports of obfs4proxy.
const std::vector<Transport>& known_transports();
const Transport* find_transport(std::string_view name);

// What the managed-proxy handshake showed.
struct ProbeResult {
    enum class State {
        answers,  // "CMETHOD name socks5 addr:port"
        refuses,  // CMETHOD-ERROR, ENV-ERROR, VERSION-ERROR, or no method
        failed,   // could not start, ended, or was silent: `detail` says which
    };
    State state = State::failed;
    std::string detail;  // the program's own reason, or what went wrong
};

// Starts `program` the way tor starts a client transport
// (TOR_PT_MANAGED_TRANSPORT_VER=1, TOR_PT_CLIENT_TRANSPORTS=transport, a
// fresh owner-only TOR_PT_STATE_LOCATION, TOR_PT_EXIT_ON_STDIN_CLOSE=1),
// reads its answer for up to `limit`, then ends it and removes the state
// folder. Never throws.
ProbeResult probe_transport(const std::string& program, const std::string& transport,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether `path` is an executable regular file (after links).
bool is_executable_file(const std::string& path);

// Where tor's AppArmor rules live: the abstraction Debian's tor profile
// includes, and the local file where an admin adds to it.
inline constexpr const char* APPARMOR_TOR_ABSTRACTION = "/etc/apparmor.d/abstractions/tor";
inline constexpr const char* APPARMOR_TOR_LOCAL = "/etc/apparmor.d/local/system_tor";

// Whether the rules let tor execute `program`: nothing when the abstraction
// file does not exist (then no profile confines tor's programs). Rules of
// `local_path` count too. Paths are matched with AppArmor's globbing (*,
// **, ?, [...], {a,b}).
std::optional<bool> apparmor_allows(const std::string& abstraction_path,
                                    const std::string& local_path, const std::string& program);

// The rule that lets tor start `program`, for the admin to add to
// APPARMOR_TOR_LOCAL: "/opt/pt/obfs4proxy Pix,".
std::string apparmor_rule_for(const std::string& program);

// Whether an AppArmor path glob matches `path`.
bool apparmor_glob_matches(std::string_view glob, std::string_view path);

}  // namespace dudirid
