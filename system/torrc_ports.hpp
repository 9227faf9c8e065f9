#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/listener.hpp"

// Where the local tor's ports and cookie should be, read from the live torrc
// as tor combines it with its defaults file. %include is not followed.
namespace dudirid {

// The most the program reads of a torrc.
inline constexpr std::size_t MAX_TORRC_BYTES = 1 << 20;
// The group whose members may read the cookie of Debian's tor service.
inline constexpr const char* TOR_SERVICE_GROUP = "debian-tor";

// One option line of a torrc: "+Name" appends to what an earlier file set,
// "/Name" clears it.
struct TorrcLine {
    std::string key;
    std::string value;
    char prefix = 0;  // 0, '+' or '/'
};

// Option lines in file order: comments, blank lines and line continuations
// handled as tor reads them. %include is not followed.
std::vector<TorrcLine> parse_torrc_lines(std::string_view text);

// The values an option ends up with when `defaults` is read before `torrc`:
// the torrc's lines of an option replace those of the defaults file unless
// they begin with "+"; within one file the lines add up. Option names are
// compared without regard to case. A single-valued option takes the last.
std::vector<std::string> option_values(const std::vector<TorrcLine>& defaults,
                                       const std::vector<TorrcLine>& torrc, std::string_view key);

// The ports of one kind from the values of SocksPort or ControlPort: "0"
// entries dropped, a bare port number on 127.0.0.1, flags after the address
// ignored. Entries that are no address at all are dropped too.
std::vector<Listener> parse_port_values(const std::vector<std::string>& values);

// The unix sockets of ControlSocket values: a path, or "unix:" and a path
// (quoted or not), flags after it ignored; "0" entries and paths that are
// not absolute dropped.
std::vector<Listener> parse_socket_values(const std::vector<std::string>& values);

// Where tor's ports are, after both files.
struct TorPorts {
    std::vector<Listener> socks;    // empty: "SocksPort 0"
    std::vector<Listener> control;  // empty: no control port
    // ControlSocket: tor opens these beside its control ports (Debian's
    // service: /run/tor/control, with no control port).
    std::vector<Listener> control_sockets;
    // Where tor keeps its authentication cookie; empty when cookie
    // authentication is off.
    std::string cookie_file;
    // ControlPortWriteToFile: where tor writes the ports it chose for
    // "ControlPort auto".
    std::string control_port_file;
    // User: whom tor runs as once it has opened its ports; empty when not set.
    std::string user;
};

// The combined ports of `defaults_text` and `torrc_text`: SocksPort defaults
// to 127.0.0.1:9050, the cookie lies in DataDirectory (default /var/lib/tor)
// as control_auth_cookie unless CookieAuthFile says otherwise.
TorPorts torrc_ports(std::string_view defaults_text, std::string_view torrc_text);

// "auto" control ports replaced by the "PORT=addr:port" lines tor wrote into
// its ControlPortWriteToFile; kept as they are when there are none.
void resolve_auto_control(TorPorts& ports, std::string_view port_file_text);

// The torrc's ports, read without sudo: nothing when the torrc exists but
// cannot be read. A missing torrc counts as an empty one, as for tor; a
// missing or unreadable defaults file counts as empty too. The port file of
// "ControlPort auto" is read only as read_owned_file allows, with tor's users
// (tor_uids) as its owners.
std::optional<TorPorts> read_tor_ports(const std::string& torrc_path,
                                       const std::string& defaults_path);

// tor's authentication cookie (32 bytes), or nothing.
std::optional<std::string> read_cookie(const std::string& path);

// Whether this process has the group `name` (effective or supplementary).
bool in_group(const std::string& name);

// Whether this process may read tor's cookie at `path`: the file opens for
// reading; or, while it is not there (tor does not run), the process is
// root or in TOR_SERVICE_GROUP, whom Debian's tor lets read it. True also
// without a cookie (empty `path`): nothing to read then.
bool may_read_cookie(const std::string& path);

// Where the program reaches tor's control connection, the same for the
// status line and the bridges follow-up: the torrc's control ports; without
// one, the ControlSocket of the torrc or the service's defaults file
// ("ControlSocket 0" turns it off), when the program may read the cookie.
struct ControlPlaces {
    // In the order to try; a port tor picks itself ("auto") stays, unknown.
    std::vector<Listener> listeners;
    // The sockets are there, but their cookie is for root and tor's group:
    // `listeners` holds them, not to be used.
    bool no_access = false;
};
ControlPlaces control_places(const TorPorts& ports);

}  // namespace dudirid
