/*
 * Words the findings of one probe, a TorStatus, as text; it keeps no state and does no probing of
 * its own. For the window, status_line joins what status_parts yields, and both the window's and
 * the log's texts share process_part and port_part for their wording. For a restart, the caller
 * needs a process snapshot taken beforehand: restart_back_line compares it with the current
 * processes and gives nothing until a newly started tor also passes the port checks, while
 * restart_missing_line uses the same comparison to name a reason for the failure.
 */
#include "system/tor_status.hpp"

namespace dudirid {

namespace {

// "pid 812", "pids 40, 41".
std::string pid_list(const std::vector<pid_t>& pids) {
    std::string out = pids.size() == 1 ? "pid " : "pids ";
    for (std::size_t i = 0; i < pids.size(); ++i)
        out += (i == 0 ? "" : ", ") + std::to_string(pids[i]);
    return out;
}

// An empty list gives "not running", so pid_list is reached with at least one pid. The name is
// left out where the sentence before it already says tor.
std::string process_part(const std::vector<pid_t>& pids, bool with_name) {
    std::string prefix = with_name ? "tor: " : "";
    if (pids.empty())
        return prefix + "not running";
    return prefix + "running (" + pid_list(pids) + ")";
}

// The order of the checks matters: NoAccess gives a fixed text without the address, and an Auto
// listener has no port to show, so it is worded before its state is looked at. Closed and Unknown
// leave the switch and both read as "closed".
std::string port_part(const char* what, const TorStatus::PortState& p) {
    if (p.state == TorStatus::Port::NoAccess)
        return CONTROL_NO_ACCESS;
    const std::string name = std::string(what) + " ";
    if (p.where.kind == Listener::Kind::Auto)
        return name + p.where.text() + ": port not known";
    const std::string where = name + p.where.text();
    switch (p.state) {
        case TorStatus::Port::Open:
            return where + " open";
        case TorStatus::Port::NotTor:
            return where + " not tor";
        case TorStatus::Port::Foreign:
            return where + ": not tor's (held by uid " + std::to_string(p.holder) + ")";
        case TorStatus::Port::OwnerUnknown:
            return where + ": owner not known";
        case TorStatus::Port::Tor: {
            std::string methods;
            for (const std::string& m : p.info.methods)
                methods += (methods.empty() ? "" : ",") + m;
            return where + ": tor " + p.info.version + ", auth " + methods;
        }
        case TorStatus::Port::NoAccess:
        case TorStatus::Port::Closed:
        case TorStatus::Port::Unknown:
            break;
    }
    return where + " closed";
}

// The control connections the program may use: those it has no access to
// tell nothing about tor.
std::vector<TorStatus::PortState> usable_control(const TorStatus& status) {
    std::vector<TorStatus::PortState> out;
    for (const TorStatus::PortState& p : status.control)
        if (p.state != TorStatus::Port::NoAccess)
            out.push_back(p);
    return out;
}

}  // namespace

std::vector<std::string> status_parts(const TorStatus& status) {
    std::vector<std::string> parts;
    // A missing list adds no part at all, whereas a list that was read but is empty adds "tor: not
    // running".
    if (status.pids)
        parts.push_back(process_part(*status.pids, true));
    if (status.service)
        parts.push_back(std::string(TOR_SERVICE_UNIT) + ": " + *status.service);
    // Without the torrc, empty port lists would not mean that the ports are off, so the parts
    // about ports and bootstrap are left out.
    if (!status.torrc_readable) {
        parts.emplace_back("torrc not readable");
        return parts;
    }
    if (status.socks.empty())
        parts.emplace_back("SOCKS off");
    for (const TorStatus::PortState& p : status.socks)
        parts.push_back(port_part("SOCKS", p));
    if (status.control.empty())
        parts.emplace_back("control port not configured");
    bool no_access_told = false;
    for (const TorStatus::PortState& p : status.control) {
        // Once is enough for every socket the program may not use.
        if (p.state == TorStatus::Port::NoAccess) {
            if (no_access_told)
                continue;
            no_access_told = true;
        }
        parts.push_back(port_part("control", p));
    }
    // At 45 the part reads "bootstrapping 45%" with the phase's tag in parentheses; from 100 on
    // the tag is dropped.
    if (status.bootstrap) {
        const BootstrapPhase& b = *status.bootstrap;
        if (b.progress >= 100)
            parts.emplace_back("bootstrapped 100%");
        else
            parts.push_back("bootstrapping " + std::to_string(b.progress) + "% (" + b.tag + ")");
    }
    return parts;
}

std::string status_line(const TorStatus& status) {
    std::string line;
    for (const std::string& part : status_parts(status))
        line += (line.empty() ? "" : STATUS_SEPARATOR) + part;
    return line;
}

std::optional<std::string> restart_back_line(const TorStatus& status,
                                             const ProcessSnapshot& before) {
    // The tor that answers may be the one that was running before: only a
    // tor started since counts.
    const std::vector<pid_t> started =
        before ? new_processes(*before, status.processes) : std::vector<pid_t>{};
    // Without a snapshot, or when each running pid was there before with no later start, the
    // restart does not count as done, even if ports answer.
    if (started.empty())
        return std::nullopt;
    const std::string back = "[tor] tor is back: ";
    // No port can be checked without the torrc, so the new process alone is enough.
    if (!status.torrc_readable)
        return back + process_part(started, false) + ".";
    const std::vector<TorStatus::PortState> control = usable_control(status);
    // One control connection in state Tor is enough, and the others are skipped. If none is, the
    // result is nothing even when a SOCKS port is open, since SOCKS is looked at only when no
    // usable control connection exists.
    if (!control.empty()) {
        for (const TorStatus::PortState& p : control) {
            if (p.state != TorStatus::Port::Tor)
                continue;
            if (status.bootstrap)
                return back + "bootstrapped " + std::to_string(status.bootstrap->progress) + "%.";
            return back + "control port answers.";
        }
        return std::nullopt;
    }
    // No control connection to ask: its SOCKS port must take connections.
    if (status.socks.empty())
        return back + process_part(started, false) + ".";
    for (const TorStatus::PortState& p : status.socks)
        if (p.state == TorStatus::Port::Open)
            return back + port_part("SOCKS", p) + ".";
    return std::nullopt;
}

std::string restart_missing_line(const TorStatus& status, const ProcessSnapshot& before,
                                 int seconds, bool systemd) {
    const std::string missing =
        "[tor] tor did not come back within " + std::to_string(seconds) + " s: ";
    const bool running = status.pids && !status.pids->empty();
    // This return must come before the comparison below, which dereferences `before`.
    if (running && !before)
        return missing + "tor's processes could not be listed before the restart.";
    if (running && new_processes(*before, status.processes).empty())
        return missing + "the tor that runs is still the one from before the restart (" +
               pid_list(*status.pids) + ").";
    // Under systemd the journal hint wins over the port details below.
    if (systemd)
        return missing + "see `journalctl -u " + TOR_SERVICE_UNIT + "`.";
    if (running && status.torrc_readable) {
        const std::vector<TorStatus::PortState> control = usable_control(status);
        // Control connections are gone through before SOCKS ports, and the first that is neither
        // Tor nor Open is named: with control answering and SOCKS closed, the line names SOCKS.
        // The list's address tells which label to use.
        for (const auto* ports : {&control, &status.socks}) {
            for (const TorStatus::PortState& p : *ports)
                if (p.state != TorStatus::Port::Tor && p.state != TorStatus::Port::Open)
                    return missing + port_part(ports == &control ? "control" : "SOCKS", p) + ".";
        }
    }
    return missing + "tor is not running.";
}

}  // namespace dudirid
