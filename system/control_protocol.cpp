/*
 * Cuts the bytes of a control connection into lines and builds messages from them. feed collects
 * bytes in partial_ and hands each ended line to line, which fills current_ and moves it to done_
 * when a blank follows the status code; take empties done_. Once a line breaks the format, the
 * reader refuses all further bytes. read_received instead runs a fresh strict reader over a whole
 * buffer, for callers that parse from the start each time.
 */
#include "system/control_protocol.hpp"

#include <algorithm>
#include <charconv>

#include "system/text.hpp"

namespace dudirid {

std::string_view ControlMessage::keyword() const {
    if (!is_event() || lines.empty())
        return {};
    std::string_view text = lines.front().text;
    return text.substr(0, text.find(' '));
}

// "BW 1 2" gives "1 2". When the line is the keyword alone, the size test keeps substr from
// starting past the end, which would throw.
std::string_view ControlMessage::event_body() const {
    const std::string_view word = keyword();
    if (word.empty())
        return {};
    std::string_view text = lines.front().text;
    return text.size() > word.size() ? text.substr(word.size() + 1) : std::string_view();
}

// Messages already in done_ stay there and can still be taken.
bool ControlReader::fail() {
    broken_ = true;
    partial_.clear();
    return false;
}

bool ControlReader::feed(std::string_view bytes) {
    if (broken_)
        return false;
    if (framing_ == Framing::Lenient)
        return feed_lenient(bytes);
    partial_.append(bytes);
    std::size_t pos = 0;
    for (;;) {
        // For "250 OK" with its CR LF, lf is 7 and lf - 1 - pos is 6, the length without the CR.
        // lf == pos is tested first, since the byte before lf would then lie outside this line.
        std::size_t lf = partial_.find('\n', pos);
        if (lf == std::string::npos)
            break;
        // A line ends with CR LF; a bare LF is no part of tor's format.
        if (lf == pos || partial_[lf - 1] != '\r' || lf - 1 - pos > max_line_ ||
            !line(std::string_view(partial_).substr(pos, lf - 1 - pos)))
            return fail();
        pos = lf + 1;
    }
    partial_.erase(0, pos);
    // The unfinished rest may hold at most a line and the CR of its end,
    // and only bytes a line may hold.
    if (partial_.size() > max_line_ + 1 || !all_of(pending(), is_printable))
        return fail();
    return true;
}

bool ControlReader::feed_lenient(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        // Room for a whole line and the CR of its end; the rest is dropped.
        if (!cutting_) {
            // partial_ never grows past max_line_ + 1, so this cannot wrap. cutting_ stays set
            // across calls until the next LF. With a cap of 4, "abcdefg" is held as "abcde" and
            // passed on as "abcd".
            const std::size_t room = max_line_ + 1 - partial_.size();
            partial_.append(piece.substr(0, room));
            cutting_ = piece.size() > room;
        }
        if (lf == std::string_view::npos)
            break;
        bytes.remove_prefix(lf + 1);
        std::string_view text = partial_;
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        if (!line(text.substr(0, max_line_)))
            return fail();
        partial_.clear();
        cutting_ = false;
    }
    return true;
}

std::string_view ControlReader::pending() const {
    std::string_view rest = partial_;
    if (rest.ends_with('\r'))
        rest.remove_suffix(1);
    return rest.substr(0, max_line_);
}

bool ControlReader::line(std::string_view text) {
    const bool strict = framing_ == Framing::Strict;
    if (strict && !all_of(text, is_printable))
        return false;
    // The 2 stands for CR LF. The sum only grows until the message ends, so once one line is over
    // the cap, the later ones are too.
    current_bytes_ += text.size() + 2;
    // Lines over the cap are left out, but still read for where the message ends.
    const bool over = current_bytes_ > max_message_;
    if (over && strict)
        return false;
    // Tested before the status code, because inside a data block a line such as "250 OK" is
    // content.
    if (in_data_) {
        if (text == ".") {
            in_data_ = false;
            return true;
        }
        // Data lines that begin with a dot have it doubled.
        if (text.starts_with("."))
            text.remove_prefix(1);
        // When this line is not over the cap, the "+" line before it was not either, so
        // lines.back() is that line and its `data` is set.
        if (over)
            current_->truncated = true;
        else
            current_->lines.back().data->emplace_back(text);
        return true;
    }
    if (text.size() < 4 || !is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[2]) ||
        text[0] < '2' || text[0] > '6')
        return false;
    const char sep = text[3];
    if (sep != ' ' && sep != '-' && sep != '+')
        return false;
    int code = 0;
    std::from_chars(text.data(), text.data() + 3, code);
    if (!current_) {
        current_ = ControlMessage{};
        current_->code = code;
    } else if (current_->code != code) {
        return false;
    }
    if (sep == '+')
        in_data_ = true;
    if (over) {
        current_->truncated = true;
    } else {
        ControlMessage::Line l;
        l.text = std::string(text.substr(4));
        if (sep == '+')
            l.data.emplace();
        current_->lines.push_back(std::move(l));
    }
    // The "." closes a data block but not the message; that takes a status line with a blank.
    if (sep == ' ') {
        done_.push_back(std::move(*current_));
        current_.reset();
        current_bytes_ = 0;
    }
    return true;
}

std::vector<ControlMessage> ControlReader::take() {
    std::vector<ControlMessage> out;
    out.swap(done_);
    return out;
}

std::size_t Received::line_count() const {
    std::size_t n = unfinished ? unfinished->lines.size() : 0;
    for (const ControlMessage& m : messages)
        n += m.lines.size();
    return n;
}

std::optional<Received> read_received(std::string_view received) {
    if (received.size() > MAX_REPLY_BYTES)
        return std::nullopt;
    // The input is no longer than either cap, so the reader can fail here on the format alone.
    ControlReader reader(MAX_REPLY_BYTES, MAX_REPLY_BYTES);
    if (!reader.feed(received))
        return std::nullopt;
    Received out;
    out.messages = reader.take();
    out.unfinished = reader.unfinished();
    out.pending = std::string(reader.pending());
    return out;
}

bool may_begin_with(std::string_view partial, std::initializer_list<std::string_view> starts) {
    // `partial` is cut to the length of `start` and has to be its beginning: "25" and "250-AUTH"
    // both fit "250-", "251" does not. An empty `partial` fits any start.
    return std::any_of(starts.begin(), starts.end(), [partial](std::string_view start) {
        return start.starts_with(partial.substr(0, start.size()));
    });
}

std::string getinfo_command(const std::vector<std::string>& keys) {
    std::string out = "GETINFO";
    for (const std::string& key : keys)
        out += " " + key;
    return out + "\r\n";
}

std::optional<std::vector<std::vector<std::string>>> getinfo_values(
    const ControlMessage& reply, const std::vector<std::string>& keys) {
    // One line for each key and the closing OK. Keys are matched by position, so an answer in
    // another order is refused.
    if (reply.code != 250 || reply.lines.size() != keys.size() + 1 ||
        reply.lines.back().text != "OK" || reply.lines.back().data)
        return std::nullopt;
    std::vector<std::vector<std::string>> values;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const ControlMessage::Line& l = reply.lines[i];
        const std::string key = keys[i] + "=";
        if (!l.text.starts_with(key))
            return std::nullopt;
        if (l.data) {
            if (l.text != key)
                return std::nullopt;
            values.push_back(*l.data);
        } else {
            std::string value = l.text.substr(key.size());
            values.push_back(value.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{std::move(value)});
        }
    }
    return values;
}

}  // namespace dudirid
