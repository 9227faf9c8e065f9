/*
 * Builds error messages from errno values, copying strerror's text at once because later calls may
 * overwrite it.
 */
#include "system/failure.hpp"

#include <cstring>

namespace dudirid {

std::string errno_text(int err, const std::string& subject) {
    return std::string(std::strerror(err)) + ": '" + subject + "'";
}

}  // namespace dudirid
