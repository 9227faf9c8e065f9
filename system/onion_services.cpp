/*
 * Turns torrc text into a list of onion services and settings back into a torrc block, and handles
 * the keys behind the addresses. A change runs from onion_services, which parses the torrc,
 * through review_onion_service, which compares the wanted settings with that list, to onion_block,
 * which renders text without checking it again. An address is computed from key bytes by
 * onion_address, and the backup code leans on this: parse_onion_keys accepts a backup when the
 * secret key, the public key and the hostname all lead to the recorded address. Reviews return
 * their findings as sentences, while bad key material and failed system or library calls throw
 * Failure. The functions share constants but no changing state, and none of them writes the torrc.
 */
#include "system/onion_services.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <poll.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/listener.hpp"
#include "system/net.hpp"
#include "system/secrets.hpp"
#include "system/text.hpp"

namespace dudirid {

// A const pointer at namespace scope would be local to this file; the header's extern declaration
// is what lets other files link to it. The same text serves as an error in review_onion_service
// and as a warning in published_service_warnings.
const char* const OUTSIDE_TOR_DIR_TEXT =
    "Debian's tor may write only below /var/lib/tor: AppArmor and the tor service's sandbox "
    "refuse other folders.";

namespace {

// onion_block_markers writes this prefix and onion_services searches for it, so changing it would
// leave blocks already in a torrc unrecognised. The closing space separates it from the name.
constexpr std::string_view BLOCK_PREFIX = "#Dudirid Onion Service ";
// The visible text is 29 characters and three NUL bytes fill it up to 32. The length is given
// because a view built from the bare literal would stop at the first NUL.
constexpr std::string_view SECRET_HEADER{"== ed25519v1-secret: type0 ==\0\0\0", 32};
constexpr std::string_view PUBLIC_HEADER{"== ed25519v1-public: type0 ==\0\0\0", 32};
// client_auth_line accepts this prefix in any case but writes it back as spelled here.
constexpr std::string_view X25519_PREFIX = "descriptor:x25519:";

// A path without a trailing '/', as tor takes it either way.
std::string without_slash(std::string_view path) {
    // The size test keeps "/" itself from becoming an empty string. Several closing slashes all
    // go, so folders compare equal however they were typed.
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return std::string(path);
}

// Whether `path` is an absolute path strictly below `root`, without "."
// or ".." steps that could lead out of it.
bool below(std::string_view path, std::string_view root) {
    // The character after the root must be '/', or "/var/lib/tor2/x" would pass for root
    // "/var/lib/tor". The size test also refuses "/var/lib/tor/", which names the root and nothing
    // below it.
    if (!path.starts_with(root) || path.size() <= root.size() + 1 || path[root.size()] != '/')
        return false;
    // Walks the steps between slashes. For the last step find gives npos, min turns that into the
    // path's size, and pos then ends one past it, which stops the loop. The test is textual:
    // symbolic links are not resolved.
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view step = path.substr(pos, slash - pos);
        if (step == "." || step == "..")
            return false;
        pos = slash + 1;
    }
    return true;
}

// The service's own words for the messages: its block's name, else its
// folder.
std::string shown_service(const OnionService& s) {
    return s.own ? s.name + " (" + s.dir + ")" : s.dir;
}

// ---- Ed25519: the public point of an expanded secret key ----

struct BnFree {
    // BN_clear_free overwrites the number before releasing it, which matters because the
    // intermediate points depend on the secret scalar.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn bn() {
    // BN_secure_new takes the number from OpenSSL's secure heap when the process has set one up,
    // and from the ordinary heap otherwise.
    Bn b(BN_secure_new());
    if (!b)
        throw Failure("Out of memory for the key arithmetic.");
    return b;
}
Bn bn_dec(const char* decimal) {
    // BN_dec2bn allocates the number itself when handed a null pointer, so ownership passes to Bn
    // only after it has succeeded.
    BIGNUM* b = nullptr;
    if (BN_dec2bn(&b, decimal) == 0)
        throw Failure("Out of memory for the key arithmetic.");
    return Bn(b);
}

// A point of the curve -x² + y² = 1 + d·x²·y² over GF(2^255 - 19), in
// affine coordinates: clear rather than fast, and a key is turned into an
// address only now and then.
struct Point {
    Bn x, y;
};

struct Curve {
    Bn p = bn_dec("57896044618658097711785492504343953926634992332820282019728792003956564819949");
    Bn d = bn_dec("37095705934669439343138083508754565189542113879843219016388785533085940283555");
    // Creating the context may give null, and nothing here checks that: public_key_of_scalar tests
    // it before the first addition.
    std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_secure_new()};

