#include "system/control_protocol.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <initializer_list>

#include "system/text.hpp"

namespace dudirid {

namespace {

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

// Whether a line that has come as far as `partial` may begin with one of
// `starts`.
bool may_begin_with(std::string_view partial, std::initializer_list<std::string_view> starts) {
    return std::any_of(starts.begin(), starts.end(), [partial](std::string_view start) {
        return start.starts_with(partial.substr(0, start.size()));
    });
}

// "250-", "250 " or a status line of the 5xx family, as far as it has come.
bool could_begin_reply_line(std::string_view partial, std::size_t) {
    return may_begin_with(partial, {"250-", "250 ", "5"});
}

bool could_begin_protocolinfo(std::string_view partial, std::size_t index) {
    if (index == 0)
        return std::string_view("250-PROTOCOLINFO 1").starts_with(partial);
    return may_begin_with(partial, {"250-", "250 "});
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
            std::optional<int> n = parse_digits<int>(value);
            if (!n || *n > 100 || progress)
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

std::string authenticate_command(std::string_view secret) {
    std::string out = "AUTHENTICATE";
    // Room for all of it first, so a secret's hex lies in one buffer only.
    out.reserve(out.size() + 1 + secret.size() * 2 + 2);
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
    // One line, nothing after it.
    return index == 0 && may_begin_with(partial, {AUTHCHALLENGE_REPLY, "5"});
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

}  // namespace dudirid
