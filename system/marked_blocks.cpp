/*
 * Locates the program's marked blocks in the raw bytes of a torrc and builds new text with a block
 * replaced, removed or added. find_block goes over the lines once, collects those that name a
 * marker and accepts them only as one begin line, followed by one end line where the markers have
 * one. with_block and without_block both pass through placed_or_throw, so an ambiguous torrc ends
 * in a Failure before new text is built. The results are new strings; saving them is left to the
 * caller.
 */
#include "system/marked_blocks.hpp"

#include <optional>
#include <stdexcept>

#include "system/failure.hpp"

namespace dudirid {

namespace {

enum class Mark { begin, end, other };

struct Found {
    Mark mark;
    std::size_t offset;  // of the line
    std::size_t next;    // just after its line end
    NumberedLine line;
};

bool is_name_char(char c) {
    return is_alnum(c) || c == '-' || c == '_';
}

// Whether `marker` stands within `line`; with `name_ends`, only where no
// name character follows it.
bool names(std::string_view line, const std::string& marker, bool name_ends) {
    // A rejected hit does not end the search, since a later one in the same line may count. With
    // `name_ends`, the marker "#Dudirid Bridges" is not met in "#Dudirid Bridges-2" but is in
    // "#Dudirid Bridges, old".
    for (std::size_t at = line.find(marker); at != std::string_view::npos;
         at = line.find(marker, at + 1)) {
        const std::size_t after = at + marker.size();
        if (!name_ends || after == line.size() || !is_name_char(line[after]))
            return true;
    }
    return false;
}

// Whether this line names a marker: exactly (alone on its line) or within
// other text, which leaves unclear what was meant.
std::optional<Mark> mark_of(std::string_view line, const BlockMarkers& m) {
    const std::string whole = strip(line);
    if (whole == m.begin)
        return Mark::begin;
    // Without the emptiness test a blank line, which strips to nothing, would equal the empty end
    // marker of a block that has none.
    if (!m.end.empty() && whole == m.end)
        return Mark::end;
    // The exact tests must come first: "#Dudirid Bridges" also stands within "#Dudirid Bridges
    // End", so a proper end line would otherwise come out as `other`.
    if (names(line, m.begin, m.name_ends) || (!m.end.empty() && names(line, m.end, m.name_ends)))
        return Mark::other;
    return std::nullopt;
}

std::string_view before(std::string_view torrc, const BlockPlace& place) {
    return torrc.substr(0, place.begin);
}
std::string_view after(std::string_view torrc, const BlockPlace& place) {
    return torrc.substr(place.end);
}

// A place returned from here is either found or has no marker line at all, so callers need to test
// `found` alone.
BlockPlace placed_or_throw(std::string_view torrc, const BlockMarkers& markers) {
    // What follows the begin line of a block without an end line is not
    // known to be the program's.
    if (markers.end.empty())
        throw std::logic_error("a block without an end line is only found");
    BlockPlace place = find_block(torrc, markers);
    if (!place.unplaced.empty())
        throw Failure(unplaced_text(place, markers));
    return place;
}

}  // namespace

BlockPlace find_block(std::string_view torrc, const BlockMarkers& markers) {
    std::vector<Found> marks;
    std::size_t pos = 0, line_no = 0;
    while (pos < torrc.size()) {
        const std::size_t lf = torrc.find('\n', pos);
        const std::size_t stop = lf == std::string_view::npos ? torrc.size() : lf;
        const std::size_t next = lf == std::string_view::npos ? torrc.size() : lf + 1;
        std::string_view line = torrc.substr(pos, stop - pos);
        ++line_no;
        if (std::optional<Mark> mark = mark_of(line, markers)) {
            // The CR is dropped from the copy meant for messages; `pos` and `next` still span it,
            // so the block's bounds include the whole line end.
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            marks.push_back({*mark, pos, next, {line_no, std::string(line)}});
        }
        pos = next;
    }
    BlockPlace place;
    if (marks.empty())
        return place;
    // Order counts as well as number: an end line before its begin line, a second begin line or a
    // marker inside other text leaves the block unplaced.
    const bool one = markers.end.empty() ? marks.size() == 1 && marks[0].mark == Mark::begin
                                         : marks.size() == 2 && marks[0].mark == Mark::begin &&
                                               marks[1].mark == Mark::end;
    if (!one) {
        for (Found& f : marks)
            place.unplaced.push_back(std::move(f.line));
        return place;
    }
    place.found = true;
    // For a block without an end line front and back are the same mark, so the place covers just
    // the begin line.
    place.begin = marks.front().offset;
    place.end = marks.back().next;
    return place;
}

std::string unplaced_text(const BlockPlace& place, const BlockMarkers& markers) {
    std::string text = "It is not clear which lines of torrc are the program's " + markers.name +
                       ": it is the line \"" + markers.begin + "\"";
    if (!markers.end.empty())
        text += " and, after it, the line \"" + markers.end + "\", each";
    text += " once and alone on its line. These lines do not fit that:";
    for (const NumberedLine& line : place.unplaced)
        text += "\nLine " + std::to_string(line.line_no) + ": " + line.text;
    return text + "\nNothing was changed; mend torrc in the editor first.";
}

std::string with_block(std::string_view torrc, const BlockMarkers& markers,
                       std::string_view block) {
    const BlockPlace place = placed_or_throw(torrc, markers);
    if (!place.found)
        return appended(torrc, block);
    std::string out(before(torrc, place));
    // `block` has to bring its own final line feed, because what follows starts directly with the
    // first byte of the next line.
    out += block;
    out += after(torrc, place);
    return out;
}

std::string without_block(std::string_view torrc, const BlockMarkers& markers) {
    const BlockPlace place = placed_or_throw(torrc, markers);
    if (!place.found)
        return std::string(torrc);
    // The empty line that `appended` put before the block stays. It finds that line on the next
    // call and adds no second one, so removing and adding again does not make the file grow.
    std::string out(before(torrc, place));
    out += after(torrc, place);
    return out;
}

std::string appended(std::string_view torrc, std::string_view block) {
    std::string out(torrc);
    if (torrc.empty() || !torrc.ends_with('\n')) {
        // One line feed ends the unfinished last line, the other makes the empty line: "A" becomes
        // "A", an empty line, then the block.
        out += "\n\n";
    } else {
        // The last line, without its line feed: blank already separates.
        const std::string_view rest = torrc.substr(0, torrc.size() - 1);
        const std::size_t lf = rest.rfind('\n');
        const std::string_view last = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
        if (!strip(last).empty())
            out += '\n';
    }
    out += block;
    return out;
}

}  // namespace dudirid
