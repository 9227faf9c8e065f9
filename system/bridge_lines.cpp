/*
 * Turns pasted text into checked bridge lines, and the accepted ones into the torrc block that
 * switches them on. check_bridge_lines() tests the raw characters of a line first, then splits it
 * into transport, address, fingerprint and arguments, and collects what is wrong with each as text
 * for the user. A line that passes is also compared with the sound lines before it. The caller
 * gives bridges_block() the bridges to write, along with the program path for each transport among
 * them. bridge_lines_outside_block() goes the other way and reads a torrc for bridge settings that
 * stand elsewhere. Nothing is kept between calls.
 */
#include "system/bridge_lines.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_map>

#include "system/marked_blocks.hpp"
#include "system/text.hpp"
#include "system/torrc_ports.hpp"
#include "system/transports.hpp"

namespace dudirid {

namespace {

// tor hands a transport's arguments over as the SOCKS5 user name and
// password, 255 bytes each, and refuses a bridge line whose arguments
// need more.
constexpr std::size_t MAX_TRANSPORT_ARGS_BYTES = 2 * 255;

// Transport names have no capitals and no hyphen, so "Obfs4" is refused rather than folded to
// "obfs4".
bool is_name_char(char c) {
    return is_lower(c) || is_digit(c) || c == '_';
}
// Argument keys are wider than transport names: the hyphen is needed for "iat-mode".
bool is_key_char(char c) {
    return is_name_char(c) || is_upper(c) || c == '-';
}

// Whether a word looks like an address rather than a transport name.
bool looks_like_address(std::string_view word) {
    return !word.empty() &&
           (word[0] == '[' || word.find(':') != std::string_view::npos ||
            std::all_of(word.begin(), word.end(), [](char c) { return is_digit(c) || c == '.'; }));
}

// Why `word` is no IPv4:port or [IPv6]:port; empty when it is one.
std::string address_error(std::string_view word) {
    std::string host, port;
    bool v6 = !word.empty() && word[0] == '[';
    if (v6) {
        std::size_t close = word.find(']');
        if (close == std::string_view::npos)
            return "the IPv6 address has no closing \"]\"";
        // For "[2001:db8::1]:443" the bracket closes at index 12, so the host is the 11 characters
        // from index 1 and the rest is ":443".
        host = word.substr(1, close - 1);
        std::string_view rest = word.substr(close + 1);
        if (rest.empty())
            return "the address has no port: tor would quietly use 443; add \":PORT\"";
        if (rest[0] != ':')
            return "after the IPv6 address \":PORT\" must follow";
        port = rest.substr(1);
    } else {
        // The last colon parts host and port. An IPv6 address without brackets, such as
        // "2001:db8::1", is cut into "2001:db8:" and "1"; the colon left in the host gives it away
        // below.
        std::size_t colon = word.rfind(':');
        if (colon == std::string_view::npos) {
            host = word;
            // Without a colon the word may be no address at all. Only a valid IPv4 address gets
            // the advice to add a port.
            in_addr a4{};
            if (inet_pton(AF_INET, host.c_str(), &a4) != 1)
                return "\"" + host + "\" is not an IPv4 address or [IPv6] address";
            return "the address has no port: tor would quietly use 443; add \":PORT\"";
        }
        host = word.substr(0, colon);
        port = word.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return "an IPv6 address must stand in brackets: [ADDRESS]:PORT";
    }
    // 16 bytes hold the larger of the two results, an IPv6 address. The bytes themselves are not
    // used, only whether the parse succeeded.
    unsigned char buf[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), buf) != 1)
        return "\"" + host + "\" is not an " + (v6 ? "IPv6" : "IPv4") + " address";
    if (!parse_port(port))
        return "the port \"" + port + "\" is not a number from 1 to 65535";
    return {};
}

// "U+200B", as a character is named in the verdicts.
std::string code_point_name(char32_t c) {
    // Room for "U+", up to eight hexadecimal digits and the closing null.
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", unsigned(c));
    return name;
}