    // Takes OpenSSL's convention of 0 for failure. Callers also pass comparisons, where false
    // becomes 0 and throws.
    void check(int ok) const {
        if (ok == 0)
            throw Failure("The key arithmetic failed.");
    }
    // The unified addition law, which also doubles: with d not a square
    // its denominators never vanish.
    Point add(const Point& a, const Point& b) const {
        // The results go into fresh numbers, so a and b may be the same point, and the caller may
        // assign the sum over either one, as the doubling step does.
        Bn x1y2 = bn(), y1x2 = bn(), y1y2 = bn(), x1x2 = bn(), t = bn(), num = bn(), den = bn();
        Point r{bn(), bn()};
        BN_CTX* c = ctx.get();
        check(BN_mod_mul(x1y2.get(), a.x.get(), b.y.get(), p.get(), c));
        check(BN_mod_mul(y1x2.get(), a.y.get(), b.x.get(), p.get(), c));
        check(BN_mod_mul(y1y2.get(), a.y.get(), b.y.get(), p.get(), c));
        check(BN_mod_mul(x1x2.get(), a.x.get(), b.x.get(), p.get(), c));
        check(BN_mod_mul(t.get(), x1x2.get(), y1y2.get(), p.get(), c));
        check(BN_mod_mul(t.get(), t.get(), d.get(), p.get(), c));  // d·x1x2·y1y2
        // x3 = (x1y2 + y1x2) / (1 + t)
        check(BN_mod_add(num.get(), x1y2.get(), y1x2.get(), p.get(), c));
        check(BN_mod_add(den.get(), BN_value_one(), t.get(), p.get(), c));
        // A null result means that no inverse exists or that memory ran out. The inverse replaces
        // den in place, so the division by den becomes the multiplication that follows.
        check(BN_mod_inverse(den.get(), den.get(), p.get(), c) != nullptr);
        check(BN_mod_mul(r.x.get(), num.get(), den.get(), p.get(), c));
        // y3 = (y1y2 + x1x2) / (1 - t)
        check(BN_mod_add(num.get(), y1y2.get(), x1x2.get(), p.get(), c));
        check(BN_mod_sub(den.get(), BN_value_one(), t.get(), p.get(), c));
        check(BN_mod_inverse(den.get(), den.get(), p.get(), c) != nullptr);
        check(BN_mod_mul(r.y.get(), num.get(), den.get(), p.get(), c));
        return r;
    }
};

// scalar·B, encoded as Ed25519 encodes a point: y little-endian, the top
// bit the sign (oddness) of x.
std::string public_key_of_scalar(std::string_view scalar_le) {
    // Works by double-and-add over the scalar, which is stored low byte first and therefore read
    // from its last byte. For the scalar 5, binary 101, the leading zeros leave acc neutral, then
    // it becomes B, 2B, 4B and finally 5B.
    Curve curve;
    if (!curve.ctx)
        throw Failure("Out of memory for the key arithmetic.");
    Point base{
        bn_dec("15112221349535400772501151409588531511454012693041857206046113283949847762202"),
        bn_dec("46316835694926478169428394003475163141307993866256225615783033603165251855960")};
    // The point (0, 1) is the curve's neutral element: doubling it changes nothing, and adding B
    // to it gives B.
    Point acc{bn(), bn()};
    BN_zero(acc.x.get());
    BN_one(acc.y.get());
    // From the top bit down: double, and add B where the bit is set.
    for (std::size_t i = scalar_le.size(); i-- > 0;) {
        const auto byte = static_cast<unsigned char>(scalar_le[i]);
        for (int bit = 7; bit >= 0; --bit) {
            acc = curve.add(acc, acc);
            if (((byte >> bit) & 1) != 0)
                acc = curve.add(acc, base);
        }
    }
    std::string out(32, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // BN_bn2lebinpad pads with zeros to exactly 32 bytes and returns -1 if the number does not
    // fit, so the comparison turns that into a failure. As y is below 2^255, the top bit of the
    // last byte is still free for the sign of x.
    curve.check(BN_bn2lebinpad(acc.y.get(), bytes, 32) == 32);
    if (BN_is_odd(acc.x.get()))
        bytes[31] |= 0x80;
    return out;
}

// Returns the 32 raw digest bytes, not hexadecimal text; onion_address takes its checksum straight
// from them.
std::string sha3_256(std::string_view data) {
    std::array<unsigned char, 32> md{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), md.data(), &size, EVP_sha3_256(), nullptr) != 1)
        throw Failure("SHA3-256 is not available.");
    return std::string(reinterpret_cast<const char*>(md.data()), size);
}

// ---- The keys backup ----

