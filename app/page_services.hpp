#pragma once

#include <QString>
#include <functional>

#include "system/paths.hpp"

namespace dudirid {

class Colors;
class Dialogs;

// What every page shares with the window: where the files are, the modal
// dialogs, the palette and the main log.
struct PageServices {
    const Paths& paths;
    Dialogs& dialogs;
    const Colors& colors;
    std::function<void(const QString&)> log_main;
};

}  // namespace dudirid
