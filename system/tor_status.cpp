#include "system/tor_status.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "system/fd.hpp"
#include "system/paths.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_keyword_char(char c) {
    return is_upper(c) || is_digit(c) || c == '_' || c == '-';
}
bool is_tag_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || is_upper(c) || c == '_';
}
bool is_printable(char c) {
    return c >= 0x20 && c <= 0x7e;
}

// A decimal number in [lo, hi] with nothing around it.
std::optional<int> number_in(std::string_view s, int lo, int hi) {
    if (s.empty() || s.size() > 5 || !all_of(s, is_digit))
        return std::nullopt;
    int value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value);
    if (value < lo || value > hi)
        return std::nullopt;
    return value;
}

// A user id in decimal with nothing around it.
std::optional<uid_t> uid_in(std::string_view s) {
    if (s.empty() || s.size() > 10 || !all_of(s, is_digit))
        return std::nullopt;
    unsigned long long value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value);
    if (value > 0xffffffffULL)
        return std::nullopt;
    return static_cast<uid_t>(value);
}

// A C-style quoted string at the start of `s` (tor's QuotedString): its
// value, and `s` moved past the closing quote. Nothing when it is not one.
std::optional<std::string> take_quoted(std::string_view& s) {
    if (s.empty() || s[0] != '"')
        return std::nullopt;
    std::string out;
    std::size_t i = 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size())
            return std::nullopt;
        char e = s[i + 1];
        if (e >= '0' && e <= '7') {
            int value = 0;
            std::size_t j = i + 1;
            for (; j < s.size() && j < i + 4 && s[j] >= '0' && s[j] <= '7'; ++j)
                value = value * 8 + (s[j] - '0');
            if (value > 255)
                return std::nullopt;
            out += char(value);
            i = j;
            continue;
        }
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
            case '"':
            case '\'':
                out += e;
                break;
            default:
                return std::nullopt;
        }
        i += 2;
    }
    return std::nullopt;
}

}  // namespace

