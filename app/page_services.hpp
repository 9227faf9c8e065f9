#pragma once

#include <QString>
#include <functional>

#include "system/paths.hpp"

namespace dudirid {

class Colors;
class Dialogs;
class FlowRunner;
class LiveFileWorkflow;

// What every page shares with the window: where the files are, the modal
// dialogs, the palette, the main log, the tor status to look at again after
// a page changed tor (`restarted`: tor was restarted, so it is followed
// until it is back), the one runner of every handler's work and the
// workflow of every change to a live file.
struct PageServices {
    const Paths& paths;
    Dialogs& dialogs;
    const Colors& colors;
    std::function<void(const QString&)> log_main;
    std::function<void(bool restarted)> tor_changed;
    FlowRunner& flows;
    LiveFileWorkflow& workflow;
};

}  // namespace dudirid
