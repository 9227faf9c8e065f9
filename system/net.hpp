#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/listener.hpp"

// Stream sockets that never block: the window's event loop waits for them;
// and who holds the TCP sockets of the machine.
namespace dudirid {

// An address and port of a TCP socket; an IPv4 address is kept as its
// IPv4-mapped IPv6 address (::ffff:a.b.c.d), as a socket that takes both
// families sees it.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    int port = 0;
    bool operator==(const Endpoint&) const = default;
    bool is_loopback() const;
};

// The numeric address of a TCP listener ("localhost" is 127.0.0.1); nothing
// for a name, a unix socket or "auto".
std::optional<Endpoint> endpoint_of(const Listener& where);

// A TCP socket as the kernel lists it.
struct SocketEntry {
    Endpoint local;
    Endpoint remote;
    int state = 0;  // the kernel's TCP state: 1 established, 6 time-wait, 10 listening
    uid_t uid = 0;  // who made the socket, or accepted the connection
    ino_t inode = 0;
};

// Who holds the sockets that would take a connection to `to`: those
// listening on its very address, or else those listening on the wildcard
// address of its port (for IPv4 an IPv4 one before an IPv6 one that takes
// both families), as the kernel chooses. Empty when none listens.
std::vector<SocketEntry> listeners(const std::vector<SocketEntry>& sockets, const Endpoint& to);
std::vector<uid_t> listener_uids(const std::vector<SocketEntry>& sockets, const Endpoint& to);

// Who holds the server's end of the connection from `client` to `server`
// (time-wait sockets, which name no one, left out): every uid listed for
// it, empty when it is not listed.
std::vector<SocketEntry> server_ends(const std::vector<SocketEntry>& sockets,
                                     const Endpoint& server, const Endpoint& client);
std::vector<uid_t> connection_uids(const std::vector<SocketEntry>& sockets, const Endpoint& server,
                                   const Endpoint& client);

// Starts connecting to `where` (a numeric address, "localhost", or a unix
// socket) with a socket that is non-blocking and close-on-exec. Returns the
// socket, with `connected` telling whether the connection is already made or
// still being made; or -1 with `error` (an errno value) when it failed at
// once. Names other than "localhost" are not looked up: that would block.
int start_connect(const Listener& where, bool& connected, int& error);

// For a socket whose connection was still being made and that has become
// writable: 0 once connected, else why it failed (an errno value).
int connect_error(int fd);

// The two ends of a connected TCP socket, as the kernel lists them.
std::optional<Endpoint> local_endpoint(int fd);
std::optional<Endpoint> peer_endpoint(int fd);

// Who made the listening end of a connected unix socket, and in which
// process (SO_PEERCRED).
struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};
std::optional<PeerCredentials> unix_peer(int fd);

// The kernel's TCP sockets, asked through its socket-diagnostics netlink
// interface, which looks up exactly what is asked (reading /proc/net/tcp
// makes the kernel walk its whole connection table, milliseconds each
// time). Nothing when the kernel cannot be asked.
//
// Every listening socket, IPv4 and IPv6, on `port`.
std::optional<std::vector<SocketEntry>> listening_sockets(int port);
// The server's end of the connection from `client` to `server`: empty when
// there is none.
std::optional<std::vector<SocketEntry>> connection_sockets(const Endpoint& server,
                                                           const Endpoint& client);

enum class ReadStatus {
    Data,   // something was added, the peer may send more
    Again,  // nothing to read now
    End,    // the peer closed its side (after what was added)
    Full,   // the buffer holds more than `cap` bytes; the rest is left unread
    Error,  // the connection failed
};

// Appends what can be read now without blocking, at most one byte beyond
// `cap` in all, so a peer that floods cannot make the program read on.
ReadStatus read_available(int fd, std::string& buffer, std::size_t cap);

// Sends all of `data` without blocking and without SIGPIPE; false when the
// socket does not take all of it at once (a fresh connection always takes a
// short command).
bool send_now(int fd, std::string_view data);

}  // namespace dudirid
