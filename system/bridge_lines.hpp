#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/marked_blocks.hpp"

// Bridge lines as people paste them, checked for what tor's own check lets
// through (a missing port, a broken cert, a transport nothing serves), and
// the block of torrc lines that turns them on.
namespace dudirid {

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

// The block that turns `bridges` on: BRIDGES_BLOCK's begin line, "UseBridges 1", one
// "ClientTransportPlugin NAMES exec PATH" per program (names sorted and
// comma-joined, programs in the order of their first name), the "Bridge"
// lines, the end line; each line ends with a line feed. `programs` maps
// each transport used to the absolute path of its program.
std::string bridges_block(const std::vector<BridgeLine>& bridges,
                          const std::map<std::string, std::string>& programs);

// "Bridge", "UseBridges" and "ClientTransportPlugin" lines outside the
// program's block (BRIDGES_BLOCK), as "Key value": they apply too. All of
// them when the block cannot be placed.
std::vector<std::string> bridge_lines_outside_block(std::string_view torrc);

}  // namespace dudirid
