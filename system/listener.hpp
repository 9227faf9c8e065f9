#pragma once

#include <string>

namespace dudirid {

// Where a port of tor listens, as the torrc gives it.
struct Listener {
    enum class Kind { Tcp, Unix, Auto };
    Kind kind = Kind::Tcp;
    std::string host;  // Tcp: the address as written, without brackets
    int port = 0;      // Tcp
    std::string path;  // Unix

    // "127.0.0.1:9050", "[::1]:9050", "unix:/run/tor/socks", "auto".
    std::string text() const {
        switch (kind) {
            case Kind::Unix:
                return "unix:" + path;
            case Kind::Auto:
                return host.empty() ? "auto" : host + ":auto";
            case Kind::Tcp:
                break;
        }
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        return shown + ":" + std::to_string(port);
    }
    bool operator==(const Listener&) const = default;
};

}  // namespace dudirid
