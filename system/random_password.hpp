#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Random passwords from the kernel's cryptographically secure generator.
namespace dudirid {

// The 62 characters a random password is drawn from.
inline constexpr std::string_view PASSWORD_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills `len` bytes from getrandom(2), waiting for the kernel's pool at boot.
// Throws Failure when the kernel refuses.
void fill_secure_random(unsigned char* buf, std::size_t len);

using ByteSource = std::function<void(unsigned char*, std::size_t)>;

// `length` characters, each exactly uniform over PASSWORD_ALPHABET: a random
// byte below 248 (4 × 62) picks a character by its remainder, a higher byte
// is dropped and another drawn, so no character is favoured.
std::string random_password(std::size_t length, const ByteSource& source = fill_secure_random);

}  // namespace dudirid
