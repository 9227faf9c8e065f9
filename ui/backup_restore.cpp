/*
 * Builds the LiveChange that puts a backup's bytes back over a live file, with the question,
 * success and failure texts ready before anything is written.
 */
#include "ui/backup_restore.hpp"

#include "ui/qt_text.hpp"

namespace dudirid::live_changes {

LiveChange restore_backup(const LiveFile& file, std::string name, std::string bytes,
                          const QString& when, const QString& label) {
    QString question = QStringLiteral("Put the ") + qs(file.name) + QStringLiteral(" backup of ") +
                       when + QStringLiteral(" (") + label + QStringLiteral(") back over ") +
                       qs(file.shown) + QStringLiteral("?\nThe live file is backed up first.");
    if (file.restarts_tor)
        question += QStringLiteral(" tor is restarted afterwards.");
    // The change keeps a pointer to file, so that object must outlive it, while name and bytes are
    // moved in and belong to the change.
    return {.file = &file,
            .failed = QStringLiteral("Restore failed"),
            .ask_title = QStringLiteral("Restore backup"),
            .ask_text = question,
            .done = qs(file.tag) + QStringLiteral(" Restored live ") + qs(file.shown) +
                    QStringLiteral(" from backup of ") + when + u'.',
            .bytes = source::Backup{std::move(name), std::move(bytes)}};
}

}  // namespace dudirid::live_changes
