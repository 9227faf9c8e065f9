#pragma once

// Stand-ins for apt, sudo and systemctl shared by the tests of the tor
// operations and of the Main tab's buttons.
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <vector>

#include "system_support.hpp"

namespace dudirid::test {

// Fake programs on a test PATH, with a sudo that runs the command for the
// unprivileged run (as that user also when asked for another with -u).
// `system` keeps the system's folders on the PATH too.
struct Fakes {
    FakeBin bin;
    EnvGuard path;
    explicit Fakes(bool system = true)
        : path("PATH", bin.dir() + (system ? ":/usr/bin:/bin" : "")) {
        bin.add_sudo("[ \"${1-}\" = -u ] && shift 2\nexec \"$@\"");
    }
    // What sudo was asked to run: nothing as root.
    std::vector<QStringList> expected_sudo(const std::vector<QStringList>& cmds) const {
        return running_as_root() ? std::vector<QStringList>{} : cmds;
    }
};

// A fake apt that runs `update` or `install` for its first argument.
inline void add_apt(const FakeBin& bin, const QString& update, const QString& install) {
    bin.add_recorder("apt", "case \"$1\" in update) " + update.toStdString() + ";; install) " +
                                install.toStdString() + ";; esac");
}

// The real systemctl may be run only as root (the test user's sudo finds a
// stand-in) and only where systemd is not running, so that it fails with its
// own message and no real service is touched: else the test cannot run.
#define DUDIRID_REQUIRE_HARMLESS_SYSTEMCTL()                                       \
    do {                                                                           \
        DUDIRID_REQUIRE_ROOT("the real systemctl runs as root only");              \
        DUDIRID_REQUIRE(!QFileInfo::exists(QStringLiteral("/run/systemd/system")), \
                        "systemd runs this machine: no test restarts a real tor"); \
        DUDIRID_REQUIRE(QFileInfo::exists(QStringLiteral("/usr/bin/systemctl")),   \
                        "systemctl is not installed");                             \
    } while (false)

// What the real systemctl of Debian 12 prints, with exit status 1, for any
// unit it is asked to restart where systemd does not run the machine.
inline const QString SYSTEMCTL_WITHOUT_SYSTEMD = QStringLiteral(
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down");

}  // namespace dudirid::test