constexpr std::string_view KEYS_MAGIC = "Dudirid onion keys ";
// Written into the first line and compared exactly on reading, so raising it makes
// parse_onion_keys refuse backups written with the earlier number.
constexpr int KEYS_VERSION = 1;
constexpr std::string_view SECRET_FILE = "hs_ed25519_secret_key";
constexpr std::string_view PUBLIC_FILE = "hs_ed25519_public_key";
constexpr std::string_view HOSTNAME_FILE = "hostname";
constexpr std::string_view CLIENTS_DIR = "authorized_clients/";

const char* const DAMAGED_KEYS_TEXT =
    "This backup's key does not give the address it records: it is damaged.";

// The list of names a backup may hold. A client name has to pass onion_name_problem, which refuses
// '/' and '.', so an entry such as "authorized_clients/../x.auth" is not accepted.
bool known_entry(std::string_view name) {
    if (name == SECRET_FILE || name == PUBLIC_FILE || name == HOSTNAME_FILE)
        return true;
    if (!name.starts_with(CLIENTS_DIR) || !name.ends_with(".auth"))
        return false;
    // The 5 is the length of ".auth". Prefix and suffix cannot overlap, since one ends with '/'
    // and the other starts with '.', so the subtraction does not wrap. "authorized_clients/.auth"
    // leaves an empty name, which is refused.
    const std::string_view client =
        name.substr(CLIENTS_DIR.size(), name.size() - CLIENTS_DIR.size() - 5);
    return onion_name_problem(client).empty();
}

std::string base64_encode(std::string_view bytes) {
    // Every started group of three bytes takes four characters, so 32 bytes give 44.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
    // not counted in n.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The bytes of `text` when it is exactly the base64 that base64_encode makes
// of `size` bytes.
std::optional<std::string> base64_decode(std::string_view text, std::size_t size) {
    // The length test comes first, so the size named in the backup has to agree with the body
    // before anything is decoded.
    if (text.size() != 4 * ((size + 2) / 3))
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: 44 characters come out as 33 bytes, and the
    // resize further down cuts them back to the 32 announced.
    std::string out(text.size() / 4 * 3, '\0');
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) < 0) {
        wipe(out);
        return std::nullopt;
    }
    out.resize(size);
    // Encoding the result again and comparing catches what EVP_DecodeBlock lets through, such as
    // surrounding blanks or padding that does not match the size. The bytes may be a secret key,
    // so both buffers are wiped on refusal.
    std::string again = base64_encode(out);
    const bool same = again == text;
    wipe(again);
    if (!same) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

// The pointer leads into keys.files and holds only until that vector changes. Null means that
// there is no such entry.
const OnionKeys::File* entry_of(const OnionKeys& keys, std::string_view name) {
    for (const OnionKeys::File& f : keys.files)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Every entry present that must be, and every key and the hostname giving
// the address recorded.
void check_keys(const OnionKeys& keys) {
    // This loop has to come first: the code below dereferences what entry_of returns for these
    // three names.
    for (std::string_view name : {SECRET_FILE, PUBLIC_FILE, HOSTNAME_FILE})
        if (entry_of(keys, name) == nullptr)
            throw Failure("This backup lacks the file " + std::string(name) +
                          ": it is not complete.");
    std::string from_secret = public_key_from_secret_file(entry_of(keys, SECRET_FILE)->bytes);
    const std::string address = onion_address(from_secret);
    wipe(from_secret);
    // The recorded address is compared with three separate sources: the one derived from the
    // secret key, the one from the public key file, and the hostname file, which must be the
    // address and one line feed. Files with a wrong size or header throw their own message before
    // this one.
    if (address != keys.address ||
        onion_address(public_key_from_public_file(entry_of(keys, PUBLIC_FILE)->bytes)) !=
            keys.address ||
        entry_of(keys, HOSTNAME_FILE)->bytes != keys.address + "\n")
        throw Failure(DAMAGED_KEYS_TEXT);
}

}  // namespace

// ---- torrc ----

