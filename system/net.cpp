#include "system/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/fd.hpp"

namespace dudirid {

namespace {

// The address to connect to; false with `error` set when there is none.
bool socket_address(const Listener& where, sockaddr_storage& addr, socklen_t& len, int& error) {
    std::memset(&addr, 0, sizeof addr);
    if (where.kind == Listener::Kind::Unix) {
        auto* un = reinterpret_cast<sockaddr_un*>(&addr);
        if (where.path.size() >= sizeof un->sun_path) {
            error = ENAMETOOLONG;
            return false;
        }
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, where.path.c_str(), where.path.size() + 1);
        len = sizeof(sockaddr_un);
        return true;
    }
    if (where.kind != Listener::Kind::Tcp || where.port <= 0 || where.port > 65535) {
        error = EINVAL;
        return false;
    }
    const std::string host = where.host == "localhost" ? "127.0.0.1" : where.host;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(where.port));
        len = sizeof(sockaddr_in);
        return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(where.port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    error = EADDRNOTAVAIL;
    return false;
}

}  // namespace

int start_connect(const Listener& where, bool& connected, int& error) {
    connected = false;
    error = 0;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!socket_address(where, addr, len, error))
        return -1;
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
    if (errno == EINPROGRESS)
        return fd.release();
    // A unix socket answers EAGAIN when its listener's queue is full: it
    // takes no connection now, which is what "closed" means to the user.
    error = errno;
    return -1;
}

int connect_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

namespace {

std::optional<Endpoint> endpoint_from(const sockaddr_storage& addr) {
    Endpoint e;
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        e.address[10] = 0xff;
        e.address[11] = 0xff;
        std::memcpy(e.address.data() + 12, &v4->sin_addr, 4);
        e.port = ntohs(v4->sin_port);
        return e;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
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

std::optional<uid_t> unix_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

ReadStatus read_available(int fd, std::string& buffer, std::size_t cap) {
    bool added = false;
    for (;;) {
        if (buffer.size() > cap)
            return ReadStatus::Full;
        char chunk[4096];
        const std::size_t room = std::min(sizeof chunk, cap + 1 - buffer.size());
        ssize_t n = ::read(fd, chunk, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return added ? ReadStatus::Data : ReadStatus::Again;
            return ReadStatus::Error;
        }
        if (n == 0)
            return ReadStatus::End;
        buffer.append(chunk, static_cast<std::size_t>(n));
        added = true;
    }
}

bool send_now(int fd, std::string_view data) {
    while (!data.empty()) {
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
