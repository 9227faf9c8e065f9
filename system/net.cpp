/*
 * Opens stream sockets that never make the caller wait, moves bytes over them, and finds out which
 * users hold the machine's TCP sockets. A connection begins in start_connect, is settled by
 * connect_error once the socket is writable, and is then used through send_now and read_available.
 * Addresses from text, from socket calls and from netlink answers are all turned into the same
 * 16-byte Endpoint, so a plain comparison matches them whatever their source. listening_sockets
 * and connection_sockets fetch entries from the kernel through ask_kernel, while listeners and
 * server_ends pick from a list they are given and make no system call.
 */
#include "system/net.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "system/fd.hpp"

namespace dudirid {

namespace {

// The 4 bytes of an IPv4 address (network order) as an endpoint.
Endpoint mapped_v4(const void* v4, int port) {
    Endpoint e;
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, v4, 4);
    e.port = port;
    return e;
}

// Tests the 12-byte mapped prefix. The IPv6 wildcard and ::1 have zeros at bytes 10 and 11, so
// they count as IPv6.
bool is_v4(const Endpoint& e) {
    static constexpr unsigned char PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(e.address.data(), PREFIX, 12) == 0;
}

// The address to connect to; false with `error` set when there is none.
bool socket_address(const Listener& where, sockaddr_storage& addr, socklen_t& len, int& error) {
    // Zeroing everything first leaves the fields not set below, such as the IPv6 flow and scope,
    // at zero.
    std::memset(&addr, 0, sizeof addr);
    if (where.kind == Listener::Kind::Unix) {
        auto* un = reinterpret_cast<sockaddr_un*>(&addr);
        // The path needs room for its final NUL: with Linux's 108-byte sun_path, 107 characters
        // fit and 108 are refused rather than cut short, which would name another socket.
        if (where.path.size() >= sizeof un->sun_path) {
            error = ENAMETOOLONG;
            return false;
        }
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, where.path.c_str(), where.path.size() + 1);
        len = sizeof(sockaddr_un);
        return true;
    }
    // endpoint_of makes the same checks but answers nothing for every failure; testing here first
    // keeps EINVAL for a bad kind or port and leaves EADDRNOTAVAIL for a host that is not numeric.
    if (where.kind != Listener::Kind::Tcp || where.port <= 0 || where.port > 65535) {
        error = EINVAL;
        return false;
    }
    const std::optional<Endpoint> to = endpoint_of(where);
    if (!to) {
        error = EADDRNOTAVAIL;
        return false;
    }
    // A mapped address goes out as a real AF_INET one, made of its last 4 bytes. The family set
    // here also decides which kind of socket start_connect creates.
    if (is_v4(*to)) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, to->address.data() + 12, 4);
        v4->sin_port = htons(static_cast<std::uint16_t>(to->port));
        len = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, to->address.data(), 16);
        v6->sin6_port = htons(static_cast<std::uint16_t>(to->port));
        len = sizeof(sockaddr_in6);
    }
    return true;
}

}  // namespace

bool Endpoint::is_loopback() const {
    if (is_v4(*this))
        return address[12] == 127;
    static constexpr std::array<unsigned char, 16> LOOPBACK6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
    return address == LOOPBACK6;
}

std::optional<Endpoint> endpoint_of(const Listener& where) {
    if (where.kind != Listener::Kind::Tcp || where.port <= 0 || where.port > 65535)
        return std::nullopt;
    // inet_pton reads numeric text and never resolves names, so "localhost" must be replaced
    // before it is parsed.
    const std::string host = where.host == "localhost" ? "127.0.0.1" : where.host;
    unsigned char v4[4];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1)
        return mapped_v4(v4, where.port);
    Endpoint e;
    if (::inet_pton(AF_INET6, host.c_str(), e.address.data()) != 1)
        return std::nullopt;
    e.port = where.port;
    return e;
}

std::vector<SocketEntry> listeners(const std::vector<SocketEntry>& sockets, const Endpoint& to) {
    // The kernel prefers a socket on the very address, then an IPv4 one on
    // the wildcard address, then an IPv6 one that also takes IPv4.
    const Endpoint any6{{}, to.port};
    const unsigned char zero[4] = {0, 0, 0, 0};
    const Endpoint any4 = mapped_v4(zero, to.port);
    std::vector<Endpoint> tiers{to};
    if (is_v4(to))
        tiers.push_back(any4);
    tiers.push_back(any6);
    for (const Endpoint& local : tiers) {
        std::vector<SocketEntry> found;
        for (const SocketEntry& e : sockets)
            if (e.state == TCP_LISTEN && e.local == local)
                found.push_back(e);
        // The first tier with a match ends the search, so a listener on the exact address hides
        // those on a wildcard. Several entries can come back, since sockets may share one address
        // and port.
        if (!found.empty())
            return found;
    }
    return {};
}

