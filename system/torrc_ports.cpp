/*
 * Works out from the text of two torrc files where tor listens, where its cookie lies and which
 * user it runs as. Text goes through parse_torrc_lines into option lines, option_values merges the
 * two files' lines for one option, and the port and socket parsers turn the merged strings into
 * Listener entries; torrc_ports ties these steps together. read_tor_ports feeds it from disk and
 * then lets resolve_auto_control put in the ports tor wrote down. control_places makes the final
 * choice between control ports and sockets. Nothing is kept between calls: everything travels in
 * arguments and results.
 */
#include "system/torrc_ports.hpp"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/paths.hpp"
#include "system/text.hpp"
#include "system/tor_processes.hpp"

namespace dudirid {

namespace {

// "PORT=" lines of the ports tor chose: a few short lines.
constexpr std::size_t MAX_PORT_FILE_BYTES = 4096;

}  // namespace

bool in_group(const std::string& name) {
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback size. The strings of
    // `entry` point into this buffer, so it has to live as long as `found` is used.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group* found = nullptr;
    // An unknown group is no error for getgrnam_r: it returns 0 and leaves `found` null, so both
    // checks are needed.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    // POSIX leaves open whether getgroups lists the effective group, so that one is compared on
    // its own.
    if (::getegid() == found->gr_gid)
        return true;
    // With a size of 0 the call only reports how many groups there are; the second call fills the
    // list.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    // Only the first `got` entries were filled in. An error (-1) stops at the first test, before
    // it could be used as an offset.
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, found->gr_gid) != groups.begin() + got;
}

