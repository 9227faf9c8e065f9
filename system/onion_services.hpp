#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/marked_blocks.hpp"

// Onion services: what torrc publishes, the program's own block for each
// service, the checks before one is written, addresses from tor's key
// files, client authorization keys, the program's keys backup and the QR
// code of an address. Secret keys never leave memory but through
// write_onion_keys, and every buffer that held one is wiped.
namespace dudirid {

// ---- What torrc publishes ----------------------------------------------

// One HiddenServicePort line: the virtual port and where tor sends it, as
// written ("127.0.0.1:8080", "[::1]:8080", "unix:/path"); a line without a
// target sends to 127.0.0.1 on the virtual port, and says so here.
struct OnionPort {
    int virtual_port = 0;
    std::string target;
    bool operator==(const OnionPort&) const = default;
};

// One HiddenServiceDir with the lines that follow it up to the next one.
struct OnionService {
    std::string dir;  // as written, without a trailing '/'
    std::vector<OnionPort> ports;
    // HiddenServicePoWDefensesEnabled, when the service has that line.
    std::optional<bool> pow_defenses;
    // Inside the program's own block for the service `name`: only these are
    // changed or removed. The rest the admin wrote by hand.
    bool own = false;
    std::string name;         // the block's name; empty for a hand-written one
    std::size_t line_no = 0;  // of its HiddenServiceDir line
};

// The services in a torrc's bytes, in their order. Comments, other options
// and the v2-era client lines (HiddenServiceAuthorizeClient) are left out;
// option names are matched as tor matches them, in any case.
std::vector<OnionService> onion_services(std::string_view torrc);

// ---- The program's block for one service -------------------------------

// "#Dudirid Onion Service NAME" … "#Dudirid Onion Service NAME End". A
// marker that continues with a name character is another service's, so
// "web" and "web-2" never take each other's lines.
BlockMarkers onion_block_markers(const std::string& name);

// What the program writes for one service.
struct OnionSettings {
    std::string name;
    std::string dir;  // empty: onion_dir(name), the only kind the page makes
    std::vector<OnionPort> ports;
    bool pow_defenses = false;
};

// The service's folder: ROOT/NAME, ROOT being tor's data folder
// (/var/lib/tor; tests put it in a temporary folder).
inline constexpr const char* TOR_DATA_ROOT = "/var/lib/tor";
std::string onion_dir(const std::string& name, const std::string& root = TOR_DATA_ROOT);

// The block for `settings`, begin and end lines included, ending with a
// line feed; for with_block / without_block with onion_block_markers.
std::string onion_block(const OnionSettings& settings);

// ---- Checks before anything is written ---------------------------------

// A service's or a client's name: letters, digits, '-' and '_', 1 to 64 of
// them. Empty when sound, else why not.
inline constexpr std::size_t MAX_ONION_NAME = 64;
std::string onion_name_problem(std::string_view name);

// Why tor's folders must stay below /var/lib/tor (an error for the
// program's own services, a warning for a hand-written one elsewhere).
extern const char* const OUTSIDE_TOR_DIR_TEXT;

// Errors refuse the change; warnings are shown and the admin may go on.
struct OnionReview {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Checks `settings` against the services the torrc publishes now: the
// name, its folder free, each port (1–65535 → 127.0.0.1:PORT, [::1]:PORT
// or unix:ABSOLUTE_PATH) and no virtual port another service publishes;
// a unix: target outside tor's AppArmor profile is a warning. `replacing`
// names the program's own service being changed (its old entry is no
// clash). `root` is tor's data folder. Touches no network: see
// target_answers.
OnionReview review_onion_service(const OnionSettings& settings,
                                 const std::vector<OnionService>& published,
                                 const std::string& replacing = {},
                                 const std::string& root = TOR_DATA_ROOT);

// Warnings for a service as torrc has it (a folder outside /var/lib/tor,
// unix: targets outside the AppArmor profile).
std::vector<std::string> published_service_warnings(const OnionService& service,
                                                    const std::string& root = TOR_DATA_ROOT);

// The AppArmor warning for a unix: target path, naming the rule; empty when
// tor's profile lets tor connect there.
std::string apparmor_socket_warning(const std::string& path);

// Whether something on this machine takes connections at `target`
// (127.0.0.1:PORT, [::1]:PORT or unix:PATH): a TCP connect that gives up
// after `timeout`, or for unix: whether the socket exists. Blocks up to
// `timeout`: call it off the GUI thread.
bool target_answers(const std::string& target, std::chrono::milliseconds timeout);
// The warning for a target that does not answer.
std::string unanswered_text(const std::string& target);

// ---- Keys and addresses ------------------------------------------------

// "<56 lower-case base32 characters>.onion" for a 32-byte ed25519 public
// key (version 3).
std::string onion_address(std::string_view public_key);

// The 32-byte public key in tor's key files (hs_ed25519_secret_key: the
// header and the 64-byte expanded secret key; hs_ed25519_public_key: the
// header and the key). Throws Failure for anything else. The secret key is
// wiped from every buffer this makes.
std::string public_key_from_secret_file(std::string_view file_bytes);
std::string public_key_from_public_file(std::string_view file_bytes);

// RFC 4648 base32 without padding, upper case; decoding takes any case and
// gives nothing for a character outside the alphabet or stray bits.
std::string base32_encode(std::string_view bytes);
std::optional<std::string> base32_decode(std::string_view text);

// ---- Client authorization ----------------------------------------------

// A client's public key as pasted: "descriptor:x25519:<base32>" or the
// bare 52 base32 characters, any case. The content for
// authorized_clients/NAME.auth ("descriptor:x25519:<BASE32>"), or nothing
// when it does not decode to 32 bytes.
std::optional<std::string> client_auth_line(std::string_view pasted);

// A new x25519 key pair for one client of the service at `address`
// ("….onion"). Its members are wiped when it goes.
struct ClientKeys {
    std::string auth_line;     // the server's authorized_clients/NAME.auth
    std::string private_line;  // "<address without .onion>:descriptor:x25519:<BASE32 private>"
    ClientKeys() = default;
    ClientKeys(const ClientKeys&) = delete;
    ClientKeys& operator=(const ClientKeys&) = delete;
    ClientKeys(ClientKeys&&) = default;
    ~ClientKeys();
};
ClientKeys make_client_keys(const std::string& address);

// ---- Keys backup -------------------------------------------------------

// One service's key files, named as in its folder: hs_ed25519_secret_key,
// hs_ed25519_public_key, hostname and authorized_clients/NAME.auth. Wiped
// when it goes.
struct OnionKeys {
    std::string address;  // "….onion", as the file records it
    struct File {
        std::string name;
        std::string bytes;
    };
    std::vector<File> files;
    OnionKeys() = default;
    OnionKeys(const OnionKeys&) = delete;
    OnionKeys& operator=(const OnionKeys&) = delete;
    OnionKeys(OnionKeys&&) = default;
    OnionKeys& operator=(OnionKeys&&) = default;
    ~OnionKeys();
};

inline constexpr std::size_t MAX_ONION_KEYS_FILE = 256 * 1024;
inline constexpr std::size_t MAX_ONION_KEYS_ENTRY = 4096;
inline constexpr std::size_t MAX_ONION_KEYS_ENTRIES = 1 + 2 + 256;

// The backup's text (see onion_services.cpp for the format).
std::string onion_keys_text(const OnionKeys& keys);
// Checks `keys` as parse_onion_keys does, then writes it owner-only (0600).
void write_onion_keys(const std::string& path, const OnionKeys& keys);
// A backup's keys, every check done: the program's own format and version,
// known entry names only, no entry or file beyond its cap, and a secret
// key that gives the address recorded. Throws Failure saying why not.
OnionKeys parse_onion_keys(std::string_view text);
// The same from a file, refusing a symbolic link and anything but a regular
// file no larger than MAX_ONION_KEYS_FILE.
OnionKeys read_onion_keys(const std::string& path);

// ---- QR code -----------------------------------------------------------

// The modules of a QR code for `text` (byte mode, error correction M), row
// by row, true for dark; the quiet zone is left to the painter. Throws
// Failure when the text does not fit a QR code.
std::vector<std::vector<bool>> qr_modules(std::string_view text);

}  // namespace dudirid
