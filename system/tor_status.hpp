#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "system/control_auth.hpp"
#include "system/control_values.hpp"
#include "system/listener.hpp"
#include "system/net.hpp"
#include "system/paths.hpp"
#include "system/tor_processes.hpp"
#include "system/torrc_ports.hpp"

// What the status line says about the local tor: what one probe found of
// its processes, its service and its ports, worded for the window and for
// the log after a restart. The probe that gathers it uses all the headers
// above: where the ports should be (torrc_ports), what tor answered on its
// control port (control_auth, control_values), who holds a port (net) and which
// processes are tor's (tor_processes). Nothing here waits on a peer.
namespace dudirid {

// The unit that runs Debian's tor.
inline constexpr const char* TOR_SERVICE_UNIT = "tor@default";
// Present while systemd runs the machine.
inline constexpr const char* SYSTEMD_RUNTIME_DIR = "/run/systemd/system";
// The status line's part when tor's control socket is there but the
// program may not use it.
inline constexpr const char* CONTROL_NO_ACCESS =
    "control: no access (root or the debian-tor group needed)";
// Parts of the status line are joined by this.
inline constexpr const char* STATUS_SEPARATOR = "  \u2022  ";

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