// The first character within the words of the pasted line `raw` that tor
// would read otherwise than as part of a word, with its 1-based column
// (in characters): every one but printable ASCII, and the three that tor's
// reader of torrc gives a meaning. Empty when there is none. Blanks and
// tabs only part words: the line is written with one blank between them.
std::string character_error(std::string_view raw) {
    // The column counts characters while i counts bytes: the loop adds one to the column per
    // round, and the body moves i by the length of the character. A zero-width space after "ab" is
    // thus reported as U+200B at column 3, though it takes three bytes.
    std::size_t column = 0;
    for (std::size_t i = 0; i < raw.size(); ++column) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        std::string named, why;
        if (c >= 0x80) {
            const std::optional<CodePoint> cp = code_point_at(raw, i);
            if (cp) {
                named = code_point_name(cp->value);
                i += cp->length;
            } else {
                // A byte that does not decode is named by its value and counts as one character,
                // so the scan still moves on.
                named = "the byte 0x";
                append_hex(named, raw.substr(i, 1), true);
                ++i;
            }
            why = "bridge lines are plain ASCII";
        } else {
            ++i;
            // Must come before the control character test, because a tab is below 0x20 and would
            // be refused there.
            if (is_space(char(c)))
                continue;
            if (c == 0) {
                why = "tor stops reading torrc there";
            } else if (c < 0x20 || c == 0x7F) {
                why = "a control character";
            } else if (c == '#') {
                why = "tor reads the rest of the line as a comment";
            } else if (c == '\\') {
                why = "tor reads it as an escape or as joining the next line";
            } else if (c == '"') {
                why = "tor reads it as the start of a quoted value";
            } else {
                continue;
            }
            // Control characters are named by code point, since printing them would show nothing
            // useful. The double quote stands in single quotes to stay readable.
            named = c < 0x20 || c == 0x7F ? code_point_name(c)
                    : c == '"'            ? std::string("'\"'")
                                          : "\"" + std::string(1, char(c)) + "\"";
        }
        return named + " at column " + std::to_string(column + 1) + ": " + why;
    }
    return {};
}

// The bytes of the transport's arguments as tor hands them to the transport
// program: key=value joined by ";", each ";" and "\" escaped with "\".
std::size_t transport_args_bytes(const BridgeLine& b) {
    // n is 0 only before the first pair, so each later pair adds one byte for its ";". A cert= of
    // 70 characters makes 75 bytes, and iat-mode=0 after it adds 11, 86 in all.
    std::size_t n = 0;
    for (const auto& [k, v] : b.args) {
        n += (n == 0 ? 0 : 1) + k.size() + 1 + v.size();
        for (const std::string* part : {&k, &v})
            n += std::size_t(std::count_if(part->begin(), part->end(),
                                           [](char c) { return c == ';' || c == '\\'; }));
    }
    return n;
}

// Gives the first value when a key is repeated, and nullptr when it is absent. The pointer leads
// into b.args and holds only until that vector changes.
const std::string* arg_of(const BridgeLine& b, std::string_view key) {
    for (const auto& [k, v] : b.args)
        if (k == key)
            return &v;
    return nullptr;
}

// Adds errors, but may also rewrite the arguments of a snowflake bridge. It therefore has to run
// before the argument bytes are counted, so that the limit applies to what is written into torrc.
// A transport other than these two passes without a look at its arguments.
void check_transport_args(BridgeLine& b, BridgeCheck& check) {
    if (b.transport == "obfs4") {
        const std::string* cert = arg_of(b, "cert");
        if (!cert)
            check.errors.push_back("obfs4 needs cert=: copy the whole line from where you got it");
        else if (!is_base64_of(*cert, 52))
            check.errors.push_back(
                "cert= is not 70 base64 characters (52 bytes): the line is cut "
                "or mistyped");
        const std::string* iat = arg_of(b, "iat-mode");
        if (!iat)
            check.errors.push_back("obfs4 needs iat-mode=0, 1 or 2");
        else if (*iat != "0" && *iat != "1" && *iat != "2")
            check.errors.push_back("iat-mode is \"" + *iat + "\": it must be 0, 1 or 2");
    } else if (b.transport == "snowflake") {
        if (!arg_of(b, "url"))
            check.errors.push_back(
                "snowflake needs url=: copy the whole line from where you got it");
        // Debian's snowflake-client 2.5 reads one front= and ignores fronts=.
        for (auto& [k, v] : b.args) {
            if (k != "fronts")
                continue;
            // Without a comma find() gives npos and the whole value is kept; "a,b" becomes "a".
            // The note is put together before k and v are overwritten, as it quotes the old value.
            std::string first = v.substr(0, v.find(','));
            check.notes.push_back("fronts=" + v + " is written as front=" + first +
                                  ", which Debian's snowflake-client reads");
            k = "front";
            v = first;
        }
    }
}

}  // namespace