std::string Listener::text() const {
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

std::vector<TorrcLine> parse_torrc_lines(std::string_view text) {
    // Physical lines first: a backslash at the end continues the line, and
    // comment lines inside a continued line are dropped, as tor does.
    std::vector<std::string> logical;
    std::string pending;
    bool continuing = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (continuing && !strip(line).empty() && strip(line)[0] == '#')
            continue;
        bool continues = !line.empty() && line.back() == '\\';
        if (continues)
            line.remove_suffix(1);
        pending += line;
        continuing = continues;
        if (!continues) {
            logical.push_back(std::move(pending));
            pending.clear();
        }
    }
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
        while (key_end < line.size() && !is_space(line[key_end]) && line[key_end] != '#')
            ++key_end;
        TorrcLine entry;
        std::string_view key = line.substr(0, key_end);
        if (!key.empty() && (key[0] == '+' || key[0] == '/')) {
            entry.prefix = key[0];
            key.remove_prefix(1);
        }
        if (key.empty())
            continue;
        entry.key = std::string(key);
        std::string_view value = line.substr(key_end);
        while (!value.empty() && is_space(value.front()))
            value.remove_prefix(1);
        if (!value.empty() && value[0] == '"') {
            std::optional<std::string> quoted = take_quoted(value);
            if (!quoted)
                continue;  // tor refuses such a line
            entry.value = *quoted;
        } else {
            std::size_t hash = value.find('#');
            entry.value = rstrip(value.substr(0, hash));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<std::string> option_values(const std::vector<TorrcLine>& defaults,
                                       const std::vector<TorrcLine>& torrc, std::string_view key) {
    std::vector<std::string> values;
    auto apply = [&](const std::vector<TorrcLine>& lines) {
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
        std::string_view addr = rest.substr(0, rest.find_first_of(" \t"));
        if (addr == "0")
            continue;
        if (addr == "auto") {
            l.kind = Listener::Kind::Auto;
            out.push_back(std::move(l));
            continue;
        }
        std::string_view port_text = addr;
        if (!all_of(addr, is_digit)) {
            std::size_t colon = addr.rfind(':');
            if (colon == std::string_view::npos)
                continue;
            std::string_view host = addr.substr(0, colon);
            port_text = addr.substr(colon + 1);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            else if (host.find(':') != std::string_view::npos)
                continue;  // an IPv6 address needs its brackets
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
        std::optional<int> port = number_in(port_text, 0, 65535);
        if (!port || *port == 0)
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
    auto last = [&](std::string_view key) {
        std::vector<std::string> v = option_values(defaults, torrc, key);
        return v.empty() ? std::string() : v.back();
    };
    TorPorts ports;
    std::vector<std::string> socks = option_values(defaults, torrc, "SocksPort");
    if (socks.empty())
        ports.socks.push_back({Listener::Kind::Tcp, "127.0.0.1", 9050, {}});
    else
        ports.socks = parse_port_values(socks);
    ports.control = parse_port_values(option_values(defaults, torrc, "ControlPort"));
    ports.control_sockets = parse_socket_values(option_values(defaults, torrc, "ControlSocket"));
    if (last("CookieAuthentication") == "1") {
        ports.cookie_file = last("CookieAuthFile");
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
    found.erase(std::remove_if(found.begin(), found.end(), is_auto), found.end());
    if (found.empty())
        return;
    for (const Listener& l : ports.control)
        if (!is_auto(l) && std::find(found.begin(), found.end(), l) == found.end())
            found.push_back(l);
    ports.control = std::move(found);
}

namespace {

// The rest of an open file when it is a regular file of at most `cap` bytes.
std::optional<std::string> read_open_file(int fd, std::size_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > cap)
        return std::nullopt;
    std::string out;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
        if (out.size() > cap)
            return std::nullopt;
    }
    return out;
}

// Non-blocking, so a FIFO put in a file's place cannot stall the window.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool one_of(uid_t uid, const std::vector<uid_t>& uids) {
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

// Owned by one of `owners`, and no one else may write it.
bool owned_by(int fd, const std::vector<uid_t>& owners) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && one_of(st.st_uid, owners) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether this process has the group `name` (effective or supplementary).
bool in_group(const std::string& name) {
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    if (::getegid() == found->gr_gid)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, found->gr_gid) != groups.begin() + got;
}

std::optional<uid_t> uid_of(const std::string& name) {
    if (name.empty())
        return std::nullopt;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->pw_uid;
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path, std::size_t cap,
                                           bool* missing) {
    if (missing != nullptr)
        *missing = false;
    Fd fd(::open(path.c_str(), READ_FLAGS));
    if (fd.get() < 0) {
        if (missing != nullptr)
            *missing = errno == ENOENT || errno == ENOTDIR;
        return std::nullopt;
    }
    return read_open_file(fd.get(), cap);
}

std::vector<uid_t> tor_uids(const std::string& user) {
    std::vector<uid_t> uids{0};
    for (const std::string& name : {std::string(TOR_SERVICE_USER), user}) {
        std::optional<uid_t> uid = uid_of(name);
        if (uid && !one_of(*uid, uids))
            uids.push_back(*uid);
    }
    return uids;
}

std::vector<std::string> tor_binaries() {
    std::vector<std::string> out;
    for (const std::string& path :
         {which_path("tor"), std::string("/usr/bin/tor"), std::string("/usr/sbin/tor")}) {
        if (path.empty())
            continue;
        char* resolved = ::realpath(path.c_str(), nullptr);
        for (const std::string& p : {path, std::string(resolved != nullptr ? resolved : "")})
            if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end())
                out.push_back(p);
        std::free(resolved);
    }
    return out;
}

std::optional<std::string> read_owned_file(const std::string& path, std::size_t cap,
                                           const std::vector<uid_t>& owners) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    // The folder as opened is the one checked and the one read from.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !owned_by(dir.get(), owners))
        return std::nullopt;
    Fd fd(::openat(dir.get(), name.c_str(), READ_FLAGS | O_NOFOLLOW));
    if (fd.get() < 0 || !owned_by(fd.get(), owners))
        return std::nullopt;
    return read_open_file(fd.get(), cap);
}

std::optional<TorPorts> read_tor_ports(const std::string& torrc_path,
                                       const std::string& defaults_path) {
    bool missing = false;
    std::optional<std::string> torrc = read_small_file(torrc_path, MAX_TORRC_BYTES, &missing);
    if (!torrc && !missing)
        return std::nullopt;
    std::optional<std::string> defaults = read_small_file(defaults_path, MAX_TORRC_BYTES);
    TorPorts ports = torrc_ports(defaults.value_or(""), torrc.value_or(""));
    if (!ports.control_port_file.empty()) {
        if (std::optional<std::string> written =
                read_owned_file(ports.control_port_file, MAX_REPLY_BYTES, tor_uids(ports.user)))
            resolve_auto_control(ports, *written);
    }
    return ports;
}

std::optional<std::string> read_cookie(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    std::optional<std::string> cookie = read_small_file(path, 64);
    if (!cookie || cookie->size() != 32)
        return std::nullopt;
    return cookie;
}

bool may_read_cookie(const std::string& path) {
    if (path.empty())
        return true;
    Fd fd(::open(path.c_str(), READ_FLAGS));
    if (fd.get() >= 0)
        return true;
    if (errno != ENOENT && errno != ENOTDIR)
        return false;
    return ::geteuid() == 0 || in_group(TOR_SERVICE_GROUP);
}

namespace {

// The complete CR LF lines of a reply received so far.
struct ReplyLines {
    std::vector<std::string_view> lines;  // without their CR LF
    bool rest = false;                    // bytes after the last complete line
    // Line `i` is the last, and nothing follows it.
    bool ends_with(std::size_t i) const { return i + 1 == lines.size() && !rest; }
};

// Splits `received` into its complete lines and checks the unfinished rest:
// false (not tor) when a line holds anything but printable ASCII, or when
// the rest cannot begin a line that `could_begin` accepts.
bool split_reply(std::string_view received, ReplyLines& out,
                 bool (*could_begin)(std::string_view partial, std::size_t index)) {
    if (received.size() > MAX_REPLY_BYTES)
        return false;
    std::vector<std::string_view>& lines = out.lines;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = received.find("\r\n", pos);
        std::string_view part = received.substr(
            pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        std::string_view checked = part;
        // The CR of a line end whose LF is still on its way.
        if (end == std::string_view::npos && !checked.empty() && checked.back() == '\r')
            checked.remove_suffix(1);
        if (!all_of(checked, is_printable))
            return false;
        if (end == std::string_view::npos) {
            out.rest = !part.empty();
            return !out.rest || could_begin(checked, lines.size());
        }
        lines.push_back(part);
        pos = end + 2;
    }
}

// "250-", "250 " or a status line of the 5xx family, as far as it has come.
bool could_begin_reply_line(std::string_view partial, std::size_t) {
    for (std::string_view start : {"250-", "250 ", "5"})
        if (start.starts_with(partial.substr(0, start.size())))
            return true;
    return false;
}

bool could_begin_protocolinfo(std::string_view partial, std::size_t index) {
    if (index == 0)
        return std::string_view("250-PROTOCOLINFO 1").starts_with(partial);
    for (std::string_view start : {"250-", "250 "})
        if (start.starts_with(partial.substr(0, start.size())))
            return true;
    return false;
}

// A 5xx reply line: "515 Authentication failed: …".
bool is_error_line(std::string_view line) {
    return line.size() >= 4 && line[0] == '5' && is_digit(line[1]) && is_digit(line[2]) &&
           (line[3] == ' ' || line[3] == '-');
}

// "METHODS=A,B[ COOKIEFILE="…"]".
bool parse_auth_line(std::string_view rest, ProtocolInfo& info) {
    if (!rest.starts_with("METHODS="))
        return false;
    rest.remove_prefix(8);
    std::string_view methods = rest.substr(0, rest.find(' '));
    rest.remove_prefix(methods.size());
    if (methods.empty())
        return false;
    std::size_t pos = 0;
    while (pos <= methods.size()) {
        std::size_t comma = methods.find(',', pos);
        std::string_view m = methods.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (m.empty() || m.size() > 32 || !all_of(m, is_keyword_char))
            return false;
        info.methods.emplace_back(m);
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    if (rest.empty())
        return true;
    if (!rest.starts_with(" COOKIEFILE="))
        return false;
    rest.remove_prefix(12);
    std::optional<std::string> file = take_quoted(rest);
    if (!file || !rest.empty())
        return false;
    info.cookie_file = *file;
    return true;
}

// "Tor="0.4.9.11"" and any further arguments.
bool parse_version_line(std::string_view rest, ProtocolInfo& info) {
    if (!rest.starts_with("Tor="))
        return false;
    rest.remove_prefix(4);
    std::optional<std::string> version = take_quoted(rest);
    if (!version || version->empty() || version->size() > 64 || !all_of(*version, is_printable))
        return false;
    if (!rest.empty() && rest[0] != ' ')
        return false;
    info.version = *version;
    return true;
}

}  // namespace

ReplyState parse_protocolinfo(std::string_view received, ProtocolInfo& info) {
    info = ProtocolInfo{};
    ReplyLines reply;
    if (!split_reply(received, reply, could_begin_protocolinfo))
        return ReplyState::NotTor;
    const std::vector<std::string_view>& lines = reply.lines;
    bool auth = false, version = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (i == 0) {
            if (line != "250-PROTOCOLINFO 1")
                return ReplyState::NotTor;
        } else if (line == "250 OK") {
            // The end: nothing may follow, and both required lines came.
            return reply.ends_with(i) && auth && version ? ReplyState::Complete
                                                         : ReplyState::NotTor;
        } else if (line.starts_with("250-AUTH ")) {
            if (auth || !parse_auth_line(line.substr(9), info))
                return ReplyState::NotTor;
            auth = true;
        } else if (line.starts_with("250-VERSION ")) {
            if (version || !parse_version_line(line.substr(12), info))
                return ReplyState::NotTor;
            version = true;
        } else {
            // Later versions of the reply may add lines of their own.
            std::string_view rest = line.substr(std::min<std::size_t>(4, line.size()));
            std::string_view keyword = rest.substr(0, rest.find(' '));
            if (!line.starts_with("250-") || keyword.empty() || !all_of(keyword, is_keyword_char))
                return ReplyState::NotTor;
        }
    }
    return ReplyState::Incomplete;
}

std::optional<BootstrapPhase> parse_bootstrap_phase(std::string_view line) {
    constexpr std::string_view KEY = "status/bootstrap-phase=";
    if (!line.starts_with(KEY))
        return std::nullopt;
    std::string_view rest = line.substr(KEY.size());
    std::string_view severity = rest.substr(0, rest.find(' '));
    if (severity.empty() || !all_of(severity, is_upper))
        return std::nullopt;
    rest.remove_prefix(severity.size());
    if (!rest.starts_with(" BOOTSTRAP"))
        return std::nullopt;
    rest.remove_prefix(10);
    BootstrapPhase phase;
    bool progress = false, tag = false;
    while (!rest.empty()) {
        if (rest[0] != ' ')
            return std::nullopt;
        rest.remove_prefix(1);
        std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string_view key = rest.substr(0, eq);
        if (key.empty() || !all_of(key, is_keyword_char))
            return std::nullopt;
        rest.remove_prefix(eq + 1);
        std::string value;
        if (!rest.empty() && rest[0] == '"') {
            std::optional<std::string> quoted = take_quoted(rest);
            if (!quoted)
                return std::nullopt;
            value = *quoted;
        } else {
            std::string_view word = rest.substr(0, rest.find(' '));
            value = std::string(word);
            rest.remove_prefix(word.size());
        }
        if (key == "PROGRESS") {
            std::optional<int> n = number_in(value, 0, 100);
            if (!n || progress)
                return std::nullopt;
            phase.progress = *n;
            progress = true;
        } else if (key == "TAG") {
            if (value.empty() || value.size() > 64 || !all_of(value, is_tag_char) || tag)
                return std::nullopt;
            phase.tag = value;
            tag = true;
        } else if (key == "SUMMARY") {
            phase.summary = value;
        }
    }
    if (!progress || !tag)
        return std::nullopt;
    return phase;
}

ReplyState parse_bootstrap_reply(std::string_view received, BootstrapReply& reply) {
    reply = BootstrapReply{};
    ReplyLines split;
    if (!split_reply(received, split, could_begin_reply_line))
        return ReplyState::NotTor;
    const std::vector<std::string_view>& lines = split.lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (i == 0) {
            if (is_error_line(line))
                // tor closes the connection after a refused password.
                return split.ends_with(i) ? ReplyState::Complete : ReplyState::NotTor;
            if (line != "250 OK")
                return ReplyState::NotTor;
            reply.authenticated = true;
        } else if (i == 1) {
            if (is_error_line(line))
                return split.ends_with(i) ? ReplyState::Complete : ReplyState::NotTor;
            if (!line.starts_with("250-"))
                return ReplyState::NotTor;
            reply.phase = parse_bootstrap_phase(line.substr(4));
            if (!reply.phase)
                return ReplyState::NotTor;
        } else if (i == 2 && line == "250 OK") {
            return split.ends_with(i) ? ReplyState::Complete : ReplyState::NotTor;
        } else {
            return ReplyState::NotTor;
        }
    }
    return ReplyState::Incomplete;
}

