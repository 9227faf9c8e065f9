#pragma once

#include <QString>
#include <functional>

#include "system/paths.hpp"

namespace dudirid {

class Colors;
class Dialogs;
class FlowRunner;
class LiveFileWorkflow;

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
// dialogs, the palette, the main log, the tor status to look at again
// after a page changed tor, the one runner of every handler's work and the
// workflow of every change to a live file.
struct PageServices {
    const Paths& paths;
    Dialogs& dialogs;
    const Colors& colors;
    std::function<void(const QString&)> log_main;
    TorChanges tor_changed;
    FlowRunner& flows;
    LiveFileWorkflow& workflow;
};

}  // namespace dudirid
