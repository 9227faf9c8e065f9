#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The framing of tor's control protocol: what tor sends split into replies
// and asynchronous events as it arrives in pieces, from a peer that may not
// be tor at all, and the values of a GETINFO reply. Nothing here waits on a
// peer.
namespace dudirid {

// The most the program takes of one line, and of one reply or event, on a
// control connection it follows.
inline constexpr std::size_t MAX_CONTROL_LINE_BYTES = 4096;
inline constexpr std::size_t MAX_CONTROL_MESSAGE_BYTES = 64 * 1024;
// The most the program reads from a peer in the short exchanges of logging
// in and asking once (read_received).
inline constexpr std::size_t MAX_REPLY_BYTES = 4096;

// One reply or asynchronous event from tor's control connection.
struct ControlMessage {
    struct Line {
        std::string text;  // after "250-", "250 " or "250+"
        // The data lines after a "250+" line, dot-unescaped, without the
        // closing "."; nothing for other lines.
        std::optional<std::vector<std::string>> data;
    };
    int code = 0;  // the same on all its lines: 250, 515, 650, …
    std::vector<Line> lines;
    // A lenient reader dropped lines of it that went over its cap.
    bool truncated = false;
    bool is_event() const { return code == 650; }
    bool is_error() const { return code >= 400 && code < 600; }
    // An event's keyword, the first word of its first line: "WARN", "CIRC",
    // "BW", "STATUS_CLIENT"; empty for a reply.
    std::string_view keyword() const;
    // The rest of the first line after the keyword and its blank.
    std::string_view event_body() const;
};

// How a reader takes bytes that tor's format does not allow.
enum class Framing {
    // The short exchanges: anything unexpected breaks the reader.
    Strict,
    // A connection followed for a long time, whose log events carry any
    // byte tor read from a file or the network: every byte is kept (to be
    // made plain for showing later), CR LF or a bare LF ends a line, a line
    // over its cap is cut there (the rest up to its line end dropped), and a
    // message over its cap keeps its first lines and is marked `truncated`.
    Lenient,
};

// Splits what tor sends into replies and events as it arrives in pieces.
// The memory it holds stays within its caps whatever arrives.
class ControlReader {
  public:
    explicit ControlReader(std::size_t max_line = MAX_CONTROL_LINE_BYTES,
                           std::size_t max_message = MAX_CONTROL_MESSAGE_BYTES,
                           Framing framing = Framing::Strict)
        : max_line_(max_line), max_message_(max_message), framing_(framing) {}

    // Adds received bytes. False once they break tor's format (strict: a
    // byte that is not printable ASCII, a line or message above its cap, a
    // bare LF; both: a line without a status code, a status code that
    // changes within a message); it stays false from then on.
    bool feed(std::string_view bytes);
    // The messages completed so far, oldest first, taken out.
    std::vector<ControlMessage> take();
    bool broken() const { return broken_; }
    // The lines of the message that has begun but not ended yet.
    const std::optional<ControlMessage>& unfinished() const { return current_; }
    // The line that has begun but not ended yet, without the CR of a line
    // end whose LF is still on its way.
    std::string_view pending() const;

  private:
    bool feed_lenient(std::string_view bytes);
    bool line(std::string_view text);
    bool fail();

    std::size_t max_line_, max_message_;
    Framing framing_;
    std::string partial_;
    bool cutting_ = false;  // lenient: dropping the rest of a long line
    std::vector<ControlMessage> done_;
    std::optional<ControlMessage> current_;
    bool in_data_ = false;
    std::size_t current_bytes_ = 0;
    bool broken_ = false;
};

// How far a reply that arrives in pieces has got.
enum class ReplyState { Incomplete, Complete, NotTor };

// Everything received so far on a connection where the program sent a few
// commands at once and reads all of their replies.
struct Received {
    std::vector<ControlMessage> messages;      // complete, oldest first
    std::optional<ControlMessage> unfinished;  // the lines of the next one so far
    std::string pending;                       // a line not ended yet
    // All complete lines, of both.
    std::size_t line_count() const;
    // Whether nothing came after the complete messages.
    bool ends_there() const { return !unfinished && pending.empty(); }
};
// Nothing when `received` breaks tor's format or holds more than
// MAX_REPLY_BYTES.
std::optional<Received> read_received(std::string_view received);

// Whether a line that has come as far as `partial` may begin with one of
// `starts`.
bool may_begin_with(std::string_view partial, std::initializer_list<std::string_view> starts);

// "GETINFO key1 key2\r\n".
std::string getinfo_command(const std::vector<std::string>& keys);

// The values of a "GETINFO" reply in the order asked: for each key its
// lines ("key=value" gives one line, "key=" none, "+key=" its data lines).
// Nothing when the reply is an error or not in tor's format, or does not
// answer exactly `keys`.
std::optional<std::vector<std::vector<std::string>>> getinfo_values(
    const ControlMessage& reply, const std::vector<std::string>& keys);

}  // namespace dudirid
