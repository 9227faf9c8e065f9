/*
 * Builds the login commands and judges tor's replies to them, without touching a connection. Both
 * parse functions take the whole buffer received so far, reset their result and frame the bytes
 * anew with read_received, so a caller appends what arrives and calls again while the answer is
 * Incomplete. A SAFECOOKIE login runs through authchallenge_command, parse_authchallenge,
 * safecookie_server_proven and safecookie_client_hash, whose hash then goes into
 * authenticate_command; the same client nonce has to serve in all of these steps.
 */
#include "system/control_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include "system/secrets.hpp"
#include "system/text.hpp"

namespace dudirid {

namespace {

bool is_keyword_char(char c) {
    return is_upper(c) || is_digit(c) || c == '_' || c == '-';
}

// `index` is the number of whole lines before `partial`. The first line has to be a beginning of
// one fixed text, so "250-PROTO" fits and "250-PROTOCOLINFO 12" does not; later lines are judged
// here by their first four characters alone.
bool could_begin_protocolinfo(std::string_view partial, std::size_t index) {
    if (index == 0)
        return std::string_view("250-PROTOCOLINFO 1").starts_with(partial);
    return may_begin_with(partial, {"250-", "250 "});
}

// "METHODS=A,B[ COOKIEFILE="…"]".
bool parse_auth_line(std::string_view rest, ProtocolInfo& info) {
    // `rest` is eaten from the front. With METHODS=COOKIE,SAFECOOKIE and a file after it,
    // `methods` becomes "COOKIE,SAFECOOKIE" and `rest` keeps the blank before COOKIEFILE, which is
    // why the 12 characters matched and removed below include it.
    if (!rest.starts_with("METHODS="))
        return false;
    rest.remove_prefix(8);
    std::string_view methods = rest.substr(0, rest.find(' '));
    rest.remove_prefix(methods.size());
    if (methods.empty())
        return false;
    std::size_t pos = 0;
    // With <= the loop runs once more after "A,", where pos equals the size, and refuses the empty
    // name behind the comma.
    while (pos <= methods.size()) {
        std::size_t comma = methods.find(',', pos);
        std::string_view m = methods.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (m.empty() || m.size() > 32 || !all_of(m, is_keyword_char))
            return false;
        // Names are stored before the rest of the line is checked, so `info` may be partly filled
        // after NotTor and counts only with Complete.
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
    const std::optional<Received> got = read_received(received);
    if (!got ||
        (!got->pending.empty() && !could_begin_protocolinfo(got->pending, got->line_count())))
        return ReplyState::NotTor;
    if (got->messages.size() > 1)
        return ReplyState::NotTor;
    const bool complete = !got->messages.empty();
    if (!complete && !got->unfinished)
        return ReplyState::Incomplete;
    const ControlMessage& reply = complete ? got->messages[0] : *got->unfinished;
    if (reply.code != 250)
        return ReplyState::NotTor;
    // These refuse a second AUTH or VERSION line, and the closing line needs both set.
    bool auth = false, version = false;
    for (std::size_t i = 0; i < reply.lines.size(); ++i) {
        if (reply.lines[i].data)
            return ReplyState::NotTor;
        std::string_view line = reply.lines[i].text;
        // In an unfinished reply no line counts as the last, since the "250 " line that closes it
        // has not come.
        const bool last = complete && i + 1 == reply.lines.size();
        if (i == 0) {
            if (line != "PROTOCOLINFO 1" || last)
                return ReplyState::NotTor;
        } else if (last) {
            // The end: "250 OK", nothing after it, and both required lines came.
            return line == "OK" && got->ends_there() && auth && version ? ReplyState::Complete
                                                                        : ReplyState::NotTor;
        } else if (line.starts_with("AUTH ")) {
            if (auth || !parse_auth_line(line.substr(5), info))
                return ReplyState::NotTor;
            auth = true;
        } else if (line.starts_with("VERSION ")) {
            if (version || !parse_version_line(line.substr(8), info))
                return ReplyState::NotTor;
            version = true;
        } else {
            // Later versions of the reply may add lines of their own.
            std::string_view keyword = line.substr(0, line.find(' '));
            if (keyword.empty() || !all_of(keyword, is_keyword_char))
                return ReplyState::NotTor;
        }
    }
    // Reached with an unfinished reply whose lines so far all fit; a complete one has returned at
    // its last line.
    return ReplyState::Incomplete;
}

// The bytes "ab" give "AUTHENTICATE 6162" and the line end; an empty secret gives the bare word
// without a blank.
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
    // Keeps both digits of each byte read below inside `s`. On failure `s` is not moved.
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

// The key is a fixed text, and the cookie goes into the message ahead of both nonces. Returns the
// 32 raw digest bytes, or an empty string when OpenSSL fails, so callers have to look at the size.
std::string safecookie_hmac(std::string_view key, std::string_view cookie,
                            std::string_view client_nonce, std::string_view server_nonce) {
    std::string message;
    // Reserved in full so that the appends do not move the buffer and leave part of the cookie in
    // freed memory, where the wipe below would not reach it.
    message.reserve(cookie.size() + client_nonce.size() + server_nonce.size());
    message.append(cookie).append(client_nonce).append(server_nonce);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool made = ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             digest, &length) != nullptr;
    wipe(message);
    std::string out = made ? std::string(reinterpret_cast<const char*>(digest), length) : "";
    wipe(digest, sizeof digest);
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
    const std::optional<Received> got = read_received(received);
    // One line, nothing after it.
    if (!got ||
        (!got->pending.empty() &&
         (got->line_count() != 0 || !may_begin_with(got->pending, {AUTHCHALLENGE_REPLY, "5"}))))
        return ReplyState::NotTor;
    if (got->line_count() == 0)
        return ReplyState::Incomplete;
    const bool complete = !got->messages.empty();
    const ControlMessage& reply = complete ? got->messages[0] : *got->unfinished;
    // Past this check there is exactly one line, so lines[0] below exists.
    if (got->line_count() != 1 || !got->pending.empty())
        return ReplyState::NotTor;
    // A 5xx code is a finished answer too: Complete, with both strings empty, so callers have to
    // test `refused`.
    if (reply.code / 100 == 5) {
        challenge.refused = true;
        return ReplyState::Complete;
    }
    std::string_view line = reply.lines[0].text;
    // The framing has already taken "250 " off the text, hence the cut of four characters.
    constexpr std::string_view START = AUTHCHALLENGE_REPLY.substr(4);
    if (!complete || reply.code != 250 || reply.lines[0].data || !line.starts_with(START))
        return ReplyState::NotTor;
    line.remove_prefix(START.size());
    // 32 bytes are 64 hex digits. A longer run leaves digits in `line`, and the SERVERNONCE test
    // then fails.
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
    // CRYPTO_memcmp reads 32 bytes from both sides, so both sizes are checked before it; a failed
    // HMAC, being empty, thus counts as not proven. Its running time does not tell where the bytes
    // differ.
    const bool same = expected.size() == 32 &&
                      ::CRYPTO_memcmp(expected.data(), challenge.server_hash.data(), 32) == 0;
    wipe(expected);
    return same;
}

// The key differs from the one for tor's direction, so tor's own hash cannot be sent back as the
// answer. Empty when the HMAC fails.
std::string safecookie_client_hash(std::string_view cookie, std::string_view client_nonce,
                                   std::string_view server_nonce) {
    return safecookie_hmac("Tor safe cookie authentication controller-to-server hash", cookie,
                           client_nonce, server_nonce);
}

}  // namespace dudirid
