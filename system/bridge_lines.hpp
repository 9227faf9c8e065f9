#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Bridge lines as people paste them, checked for what tor's own check lets
// through (a missing port, a broken cert, a transport nothing serves), and
// the block of torrc lines that turns them on.
namespace dudirid {

// The lines around the program's own bridges block in torrc.
inline constexpr const char* BRIDGES_BLOCK_BEGIN = "#Dudirid Bridges";
inline constexpr const char* BRIDGES_BLOCK_END = "#Dudirid Bridges End";

// One bridge: "obfs4 192.0.2.1:443 FINGERPRINT cert=… iat-mode=0".
struct BridgeLine {
    std::string transport;    // empty for a bridge without a transport
    std::string address;      // "192.0.2.1:443" or "[2001:db8::1]:443"
    std::string fingerprint;  // 40 hexadecimal digits
    std::vector<std::pair<std::string, std::string>> args;  // key=value, in order

    // The words as torrc's "Bridge" line takes them, one blank apart.
    std::string text() const;
};

// The verdict on one pasted line.
struct BridgeCheck {
    std::size_t line_no = 0;            // 1-based, in the pasted text
    std::string source;                 // the line as pasted, white space trimmed
    BridgeLine bridge;                  // usable when `errors` is empty
    std::vector<std::string> errors;    // tor would not reach the bridge with it
    std::vector<std::string> warnings;  // it may work; ask first
    std::vector<std::string> notes;     // how the line is written into torrc
};

// Every line of `pasted` that is not blank or a comment, with or without a
// leading "Bridge", checked alone and against the lines before it.
std::vector<BridgeCheck> check_bridge_lines(std::string_view pasted);

// Whether `text` is the unpadded base64 of exactly `bytes` bytes.
bool is_base64_of(std::string_view text, std::size_t bytes);

// The block that turns `bridges` on: the begin line, "UseBridges 1", one
// "ClientTransportPlugin NAMES exec PATH" per program (names sorted and
// comma-joined, programs in the order of their first name), the "Bridge"
// lines, the end line; each line ends with a line feed. `programs` maps
// each transport used to the absolute path of its program.
std::string bridges_block(const std::vector<BridgeLine>& bridges,
                          const std::map<std::string, std::string>& programs);

// Where the program's own block stands in a torrc.
struct BlockPlace {
    bool found = false;
    bool unterminated = false;  // a begin line without its end line
    std::size_t begin = 0;      // offset of the begin line
    std::size_t end = 0;        // offset just after the end line's line feed
};
BlockPlace find_bridges_block(std::string_view torrc);

// `torrc` with the program's block replaced by `block`, or removed when
// `block` is empty. Without a block so far the new one goes at the end,
// after the text's trailing white space and one empty line, as the other
// block the program writes. Throws Failure when a begin line has no end
// line, since what belongs to the block is then unknown.
std::string with_bridges_block(std::string_view torrc, std::string_view block);

// "Bridge", "UseBridges" and "ClientTransportPlugin" lines outside the
// program's block, as "Key value": they apply too.
std::vector<std::string> bridge_lines_outside_block(std::string_view torrc);

}  // namespace dudirid