namespace {

// Appended to `out`, so a secret's hex lies in one buffer only.
void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2 + 2);
    for (unsigned char c : bytes) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
}

}  // namespace

std::string authenticate_command(std::string_view secret) {
    std::string out = "AUTHENTICATE";
    if (!secret.empty()) {
        out += ' ';
        append_hex(out, secret);
    }
    out += "\r\n";
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of exactly `bytes` bytes' worth of hex digits at the start of
// `s`, and `s` moved past them.
std::optional<std::string> take_hex(std::string_view& s, std::size_t bytes) {
    if (s.size() < bytes * 2)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += char(hi * 16 + lo);
    }
    s.remove_prefix(bytes * 2);
    return out;
}

constexpr std::string_view AUTHCHALLENGE_REPLY = "250 AUTHCHALLENGE SERVERHASH=";

bool could_begin_authchallenge(std::string_view partial, std::size_t index) {
    if (index > 0)
        return false;  // one line, nothing after it
    for (std::string_view start : {AUTHCHALLENGE_REPLY, std::string_view("5")})
        if (start.starts_with(partial.substr(0, start.size())))
            return true;
    return false;
}

std::string safecookie_hmac(std::string_view key, std::string_view cookie,
                            std::string_view client_nonce, std::string_view server_nonce) {
    std::string message;
    message.reserve(cookie.size() + client_nonce.size() + server_nonce.size());
    message.append(cookie).append(client_nonce).append(server_nonce);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool made = ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             digest, &length) != nullptr;
    ::OPENSSL_cleanse(message.data(), message.size());
    std::string out = made ? std::string(reinterpret_cast<const char*>(digest), length) : "";
    ::OPENSSL_cleanse(digest, sizeof digest);
    return out;
}

}  // namespace