std::vector<TorrcLine> parse_torrc_lines(std::string_view text) {
    // Physical lines first: a backslash at the end continues the line, and
    // comment lines inside a continued line are dropped, as tor does.
    std::vector<std::string> logical;
    std::string pending;
    bool continuing = false;
    std::size_t pos = 0;
    // `<=` lets the piece after the last newline through even when it is empty; that ends a
    // continuation left open by "\" and a newline at the end of the text. The extra empty line
    // this can give is skipped further down.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Skipping here leaves `continuing` set, so the line after the comment still joins:
        // "SocksPort \", "# note", "9050" become "SocksPort 9050".
        if (continuing && !strip(line).empty() && strip(line)[0] == '#')
            continue;
        // Tested after the "\r" is gone, so that a backslash before a CRLF line end continues the
        // line too.
        bool continues = !line.empty() && line.back() == '\\';
        if (continues)
            line.remove_suffix(1);
        pending += line;
        continuing = continues;
        if (!continues) {
            logical.push_back(std::move(pending));
            // A moved-from string has no promised content; clearing it makes sure the next logical
            // line starts empty.
            pending.clear();
        }
    }
    // Reached when the text ends right after a backslash with no newline behind it.
    if (!pending.empty())
        logical.push_back(std::move(pending));

    std::vector<TorrcLine> out;
    for (const std::string& raw : logical) {
        std::string_view line(raw);
        while (!line.empty() && is_space(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t key_end = 0;
        // A "#" ends the name as well: "SocksPort#x" gives the key "SocksPort" and an empty value.
        while (key_end < line.size() && !is_space(line[key_end]) && line[key_end] != '#')
            ++key_end;
        TorrcLine entry;
        std::string_view key = line.substr(0, key_end);
        if (!key.empty() && (key[0] == '+' || key[0] == '/')) {
            entry.prefix = key[0];
            key.remove_prefix(1);
        }
        // A lone "+" or "/" names no option, so the line is dropped.
        if (key.empty())
            continue;
        entry.key = std::string(key);
        std::string_view value = line.substr(key_end);
        while (!value.empty() && is_space(value.front()))
            value.remove_prefix(1);
        // Quoted values are taken before the search for "#", which would otherwise cut a value
        // such as "/srv/a#b" short.
        if (!value.empty() && value[0] == '"') {
            std::optional<std::string> quoted = take_quoted(value);
            if (!quoted)
                continue;  // tor refuses such a line
            entry.value = *quoted;
        } else {
            // Without a "#", `hash` is npos and substr keeps the whole value. "9050 # local"
            // becomes "9050".
            std::size_t hash = value.find('#');
            entry.value = rstrip(value.substr(0, hash));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Example: the defaults hold 9050. A torrc with 9150 and 9151 gives {9150, 9151}; one with only
// "+SocksPort 9151" gives {9050, 9151}; one with only "/SocksPort" gives an empty list.
std::vector<std::string> option_values(const std::vector<TorrcLine>& defaults,
                                       const std::vector<TorrcLine>& torrc, std::string_view key) {
    std::vector<std::string> values;
    auto apply = [&](const std::vector<TorrcLine>& lines) {
        // Local to one file, because apply runs once for each: the first plain line clears, later
        // ones add.
        bool seen = false;
        for (const TorrcLine& line : lines) {
            if (!iequals(line.key, key))
                continue;
            if (line.prefix == '/') {
                values.clear();
            } else if (line.prefix == '+') {
                values.push_back(line.value);
            } else {
                // The first plain line of a file replaces what earlier files set.
                if (!seen)
                    values.clear();
                values.push_back(line.value);
            }
            // Set by "+" and "/" lines too, so a plain line after one of them adds to the list and
            // does not clear it.
            seen = true;
        }
    };
    apply(defaults);
    apply(torrc);
    return values;
}

std::vector<Listener> parse_port_values(const std::vector<std::string>& values) {
    std::vector<Listener> out;
    for (const std::string& value : values) {
        std::string_view rest(value);
        Listener l;
        // Handled before the cut at the first blank, because a quoted path may contain blanks.
        if (rest.starts_with("unix:")) {
            rest.remove_prefix(5);
            l.kind = Listener::Kind::Unix;
            if (!rest.empty() && rest[0] == '"') {
                std::optional<std::string> path = take_quoted(rest);
                if (!path)
                    continue;
                l.path = *path;
            } else {
                l.path = std::string(rest.substr(0, rest.find_first_of(" \t")));
            }
            if (l.path.empty())
                continue;
            out.push_back(std::move(l));
            continue;
        }
        // Flags follow the first blank: "9050 IsolateDestAddr" leaves "9050".
        std::string_view addr = rest.substr(0, rest.find_first_of(" \t"));
        if (addr == "0")
            continue;
        if (addr == "auto") {
            l.kind = Listener::Kind::Auto;
            out.push_back(std::move(l));
            continue;
        }
        std::string_view port_text = addr;
        if (!all_digits(addr)) {
            // The last colon separates the port, since an IPv6 host has colons of its own:
            // "[::1]:9051" splits into "[::1]" and "9051", and the host is stored as "::1".
            // Unbracketed, "::1:9051" would leave a host with colons and is dropped.
            std::size_t colon = addr.rfind(':');
            if (colon == std::string_view::npos)
                continue;
            std::string_view host = addr.substr(0, colon);
            port_text = addr.substr(colon + 1);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            else if (host.find(':') != std::string_view::npos)
                continue;  // an IPv6 address needs its brackets
            // Drops ":9051" and "[]:9051", which name no host.
            if (host.empty())
                continue;
            l.host = std::string(host);
        } else {
            l.host = "127.0.0.1";
        }
        if (port_text == "auto") {
            l.kind = Listener::Kind::Auto;
            out.push_back(std::move(l));
            continue;
        }
        const std::optional<int> port = parse_port(port_text);
        if (!port)
            continue;
        l.port = *port;
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<Listener> parse_socket_values(const std::vector<std::string>& values) {
    std::vector<Listener> out;
    for (const std::string& value : values) {
        std::vector<Listener> found;
        if (value.starts_with("unix:")) {
            // The port parser already knows the "unix:" form with its quotes, so a single value is
            // handed to it; it returns one entry or none.
            found = parse_port_values({value});
        } else {
            const std::string path = value.substr(0, value.find_first_of(" \t"));
            if (path != "0")
                found.push_back({Listener::Kind::Unix, {}, 0, path});
        }
        // A relative path would be taken from this program's folder, not
        // tor's.
        for (Listener& l : found)
            if (l.kind == Listener::Kind::Unix && l.path.starts_with('/'))
                out.push_back(std::move(l));
    }
    return out;
}

TorPorts torrc_ports(std::string_view defaults_text, std::string_view torrc_text) {
    const std::vector<TorrcLine> defaults = parse_torrc_lines(defaults_text);
    const std::vector<TorrcLine> torrc = parse_torrc_lines(torrc_text);
    // The last value wins for single-valued options. An option that is not set and one set to
    // nothing both give an empty string.
    auto last = [&](std::string_view key) {
        std::vector<std::string> v = option_values(defaults, torrc, key);
        return v.empty() ? std::string() : v.back();
    };
    TorPorts ports;
    std::vector<std::string> socks = option_values(defaults, torrc, "SocksPort");
    // Tests the raw values, not the parsed ones: "SocksPort 0" leaves one value, "0", which parses
    // to an empty list and means no port, while no value at all means the default port.
    if (socks.empty())
        ports.socks.push_back({Listener::Kind::Tcp, "127.0.0.1", 9050, {}});
    else
        ports.socks = parse_port_values(socks);
    ports.control = parse_port_values(option_values(defaults, torrc, "ControlPort"));
    ports.control_sockets = parse_socket_values(option_values(defaults, torrc, "ControlSocket"));
    if (last("CookieAuthentication") == "1") {
        ports.cookie_file = last("CookieAuthFile");
        // CookieAuthFile wins over DataDirectory; the built-in folder counts only when neither is
        // set.
        if (ports.cookie_file.empty()) {
            std::string data = last("DataDirectory");
            ports.cookie_file =
                join_path(data.empty() ? std::string("/var/lib/tor") : data, "control_auth_cookie");
        }
    }
    ports.control_port_file = last("ControlPortWriteToFile");
    ports.user = last("User");
    return ports;
}

void resolve_auto_control(TorPorts& ports, std::string_view port_file_text) {
    auto is_auto = [](const Listener& l) { return l.kind == Listener::Kind::Auto; };
    // With fixed ports only, the port file has nothing to add and the list keeps its order.
    if (std::none_of(ports.control.begin(), ports.control.end(), is_auto))
        return;
    std::vector<std::string> listed;
    std::size_t pos = 0;
    while (pos < port_file_text.size()) {
        std::size_t end = port_file_text.find('\n', pos);
        if (end == std::string_view::npos)
            end = port_file_text.size();
        const std::string line = strip(port_file_text.substr(pos, end - pos));
        pos = end + 1;
        if (line.starts_with("PORT="))
            listed.emplace_back(line.substr(5));
    }
    std::vector<Listener> found = parse_port_values(listed);
    // An "auto" in the port file tells no port, and keeping it would leave the list unresolved.
    found.erase(std::remove_if(found.begin(), found.end(), is_auto), found.end());
    // Nothing usable was listed, so the "auto" entries stay and callers can still see that a
    // control port exists.
    if (found.empty())
        return;
    for (const Listener& l : ports.control)
        if (!is_auto(l) && std::find(found.begin(), found.end(), l) == found.end())
            found.push_back(l);
    ports.control = std::move(found);
}

std::optional<TorPorts> read_tor_ports(const std::string& torrc_path,
                                       const std::string& defaults_path) {
    bool missing = false;
    std::optional<std::string> torrc = read_small_file(torrc_path, MAX_TORRC_BYTES, &missing);
    // `missing` tells a torrc that is not there, which is read as empty, from one that cannot be
    // read, where any answer would be a guess.
    if (!torrc && !missing)
        return std::nullopt;
    std::optional<std::string> defaults = read_small_file(defaults_path, MAX_TORRC_BYTES);
    TorPorts ports = torrc_ports(defaults.value_or(""), torrc.value_or(""));
    // Has to follow torrc_ports, which supplies both the file's path and the user whose ids may
    // own it. If the file cannot be read, "auto" entries stay.
    if (!ports.control_port_file.empty()) {
        if (std::optional<std::string> written =
                read_owned_file(ports.control_port_file, MAX_PORT_FILE_BYTES, tor_uids(ports.user)))
            resolve_auto_control(ports, *written);
    }
    return ports;
}

std::optional<std::string> read_cookie(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // The limit lies above the 32 bytes wanted, so that a longer file fails the size check and is
    // not cut down to a cookie that looks right.
    std::optional<std::string> cookie = read_small_file(path, 64);
    if (!cookie || cookie->size() != 32)
        return std::nullopt;
    return cookie;
}

bool may_read_cookie(const std::string& path) {
    if (path.empty())
        return true;
    // Really opening the file lets the kernel decide, with the effective ids. O_NONBLOCK keeps the
    // call from waiting on a FIFO that has no writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() >= 0)
        return true;
    // Only a cookie that is not there leads to the group check. A folder this process may not
    // search gives EACCES and so counts as no access, even if the cookie does not exist.
    if (errno != ENOENT && errno != ENOTDIR)
        return false;
    return ::geteuid() == 0 || in_group(TOR_SERVICE_GROUP);
}

ControlPlaces control_places(const TorPorts& ports) {
    // Control ports win over sockets, and the cookie is not checked for them.
    if (!ports.control.empty())
        return {ports.control, false};
    // With no sockets the list is empty and no_access stays false: there is nothing to be kept out
    // of, and the cookie is not opened.
    return {ports.control_sockets,
            !ports.control_sockets.empty() && !may_read_cookie(ports.cookie_file)};
}

}  // namespace dudirid