std::vector<OnionService> onion_services(std::string_view torrc) {
    // The program's own blocks first: where each stands.
    struct Own {
        std::string name;
        std::size_t begin, end;
    };
    // Works in two passes. The first notes every line with its offset and finds the program's
    // blocks; the second reads the options and uses the offsets to tell which services lie inside
    // a block.
    std::vector<Own> own;
    std::set<std::string> names;
    std::vector<OnionService> out;
    std::size_t pos = 0, line_no = 0;
    struct Line {
        std::size_t offset, line_no;
        std::string_view text;
    };
    std::vector<Line> lines;
    while (pos < torrc.size()) {
        // A last line without a line feed ends at the text's size. After a closing line feed the
        // loop stops, so no empty extra line is recorded.
        const std::size_t lf = std::min(torrc.find('\n', pos), torrc.size());
        lines.push_back({pos, ++line_no, torrc.substr(pos, lf - pos)});
        const std::string whole = strip(lines.back().text);
        if (whole.starts_with(BLOCK_PREFIX)) {
            std::string name = whole.substr(BLOCK_PREFIX.size());
            // An end marker passes the prefix test too, but "web End" holds a blank and is no
            // valid name, so it is dropped here. The set makes a repeated begin marker count once,
            // and a block that find_block does not find is left out.
            if (onion_name_problem(name).empty() && names.insert(name).second) {
                const BlockPlace place = find_block(torrc, onion_block_markers(name));
                if (place.found)
                    own.push_back({name, place.begin, place.end});
            }
        }
        pos = lf + 1;
    }
    for (const Line& line : lines) {
        std::string_view text = line.text;
        // Everything from '#' on is cut, so marker lines and options that are commented out yield
        // no words in this pass.
        text = text.substr(0, std::min(text.find('#'), text.size()));
        const std::vector<std::string_view> words = words_of(text);
        if (words.empty())
            continue;
        const std::string_view key = words[0];
        if (iequals(key, "HiddenServiceDir") && words.size() >= 2) {
            OnionService s;
            s.dir = without_slash(words[1]);
            s.line_no = line.line_no;
            // Offsets are compared as a half-open range: a line starting exactly at a block's end
            // is outside it. Services outside every block keep own false and an empty name.
            for (const Own& o : own)
                if (line.offset >= o.begin && line.offset < o.end) {
                    s.own = true;
                    s.name = o.name;
                }
            out.push_back(std::move(s));
        } else if (out.empty()) {
            // Port and proof-of-work lines apply to the latest HiddenServiceDir, so those before
            // the first one belong to no service. This test also keeps out.back() below from being
            // called on an empty vector.
            continue;
        } else if (iequals(key, "HiddenServicePort") && words.size() >= 2) {
            const std::optional<int> port = parse_port(words[1]);
            if (!port)
                continue;
            std::string target = words.size() >= 3 ? std::string(words[2]) : std::string();
            if (target.empty())
                target = "127.0.0.1:" + std::to_string(*port);
            else if (all_digits(target))
                target = "127.0.0.1:" + target;
            out.back().ports.push_back({*port, target});
        } else if (iequals(key, "HiddenServicePoWDefensesEnabled") && words.size() >= 2) {
            // Exactly "1" counts as on, and a later line for the same service replaces an earlier
            // one. Without such a line the optional stays empty, which differs from false.
            out.back().pow_defenses = words[1] == "1";
        }
    }
    return out;
}

// ---- The program's block ----

BlockMarkers onion_block_markers(const std::string& name) {
    // Both onion_services and onion_block take their markers from here, so the text that is
    // searched for and the text that is written stay the same.
    const std::string begin = std::string(BLOCK_PREFIX) + name;
    return {"block of the onion service " + name, begin, begin + " End", true};
}

std::string onion_dir(const std::string& name, const std::string& root) {
    return root + "/" + name;
}

std::string onion_block(const OnionSettings& settings) {
    // Settings go in as they are, so they must have passed review_onion_service first. An empty
    // dir becomes a folder below TOR_DATA_ROOT, whatever root that review was given. The
    // proof-of-work line is left out when the setting is off, not written as 0.
    const BlockMarkers m = onion_block_markers(settings.name);
    std::string out = m.begin + "\nHiddenServiceDir " +
                      (settings.dir.empty() ? onion_dir(settings.name) : settings.dir) + "\n";
    for (const OnionPort& port : settings.ports)
        out += "HiddenServicePort " + std::to_string(port.virtual_port) + " " + port.target + "\n";
    if (settings.pow_defenses)
        out += "HiddenServicePoWDefensesEnabled 1\n";
    return out + m.end + "\n";
}

// ---- Checks ----

