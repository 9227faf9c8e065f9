/*
 * Describes the two changes of the torrc bridges block as LiveChange values and carries out
 * neither: the caller hands the value on to the workflow. Both name the same file, block markers
 * and backup label, and differ in the block action, the question and the closing text. The
 * callbacks move into the returned value, so whatever they capture has to live as long as it does.
 */
#include "tabs/bridges_changes.hpp"

#include "system/marked_blocks.hpp"
#include "ui/live_files.hpp"
#include "ui/qt_text.hpp"

namespace dudirid::live_changes {

namespace {

// Exactly one takes the singular: 0 gives "0 bridges", 1 gives "1 bridge", 2 gives "2 bridges".
QString bridges_count(std::size_t n) {
    return QString::number(n) + (n == 1 ? QStringLiteral(" bridge") : QStringLiteral(" bridges"));
}

}  // namespace

// `bridges` only feeds the texts and is not compared with `block`, so the caller must count the
// same lines it built the block from.
LiveChange apply_bridges(std::string block, std::size_t bridges,
                         const std::vector<std::string>& outside,
                         std::function<void(const QString&)> unplaced) {
    QString ask = QStringLiteral("This will write ") + bridges_count(bridges) +
                  QStringLiteral(" into ") + qs(LIVE_TORRC.shown) +
                  QStringLiteral(" (after backup) and restart tor.");
    if (!outside.empty()) {
        ask += QStringLiteral("\n\nThese lines outside the program's block stay and apply too:");
        for (const std::string& line : outside)
            ask += u'\n' + qs(line);
    }
    ask += QStringLiteral("\nProceed?");
    // The block text is held inside the callable and copied out at each call, so it can be asked
    // for again after this function has returned.
    return {.file = &LIVE_TORRC,
            .failed = QStringLiteral("Apply failed"),
            .ask_title = QStringLiteral("Apply bridges"),
            .ask_text = ask,
            .backup_label = "prebridges",
            .done = QStringLiteral("[torrc] Bridges applied: ") + bridges_count(bridges) + u'.',
            .bytes = source::Block{.markers = BRIDGES_BLOCK,
                                   .action = source::BlockAction::put,
                                   .text = [block = std::move(block)] { return block; },
                                   .unplaced = std::move(unplaced)}};
}

// No block text is needed here: the markers alone say what to take out.
LiveChange turn_off_bridges(std::function<void(const QString&)> log,
                            std::function<void(const QString&)> unplaced) {
    return {.file = &LIVE_TORRC,
            .failed = QStringLiteral("Turn off failed"),
            .ask_title = QStringLiteral("Turn off bridges"),
            .ask_text = QStringLiteral("This will remove the bridges block from ") +
                        qs(LIVE_TORRC.shown) +
                        QStringLiteral(" (after backup) and restart tor.\nProceed?"),
            .backup_label = "prebridges",
            .done = QStringLiteral("[torrc] Bridges turned off."),
            .bytes = source::Block{.markers = BRIDGES_BLOCK,
                                   .action = source::BlockAction::remove,
                                   .unplaced = std::move(unplaced),
                                   .absent = [log = std::move(log)] {
                                       log(QStringLiteral("[torrc] No bridges block in ") +
                                           qs(LIVE_TORRC.shown) +
                                           QStringLiteral(": nothing to turn off."));
                                   }}};
}

}  // namespace dudirid::live_changes