std::vector<SocketEntry> server_ends(const std::vector<SocketEntry>& sockets,
                                     const Endpoint& server, const Endpoint& client) {
    std::vector<SocketEntry> found;
    // The direction matters: on one machine the client's own socket is listed too, with local and
    // remote swapped, and must not be taken for the server's end.
    for (const SocketEntry& e : sockets)
        if (e.state != TCP_TIME_WAIT && e.state != TCP_LISTEN && e.local == server &&
            e.remote == client)
            found.push_back(e);
    return found;
}

namespace {

// Keeps one uid per entry, in order and with duplicates, so the result is empty exactly when no
// entry matched.
std::vector<uid_t> uids_of(const std::vector<SocketEntry>& entries) {
    std::vector<uid_t> uids;
    for (const SocketEntry& e : entries)
        uids.push_back(e.uid);
    return uids;
}

}  // namespace

std::vector<uid_t> listener_uids(const std::vector<SocketEntry>& sockets, const Endpoint& to) {
    return uids_of(listeners(sockets, to));
}

std::vector<uid_t> connection_uids(const std::vector<SocketEntry>& sockets, const Endpoint& server,
                                   const Endpoint& client) {
    return uids_of(server_ends(sockets, server, client));
}

int start_connect(const Listener& where, bool& connected, int& error) {
    connected = false;
    error = 0;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!socket_address(where, addr, len, error))
        return -1;
    // Fd owns the socket until release() hands it to the caller, so the failing returns below
    // close it.
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = errno;
        return -1;
    }
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        connected = true;
        return fd.release();
    }
    // The connection is still being made: `connected` stays false, and the caller waits until the
    // socket is writable, then calls connect_error.
    if (errno == EINPROGRESS)
        return fd.release();
    // A unix socket answers EAGAIN when its listener's queue is full: it
    // takes no connection now, which is what "closed" means to the user.
    error = errno;
    return -1;
}

// Reading SO_ERROR also clears it, so a failure is reported once and a second call could return 0.
// Keep the first result. If the query itself fails, its errno is returned in the same way.
int connect_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

namespace {

// Other families, such as a unix socket's, give nothing, so local_endpoint and peer_endpoint
// answer nothing for them as they do for a failed call.
std::optional<Endpoint> endpoint_from(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        return mapped_v4(&v4->sin_addr, ntohs(v4->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        Endpoint e;
        std::memcpy(e.address.data(), &v6->sin6_addr, 16);
        e.port = ntohs(v6->sin6_port);
        return e;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Endpoint> local_endpoint(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::nullopt;
    return endpoint_from(addr);
}

std::optional<Endpoint> peer_endpoint(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::nullopt;
    return endpoint_from(addr);
}

std::optional<PeerCredentials> unix_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The length is checked as well, so a shorter answer is not passed on as zeros, where uid 0
    // would read as root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return PeerCredentials{cred.uid, cred.pid};
}

namespace {

// The message as it is sent: the request directly follows the netlink header, and the size of the
// whole struct is its nlmsg_len.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

SocketEntry entry_from(const inet_diag_msg& m) {
    // The family is read from the answer itself, not from the request. An IPv4 address fills just
    // the first of the four words; ports arrive in network order and are kept in host order.
    auto endpoint = [&](const __be32(&address)[4], __be16 port) {
        if (m.idiag_family == AF_INET)
            return mapped_v4(&address[0], ntohs(port));
        Endpoint e;
        std::memcpy(e.address.data(), address, 16);
        e.port = ntohs(port);
        return e;
    };
    SocketEntry entry;
    entry.local = endpoint(m.id.idiag_src, m.id.idiag_sport);
    entry.remote = endpoint(m.id.idiag_dst, m.id.idiag_dport);
    entry.state = m.idiag_state;
    entry.uid = m.idiag_uid;
    entry.inode = m.idiag_inode;
    return entry;
}

// Sends one request and gathers the sockets of the answer: all of a dump's
// parts up to its end, or the one answer of a lookup, where "no such socket"
// is an empty answer. False when the kernel cannot be asked.
bool ask_kernel(const inet_diag_req_v2& request, bool dump, std::vector<SocketEntry>& out) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return false;
    // The kernel answers at once; the limit only guards against the unknown.
    const timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // With NLM_F_DUMP the kernel walks its sockets and sends many parts ended by NLMSG_DONE;
    // without it, it looks up the single socket named by the request.
    message.header.nlmsg_flags =
        static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.header.nlmsg_seq = 1;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return false;
    std::vector<char> buffer(32768);
    for (;;) {
        // Each recv takes one whole datagram, which can hold several parts. When the one-second
        // limit runs out recv fails with EAGAIN, which ends in false like any other error.
        ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // The parts one after the other, each aligned to 4 bytes.
        std::size_t at = 0;
        const std::size_t end = static_cast<std::size_t>(n);
        while (at + sizeof(nlmsghdr) <= end) {
            nlmsghdr header{};
            std::memcpy(&header, buffer.data() + at, sizeof header);
            // A length below the header's own size would make body_len wrap around, and one past
            // `end` would read beyond the bytes received, so either gives up on the whole answer.
            if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > end)
                return false;
            const char* body = buffer.data() + at + NLMSG_HDRLEN;
            const std::size_t body_len = header.nlmsg_len - NLMSG_HDRLEN;
            // Moves on before the checks below, so their `continue` reaches the next part instead
            // of looping on this one. A length of 74 advances by 76; the padding can take `at`
            // past `end`, which the loop condition handles.
            at += NLMSG_ALIGN(header.nlmsg_len);
            if (header.nlmsg_seq != 1)
                continue;
            if (header.nlmsg_type == NLMSG_DONE)
                return true;
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                if (body_len < sizeof error)
                    return false;
                std::memcpy(&error, body, sizeof error);
                // In a lookup, ENOENT means that no such socket exists, a valid empty answer. In a
                // dump any error part is a failure, and entries already put in `out` must then be
                // ignored, as both callers do.
                return !dump && error.error == -ENOENT;
            }
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_len < sizeof(inet_diag_msg))
                continue;
            inet_diag_msg m{};
            std::memcpy(&m, body, sizeof m);
            out.push_back(entry_from(m));
        }
        // A lookup's answer has no NLMSG_DONE after it, so waiting for another datagram would run
        // into the timeout.
        if (!dump)
            return true;
    }
}

