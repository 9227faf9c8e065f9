/*
 * Turns raw bytes into valid UTF-8 text and takes such text apart. utf8_sequence is the judge of
 * validity: the search for bad bytes, the lossy conversion and the code point reader go by the
 * sign and size of its result. LocaleDecoder is strict and throws Failure at a bad byte, where
 * utf8_lossy puts a replacement character. keep_locale_encoding stores the codeset that decoders
 * built later use, so it has to run before them. The remaining helpers trim, split, compare and
 * parse text.
 */
#include "system/text.hpp"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <optional>
#include <vector>

#include "system/failure.hpp"

namespace dudirid {

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out.push_back('\n');
            // Skips the second half of a pair, so "a\r\nb\rc" becomes "a\nb\nc" with no empty line
            // added.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or the negative length of the
// maximal invalid subpart (at least 1) when the sequence there is invalid.
int utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // A lower second byte would encode a value below U+0800, which fits in two bytes; 0xF0
        // below has the same rule for U+10000.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte, or a byte that can begin no sequence, is invalid by itself.
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // A sequence cut off by the end counts as one bad piece: E2 82 at the end gives -2.
        if (i + static_cast<std::size_t>(k) >= s.size())
            return -k;
        unsigned char b = byte(i + static_cast<std::size_t>(k));
        // Only the second byte has the narrowed range. For E2 28 the result is -1, so 28 is read
        // again as a character of its own.
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
            return -k;
    }
    return need + 1;
}

}  // namespace

// Control characters other than tab are shown as escapes such as \x1b, and each character of an
// escape counts towards max_chars.
std::string shown_text(std::string_view bytes, std::size_t max_chars) {
    // A code point takes at most 4 bytes: what lies further is never shown.
    const std::string text = utf8_lossy(bytes.substr(0, 4 * (max_chars + 2)));
    std::string out;
    std::vector<std::size_t> starts;  // where each code point of `out` begins
    // One character beyond max_chars is enough to know that the text must be cut.
    for (std::size_t i = 0; i < text.size() && starts.size() <= max_chars;) {
        // Needs no check for none, because utf8_lossy returned valid UTF-8 and i moves by whole
        // sequences.
        const CodePoint c = *code_point_at(text, i);
        starts.push_back(out.size());
        if ((c.value < 0x20 && c.value != '\t') || (c.value >= 0x7f && c.value < 0xa0)) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += {'\\', 'x', HEX[c.value >> 4], HEX[c.value & 15]};
            // The backslash was recorded above; these are the other three characters, so a cut may
            // fall inside an escape and the count still holds.
            starts.insert(starts.end(), {out.size() - 3, out.size() - 2, out.size() - 1});
        } else {
            out.append(text, i, c.length);
        }
        i += c.length;
    }
    if (starts.size() > max_chars) {
        // Makes room for the ellipsis within the limit: with max_chars 3, "abcd" is cut where "c"
        // begins and becomes "ab…".
        out.erase(max_chars == 0 ? 0 : starts[max_chars - 1]);
        if (max_chars > 0)
            out += "\u2026";
    }
    return out;
}

std::size_t utf8_invalid_at(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path for ASCII runs.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        int n = utf8_sequence(bytes, i);
        // This is where the bad sequence begins, not the byte that broke it: for 61 E2 28 the
        // result is 1.
        if (n < 0)
            return i;
        i += static_cast<std::size_t>(n);
    }
    return std::string_view::npos;
}

std::vector<NumberedLine> non_utf8_lines(std::string_view bytes) {
    std::vector<NumberedLine> out;
    // Spares valid text the copy and the walk over its lines.
    if (utf8_invalid_at(bytes) == std::string_view::npos)
        return out;
    const std::string text = normalize_newlines(bytes);
    std::size_t from = 0, line_no = 0;
    while (from <= text.size()) {
        // Turns npos into the end of the text for the last line; from then becomes size + 1, which
        // ends the loop.
        const std::size_t lf = std::min(text.find('\n', from), text.size());
        const std::string_view line = std::string_view(text).substr(from, lf - from);
        ++line_no;
        if (utf8_invalid_at(line) != std::string_view::npos)
            out.push_back({line_no, utf8_lossy(line)});
        from = lf + 1;
    }
    return out;
}