// The blank goes in only once something is there, so a bridge without a transport starts directly
// with its address. Arguments keep the order in which they were pasted.
std::string BridgeLine::text() const {
    std::string out = transport;
    auto add = [&out](std::string_view word) {
        if (!out.empty())
            out += ' ';
        out += word;
    };
    add(address);
    if (!fingerprint.empty())
        add(fingerprint);
    for (const auto& [k, v] : args)
        add(k + "=" + v);
    return out;
}

bool is_base64_of(std::string_view text, std::size_t bytes) {
    // Each character carries 6 bits, rounded up: 52 bytes are 416 bits, and (416 + 5) / 6 gives 70
    // characters. Padding with "=" is refused by the alphabet test below.
    const std::size_t chars = (bytes * 8 + 5) / 6;
    if (text.size() != chars)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_alnum(c) || c == '+' || c == '/'; });
}

std::vector<BridgeCheck> check_bridge_lines(std::string_view pasted) {
    std::vector<BridgeCheck> out;
    // The first sound line of each transport and address, and of each
    // fingerprint: looked up rather than searched, so that a paste of
    // thousands of lines takes time in proportion to their number.
    std::unordered_map<std::string, std::size_t> first_at, first_with;
    // Line numbers start at 1 because the count goes up before use. That leaves 0 free to mean "no
    // earlier line" in the search for duplicates.
    std::size_t pos = 0, line_no = 0;
    while (pos < pasted.size()) {
        std::size_t end = pasted.find('\n', pos);
        if (end == std::string_view::npos)
            end = pasted.size();
        std::string_view raw = pasted.substr(pos, end - pos);
        pos = end + 1;
        // Blank and comment lines are counted too, so the number matches what the user sees in the
        // pasted text.
        ++line_no;
        std::string line = strip(raw);
        if (line.empty() || line[0] == '#')
            continue;
        BridgeCheck check;
        check.line_no = line_no;
        check.source = line;
        // What follows such a character tor reads otherwise than this check.
        if (std::string why = character_error(raw); !why.empty()) {
            check.errors.push_back(why);
            out.push_back(std::move(check));
            continue;
        }
        // The words are views into `line`, which has to stay unchanged while they are in use; the
        // fields of the bridge take copies.
        std::vector<std::string_view> words = words_of(line);
        // front() relies on the line not being empty, as tested above. A line with nothing but
        // "Bridge" leaves no words, hence the bounds tests that follow.
        if (iequals(words.front(), "bridge"))
            words.erase(words.begin());
        BridgeLine& b = check.bridge;
        std::size_t i = 0;
        if (i < words.size() && !looks_like_address(words[i]))
            b.transport = words[i++];
        // A bad transport does not end the check: address, fingerprint and arguments are still
        // read, so that the user sees these mistakes in one go.
        if (!b.transport.empty()) {
            if (!std::all_of(b.transport.begin(), b.transport.end(), is_name_char)) {
                check.errors.push_back("\"" + b.transport +
                                       "\" is no transport name (small letters, digits, _)");
            } else if (const Transport* t = find_transport(b.transport); !t) {
                check.errors.push_back("no program here serves the transport \"" + b.transport +
                                       "\"");
            } else if (!t->unavailable.empty()) {
                check.errors.push_back(b.transport + ": " + t->unavailable);
            }
        }
        if (i >= words.size()) {
            check.errors.push_back("the line has no address");
            out.push_back(std::move(check));
            continue;
        }
        b.address = words[i++];
        if (std::string why = address_error(b.address); !why.empty())
            check.errors.push_back(why);
        // A word with "=" is left for the arguments. When the fingerprint was forgotten, the user
        // is then told that it is missing, not that "cert=…" is a malformed one.
        if (i < words.size() && words[i].find('=') == std::string_view::npos)
            b.fingerprint = words[i++];
        if (b.fingerprint.empty())
            check.errors.push_back("the fingerprint (40 hexadecimal digits) is missing");
        else if (b.fingerprint.size() != 40 ||
                 !std::all_of(b.fingerprint.begin(), b.fingerprint.end(), is_hex))
            check.errors.push_back("\"" + b.fingerprint +
                                   "\" is not a fingerprint of 40 hexadecimal digits");
        for (; i < words.size(); ++i) {
            std::string_view w = words[i];
            // Only the first "=" parts key and value, so "a=b=c" gives the key "a" and the value
            // "b=c". An empty key or an empty value is refused.
            std::size_t eq = w.find('=');
            std::string_view key = w.substr(0, eq);
            if (eq == std::string_view::npos || eq + 1 == w.size() || key.empty() ||
                !std::all_of(key.begin(), key.end(), is_key_char)) {
                check.errors.push_back("\"" + std::string(w) + "\" is not of the form key=value");
                continue;
            }
            b.args.emplace_back(std::string(key), std::string(w.substr(eq + 1)));
        }
        // Waits until the line is otherwise sound: an argument refused above would also be
        // reported here as missing. The next test looks at the errors again because this call may
        // have added some.
        if (check.errors.empty())
            check_transport_args(b, check);
        if (check.errors.empty() && !b.args.empty())
            if (std::size_t n = transport_args_bytes(b); n > MAX_TRANSPORT_ARGS_BYTES)
                check.errors.push_back("the key=value arguments make " + std::to_string(n) +
                                       " bytes for the transport program; tor takes at most " +
                                       std::to_string(MAX_TRANSPORT_ARGS_BYTES));
        // Only sound lines are compared and remembered, so a broken line does not turn a later
        // correct copy of it into a duplicate.
        if (check.errors.empty()) {
            // Without a transport this key starts with the blank, which keeps it apart from the
            // same address used with a transport.
            std::string at = b.transport + ' ' + b.address;
            std::size_t same = 0;  // the first sound line of the same bridge
            if (auto it = first_at.find(at); it != first_at.end())
                same = it->second;
            // tor takes a fingerprint in either case.
            std::string fingerprint = b.fingerprint;
            for (char& c : fingerprint)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (auto it = first_with.find(fingerprint);
                it != first_with.end() && (same == 0 || it->second < same))
                same = it->second;
            if (same != 0) {
                check.errors.push_back("the same bridge as line " + std::to_string(same));
            } else {
                // Reached only when neither key was known, so both maps hold the first sound line
                // for each key.
                first_at.emplace(std::move(at), line_no);
                first_with.emplace(std::move(fingerprint), line_no);
            }
        }
        out.push_back(std::move(check));
    }
    return out;
}

