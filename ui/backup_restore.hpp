#pragma once

#include <QString>
#include <string>

#include "ui/live_files.hpp"
#include "ui/workflow.hpp"

namespace dudirid::live_changes {

// The Backups window's "Restore this backup" as a change, with its texts:
// `bytes`, the backup's content as compared, put back over the live file
// of `file`; `when` and `label` name the backup.
LiveChange restore_backup(const LiveFile& file, std::string name, std::string bytes,
                          const QString& when, const QString& label);

}  // namespace dudirid::live_changes
