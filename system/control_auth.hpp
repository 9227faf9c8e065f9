#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "system/control_protocol.hpp"

// Logging in to tor's control port: "PROTOCOLINFO 1" and its answer,
// "AUTHENTICATE" with a password or a cookie, and SAFECOOKIE's challenge
// both ways. Nothing here waits on a peer.
namespace dudirid {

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

}  // namespace dudirid