std::string authchallenge_command(std::string_view client_nonce) {
    std::string out = "AUTHCHALLENGE SAFECOOKIE ";
    append_hex(out, client_nonce);
    return out + "\r\n";
}

ReplyState parse_authchallenge(std::string_view received, AuthChallenge& challenge) {
    challenge = AuthChallenge{};
    ReplyLines split;
    if (!split_reply(received, split, could_begin_authchallenge))
        return ReplyState::NotTor;
    if (split.lines.empty())
        return ReplyState::Incomplete;
    std::string_view line = split.lines[0];
    if (!split.ends_with(0))
        return ReplyState::NotTor;
    if (is_error_line(line)) {
        challenge.refused = true;
        return ReplyState::Complete;
    }
    if (!line.starts_with(AUTHCHALLENGE_REPLY))
        return ReplyState::NotTor;
    line.remove_prefix(AUTHCHALLENGE_REPLY.size());
    std::optional<std::string> hash = take_hex(line, 32);
    if (!hash || !line.starts_with(" SERVERNONCE="))
        return ReplyState::NotTor;
    line.remove_prefix(13);
    std::optional<std::string> nonce = take_hex(line, 32);
    if (!nonce || !line.empty())
        return ReplyState::NotTor;
    challenge.server_hash = std::move(*hash);
    challenge.server_nonce = std::move(*nonce);
    return ReplyState::Complete;
}

