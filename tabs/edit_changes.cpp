/*
 * Builds descriptions of changes to the live files and carries none of them out itself. Each
 * function returns a LiveChange with the question to ask, the failure title, the backup label, the
 * line for a finished change and the source of the new bytes: given text, a template file or a
 * marked block. The callbacks stored in it run later, so the objects they hold by reference must
 * still exist then.
 */
#include "tabs/edit_changes.hpp"

#include "system/files.hpp"
#include "system/marked_blocks.hpp"
#include "ui/dialogs.hpp"
#include "ui/qt_text.hpp"

namespace dudirid::live_changes {

// The result keeps a pointer to `file`, not a copy, so the caller must pass one that outlives the
// change. `text` is moved into the change, so later typing in the editor cannot alter what the
// user agrees to write.
LiveChange save_to_live(const LiveFile& file, std::string text,
                        const std::vector<NumberedLine>& not_utf8) {
    const QString name = qs(file.name);
    const QString shown = qs(file.shown);
    QString ask = QStringLiteral("Backup current ") + name +
                  QStringLiteral(" and write editor content to ") + shown + u'?';
    if (!not_utf8.empty()) {
        ask += QStringLiteral(
            "\n\nThese lines had bytes that are not UTF-8 when loaded; they are "
            "written with U+FFFD (\uFFFD) in their place:");
        for (const NumberedLine& line : not_utf8)
            ask += QStringLiteral("\nLine ") + QString::number(line.line_no) +
                   QStringLiteral(": ") + qs(line.text);
    }
    return {.file = &file,
            .failed = QStringLiteral("Save failed"),
            .ask_title = QStringLiteral("Write live ") + name,
            .ask_text = ask,
            .backup_label = "prewrite",
            .done = qs(file.tag) + QStringLiteral(" Wrote live ") + shown,
            .bytes = source::Given{std::move(text)}};
}

LiveChange restore_defaults(const LiveFile& file, const Paths& paths, Dialogs& dialogs) {
    const QString name = qs(file.name);
    const QString shown = qs(file.shown);
    // The file entry says which field of Paths holds its template. The path is copied, so the
    // check in `first` and the byte source use the same one.
    const std::string template_path = paths.*file.template_path;
    return {.file = &file,
            .failed = QStringLiteral("Restore failed"),
            .ask_title = QStringLiteral("Restore Default ") + name,
            .ask_text = QStringLiteral("This will overwrite live ") + shown +
                        QStringLiteral(" with defaults/") + name +
                        QStringLiteral(" (after backup).\nProceed?"),
            .backup_label = "prerestore",
            .done = qs(file.tag) + QStringLiteral(" Restored defaults -> live ") + shown,
            .bytes = source::Template{template_path},
            // Before any question, and outside the failure dialog.
            .first = [template_path, &dialogs] {
                if (path_exists(template_path))
                    return true;
                dialogs.error(QStringLiteral("Missing defaults"),
                              QStringLiteral("Default template not found:\n") + qs(template_path));
                return false;
            }};
}

LiveChange append_block(const Paths& paths, Dialogs& dialogs, std::function<std::string()> hash,
                        std::function<void()> appended, std::function<void(const QString&)> log) {
    return {
        .file = &LIVE_TORRC,
        .failed = QStringLiteral("Append failed"),
        .ask_title = QStringLiteral("Append custom block"),
        .ask_text = QStringLiteral("This will append a custom block to ") + qs(paths.TORRC_PATH) +
                    QStringLiteral(" and restart tor.\nProceed?"),
        .backup_label = "preappend",
        .done = QStringLiteral("[torrc] Appended Dudirid custom configuration block."),
        .bytes = source::Block{
            .markers = CONTROL_BLOCK,
            .action = source::BlockAction::add,
            .text =
                [hash = std::move(hash)] {
                    // The hash is made only when this text is asked for, so an exception from
                    // `hash` comes out here and not from append_block.
                    return std::string(CONTROL_BLOCK.begin) + "\nHashedControlPassword " + hash() +
                           "\nCookieAuthentication 0\n";
                },
            .again =
                [&dialogs, log = std::move(log)] {
                    // Yes lets another block be added beside the existing one; no is logged and
                    // returns false.
                    if (dialogs.ask_yes_no(QStringLiteral("Block exists"),
                                           QStringLiteral("A Dudirid custom block already exists "
                                                          "in torrc.\nAppend another anyway?")))
                        return true;
                    log(QStringLiteral("[torrc] Append canceled (block already exists)."));
                    return false;
                }},
        .succeeded = std::move(appended)};
}

}  // namespace dudirid::live_changes
