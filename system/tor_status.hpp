#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/paths.hpp"

// What the status line says about the local tor: where its ports should be
// (read from the live torrc as tor combines it with its defaults file), what
// tor answered on its control port, and the line itself. Nothing here waits
// on a peer: the window's probe drives the sockets and hands the bytes in.
namespace dudirid {

// The unit that runs Debian's tor.
inline constexpr const char* TOR_SERVICE_UNIT = "tor@default";
// Present while systemd runs the machine.
inline constexpr const char* SYSTEMD_RUNTIME_DIR = "/run/systemd/system";
// The group whose members may read the cookie of Debian's tor service.
inline constexpr const char* TOR_SERVICE_GROUP = "debian-tor";
// The status line's part when tor's control socket is there but the
// program may not use it.
inline constexpr const char* CONTROL_NO_ACCESS =
    "control: no access (root or the debian-tor group needed)";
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

// A file's bytes when it is a regular file that this process can read
// directly and no larger than `cap`; nothing otherwise. `missing` tells a
// file that is not there at all from one that could not be read.
std::optional<std::string> read_small_file(const std::string& path, std::size_t cap,
                                           bool* missing = nullptr);

// The users whose sockets, files and processes count as tor's: root, the
// service's user (TOR_SERVICE_USER) and `user` (the torrc's User), those of
// them that exist.
std::vector<uid_t> tor_uids(const std::string& user);

// Where tor's executable may lie: the tor found on PATH with its links
// resolved, /usr/bin/tor and /usr/sbin/tor.
std::vector<std::string> tor_binaries();

// As read_small_file, but only when the file is no symbolic link, and it and
// its folder belong to one of `owners` and only their owner may write them:
// nobody else can have put it there or changed it.
std::optional<std::string> read_owned_file(const std::string& path, std::size_t cap,
                                           const std::vector<uid_t>& owners);

// The torrc's ports, read without sudo: nothing when the torrc exists but
// cannot be read. A missing torrc counts as an empty one, as for tor; a
// missing or unreadable defaults file counts as empty too. The port file of
// "ControlPort auto" is read only as read_owned_file allows, with tor's users
// (tor_uids) as its owners.
std::optional<TorPorts> read_tor_ports(const std::string& torrc_path,
                                       const std::string& defaults_path);

// tor's authentication cookie (32 bytes), or nothing.
std::optional<std::string> read_cookie(const std::string& path);

// Whether this process may read tor's cookie at `path`: the file opens for
// reading; or, while it is not there (tor does not run), the process is
// root or in TOR_SERVICE_GROUP, whom Debian's tor lets read it. True also
// without a cookie (empty `path`): nothing to read then.
bool may_read_cookie(const std::string& path);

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

// "AUTHENTICATE <hex>\r\n" for a password's bytes or SAFECOOKIE's answer.
std::string authenticate_command(std::string_view secret);

// SAFECOOKIE: the program proves that it knows tor's cookie, and tor proves
// it to the program first, without the cookie crossing the connection.
inline constexpr std::size_t SAFECOOKIE_NONCE_BYTES = 32;

// "AUTHCHALLENGE SAFECOOKIE <hex>\r\n" for the program's nonce.
std::string authchallenge_command(std::string_view client_nonce);

// tor's answer to AUTHCHALLENGE: its proof and its nonce (32 bytes each).
struct AuthChallenge {
    bool refused = false;  // tor answered with an error
    std::string server_hash;
    std::string server_nonce;
};

// Reads everything received so far as the answer to "AUTHCHALLENGE": one
// "250 AUTHCHALLENGE SERVERHASH=<64 hex> SERVERNONCE=<64 hex>" line, or one
// error line; NotTor as for parse_protocolinfo.
ReplyState parse_authchallenge(std::string_view received, AuthChallenge& challenge);

// Whether tor's SERVERHASH is the HMAC-SHA256 of cookie | client nonce |
// server nonce under tor's server-to-controller key: proof that the peer
// knows the cookie.
bool safecookie_server_proven(std::string_view cookie, std::string_view client_nonce,
                              const AuthChallenge& challenge);
// The program's answer: the same HMAC under the controller-to-server key.
std::string safecookie_client_hash(std::string_view cookie, std::string_view client_nonce,
                                   std::string_view server_nonce);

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
};

// Who holds the sockets that would take a connection to `to`: those
// listening on its very address, or else those listening on the wildcard
// address of its port (for IPv4 an IPv4 one before an IPv6 one that takes
// both families), as the kernel chooses. Empty when none listens.
std::vector<uid_t> listener_uids(const std::vector<SocketEntry>& sockets, const Endpoint& to);

// Who holds the server's end of the connection from `client` to `server`
// (time-wait sockets, which name no one, left out): every uid listed for
// it, empty when it is not listed.
std::vector<uid_t> connection_uids(const std::vector<SocketEntry>& sockets, const Endpoint& server,
                                   const Endpoint& client);

