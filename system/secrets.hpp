#pragma once

#include <cstddef>
#include <string>

// Secrets in memory (passwords, cookies, the commands that carry them):
// overwritten before their memory is let go, in a way the compiler keeps.
namespace dudirid {

void wipe(void* data, std::size_t size);
// Overwrites the string's bytes, then empties it.
void wipe(std::string& s);

}  // namespace dudirid