std::string onion_name_problem(std::string_view name) {
    if (name.empty())
        return "The name is empty.";
    if (name.size() > MAX_ONION_NAME)
        return "The name is longer than " + std::to_string(MAX_ONION_NAME) + " characters.";
    if (!all_of(name, [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
        return "The name may hold only letters, digits, '-' and '_'.";
    return {};
}

std::string apparmor_socket_warning(const std::string& path) {
    // Compares with TOR_DATA_ROOT and not with a caller's root, because the profile's rule names
    // that path itself.
    if (below(path, TOR_DATA_ROOT))
        return {};
    // Debian's profile (/etc/apparmor.d/system_tor) lets tor write, and so
    // connect, below /var/lib/tor alone; in /run/tor only to its own
    // control and SOCKS sockets.
    return "tor's AppArmor profile (system_tor) lets tor connect only to sockets below "
           "/var/lib/tor/, by the rule \"owner /var/lib/tor/** rwk\": it will refuse " +
           path +
           ". Put the socket below /var/lib/tor/, or allow it in /etc/apparmor.d/local/system_tor.";
}

OnionReview review_onion_service(const OnionSettings& settings,
                                 const std::vector<OnionService>& published,
                                 const std::string& replacing, const std::string& root) {
    // Problems are collected rather than stopping at the first, so the admin sees all of them at
    // once.
    OnionReview r;
    if (std::string why = onion_name_problem(settings.name); !why.empty())
        r.errors.push_back(why);
    // Slashes at the end are removed here just as onion_services does for the folders it reads,
    // otherwise "/var/lib/tor/web/" would not clash with "/var/lib/tor/web".
    const std::string dir =
        without_slash(settings.dir.empty() ? onion_dir(settings.name, root) : settings.dir);
    if (!below(dir, root))
        r.errors.push_back(OUTSIDE_TOR_DIR_TEXT);
    std::vector<const OnionService*> others;
    // Leaves out the service being changed, which would otherwise clash with its own name, folder
    // and ports. With an empty `replacing` every published service counts as another one.
    for (const OnionService& s : published)
        if (!(s.own && !replacing.empty() && s.name == replacing))
            others.push_back(&s);
    // The block name is tested besides the folder, because a block of that name may point to a
    // different folder, and two blocks with the same markers could not be told apart.
    for (const OnionService* s : others)
        if (s->dir == dir || (s->own && s->name == settings.name))
            r.errors.push_back("The name " + settings.name +
                               " is taken: another service uses it: " + shown_service(*s) + ".");
    if (settings.ports.empty())
        r.errors.push_back("A service needs at least one port.");
    for (const OnionPort& port : settings.ports) {
        const std::string v = std::to_string(port.virtual_port);
        if (port.virtual_port < 1 || port.virtual_port > 65535)
            r.errors.push_back("The virtual port " + v + " is not a port from 1 to 65535.");
        const std::string& t = port.target;
        if (t.starts_with("unix:")) {
            const std::string path = t.substr(5);
            // Such characters would not survive in a torrc line: onion_services cuts at '#' and
            // splits at blanks, so the path would read back differently.
            if (!path.starts_with('/') || std::any_of(path.begin(), path.end(), [](char c) {
                    return is_space(c) || c == '"' || c == '#';
                }))
                r.errors.push_back("The target " + t +
                                   " is not unix: and an absolute path without blanks, quotes "
                                   "or '#'.");
            else if (std::string warn = apparmor_socket_warning(path); !warn.empty())
                r.warnings.push_back(warn);
        } else {
            // Searches from the right because an IPv6 host holds colons itself: "[::1]:8080"
            // splits at index 5 into "[::1]" and "8080". Without a colon the host is empty and
            // refused before the port is looked at.
            const std::size_t colon = t.rfind(':');
            const std::string host = colon == std::string::npos ? "" : t.substr(0, colon);
            if ((host != "127.0.0.1" && host != "[::1]") ||
                !parse_port(std::string_view(t).substr(colon + 1)))
                r.errors.push_back("The target " + t +
                                   " is not 127.0.0.1:PORT, [::1]:PORT or unix:PATH.");
        }
        for (const OnionService* s : others)
            if (std::any_of(s->ports.begin(), s->ports.end(), [&](const OnionPort& o) {
                    return o.virtual_port == port.virtual_port;
                }))
                r.errors.push_back(
                    "Port " + v +
                    " is a port already published by another service: " + shown_service(*s) + ".");
    }
    return r;
}

std::vector<std::string> published_service_warnings(const OnionService& service,
                                                    const std::string& root) {
    // Shares its tests with review_onion_service, but here the service already stands in the
    // torrc, so a folder outside the root is reported and nothing is refused.
    std::vector<std::string> out;
    if (!below(service.dir, root))
        out.push_back(OUTSIDE_TOR_DIR_TEXT);
    for (const OnionPort& port : service.ports)
        if (port.target.starts_with("unix:"))
            if (std::string warn = apparmor_socket_warning(port.target.substr(5)); !warn.empty())
                out.push_back(warn);
    return out;
}

bool target_answers(const std::string& target, std::chrono::milliseconds timeout) {
    if (target.starts_with("unix:")) {
        // For unix: the file is examined and no connection is tried, so a socket file left behind
        // by a stopped program still counts as answering. The offset 5 skips "unix:".
        struct stat st {};
        return ::stat(target.c_str() + 5, &st) == 0 && S_ISSOCK(st.st_mode);
    }
    const std::size_t colon = target.rfind(':');
    const std::optional<int> port =
        colon == std::string::npos ? std::nullopt : parse_port(target.substr(colon + 1));
    // Reached with no port when the target has no colon or when the text after it is not a port;
    // both count as not answering.
    if (!port)
        return false;
    Listener where;
    where.host = target.substr(0, colon);
    // The brackets belong to the written target, not to the address: "[::1]" becomes "::1".
    if (where.host.starts_with('[') && where.host.ends_with(']'))
        where.host = where.host.substr(1, where.host.size() - 2);
    where.port = *port;
    bool connected = false;
    int error = 0;
    Fd fd(start_connect(where, connected, error));
    if (fd.get() < 0)
        return false;
    // The connection may already stand when start_connect returns, and then there is nothing to
    // wait for.
    if (connected)
        return true;
    // A pending connect makes the socket writable when it ends, whether it succeeded or was
    // refused, so connect_error has to tell the two apart. A poll result of 0 means the time ran
    // out.
    pollfd p{fd.get(), POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && connect_error(fd.get()) == 0;
}

std::string unanswered_text(const std::string& target) {
    if (target.starts_with("unix:"))
        return "No socket is at " + target.substr(5) +
               " now: the service cannot be reached until a program listens there.";
    return "Nothing on this machine answers at " + target +
           " now: the service cannot be reached until a program listens there.";
}

// ---- Keys and addresses ----

std::string base32_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // Never grown: a private key leaves no copy behind in a freed buffer.
    out.reserve((bytes.size() * 8 + 4) / 5);
    // Bits gather at the low end of buffer and leave from the top in groups of five. The byte 0x66
    // gives 01100, which is M; the remaining 110 is filled up to 11000, which is Y. Bits already
    // used are shifted out or masked, so buffer needs no clearing.
    unsigned buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            out += ALPHABET[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0)
        out += ALPHABET[(buffer << (5 - bits)) & 31];
    return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
    std::string out;
    // Reverses base32_encode: "MY" gives ten bits, of which eight form 0x66 and the last two are
    // zero. "MZ" leaves 01 and is refused, as is a single character, whose five bits cannot be
    // mere padding. So a byte string has one accepted spelling apart from case.
    out.reserve(text.size() * 5 / 8);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        unsigned v = 0;
        if (is_upper(c))
            v = static_cast<unsigned>(c - 'A');
        else if (is_lower(c))
            v = static_cast<unsigned>(c - 'a');
        else if (c >= '2' && c <= '7')
            v = static_cast<unsigned>(c - '2' + 26);
        else
            return std::nullopt;
        buffer = (buffer << 5) | v;
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    // What is left must be padding bits, and zero.
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::string onion_address(std::string_view public_key) {
    if (public_key.size() != 32)
        throw Failure("An onion service's public key is 32 bytes.");
    // The address encodes 35 bytes: the key, two bytes of checksum and the version byte. That is
    // 280 bits, so exactly 56 characters with nothing left over. The version byte enters the
    // checksum as well.
    const std::string version(1, '\x03');
    const std::string checksum =
        sha3_256(".onion checksum" + std::string(public_key) + version).substr(0, 2);
    std::string address = base32_encode(std::string(public_key) + checksum + version);
    std::transform(address.begin(), address.end(), address.begin(),
                   [](char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; });
    return address + ".onion";
}

std::string public_key_from_secret_file(std::string_view file_bytes) {
    // The 96 bytes are the 32-byte header and the 64-byte expanded key. The size test comes first,
    // so the later substr stays inside the file; the key's second half is not needed for the
    // address.
    if (file_bytes.size() != 96 || !file_bytes.starts_with(SECRET_HEADER))
        throw Failure("This is not tor's hs_ed25519_secret_key file.");
    // The first half of the expanded key is the scalar, already clamped.
    return public_key_of_scalar(file_bytes.substr(32, 32));
}

std::string public_key_from_public_file(std::string_view file_bytes) {
    if (file_bytes.size() != 64 || !file_bytes.starts_with(PUBLIC_HEADER))
        throw Failure("This is not tor's hs_ed25519_public_key file.");
    return std::string(file_bytes.substr(32));
}

// ---- Client authorization ----

std::optional<std::string> client_auth_line(std::string_view pasted) {
    std::string text = strip(pasted);
    // A view into text, which therefore has to live as long as key is used.
    std::string_view key = text;
    if (key.size() > X25519_PREFIX.size() &&
        iequals(key.substr(0, X25519_PREFIX.size()), X25519_PREFIX))
        key.remove_prefix(X25519_PREFIX.size());
    // 52 characters carry 260 bits: the 32 bytes of the key and four more that base32_decode
    // requires to be zero.
    if (key.size() != 52)
        return std::nullopt;
    const std::optional<std::string> raw = base32_decode(key);
    if (!raw || raw->size() != 32)
        return std::nullopt;
    // Encodes the decoded bytes again instead of keeping the pasted text, so the line comes out in
    // upper case whatever was typed.
    return std::string(X25519_PREFIX) + base32_encode(*raw);
}

ClientKeys::~ClientKeys() {
    wipe(auth_line);
    wipe(private_line);
}

ClientKeys make_client_keys(const std::string& address) {
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    // Null on failure. The condition below tests the pointer before the calls that read from the
    // key.
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    std::string pub(32, '\0'), priv(32, '\0');
    // Both sizes go in as the room available and come back as the bytes written, which is why they
    // are compared with 32 afterwards.
    std::size_t pub_size = pub.size(), priv_size = priv.size();
    if (!key ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                    &pub_size) != 1 ||
        EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()),
                                     &priv_size) != 1 ||
        pub_size != 32 || priv_size != 32) {
        wipe(priv);
        throw Failure("No x25519 key could be made.");
    }
    ClientKeys out;
    out.auth_line = std::string(X25519_PREFIX) + base32_encode(pub);
    // The encoded text is as secret as the raw key, so it is wiped too once private_line holds it.
    std::string encoded = base32_encode(priv);
    wipe(priv);
    // Without ".onion" in the address, rfind gives npos and the whole text is kept as the host.
    const std::string_view host = std::string_view(address).substr(0, address.rfind(".onion"));
    // Appended into room made first, so no temporary holds the key.
    out.private_line.reserve(host.size() + 1 + X25519_PREFIX.size() + encoded.size());
    out.private_line.append(host).append(":").append(X25519_PREFIX).append(encoded);
    wipe(encoded);
    return out;
}

// ---- Keys backup ----
//
// The format, line by line (LF):
//   Dudirid onion keys 1
//   address=<the address>.onion
//   then for each file: entry=<name> size=<bytes>
//                       <its bytes in base64, one line>
//   end
// Names: hs_ed25519_secret_key, hs_ed25519_public_key, hostname and
// authorized_clients/<client name>.auth.

OnionKeys::~OnionKeys() {
    for (File& f : files)
        wipe(f.bytes);
}

std::string onion_keys_text(const OnionKeys& keys) {
    // Room for all of it first, and every piece appended in place: no
    // freed buffer or temporary keeps a copy of the secret key.
    std::size_t size = 64 + keys.address.size();
    // Beyond name and body an entry needs 14 characters for "entry=", " size=" and two line feeds,
    // so 32 leaves 18 for the digits of the size. The fixed lines take 34 characters besides the
    // address, within the 64 reserved above. Adding to the format means raising these numbers.
    for (const OnionKeys::File& f : keys.files)
        size += 32 + f.name.size() + 4 * ((f.bytes.size() + 2) / 3);
    std::string out;
    out.reserve(size);
    out.append(KEYS_MAGIC).append(std::to_string(KEYS_VERSION));
    out.append("\naddress=").append(keys.address).append("\n");
    for (const OnionKeys::File& f : keys.files) {
        std::string body = base64_encode(f.bytes);
        out.append("entry=").append(f.name).append(" size=");
        out.append(std::to_string(f.bytes.size())).append("\n").append(body).append("\n");
        wipe(body);
    }
    out.append("end\n");
    return out;
}

void write_onion_keys(const std::string& path, const OnionKeys& keys) {
    std::string text = onion_keys_text(keys);
    // Parsing the text just made runs every check of the reading side, so a backup that could not
    // be restored is refused before the file is touched. The text holds the secret key and is
    // wiped on both ways out.
    try {
        parse_onion_keys(text);
        write_private_file(path, text, 0600);
    } catch (...) {
        wipe(text);
        throw;
    }
    wipe(text);
}

OnionKeys parse_onion_keys(std::string_view text) {
    const Failure not_ours("This file is not a keys backup of this program.");
    if (text.size() > MAX_ONION_KEYS_FILE)
        throw Failure("This file is larger than any keys backup (" +
                      std::to_string(MAX_ONION_KEYS_FILE) + " bytes at most).");
    std::size_t pos = 0;
    // Hands out one line and moves pos past its line feed. An empty line gives an empty view,
    // while the end of the text gives nothing, which is how the entry loop notices a cut-off file.
    // A closing '\r' is dropped, so CRLF line ends read as well.
    auto next_line = [&]() -> std::optional<std::string_view> {
        if (pos >= text.size())
            return std::nullopt;
        const std::size_t lf = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, lf - pos);
        pos = lf + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return line;
    };
    const std::optional<std::string_view> first = next_line();
    if (!first || !first->starts_with(KEYS_MAGIC))
        throw not_ours;
    // The prefix has matched already, so a difference here is another version number or extra
    // text. It gets its own message instead of being called a foreign file.
    if (*first != std::string(KEYS_MAGIC) + std::to_string(KEYS_VERSION))
        throw Failure("This keys backup is of a format this program does not read: " +
                      shown_text(*first, 80) + ".");
    const std::optional<std::string_view> address = next_line();
    if (!address || !address->starts_with("address="))
        throw not_ours;
    OnionKeys keys;
    keys.address = address->substr(8);
    // 62 characters are 56 of base32 and the six of ".onion". Decoding gives 35 bytes, and the
    // address is built again from the first 32, so a wrong checksum, a wrong version byte or an
    // upper-case letter makes the comparison fail.
    const std::optional<std::string> decoded =
        keys.address.ends_with(".onion") && keys.address.size() == 62
            ? base32_decode(std::string_view(keys.address).substr(0, 56))
            : std::nullopt;
    if (!decoded || onion_address(decoded->substr(0, 32)) != keys.address)
        throw Failure("This backup's address is not an onion address: it is damaged.");
    for (;;) {
        const std::optional<std::string_view> line = next_line();
        if (!line)
            throw Failure("This backup ends early: it is cut off.");
        if (*line == "end")
            break;
        if (!line->starts_with("entry="))
            throw not_ours;
        // The line starts with "entry=", which holds no blank, so the position found is at least 6
        // and the length computed below does not wrap.
        const std::size_t space = line->rfind(" size=");
        if (space == std::string_view::npos)
            throw not_ours;
        const std::string name(line->substr(6, space - 6));
        if (!known_entry(name))
            throw Failure("This backup holds a file it may not: " + shown_text(name, 80) + ".");
        // entry_of returns the first match, so a second file of the same name would go unnoticed
        // by check_keys; it is refused instead.
        if (entry_of(keys, name) != nullptr)
            throw Failure("This backup holds the file " + name + " twice.");
        if (keys.files.size() >= MAX_ONION_KEYS_ENTRIES)
            throw Failure("This backup holds more files than any keys backup.");
        const std::optional<std::size_t> size = parse_digits<std::size_t>(line->substr(space + 6));
        if (!size)
            throw not_ours;
        // The cap is tested before decoding, so a huge size stated in the file does not lead to an
        // allocation of that size.
        if (*size > MAX_ONION_KEYS_ENTRY)
            throw Failure("The file " + name + " in this backup is larger than any key file (" +
                          std::to_string(MAX_ONION_KEYS_ENTRY) + " bytes at most).");
        const std::optional<std::string_view> body = next_line();
        std::optional<std::string> bytes = body ? base64_decode(*body, *size) : std::nullopt;
        if (!bytes)
            throw Failure("The file " + name + " in this backup is damaged.");
        keys.files.push_back({name, std::move(*bytes)});
    }
    // After "end" and its line feed pos equals the text's size, and without the line feed it is
    // one more. Anything further, even a blank line, is refused.
    if (pos < text.size())
        throw Failure("This backup goes on after its end line: it is damaged.");
    // Runs last because entries may come in any order and the check needs all of them.
    check_keys(keys);
    return keys;
}

