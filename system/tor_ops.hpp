#pragma once

#include <string>

// The tor installation itself: packages, service, password hashing.
namespace dudirid {

// Restarts the service (through sudo when not root) and returns what
// systemctl printed, or "systemctl restart {service} (rc={rc})" when it
// printed nothing. Never throws.
std::string systemctl_restart(const std::string& service);

// apt update, then apt install -y tor torsocks whatever the update did,
// unless sudo refused the update; the outputs, stripped, the empty ones left
// out, joined by a line feed. Never throws.
std::string apt_install_tor_bundle();

// tor's own hash of the password ("16:" and hex digits). tor runs without
// sudo, and the password never shows in a failure text. A password holding
// NUL, CR or LF is refused before tor runs. Throws Failure.
std::string tor_hash_password(const std::string& passwd);

// The line of tor's output that is the hash: the last line of the form
// "16:" plus hex digits, else the last non-empty line, else "".
std::string pick_hash_line(const std::string& output);

// Whether `hashed` has the form tor writes: "16:" and hexadecimal digits.
bool is_tor_hash(const std::string& hashed);

}  // namespace dudirid
