#pragma once
// A tor control port for tests, served from the test's own event loop, so it
// only gets to answer while the code under test leaves the loop free.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system_support.hpp"

namespace dudirid::test {

// A control port served from this test's own event loop, so it only gets
// to answer while the probe leaves the loop free. Each connection is one
// peer: `greeting` on accept, then `answer` for every line received, with
// whatever is left to send written as the socket takes it.
class FakeControlPort : public QObject {
  public:
    struct Peer {
        bool close_at_once = false;
        // As root: connections are taken as nobody, as by a process of
        // another user that shares the listening socket.
        bool accept_as_nobody = false;
        std::string greeting;
        std::size_t flood = 0;  // this many more bytes of '0' after the greeting
        // Given the line (without CR LF): what to send back; `close` ends the
        // connection after it.
        std::function<std::string(const std::string& line, bool& close)> answer;
    };

    explicit FakeControlPort(Peer peer) : peer_(std::move(peer)) {
        fd_ = hold_loopback_port(true, port_);
        auto* n = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(n, &QSocketNotifier::activated, this, [this] { accept_one(); });
    }
    // The same on a unix socket at `path`, as tor's ControlSocket.
    FakeControlPort(Peer peer, const std::string& path) : peer_(std::move(peer)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0)
            qFatal("cannot listen on %s", path.c_str());
        auto* n = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(n, &QSocketNotifier::activated, this, [this] { accept_one(); });
    }
    ~FakeControlPort() override {
        connections_.clear();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Sends `bytes` on every open connection (an event tor sends unasked).
    void push(const std::string& bytes) {
        for (auto& c : connections_)
            if (c->reads->isEnabled()) {
                c->out += bytes;
                c->writes->setEnabled(true);
            }
    }
    // Ends every open connection, as a tor that goes away.
    void close_all() {
        for (auto& c : connections_)
            if (c->reads->isEnabled())
                drop(c.get());
    }
    // Connections open now.
    int open_count() const {
        return int(std::count_if(connections_.begin(), connections_.end(),
                                 [](const auto& c) { return c->reads->isEnabled(); }));
    }
    // Everything the probe sent, over all connections.
    std::string received;
    int accepted = 0;

  private:
    struct Connection {
        int fd = -1;
        std::string out;
        std::size_t flood = 0;
        std::string in;
        std::unique_ptr<QSocketNotifier> reads, writes;
        bool closing = false;
        ~Connection() {
            reads.reset();
            writes.reset();
            if (fd >= 0)
                ::close(fd);
        }
    };

    void accept_one() {
        int fd = -1;
        {
            std::optional<NotRoot> nobody;
            if (peer_.accept_as_nobody)
                nobody.emplace();
            fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        if (fd < 0)
            return;
        ++accepted;
        if (peer_.close_at_once) {
            ::close(fd);
            return;
        }
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        c->out = peer_.greeting;
        c->flood = peer_.flood;
        Connection* raw = c.get();
        c->reads = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        c->writes = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(c->reads.get(), &QSocketNotifier::activated, this, [this, raw] { read(raw); });
        connect(c->writes.get(), &QSocketNotifier::activated, this, [this, raw] { write(raw); });
        connections_.push_back(std::move(c));
    }

    void read(Connection* c) {
        char buf[4096];
        ssize_t n = ::read(c->fd, buf, sizeof buf);
        if (n <= 0) {
            drop(c);
            return;
        }
        received.append(buf, static_cast<std::size_t>(n));
        c->in.append(buf, static_cast<std::size_t>(n));
        std::size_t end;
        while (peer_.answer && (end = c->in.find("\r\n")) != std::string::npos) {
            std::string line = c->in.substr(0, end);
            c->in.erase(0, end + 2);
            bool close = false;
            c->out += peer_.answer(line, close);
            c->closing = c->closing || close;
        }
        c->writes->setEnabled(true);
    }

    void write(Connection* c) {
        while (c->out.size() < 65536 && c->flood > 0) {
            std::size_t n = std::min<std::size_t>(c->flood, 65536);
            c->out.append(n, '0');
            c->flood -= n;
        }
        if (!c->out.empty()) {
            ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                drop(c);
                return;
            }
            if (n > 0)
                c->out.erase(0, static_cast<std::size_t>(n));
        }
        if (c->out.empty() && c->flood == 0) {
            c->writes->setEnabled(false);
            if (c->closing)
                drop(c);
        }
    }

    void drop(Connection* c) {
        c->reads->setEnabled(false);
        c->writes->setEnabled(false);
        ::shutdown(c->fd, SHUT_RDWR);
    }

    Peer peer_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace dudirid::test
