#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "system/random_password.hpp"

// The tor installation itself: packages, service, password hashing.
namespace dudirid {

// How a restart went: systemctl's exit status (or the runner's) and the
// text to log.
struct RestartResult {
    int rc = 0;
    std::string text;
    bool ok() const { return rc == 0; }
};

// Hears the lines of a result text below as its command prints them,
// before it ends: each command's output decoded (bytes that are not text as
// U+FFFD) and stripped as its piece of the text is, so no blank lines before
// its first line or after its last, and the first without leading blanks.
using OutputLines = std::function<void(std::string_view line)>;

// Restarts the service (through sudo when not root). The text is what
// systemctl printed, or "systemctl restart {service} (rc={rc})" when it
// printed nothing. Never throws.
RestartResult systemctl_restart(const std::string& service, const OutputLines& lines = {});

// apt update, then apt install -y PACKAGES whatever the update did, unless
// sudo refused the update; the outputs, stripped, the empty ones left out,
// joined by a line feed. Never throws.
std::string apt_install_packages(const std::vector<std::string>& packages,
                                 const OutputLines& lines = {});
// The same for tor and torsocks.
std::string apt_install_tor_bundle(const OutputLines& lines = {});

// The password's hash as tor's HashedControlPassword takes it: "16:" and,
// in upper-case hex, 8 salt bytes from `random`, the count byte 0x60 and the
// SHA-1 digest of OpenPGP's iterated and salted S2K (65,536 bytes of
// salt and password repeated). Made here, with no child process, so the
// password never stands in a command line that every local user can read.
// A password holding NUL, CR or LF is refused. Throws Failure.
std::string tor_hash_password(const std::string& passwd,
                              const ByteSource& random = fill_secure_random);

// Whether `hashed` has the form tor writes: "16:" and hexadecimal digits.
bool is_tor_hash(const std::string& hashed);

}  // namespace dudirid