bool safecookie_server_proven(std::string_view cookie, std::string_view client_nonce,
                              const AuthChallenge& challenge) {
    if (challenge.refused || challenge.server_hash.size() != 32)
        return false;
    std::string expected =
        safecookie_hmac("Tor safe cookie authentication server-to-controller hash", cookie,
                        client_nonce, challenge.server_nonce);
    const bool same = expected.size() == 32 &&
                      ::CRYPTO_memcmp(expected.data(), challenge.server_hash.data(), 32) == 0;
    ::OPENSSL_cleanse(expected.data(), expected.size());
    return same;
}

std::string safecookie_client_hash(std::string_view cookie, std::string_view client_nonce,
                                   std::string_view server_nonce) {
    return safecookie_hmac("Tor safe cookie authentication controller-to-server hash", cookie,
                           client_nonce, server_nonce);
}

namespace {

Endpoint mapped_v4(const unsigned char (&v4)[4], int port) {
    Endpoint e;
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, v4, 4);
    e.port = port;
    return e;
}

bool is_mapped_v4(const Endpoint& e) {
    static constexpr unsigned char PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(e.address.data(), PREFIX, 12) == 0;
}

// The words of a line between blanks and tabs.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos)
            break;
        std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

constexpr int TCP_TIME_WAIT_STATE = 6;
constexpr int TCP_LISTEN_STATE = 10;

}  // namespace