OnionKeys read_onion_keys(const std::string& path) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a symbolic link.
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            throw Failure("The keys backup " + path +
                          " is a symbolic link: choose the file itself.");
        throw Failure(errno_text(errno, path));
    }
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the answer concerns the very file
    // that is read below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(errno_text(errno, path));
    require_regular(st, path);
    if (static_cast<std::size_t>(st.st_size) > MAX_ONION_KEYS_FILE)
        throw Failure("This file is larger than any keys backup (" +
                      std::to_string(MAX_ONION_KEYS_FILE) + " bytes at most).");
    // One byte more than the cap, so a file that grew after fstat is read as too large and refused
    // by parse_onion_keys. Being allocated at full size, the buffer is not moved while it holds
    // the secret key.
    std::string text(MAX_ONION_KEYS_FILE + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, since wipe might change errno before the message is built.
            const int error = errno;
            wipe(text);
            throw Failure(errno_text(error, path));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    try {
        // The keys hold their own copies of names and bytes, so the text can be wiped before they
        // are returned.
        OnionKeys keys = parse_onion_keys(std::string_view(text).substr(0, got));
        wipe(text);
        return keys;
    } catch (...) {
        wipe(text);
        throw;
    }
}

// ---- QR code ----

std::vector<std::vector<bool>> qr_modules(std::string_view text) {
    struct QrFree {
        void operator()(QRcode* q) const { QRcode_free(q); }
    };
    // Version 0 lets the library pick the smallest code that holds the text. The length is passed
    // along, so NUL bytes in the text do not end it.
    std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code)
        throw Failure("This text does not fit a QR code.");
    const auto width = static_cast<std::size_t>(code->width);
    std::vector<std::vector<bool>> rows(width, std::vector<bool>(width));
    // The library stores one byte per module, row after row. The lowest bit says dark or light;
    // the other bits describe the module's role and are masked off.
    for (std::size_t y = 0; y < width; ++y)
        for (std::size_t x = 0; x < width; ++x)
            rows[y][x] = (code->data[y * width + x] & 1) != 0;
    return rows;
}

}  // namespace dudirid
