#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text in the program is UTF-8 in std::string. These helpers turn bytes from
// files and commands into such text.
namespace dudirid {

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);

// Bytes that are not valid UTF-8 become U+FFFD, one for each maximal invalid
// subsequence.
std::string utf8_lossy(std::string_view bytes);

// The most characters of one message from outside kept for showing.
inline constexpr std::size_t MAX_SHOWN_MESSAGE = 2000;
// Bytes from outside as text that can be shown as it is: valid UTF-8,
// every control character but tab (C0, DEL, C1) written as "\xNN" with its
// code, invalid UTF-8 as U+FFFD, and at most `max_chars` code points: a
// longer text keeps `max_chars - 1` and ends with "…".
std::string shown_text(std::string_view bytes, std::size_t max_chars = MAX_SHOWN_MESSAGE);

// Byte offset of the first invalid UTF-8 sequence, or npos when valid.
std::size_t utf8_invalid_at(std::string_view bytes);

// A line of a file, numbered from 1, as text without its line end.
struct NumberedLine {
    std::size_t line_no = 0;
    std::string text;
};

// The lines of `bytes`, split as normalize_newlines splits them, that hold
// bytes that are not valid UTF-8; in their text those bytes are U+FFFD, as
// utf8_lossy makes them.
std::vector<NumberedLine> non_utf8_lines(std::string_view bytes);

// The code point of the valid UTF-8 sequence at byte `i` and its length in
// bytes; nothing when the bytes there are not valid UTF-8.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> code_point_at(std::string_view s, std::size_t i);

// Strict decoder for the character encoding of the user's locale (LC_CTYPE).
// The plain "C" locale is read as UTF-8, as a modern desktop does.
class LocaleDecoder {
  public:
    LocaleDecoder();
    // Returns the text as UTF-8; throws Failure describing the first byte that
    // is not valid in the locale's encoding.
    std::string decode(std::string_view bytes) const;
    const std::string& codeset() const { return codeset_; }

  private:
    std::string codeset_;
    bool utf8_;
};

// Reads the character encoding of the user's locale from the environment
// now and keeps it for every LocaleDecoder made later. Called before Qt
// starts: Qt may switch a locale that is not UTF-8 to UTF-8 while it starts,
// which would turn every non-ASCII byte of the user's command output into an
// error.
void keep_locale_encoding();

// Whole command output: strict locale decoding, then line ends normalised.
std::string decode_output(std::string_view bytes);

// White space here is blank, tab, line feed, carriage return, vertical tab
// and form feed.
bool is_space(char c);
std::string strip(std::string_view text);
std::string rstrip(std::string_view text);

// The words of `line` between runs of white space.
std::vector<std::string_view> words_of(std::string_view line);

// Whether `a` and `b` are the same but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// Number of Unicode code points in UTF-8 text.
std::size_t count_code_points(std::string_view utf8);

// Classes of ASCII characters, the same in every locale.
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_alnum(char c) {
    return is_digit(c) || is_upper(c) || is_lower(c);
}
constexpr bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Printable ASCII: blank to tilde.
constexpr bool is_printable(char c) {
    return c >= 0x20 && c <= 0x7e;
}

// Whether every character of `s` is one `pred` accepts (true when empty).
template <class Pred>
bool all_of(std::string_view s, Pred pred) {
    return std::all_of(s.begin(), s.end(), pred);
}

// Whether `s` is one or more ASCII digits and nothing else.
bool all_digits(std::string_view s);

// The value of a decimal number written with ASCII digits alone (no sign,
// blank or prefix; leading zeros allowed), or nothing when `s` is not one
// or the value does not fit `T`.
template <class T>
std::optional<T> parse_digits(std::string_view s) {
    T value{};
    if (!all_digits(s))
        return std::nullopt;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// A TCP port, 1 to 65535, written as parse_digits reads it; nothing
// otherwise.
std::optional<int> parse_port(std::string_view s);

// Appends two hex digits for each byte, lower-case unless `upper`.
void append_hex(std::string& out, std::string_view bytes, bool upper = false);

// A C-style quoted string at the start of `s`, as tor writes one in its
// configuration and control replies: its value, and `s` moved past the
// closing quote. Nothing when it is not one.
std::optional<std::string> take_quoted(std::string_view& s);

}  // namespace dudirid
