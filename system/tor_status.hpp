#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the status line says about the local tor: where its ports should be
// (read from the live torrc as tor combines it with its defaults file), what
// tor answered on its control port, and the line itself. Nothing here waits
// on a peer: the window's probe drives the sockets and hands the bytes in.
namespace dudirid {

// The file Debian's tor service reads before the torrc.
inline constexpr const char* TOR_SERVICE_DEFAULTS_TORRC =
    "/usr/share/tor/tor-service-defaults-torrc";
// The unit that runs Debian's tor.
inline constexpr const char* TOR_SERVICE_UNIT = "tor@default";
// Present while systemd runs the machine.
inline constexpr const char* SYSTEMD_RUNTIME_DIR = "/run/systemd/system";
// Parts of the status line are joined by this.
inline constexpr const char* STATUS_SEPARATOR = "  \u2022  ";
// The most the program reads from a peer in one reply, and of a torrc.
inline constexpr std::size_t MAX_REPLY_BYTES = 4096;
inline constexpr std::size_t MAX_TORRC_BYTES = 1 << 20;

// Where a port of tor listens, as the torrc gives it.
struct Listener {
    enum class Kind { Tcp, Unix, Auto };
    Kind kind = Kind::Tcp;
    std::string host;  // Tcp: the address as written, without brackets
    int port = 0;      // Tcp
    std::string path;  // Unix

    // "127.0.0.1:9050", "[::1]:9050", "unix:/run/tor/socks", "auto".
    std::string text() const;
    bool operator==(const Listener&) const = default;
};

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

// Where tor's ports are, after both files.
struct TorPorts {
    std::vector<Listener> socks;    // empty: "SocksPort 0"
    std::vector<Listener> control;  // empty: no control port
    // Where tor keeps its authentication cookie; empty when cookie
    // authentication is off.
    std::string cookie_file;
    // ControlPortWriteToFile: where tor writes the ports it chose for
    // "ControlPort auto".
    std::string control_port_file;
};

// The combined ports of `defaults_text` and `torrc_text`: SocksPort defaults
// to 127.0.0.1:9050, the cookie lies in DataDirectory (default /var/lib/tor)
// as control_auth_cookie unless CookieAuthFile says otherwise.
TorPorts torrc_ports(std::string_view defaults_text, std::string_view torrc_text);

// "auto" control ports replaced by the "PORT=addr:port" lines tor wrote into
// its ControlPortWriteToFile; kept as they are when there are none.
void resolve_auto_control(TorPorts& ports, std::string_view port_file_text);

// A file's bytes when it is a regular file that this process can read
// directly and no larger than `cap`; nothing otherwise. `missing` tells a
// file that is not there at all from one that could not be read.
std::optional<std::string> read_small_file(const std::string& path, std::size_t cap,
                                           bool* missing = nullptr);

// The torrc's ports, read without sudo: nothing when the torrc exists but
// cannot be read. A missing torrc counts as an empty one, as for tor; a
// missing or unreadable defaults file counts as empty too.
std::optional<TorPorts> read_tor_ports(const std::string& torrc_path,
                                       const std::string& defaults_path);

// tor's authentication cookie (32 bytes), or nothing.
std::optional<std::string> read_cookie(const std::string& path);

// How far a reply that arrives in pieces has got.
enum class ReplyState { Incomplete, Complete, NotTor };

// tor's answer to "PROTOCOLINFO 1".
struct ProtocolInfo {
    std::vector<std::string> methods;  // as tor lists them: "COOKIE", "HASHEDPASSWORD", …
    std::string cookie_file;
    std::string version;  // "0.4.9.11"
};

// Reads everything received so far as a reply to "PROTOCOLINFO 1". Complete
// once the "250 OK" line closes it; NotTor as soon as a byte does not fit
// tor's reply (its lines, in its order, nothing after the end, at most
// MAX_REPLY_BYTES).
ReplyState parse_protocolinfo(std::string_view received, ProtocolInfo& info);

// tor's "status/bootstrap-phase".
struct BootstrapPhase {
    int progress = 0;
    std::string tag;
    std::string summary;
};

// What came back for "AUTHENTICATE …" followed by "GETINFO
// status/bootstrap-phase".
struct BootstrapReply {
    bool authenticated = false;
    std::optional<BootstrapPhase> phase;
};

// Reads everything received so far after those two commands. Complete once
// tor refused the authentication, or once both replies are in; NotTor as
// for parse_protocolinfo.
ReplyState parse_bootstrap_reply(std::string_view received, BootstrapReply& reply);

// The value of one "status/bootstrap-phase=" reply line (without "250-"),
// or nothing when it is not in tor's format.
std::optional<BootstrapPhase> parse_bootstrap_phase(std::string_view line);

// "AUTHENTICATE <hex>\r\n" for a password's or cookie's bytes.
std::string authenticate_command(std::string_view secret);

// Process ids of the running processes called `name` (/proc/PID/comm),
// ended ones that wait to be reaped left out. It reads the list a few
// entries at a time, so a caller with an event loop can do other work in
// between.
class ProcessScan {
  public:
    ProcessScan(const std::string& proc_dir, std::string name);
    ~ProcessScan();
    ProcessScan(const ProcessScan&) = delete;
    ProcessScan& operator=(const ProcessScan&) = delete;
    // Reads up to `entries` more entries of the list; true once the whole
    // list is read.
    bool step(std::size_t entries);
    // After the last step: the matches in ascending order, or nothing when
    // the list could not be read.
    std::optional<std::vector<pid_t>> result() const;

  private:
    std::string proc_dir_;
    std::string name_;
    void* dir_ = nullptr;  // DIR*
    bool failed_ = false;
    bool done_ = false;
    std::vector<pid_t> found_;
};

// All of it at once.
std::optional<std::vector<pid_t>> find_processes(const std::string& proc_dir,
                                                 const std::string& name);

// systemd's word for a unit's state from what `systemctl is-active` printed:
// its first line, when that is one short word; nothing otherwise.
std::optional<std::string> parse_service_state(std::string_view output);

// What one probe found.
struct TorStatus {
    enum class Port { Open, Closed, NotTor, Tor, Unknown };
    struct PortState {
        Listener where;
        Port state = Port::Unknown;
        ProtocolInfo info;  // control ports answering like tor
    };
    std::optional<std::vector<pid_t>> pids;  // nothing: the process list could not be read
    std::optional<std::string> service;      // systemd's word for the unit, when it runs
    bool torrc_readable = true;
    std::vector<PortState> socks;    // empty: SOCKS off
    std::vector<PortState> control;  // empty: no control port
    std::optional<BootstrapPhase> bootstrap;
};

// The parts of the status line, in their order.
std::vector<std::string> status_parts(const TorStatus& status);
// The parts joined by STATUS_SEPARATOR.
std::string status_line(const TorStatus& status);

// The log line when `status` shows tor back after a restart, nothing while
// it does not: its control port answers like tor (bootstrap shown when it
// could be read), or, without a control port, tor runs and its SOCKS port
// (when there is one) is open.
std::optional<std::string> restart_back_line(const TorStatus& status);
// The log line when tor was not back within `seconds`: where to look under
// systemd, otherwise that tor does not run, or which port does not answer.
std::string restart_missing_line(const TorStatus& status, int seconds, bool systemd);

}  // namespace dudirid