std::optional<CodePoint> code_point_at(std::string_view s, std::size_t i) {
    // The caller must pass an i inside s, as the byte there is read without a check.
    const int n = utf8_sequence(s, i);
    if (n < 0)
        return std::nullopt;
    // The lead byte's payload bits, then six from each continuation byte.
    static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // E2 82 AC, for example, starts as 2, becomes 0x82 and ends as 0x20AC.
    char32_t value = static_cast<unsigned char>(s[i]) & LEAD_MASK[n];
    for (int k = 1; k < n; ++k)
        value = (value << 6) | (static_cast<unsigned char>(s[i + std::size_t(k)]) & 0x3F);
    return CodePoint{value, std::size_t(n)};
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        int n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            // A negative result is at least one byte long, so the loop always moves on. Each bad
            // piece gives one U+FFFD, whatever its length.
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

namespace {

std::optional<std::string>& kept_codeset() {
    // Empty until keep_locale_encoding runs; decoders built before that ask the locale in force.
    static std::optional<std::string> codeset;
    return codeset;
}

std::string current_codeset() {
    const char* cs = ::nl_langinfo(CODESET);
    return cs != nullptr && *cs != '\0' ? cs : "UTF-8";
}

}  // namespace

void keep_locale_encoding() {
    ::setlocale(LC_CTYPE, "");
    // Read after setlocale, because nl_langinfo reports the locale in force at the call.
    kept_codeset() = current_codeset();
}

LocaleDecoder::LocaleDecoder() {
    codeset_ = kept_codeset() ? *kept_codeset() : current_codeset();
    // The C/POSIX locale reports ASCII; it is read as UTF-8 instead, like the
    // C.UTF-8 locale modern systems fall back to.
    utf8_ = ::strcasecmp(codeset_.c_str(), "UTF-8") == 0 ||
            ::strcasecmp(codeset_.c_str(), "utf8") == 0 || codeset_ == "ANSI_X3.4-1968";
}

std::string LocaleDecoder::decode(std::string_view bytes) const {
    char hex[8];
    if (utf8_) {
        std::size_t bad = utf8_invalid_at(bytes);
        if (bad == std::string_view::npos)
            return std::string(bytes);
        // "0x" and two digits with the terminator take 5 of the 8 bytes.
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[bad]));
        throw Failure("cannot decode byte " + std::string(hex) + " at position " +
                      std::to_string(bad) + " as UTF-8: invalid or incomplete sequence");
    }
    iconv_t cd = ::iconv_open("UTF-8", codeset_.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw Failure("cannot decode text in the locale's encoding " + codeset_);
    std::string out;
    std::vector<char> buf(4096);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // iconv moves in and in_left itself, so each round continues where the last one stopped.
    while (in_left > 0) {
        char* dst = buf.data();
        std::size_t dst_left = buf.size();
        std::size_t r = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        // Appended before the result is tested, since iconv may have written output before it
        // stopped; E2BIG only means that buf was full.
        out.append(buf.data(), buf.size() - dst_left);
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // iconv stops at the start of the bad sequence, so the bytes consumed give its
            // position. The descriptor is closed before the throw, which would otherwise leak it.
            std::size_t pos = bytes.size() - in_left;
            ::iconv_close(cd);
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[pos]));
            throw Failure("cannot decode byte " + std::string(hex) + " at position " +
                          std::to_string(pos) + " as " + codeset_ +
                          ": invalid or incomplete sequence");
        }
    }
    ::iconv_close(cd);
    return out;
}

std::string decode_output(std::string_view bytes) {
    // Newlines are changed after decoding, so a position in the decoder's error counts the bytes
    // as they came.
    return normalize_newlines(LocaleDecoder().decode(bytes));
}

bool is_space(char c) {
    // A fixed ASCII set, independent of the locale; a byte of a multibyte character never matches.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string rstrip(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1]))
        --end;
    return std::string(text.substr(0, end));
}

std::string strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_space(text[begin]))
        ++begin;
    return rstrip(text.substr(begin));
}

std::vector<std::string_view> words_of(std::string_view line) {
    // The views point into the caller's text and must not outlive it.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        // White space at the end of the line leaves an empty range here, which is no word.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // Only ASCII letters are folded; other bytes must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

bool all_digits(std::string_view s) {
    return !s.empty() && all_of(s, is_digit);
}

std::optional<int> parse_port(std::string_view s) {
    const std::optional<int> port = parse_digits<int>(s);
    // Port 0 is refused, as is 65536.
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    return port;
}

void append_hex(std::string& out, std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    // Taken as unsigned, or a byte above 0x7F could give a negative index; 0x2f gives the digits 2
    // and f.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
}

// Reads a quoted string at the front of s. On success s is moved past the closing quote; on
// failure it is left as it was.
std::optional<std::string> take_quoted(std::string_view& s) {
    if (s.empty() || s[0] != '"')
        return std::nullopt;
    std::string out;
    std::size_t i = 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size())
            return std::nullopt;
        char e = s[i + 1];
        if (e >= '0' && e <= '7') {
            int value = 0;
            std::size_t j = i + 1;
            // Takes at most three octal digits: \101 gives 65, the letter A, and a fourth digit is
            // ordinary text.
            for (; j < s.size() && j < i + 4 && s[j] >= '0' && s[j] <= '7'; ++j)
                value = value * 8 + (s[j] - '0');
            // Three digits reach 511, more than a byte holds, so \400 and above fail.
            if (value > 255)
                return std::nullopt;
            out += char(value);
            i = j;
            continue;
        }
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
            case '"':
            case '\'':
                out += e;
                break;
            default:
                // An unknown escape fails the whole string instead of being passed through.
                return std::nullopt;
        }
        i += 2;
    }
    // The text ended without a closing quote.
    return std::nullopt;
}

}  // namespace dudirid
