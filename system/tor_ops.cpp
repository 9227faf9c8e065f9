#include "system/tor_ops.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/text.hpp"

namespace dudirid {

std::string systemctl_restart(const std::string& service) {
    CmdResult r = run_cmd({"systemctl", "restart", service}, {.sudo = true});
    std::string text = strip(r.out);
    if (text.empty())
        return "systemctl restart " + service + " (rc=" + std::to_string(r.rc) + ")";
    return text;
}

std::string apt_install_tor_bundle() {
    CmdResult updated = run_cmd({"apt", "update"}, {.sudo = true});
    std::string update = strip(updated.out);
    // sudo refused: the install would only ask again.
    if (updated.rc != 0 && sudo_refused(updated.out))
        return update;
    std::string install =
        strip(run_cmd({"apt", "install", "-y", "tor", "torsocks"}, {.sudo = true}).out);
    if (update.empty())
        return install;
    if (install.empty())
        return update;
    return update + "\n" + install;
}

bool is_tor_hash(const std::string& hashed) {
    if (hashed.size() <= 3 || hashed.compare(0, 3, "16:") != 0)
        return false;
    return std::all_of(hashed.begin() + 3, hashed.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string pick_hash_line(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::string s = strip(line);
        if (!s.empty())
            lines.push_back(std::move(s));
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (is_tor_hash(*it))
            return *it;
    return lines.empty() ? std::string() : lines.back();
}

std::string tor_hash_password(const std::string& passwd) {
    // An argument ends at its first NUL: tor would hash only what comes
    // before it, the empty password for a leading NUL, and the result would
    // look like success. A line break cannot stand in torrc or on the
    // control port either.
    if (passwd.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        throw Failure(
            "The control password contains a line break or a NUL character, which tor cannot "
            "take as a password. Nothing was hashed or written; choose a password without them.");
    CmdResult r = run_cmd({"tor", "--hash-password", passwd}, {.redact_last = true});
    if (r.rc != 0) {
        std::string msg = strip(r.out);
        throw Failure(msg.empty() ? "Failed to run tor --hash-password" : msg);
    }
    return pick_hash_line(r.out);
}

}  // namespace dudirid