std::string bridges_block(const std::vector<BridgeLine>& bridges,
                          const std::map<std::string, std::string>& programs) {
    // Programs in the order of their first bridge, each with its names.
    std::vector<std::pair<std::string, std::set<std::string>>> plugins;
    for (const BridgeLine& b : bridges) {
        if (b.transport.empty())
            continue;
        // at() throws std::out_of_range when `programs` has no entry for a transport in use, so
        // the caller must supply one for each.
        const std::string& program = programs.at(b.transport);
        // A search in a vector keeps the programs in order of first use, while the set sorts the
        // names and drops repeats. With obfs4 and obfs3 served by /a and snowflake by /b, in the
        // order obfs4, snowflake, obfs3, the lines are "obfs3,obfs4 exec /a" and then "snowflake
        // exec /b".
        auto it = std::find_if(plugins.begin(), plugins.end(),
                               [&](const auto& p) { return p.first == program; });
        if (it == plugins.end())
            plugins.push_back({program, {b.transport}});
        else
            it->second.insert(b.transport);
    }
    std::string out = std::string(BRIDGES_BLOCK.begin) + "\nUseBridges 1\n";
    for (const auto& [program, names] : plugins) {
        std::string joined;
        for (const std::string& n : names)
            joined += (joined.empty() ? "" : ",") + n;
        out += "ClientTransportPlugin " + joined + " exec " + program + "\n";
    }
    for (const BridgeLine& b : bridges)
        out += "Bridge " + b.text() + "\n";
    out += std::string(BRIDGES_BLOCK.end) + "\n";
    return out;
}

std::vector<std::string> bridge_lines_outside_block(std::string_view torrc) {
    const BlockPlace place = find_block(torrc, BRIDGES_BLOCK);
    // Works on a copy with the block cut out. When no block is found nothing is cut, and the
    // bridge lines of the whole torrc are listed.
    std::string outside(torrc);
    if (place.found)
        outside.erase(place.begin, place.end - place.begin);
    std::vector<std::string> out;
    for (const TorrcLine& line : parse_torrc_lines(outside)) {
        // Keys are compared without regard to case. The three names differ, so a line matches at
        // most one of them and is listed once, in torrc order.
        for (const char* key : {"Bridge", "UseBridges", "ClientTransportPlugin"})
            if (iequals(line.key, key))
                out.push_back(line.key + " " + line.value);
    }
    return out;
}

}  // namespace dudirid
