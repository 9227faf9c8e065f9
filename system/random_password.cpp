/*
 * Turns random bytes from a ByteSource into password characters, and supplies the default source,
 * which reads the kernel's generator.
 */
#include "system/random_password.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "system/failure.hpp"

namespace dudirid {

void fill_secure_random(unsigned char* buf, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::getrandom(buf, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(errno_text(errno, "getrandom"));
        }
        // getrandom may return fewer bytes than asked, so the loop goes on behind those already
        // filled.
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
}

std::string random_password(std::size_t length, const ByteSource& source) {
    constexpr std::size_t n = PASSWORD_ALPHABET.size();
    constexpr unsigned limit = 256 / n * n;  // 248: the largest multiple of 62 in a byte
    std::string out;
    out.reserve(length);
    std::array<unsigned char, 64> bytes{};
    while (out.size() < length) {
        source(bytes.data(), bytes.size());
        for (unsigned char b : bytes) {
            // Kept, 248 to 255 would leave remainders 0 to 7 and favour "a" to "h".
            if (b >= limit)
                continue;
            out.push_back(PASSWORD_ALPHABET[b % n]);
            if (out.size() == length)
                break;
        }
    }
    return out;
}

}  // namespace dudirid
