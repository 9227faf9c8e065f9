#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/tor_status.hpp"

// Stream sockets that never block: the window's event loop waits for them.
namespace dudirid {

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

// Who made the listening end of a connected unix socket (SO_PEERCRED).
std::optional<uid_t> unix_peer_uid(int fd);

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