// Which programs count as one: the executables, and the users whose
// processes count when this process may not see their executable (another
// user's process, as for an ordinary user looking at the tor service).
struct ProgramIdentity {
    std::string name;  // /proc/PID/comm
    std::vector<std::string> binaries;
    std::vector<uid_t> uids;
};

// tor: tor_binaries(), and tor_uids(user).
ProgramIdentity tor_identity(const std::string& user);

// A process and when it started: a pid that comes back with a later start
// is another process.
struct ProcessStart {
    pid_t pid = 0;
    // Clock ticks after boot (the 22nd field of /proc/PID/stat); 0 when it
    // could not be read.
    unsigned long long started = 0;
    bool operator==(const ProcessStart&) const = default;
};

// The start of the process whose /proc/PID/stat reads `stat`, or 0.
unsigned long long start_ticks(std::string_view stat);

// Process ids of the running processes of a program: called by its name
// (/proc/PID/comm), and started from one of its binaries (/proc/PID/exe), or
// run by one of its users when the binary cannot be seen; ended ones that
// wait to be reaped left out. It reads the list a few entries at a time, so
// a caller with an event loop can do other work in between.
class ProcessScan {
  public:
    ProcessScan(const std::string& proc_dir, ProgramIdentity program);
    ~ProcessScan();
    ProcessScan(const ProcessScan&) = delete;
    ProcessScan& operator=(const ProcessScan&) = delete;
    // Reads up to `entries` more entries of the list; true once the whole
    // list is read.
    bool step(std::size_t entries);
    // After the last step: the matches in ascending order, or nothing when
    // the list could not be read.
    std::optional<std::vector<pid_t>> result() const;
    // The same with their start times.
    const std::vector<ProcessStart>& started() const { return found_; }

  private:
    bool is_program(const std::string& dir) const;

    std::string proc_dir_;
    ProgramIdentity program_;
    std::vector<std::pair<dev_t, ino_t>> binaries_;  // the files of program_.binaries
    void* dir_ = nullptr;                            // DIR*
    bool failed_ = false;
    bool done_ = false;
    std::vector<ProcessStart> found_;
};

// All of it at once.
std::optional<std::vector<pid_t>> find_processes(const std::string& proc_dir,
                                                 const ProgramIdentity& program);

// Every process called `name` (/proc/PID/comm) that has not ended, with its
// start, read at once: what ran before a restart. More than the program's
// own processes, so none of them is missed whoever runs it. Nothing when
// the list could not be read.
std::optional<std::vector<ProcessStart>> processes_named(const std::string& proc_dir,
                                                         const std::string& name);

// The processes of `now` that are not in `before`: another pid, or the
// same pid with a later start.
std::vector<pid_t> new_processes(const std::vector<ProcessStart>& before,
                                 const std::vector<ProcessStart>& now);

// systemd's word for a unit's state from what `systemctl is-active` printed:
// its first line, when that is one short word; nothing otherwise.
std::optional<std::string> parse_service_state(std::string_view output);

// What one probe found.
struct TorStatus {
    // Foreign: another user holds the port or took the connection, and
    // nothing (more) was sent to it. OwnerUnknown: who does could not be
    // found out, so nothing (more) was sent either. NoAccess: a control
    // socket that the program may not use (its cookie or the socket is
    // for root and tor's group only).
    enum class Port { Open, Closed, NotTor, Tor, Foreign, OwnerUnknown, NoAccess, Unknown };
    struct PortState {
        Listener where;
        Port state = Port::Unknown;
        ProtocolInfo info;  // control ports answering like tor
        uid_t holder = 0;   // Foreign: who holds it
    };
    std::optional<std::vector<pid_t>> pids;  // nothing: the process list could not be read
    std::vector<ProcessStart> processes;     // `pids` with their start times
    std::optional<std::string> service;      // systemd's word for the unit, when it runs
    bool torrc_readable = true;
    std::vector<PortState> socks;    // empty: SOCKS off
    std::vector<PortState> control;  // empty: no control port or socket
    std::optional<BootstrapPhase> bootstrap;
};

// The parts of the status line, in their order.
std::vector<std::string> status_parts(const TorStatus& status);
// The parts joined by STATUS_SEPARATOR.
std::string status_line(const TorStatus& status);

// tor's processes just before a restart (processes_named), or nothing when
// they could not be listed.
using ProcessSnapshot = std::optional<std::vector<ProcessStart>>;

// The log line when `status` shows tor back after a restart, nothing while
// it does not. A tor process must run that is not one of `before` (without
// a snapshot none counts as new), and its control port (or socket) answer
// like tor (bootstrap shown when it could be read); without a control
// connection the program may use, its SOCKS port (when there is one) must
// be open.
std::optional<std::string> restart_back_line(const TorStatus& status,
                                             const ProcessSnapshot& before);
// The log line when tor was not back within `seconds`: that the tor that
// runs is still one from before the restart (or that those could not be
// listed); else where to look under systemd, that tor does not run, or
// which port does not answer.
std::string restart_missing_line(const TorStatus& status, const ProcessSnapshot& before,
                                 int seconds, bool systemd);

}  // namespace dudirid
