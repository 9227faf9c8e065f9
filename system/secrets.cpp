/*
 * Overwrites buffers and strings through OPENSSL_cleanse.
 */
#include "system/secrets.hpp"

#include <openssl/crypto.h>

namespace dudirid {

void wipe(void* data, std::size_t size) {
    if (size > 0)
        ::OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) {
    // Must precede clear, after which size is zero.
    wipe(s.data(), s.size());
    s.clear();
}

}  // namespace dudirid