bool Endpoint::is_loopback() const {
    if (is_mapped_v4(*this))
        return address[12] == 127;
    static constexpr std::array<unsigned char, 16> LOOPBACK6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
    return address == LOOPBACK6;
}

std::optional<Endpoint> endpoint_of(const Listener& where) {
    if (where.kind != Listener::Kind::Tcp || where.port <= 0 || where.port > 65535)
        return std::nullopt;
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

std::vector<uid_t> listener_uids(const std::vector<SocketEntry>& sockets, const Endpoint& to) {
    // The kernel prefers a socket on the very address, then an IPv4 one on
    // the wildcard address, then an IPv6 one that also takes IPv4.
    const Endpoint any6{{}, to.port};
    const unsigned char zero[4] = {0, 0, 0, 0};
    const Endpoint any4 = mapped_v4(zero, to.port);
    std::vector<Endpoint> tiers{to};
    if (is_mapped_v4(to))
        tiers.push_back(any4);
    tiers.push_back(any6);
    for (const Endpoint& local : tiers) {
        std::vector<uid_t> uids;
        for (const SocketEntry& e : sockets)
            if (e.state == TCP_LISTEN_STATE && e.local == local)
                uids.push_back(e.uid);
        if (!uids.empty())
            return uids;
    }
    return {};
}

std::vector<uid_t> connection_uids(const std::vector<SocketEntry>& sockets, const Endpoint& server,
                                   const Endpoint& client) {
    std::vector<uid_t> uids;
    for (const SocketEntry& e : sockets)
        if (e.state != TCP_TIME_WAIT_STATE && e.state != TCP_LISTEN_STATE && e.local == server &&
            e.remote == client)
            uids.push_back(e.uid);
    return uids;
}

std::optional<std::string> parse_service_state(std::string_view output) {
    const std::string first = strip(output.substr(0, output.find('\n')));
    if (first.empty() || first.size() > 32 ||
        !all_of(first, [](char c) { return is_tag_char(c) || c == '-'; }))
        return std::nullopt;
    return std::string(first);
}

ProgramIdentity tor_identity(const std::string& user) {
    return ProgramIdentity{"tor", tor_binaries(), tor_uids(user)};
}

ProcessScan::ProcessScan(const std::string& proc_dir, ProgramIdentity program)
    : proc_dir_(proc_dir), program_(std::move(program)) {
    for (const std::string& path : program_.binaries) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            binaries_.emplace_back(st.st_dev, st.st_ino);
    }
    dir_ = ::opendir(proc_dir.c_str());
    failed_ = dir_ == nullptr;
    done_ = failed_;
}

