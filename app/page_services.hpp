#pragma once

#include <QString>
#include <functional>

#include "system/paths.hpp"

namespace dudirid {

class Colors;
class Dialogs;

// What a page tells the window about tor: `restarting` right before
// systemctl restarts it (so the window knows which tor ran before), and
// after a page changed tor, the call itself (`restarted`: tor was
// restarted, so it is followed until a new tor is back).
struct TorChanges {
    std::function<void()> restarting;
    std::function<void(bool restarted)> changed;
    void operator()(bool restarted) const {
        if (changed)
            changed(restarted);
    }
};

// What every page shares with the window: where the files are, the modal
// dialogs, the palette, the main log, and the tor status to look at again
// after a page changed tor.
struct PageServices {
    const Paths& paths;
    Dialogs& dialogs;
    const Colors& colors;
    std::function<void(const QString&)> log_main;
    TorChanges tor_changed;
};

// Restarts the tor service and logs systemctl's result text. Only a restart
// that worked is followed until tor is back; after one that failed, that it
// failed is logged too and tor is only looked at again, since the tor that
// answers then is the one that was never restarted.
void restart_tor_service(const std::function<void(const QString&)>& log_main,
                         const TorChanges& tor_changed);

}  // namespace dudirid
