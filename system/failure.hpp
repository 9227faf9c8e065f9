#pragma once

#include <stdexcept>
#include <string>

namespace dudirid {

// A work function could not finish. The message is shown to the user as it
// stands, usually a failing command's own output or the system's error text.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The system's error text for errno `err`, naming the file or program it
// concerns: "No such file or directory: '/etc/tor/torrc'".
std::string errno_text(int err, const std::string& subject);

}  // namespace dudirid