// An endpoint in a request's own form for its family.
void put(const Endpoint& e, bool v4, __be32 (&address)[4], __be16& port) {
    if (v4)
        std::memcpy(&address[0], e.address.data() + 12, 4);
    else
        std::memcpy(address, e.address.data(), 16);
    port = htons(static_cast<std::uint16_t>(e.port));
}

}  // namespace

std::optional<std::vector<SocketEntry>> listening_sockets(int port) {
    std::vector<SocketEntry> out;
    // One request covers one family, so two dumps are needed; if either fails there is no result
    // at all, rather than a partial list that looks complete.
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        // The field is a bit mask indexed by state: TCP_LISTEN is 10, so this is 1 << 10 = 1024.
        request.idiag_states = 1U << TCP_LISTEN;
        request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
        request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        std::vector<SocketEntry> found;
        if (!ask_kernel(request, true, found))
            return std::nullopt;
        // The port is checked again here, so the result holds to `port` even if the dump brings
        // other listeners.
        for (const SocketEntry& e : found)
            if (e.local.port == port)
                out.push_back(e);
    }
    return out;
}

std::optional<std::vector<SocketEntry>> connection_sockets(const Endpoint& server,
                                                           const Endpoint& client) {
    // A request carries one family for both ends, so IPv4 form is used only when both are IPv4.
    // Otherwise both are written as 16 bytes, an IPv4 one in its mapped form.
    const bool v4 = is_v4(server) && is_v4(client);
    inet_diag_req_v2 request{};
    request.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    put(server, v4, request.id.idiag_src, request.id.idiag_sport);
    put(client, v4, request.id.idiag_dst, request.id.idiag_dport);
    // This value tells the kernel not to compare cookies; any other would have to match the cookie
    // of the socket found.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::vector<SocketEntry> found;
    if (!ask_kernel(request, false, found))
        return std::nullopt;
    return found;
}

ReadStatus read_available(int fd, std::string& buffer, std::size_t cap) {
    bool added = false;
    for (;;) {
        if (buffer.size() > cap)
            return ReadStatus::Full;
        char chunk[4096];
        // Allowing one byte beyond `cap` is how too much is told from exactly enough. With cap 10
        // and 8 bytes held, room is 3: reading 2 gives 10, which is allowed, and reading 3 gives
        // 11, which is Full on the next turn.
        const std::size_t room = std::min(sizeof chunk, cap + 1 - buffer.size());
        ssize_t n = ::read(fd, chunk, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return added ? ReadStatus::Data : ReadStatus::Again;
            return ReadStatus::Error;
        }
        // End is returned even if this call added bytes first, and so is Error above, so the
        // caller should look at the buffer whatever the status.
        if (n == 0)
            return ReadStatus::End;
        buffer.append(chunk, static_cast<std::size_t>(n));
        added = true;
    }
}

bool send_now(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_DONTWAIT makes this one call non-blocking whatever the socket's own mode. A send may
        // take only part of the data, so the loop goes on with the rest; on false, an unknown
        // first part may already have been sent.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace dudirid
