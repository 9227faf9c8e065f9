#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "system/text.hpp"

// The blocks of lines the program writes into torrc, each between marker
// lines, found and changed on the file's bytes: everything outside a block
// stays byte for byte, whatever its encoding or line ends. A block is
// changed only where its markers say without doubt which lines it holds.
namespace dudirid {

// The lines that mark one kind of block, each alone on its line (white
// space around it allowed). A block without an end line (the control
// password's, as Append has always written it) can be found, never
// replaced or removed: which lines belong to it is not known. Owned
// strings: a block of each onion service has markers made at run time.
struct BlockMarkers {
    std::string name;   // "bridges block", for the messages
    std::string begin;  // "#Dudirid Bridges"
    std::string end{};  // empty: the block has no end line
    // A marker met within a line and followed by a letter, digit, '-' or
    // '_' is another block's (a name that begins with this one's), not a
    // stray copy of this one.
    bool name_ends = false;
};

inline const BlockMarkers BRIDGES_BLOCK{"bridges block", "#Dudirid Bridges",
                                        "#Dudirid Bridges End"};
inline const BlockMarkers CONTROL_BLOCK{"custom block", "#Dudirid Custom Configuration"};

// Where one block stands in a torrc.
struct BlockPlace {
    // Exactly one begin line and, after it, exactly one end line (for a
    // block with one), and no other line that names a marker.
    bool found = false;
    std::size_t begin = 0;  // offset of the begin line
    std::size_t end = 0;    // offset just after the end line and its line end
    // Every line that names a marker, when they do not make one block: the
    // block cannot be placed. Empty when the file has no marker at all.
    std::vector<NumberedLine> unplaced;
};
BlockPlace find_block(std::string_view torrc, const BlockMarkers& markers);

// Why the block of `markers` cannot be changed, naming the lines of
// `place.unplaced`; for a Failure or the page.
std::string unplaced_text(const BlockPlace& place, const BlockMarkers& markers);

// `torrc` with its block replaced by `block` (which ends with a line feed),
// or with `block` added at the end (see appended) when it has none; every
// byte outside the block as it was. Throws Failure with unplaced_text when
// the block cannot be placed.
std::string with_block(std::string_view torrc, const BlockMarkers& markers, std::string_view block);

// `torrc` without its block, every other byte as it was; unchanged when it
// has none. Throws Failure with unplaced_text when it cannot be placed.
std::string without_block(std::string_view torrc, const BlockMarkers& markers);

// `block` after `torrc`, with one empty line between them: only the line
// feeds that takes are added, nothing of `torrc` is changed.
std::string appended(std::string_view torrc, std::string_view block);

}  // namespace dudirid
