#pragma once

#include <QString>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ui/workflow.hpp"

namespace dudirid {

// The changes the Bridges page makes to the live torrc: the program's
// bridges block put in or taken out, with their texts.
namespace live_changes {

// "Apply": `block` (of `bridges` bridge lines) in place of the program's
// bridges block of the live torrc, or after its text; `outside`, the bridge
// lines torrc has outside that block, are named in the question. A block
// that cannot be placed is left alone before any question: `unplaced`
// hears why, naming its lines.
LiveChange apply_bridges(std::string block, std::size_t bridges,
                         const std::vector<std::string>& outside,
                         std::function<void(const QString&)> unplaced);
// "Turn off": the program's bridges block out of the live torrc; a torrc
// without one is left alone, as `log` says, and one whose block cannot be
// placed as for apply_bridges.
LiveChange turn_off_bridges(std::function<void(const QString&)> log,
                            std::function<void(const QString&)> unplaced);

}  // namespace live_changes

}  // namespace dudirid