ProcessScan::~ProcessScan() {
    if (dir_ != nullptr)
        ::closedir(static_cast<DIR*>(dir_));
}

namespace {

// The fields of /proc/PID/stat after the name in parentheses (which may
// itself hold ") "), from the state letter on; empty when it is not there.
std::vector<std::string_view> stat_fields(std::string_view stat) {
    const std::size_t close = stat.rfind(") ");
    if (close == std::string_view::npos)
        return {};
    return words_of(stat.substr(close + 2, stat.find('\n', close) - close - 2));
}

// The process's state letter ('Z' for one that has ended and waits to be
// reaped), or 0 when it cannot be read.
char process_state(std::string_view stat) {
    const std::vector<std::string_view> fields = stat_fields(stat);
    return fields.empty() || fields[0].size() != 1 ? 0 : fields[0][0];
}

// Whether every user id of the process (real, effective, saved, file
// system: the "Uid:" line of /proc/PID/status) is one of `uids`.
bool runs_as(const std::string& dir, const std::vector<uid_t>& uids) {
    std::optional<std::string> status = read_small_file(dir + "/status", 1 << 16);
    if (!status)
        return false;
    const std::string_view text(*status);
    std::size_t at = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
    if (at == std::string_view::npos)
        return false;
    at = text.find(':', at) + 1;
    const std::vector<std::string_view> ids = words_of(text.substr(at, text.find('\n', at) - at));
    if (ids.empty())
        return false;
    for (std::string_view id : ids) {
        std::optional<uid_t> uid = uid_in(id);
        if (!uid || !one_of(*uid, uids))
            return false;
    }
    return true;
}

}  // namespace

bool ProcessScan::is_program(const std::string& dir) const {
    // The executable itself, by its inode, so no copy, link or mount of
    // another file under the same name passes.
    struct stat st {};
    if (::stat((dir + "/exe").c_str(), &st) == 0) {
        if (std::find(binaries_.begin(), binaries_.end(), std::make_pair(st.st_dev, st.st_ino)) !=
            binaries_.end())
            return true;
        // A binary that an upgrade replaced while the process runs is gone
        // from every folder; only its user can tell.
        if (st.st_nlink != 0)
            return false;
    }
    // Another user's process hides its executable: only a process of the
    // program's users counts, as no one else can run one.
    return runs_as(dir, program_.uids);
}

bool ProcessScan::step(std::size_t entries) {
    if (done_)
        return true;
    DIR* dir = static_cast<DIR*>(dir_);
    for (std::size_t i = 0; i < entries; ++i) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            failed_ = errno != 0;
            ::closedir(dir);
            dir_ = nullptr;
            done_ = true;
            std::sort(found_.begin(), found_.end(),
                      [](const ProcessStart& a, const ProcessStart& b) { return a.pid < b.pid; });
            return true;
        }
        std::string_view name(entry->d_name);
        if (name.empty() || name.size() > 9 || !all_of(name, is_digit))
            continue;
        int pid = 0;
        std::from_chars(name.data(), name.data() + name.size(), pid);
        const std::string dir_path = join_path(proc_dir_, std::string(name));
        std::optional<std::string> comm = read_small_file(dir_path + "/comm", 64);
        if (!comm || rstrip(*comm) != program_.name)
            continue;
        const std::string stat = read_small_file(dir_path + "/stat", 4096).value_or("");
        const char state = process_state(stat);
        if (state == 'Z' || state == 'X' || !is_program(dir_path))
            continue;
        found_.push_back({static_cast<pid_t>(pid), start_ticks(stat)});
    }
    return false;
}

std::optional<std::vector<pid_t>> ProcessScan::result() const {
    if (failed_ || !done_)
        return std::nullopt;
    std::vector<pid_t> pids;
    for (const ProcessStart& p : found_)
        pids.push_back(p.pid);
    return pids;
}

std::optional<std::vector<pid_t>> find_processes(const std::string& proc_dir,
                                                 const ProgramIdentity& program) {
    ProcessScan scan(proc_dir, program);
    while (!scan.step(256)) {
    }
    return scan.result();
}

