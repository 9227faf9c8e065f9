/*
 * Runs a local tor bridge for tests and hands out the line a client needs to use it.
 * start_bridge() builds the bridge, which makes its folder and torrc, then polls the file tor
 * writes until an obfs4 line with a cert appears. A separate helper damages such a line for tests
 * of a failing handshake.
 */
#include "offline_bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <chrono>
#include <sstream>
#include <thread>

namespace dudirid::test {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string bridge_torrc(const std::string& dir) {
    return "DataDirectory " + dir + "/data\n" +
           "BridgeRelay 1\n"
           "PublishServerDescriptor 0\n"
           "AssumeReachable 1\n"
           "ORPort 127.0.0.1:" +
           std::to_string(LocalObfs4Bridge::OR_PORT) +
           "\n"
           "ExtORPort auto\n"
           "ServerTransportPlugin obfs4 exec " +
           OBFS4PROXY +
           "\n"
           "ServerTransportListenAddr obfs4 127.0.0.1:" +
           std::to_string(LocalObfs4Bridge::OBFS4_PORT) +
           "\n"
           "SocksPort 0\n"
           "Nickname " +
           LocalObfs4Bridge::NICKNAME +
           "\n"
           "ContactInfo none\n"
           "Log notice file " +
           dir + "/notice.log\n" + "__OwningControllerProcess " + std::to_string(::getpid()) + "\n";
}

// Makes the owner-only folder `dir`, for the bridge's data.
const std::string& owner_only_folder(const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    // Handing `dir` back lets the constructor make the folder inside tor_'s initializer, before
    // tor_ is built.
    return dir;
}

}  // namespace

LocalObfs4Bridge::LocalObfs4Bridge(const std::string& tor, const std::string& dir)
    : dir_(dir), tor_(tor, owner_only_folder(dir), bridge_torrc(dir)) {}

std::string LocalObfs4Bridge::wait_for_line(std::string& why) {
    const std::string lines_file = dir_ + "/data/bridgelines";
    const auto deadline = SteadyClock::now() + 60s;
    // Ends early once tor has stopped, rather than using up the 60 s.
    while (SteadyClock::now() < deadline && tor_.running()) {
        std::istringstream in(read_text(lines_file));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("Bridge obfs4 ") && line.find("cert=") != std::string::npos)
                return line.substr(7);
        std::this_thread::sleep_for(100ms);
    }
    why = "the bridge wrote no ready line:\n" + tor_.output() + read_text(dir_ + "/notice.log");
    return {};
}

std::string OfflineBridgeWorld::start_bridge() {
    if (!dir.isValid())
        return "no temporary folder";
    bridge = std::make_unique<LocalObfs4Bridge>(tor, dir.filePath("bridge").toStdString());
    // Stays empty on success, which start_bridge() reports as ready.
    std::string why;
    line = bridge->wait_for_line(why);
    return why;
}

std::string with_corrupted_cert(const std::string& line) {
    const std::size_t at = line.find("cert=") + 5;
    const std::size_t end = line.find(' ', at);
    // The 70 characters carry no padding; "==" makes them 72, a multiple of 4, which decode to 52
    // bytes.
    QByteArray bytes =
        QByteArray::fromBase64(QByteArray::fromStdString(line.substr(at, end - at) + "=="));
    // First, middle and last byte of the 52. XOR with a nonzero value changes a byte whatever it
    // was.
    for (int i : {0, 30, 51})
        bytes[i] = char(bytes[i] ^ 0x5a);
    std::string out = line;
    out.replace(at, end - at, bytes.toBase64(QByteArray::OmitTrailingEquals).toStdString());
    return out;
}

}  // namespace dudirid::test
