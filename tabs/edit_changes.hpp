#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "system/paths.hpp"
#include "system/text.hpp"
#include "ui/live_files.hpp"
#include "ui/workflow.hpp"

namespace dudirid {

class Dialogs;

// The changes the Edit Configuration page makes to the live files, each
// with its texts and the source of its new bytes.
namespace live_changes {

// "Save to Live": the editor's text with a line feed added. `not_utf8`,
// the lines of the file as loaded that had bytes that are not UTF-8, are
// named in the question: those bytes are written as U+FFFD.
LiveChange save_to_live(const LiveFile& file, std::string text,
                        const std::vector<NumberedLine>& not_utf8 = {});
// "Restore Defaults": the stock template, as read.
LiveChange restore_defaults(const LiveFile& file, const Paths& paths, Dialogs& dialogs);
// "Append to Live torrc": the control password's block with the hash that
// `hash` makes (on the GUI thread, first; it may throw) added after the
// live text; `appended` hears of a block that went in.
LiveChange append_block(const Paths& paths, Dialogs& dialogs, std::function<std::string()> hash,
                        std::function<void()> appended, std::function<void(const QString&)> log);

}  // namespace live_changes

}  // namespace dudirid
