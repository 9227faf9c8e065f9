#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// tor's control protocol as the program speaks it: the commands it sends
// and the replies it reads, which arrive in pieces and may come from
// something that is not tor at all. Nothing here waits on a peer.
namespace dudirid {

// The most the program reads from a peer in one reply.
inline constexpr std::size_t MAX_REPLY_BYTES = 4096;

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

}  // namespace dudirid