unsigned long long start_ticks(std::string_view stat) {
    // Field 22 is the 20th from the state letter (field 3) on.
    const std::vector<std::string_view> fields = stat_fields(stat);
    if (fields.size() < 20)
        return 0;
    const std::string_view ticks = fields[19];
    unsigned long long value = 0;
    if (ticks.empty() || ticks.size() > 20 || !all_of(ticks, is_digit) ||
        std::from_chars(ticks.data(), ticks.data() + ticks.size(), value).ec != std::errc())
        return 0;
    return value;
}

std::optional<std::vector<ProcessStart>> processes_named(const std::string& proc_dir,
                                                         const std::string& name) {
    DIR* dir = ::opendir(proc_dir.c_str());
    if (dir == nullptr)
        return std::nullopt;
    std::vector<ProcessStart> out;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            failed = errno != 0;
            break;
        }
        const std::string_view pid_text(entry->d_name);
        if (pid_text.empty() || pid_text.size() > 9 || !all_of(pid_text, is_digit))
            continue;
        const std::string dir_path = join_path(proc_dir, std::string(pid_text));
        std::optional<std::string> comm = read_small_file(dir_path + "/comm", 64);
        if (!comm || rstrip(*comm) != name)
            continue;
        const std::string stat = read_small_file(dir_path + "/stat", 4096).value_or("");
        const char state = process_state(stat);
        if (state == 'Z' || state == 'X')
            continue;
        int pid = 0;
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        out.push_back({static_cast<pid_t>(pid), start_ticks(stat)});
    }
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    std::sort(out.begin(), out.end(),
              [](const ProcessStart& a, const ProcessStart& b) { return a.pid < b.pid; });
    return out;
}

std::vector<pid_t> new_processes(const std::vector<ProcessStart>& before,
                                 const std::vector<ProcessStart>& now) {
    std::vector<pid_t> out;
    for (const ProcessStart& p : now) {
        const auto old = std::find_if(before.begin(), before.end(),
                                      [&](const ProcessStart& b) { return b.pid == p.pid; });
        // The same pid is another process only when both starts are known
        // and the later one is later.
        if (old == before.end() || (old->started != 0 && p.started > old->started))
            out.push_back(p.pid);
    }
    return out;
}

namespace {

// "pid 812", "pids 40, 41".
std::string pid_list(const std::vector<pid_t>& pids) {
    std::string out = pids.size() == 1 ? "pid " : "pids ";
    for (std::size_t i = 0; i < pids.size(); ++i)
        out += (i == 0 ? "" : ", ") + std::to_string(pids[i]);
    return out;
}

std::string process_part(const std::vector<pid_t>& pids, bool with_name) {
    std::string prefix = with_name ? "tor: " : "";
    if (pids.empty())
        return prefix + "not running";
    return prefix + "running (" + pid_list(pids) + ")";
}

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
    if (status.pids)
        parts.push_back(process_part(*status.pids, true));
    if (status.service)
        parts.push_back(std::string(TOR_SERVICE_UNIT) + ": " + *status.service);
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
    if (started.empty())
        return std::nullopt;
    const std::string back = "[tor] tor is back: ";
    if (!status.torrc_readable)
        return back + process_part(started, false) + ".";
    const std::vector<TorStatus::PortState> control = usable_control(status);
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
    if (running && !before)
        return missing + "tor's processes could not be listed before the restart.";
    if (running && new_processes(*before, status.processes).empty())
        return missing + "the tor that runs is still the one from before the restart (" +
               pid_list(*status.pids) + ").";
    if (systemd)
        return missing + "see `journalctl -u " + TOR_SERVICE_UNIT + "`.";
    if (running && status.torrc_readable) {
        const std::vector<TorStatus::PortState> control = usable_control(status);
        for (const auto* ports : {&control, &status.socks}) {
            for (const TorStatus::PortState& p : *ports)
                if (p.state != TorStatus::Port::Tor && p.state != TorStatus::Port::Open)
                    return missing + port_part(ports == &control ? "control" : "SOCKS", p) + ".";
        }
    }
    return missing + "tor is not running.";
}

}  // namespace dudirid
