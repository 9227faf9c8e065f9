/*
 * Lists the backups of the live files in a dialog, compares the selected one with its live file,
 * and restores or deletes backups. refresh reads the entries, fill_list shows those that pass the
 * filter, and selection_changed starts a comparison whose result diff_done stores and show_more
 * writes out in slices. A restore uses the bytes diff_done kept, so it needs a finished comparison
 * of the same entry. diff_generation_ goes up with a new selection and on closing, which stops
 * slices still queued. Restores and deletions go through the workflow and refresh the list
 * afterwards.
 */
#include "ui/backups_window.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "system/files.hpp"
#include "ui/backup_restore.hpp"
#include "ui/dialogs.hpp"
#include "ui/flow.hpp"
#include "ui/live_files.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "ui/workflow.hpp"

namespace dudirid {

namespace {

// fill_list loops over these values from first to last, so their order must match the header
// labels set in the constructor.
enum Column { FILE_COLUMN, REASON_COLUMN, TIME_COLUMN, SIZE_COLUMN };

// 1023 gives "1023 bytes" and 1536 gives "1.5 KiB"; the C locale keeps the decimal point whatever
// the user's settings are.
QString size_text(const BackupEntry& entry) {
    if (!entry.usable)
        return QStringLiteral("not a regular file");
    if (entry.size == 1)
        return QStringLiteral("1 byte");
    if (entry.size < 1024)
        return QString::number(entry.size) + QStringLiteral(" bytes");
    return QLocale::c().formattedDataSize(qint64(entry.size), 1);
}

}  // namespace

// Cuts the stamp at fixed positions, so the example below gives "2026-12-15 17:00:01", and a
// serial of 2 adds " (2)" to tell apart backups with the same stamp.
QString BackupsWindow::time_text(const BackupName& backup) {
    const QString s = qs(backup.stamp);  // "2026-12-15_170001"
    QString out = s.left(10) + u' ' + s.mid(11, 2) + u':' + s.mid(13, 2) + u':' + s.mid(15, 2);
    if (backup.serial > 1)
        out += QStringLiteral(" (%1)").arg(backup.serial);
    return out;
}

QString BackupsWindow::more_lines_text(std::size_t lines) {
    // The fixed US English locale groups the digits to suit the English sentence: 1234567 lines
    // give "… 1,234,567 more lines not shown."
    const QString count =
        QLocale(QLocale::English, QLocale::UnitedStates).toString(qulonglong(lines));
    return QStringLiteral("… %1 more %2 not shown.")
        .arg(count, lines == 1 ? QStringLiteral("line") : QStringLiteral("lines"));
}

BackupsWindow::BackupsWindow(QWidget* parent, LiveFileWorkflow& workflow)
    : QDialog(parent), workflow_(workflow), paths_(workflow.paths()), dialogs_(workflow.dialogs()) {
    setWindowTitle(QStringLiteral("Backups"));
    setModal(true);
    const Colors colors;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    Card top = make_card(this);
    QHBoxLayout* filters = row_layout(top.inner, 12);
    filters->addWidget(make_label(top.inner, QStringLiteral("Show backups of:"), "Muted"));
    filter_group_ = new QButtonGroup(this);
    // Each button carries its filter value as a property, apart from its label, so the one
    // labelled "both" can hold an empty filter, which lets all entries through.
    for (const char* file : {"", "torrc", "torsocks.conf"}) {
        auto* choice =
            new QRadioButton(*file ? QString::fromLatin1(file) : QStringLiteral("both"), top.inner);
        choice->setProperty("file", QString::fromLatin1(file));
        choice->setChecked(!*file);
        filter_group_->addButton(choice);
        filters->addWidget(choice);
    }
    filters->addStretch(1);
    connect(filter_group_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* choice) {
        filter_ = choice->property("file").toString();
        fill_list();
    });
    layout->addWidget(top.outer);

    list_ = new QTreeWidget(this);
    list_->setAccessibleName(QStringLiteral("Backups"));
    list_->setHeaderLabels({QStringLiteral("File"), QStringLiteral("Reason"),
                            QStringLiteral("Time"), QStringLiteral("Size")});
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setStretchLastSection(true);
    layout->addWidget(list_, 2);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { selection_changed(); });

    diff_ = new TextArea(this, colors, 16);
    diff_->setReadOnly(true);
    diff_->setAccessibleName(QStringLiteral("Changes the restore would undo"));
    // Megabytes of diff need no undo history.
    diff_->document()->setUndoRedoEnabled(false);
    plain_.setForeground(colors[Color::FG]);
    added_.setForeground(colors[Color::ACCENT]);
    removed_.setForeground(colors[Color::DANGER]);
    muted_.setForeground(colors[Color::MUTED]);
    layout->addWidget(diff_, 3);

    QFrame* buttons = make_frame(this);
    QHBoxLayout* row = row_layout(buttons, 8);
    restore_btn_ = make_button(buttons, QStringLiteral("Restore this backup"), "Accent");
    delete_btn_ = make_button(buttons, QStringLiteral("Delete"), "Danger");
    keep_btn_ = make_button(buttons, QStringLiteral("Keep newest %1").arg(KEEP));
    QPushButton* close_btn = make_button(buttons, QStringLiteral("Close"));
    row->addWidget(restore_btn_);
    row->addWidget(delete_btn_);
    row->addWidget(keep_btn_);
    row->addStretch(1);
    row->addWidget(close_btn);
    layout->addWidget(buttons);
    connect(restore_btn_, &QPushButton::clicked, this, [this] { restore_selected(); });
    connect(delete_btn_, &QPushButton::clicked, this, [this] { delete_selected(); });
    connect(keep_btn_, &QPushButton::clicked, this, [this] { keep_newest(); });
    connect(close_btn, &QPushButton::clicked, this, &QDialog::accept);

    resize(900, 640);
    // Comes last because it fills list_, writes to diff_ and sets the buttons, which must all
    // exist by then.
    refresh();
}

// A comparison still running is canceled: its diff is ended and its
// temporary copies are removed before the window goes.
BackupsWindow::~BackupsWindow() = default;

// Accepting and rejecting the dialog both end here. Raising the generation turns a queued slice
// into a no-op, and canceling ends a comparison still running, so neither works on for a closed
// window.
void BackupsWindow::done(int result) {
    ++diff_generation_;
    unshown_.clear();
    note_.clear();
    comparer_.cancel();
    QDialog::done(result);
}

// buttonClicked is not emitted when code checks a button, so this sets filter_ and refills the
// list itself.
void BackupsWindow::set_filter(const QString& file) {
    for (QAbstractButton* choice : filter_group_->buttons())
        if (choice->property("file").toString() == file)
            choice->setChecked(true);
    filter_ = file;
    fill_list();
}

void BackupsWindow::refresh() {
    std::vector<BackupEntry> entries;
    // When the backups cannot be read, the old entries_ and the list stay as they were.
    if (!run_or_report(dialogs_, QStringLiteral("Backups unreadable"),
                       [&] { entries = list_backups(paths_); }))
        return;
    // Replacing entries_ invalidates the pointers that selected() gave out, so none may be kept
    // across a refresh.
    entries_ = std::move(entries);
    fill_list();
}

void BackupsWindow::fill_list() {
    const Colors colors;
    QString keep;
    // The name is remembered, not the row, because a new filter or a refresh can shift the rows.
    if (const QTreeWidgetItem* item = list_->currentItem())
        keep = item->data(FILE_COLUMN, Qt::UserRole).toString();
    // Clearing and refilling would emit selection changes and start comparisons for rows in
    // passing. With signals blocked, the one call at the end handles the final selection.
    QSignalBlocker quiet(list_);
    list_->clear();
    QTreeWidgetItem* current = nullptr;
    for (const BackupEntry& e : entries_) {
        if (!filter_.isEmpty() && qs(e.file) != filter_)
            continue;
        auto* item =
            new QTreeWidgetItem(list_, {qs(e.file), qs(e.label), time_text(e), size_text(e)});
        item->setData(FILE_COLUMN, Qt::UserRole, qs(e.name));
        item->setToolTip(FILE_COLUMN, plain_tooltip(qs(e.name)));
        if (!e.usable) {
            for (int column = FILE_COLUMN; column <= SIZE_COLUMN; ++column)
                item->setForeground(column, colors[Color::DANGER]);
            item->setToolTip(SIZE_COLUMN,
                             QStringLiteral("Not a regular file: it is never opened."));
        }
        if (qs(e.name) == keep)
            current = item;
    }
    // The size column is left out because the header stretches the last section.
    for (int column = FILE_COLUMN; column < SIZE_COLUMN; ++column)
        list_->resizeColumnToContents(column);
    // If the remembered entry was deleted or filtered out, the first row takes its place; an empty
    // list leaves no current item.
    if (current == nullptr && list_->topLevelItemCount() > 0)
        current = list_->topLevelItem(0);
    if (current != nullptr)
        list_->setCurrentItem(current);
    quiet.unblock();
    selection_changed();
}

// Finds the entry by the file name stored in the current row. The pointer leads into entries_;
// null means that nothing is selected.
const BackupEntry* BackupsWindow::selected() const {
    const QTreeWidgetItem* item = list_->currentItem();
    // A row can stay current after Ctrl+click has deselected it, so both are checked.
    if (item == nullptr || !item->isSelected())
        return nullptr;
    const std::string name = item->data(FILE_COLUMN, Qt::UserRole).toString().toStdString();
    for (const BackupEntry& e : entries_)
        if (e.name == name)
            return &e;
    return nullptr;
}

// Drops what belongs to the former selection before starting anew. The compared bytes must be gone
// before update_buttons runs, so that Restore stays disabled until diff_done stores new ones.
void BackupsWindow::selection_changed() {
    ++diff_generation_;
    unshown_.clear();
    note_.clear();
    compared_name_.clear();
    compared_bytes_.reset();
    // The comparison under way is canceled; its result never shows.
    comparer_.cancel();
    update_buttons();
    const BackupEntry* entry = selected();
    if (entry == nullptr || !entry->usable) {
        diff_->replace_all(entry != nullptr
                               ? QStringLiteral("Not a regular file: it is never opened.")
                           : entries_.empty() ? QStringLiteral("No backups yet.")
                                              : QString());
        return;
    }
    diff_->replace_all(QStringLiteral("Comparing with the live file…"));
    compare(entry->name);
}

// The job gets copies of the paths and the name, so it touches no member of the window. Its
// exceptions become text in Result, and one thrown by run itself reaches diff_done the same way.
void BackupsWindow::compare(const std::string& name) {
    // A backup of several megabytes takes a while to read and compare, so
    // that happens beside the window, which stays responsive.
    struct Result {
        BackupDiff diff;
        std::string error;
    };
    try {
        comparer_.run(
            [paths = paths_, name](const Cancellation& cancel) {
                Result result;
                try {
                    result.diff = diff_backup(paths, name, &cancel);
                } catch (const Canceled&) {
                    // Canceled: the result is dropped.
                } catch (const std::exception& e) {
                    result.error = e.what();
                }
                return result;
            },
            [this, name](Result result) { diff_done(name, result.diff, result.error); });
    } catch (const std::exception& e) {
        BackupDiff none;
        diff_done(name, none, e.what());
    }
}

// Moves the bytes out of diff. An error returns before anything is stored, so compared_bytes_
// stays empty and Restore disabled.
void BackupsWindow::diff_done(const std::string& name, BackupDiff& diff, const std::string& error) {
    if (!error.empty()) {
        diff_->replace_all(QStringLiteral("Cannot compare ") + qs(name) +
                           QStringLiteral(" with the live file:\n") + qs(error));
        return;
    }
    // What the user now sees compared is what a restore writes.
    compared_name_ = name;
    compared_bytes_ = std::make_shared<const std::string>(std::move(diff.bytes));
    update_buttons();
    if (diff.identical) {
        diff_->replace_all(QStringLiteral("identical to the live file"));
        return;
    }
    QString text = qs(diff.text);
    // Without the line feed that ends the last line: no empty line below.
    if (text.endsWith(u'\n'))
        text.chop(1);
    // The two header lines ("--- backup", "+++ live") keep fg; after
    // them a line's first character says what it is.
    qsizetype body = text.indexOf(u'\n', text.indexOf(u'\n') + 1) + 1;
    // Zero means that fewer than two line feeds were found, since indexOf then gives -1, and the
    // whole text counts as header. With "--- backup\n+++ live\n+a" body is 20, the position of the
    // plus sign before the a.
    if (body == 0)
        body = text.size();
    diff_->replace_all(text.left(body));
    unshown_ = text.mid(body);
    note_ = diff.more_lines > 0 ? more_lines_text(diff.more_lines) : QString();
    show_more();
}

void BackupsWindow::show_more() {
    // A diff of a few megabytes takes the view a good part of a second to
    // take in, so it goes in a slice at a time, each between two turns of
    // the event loop: the window keeps answering meanwhile. Each slice is one
    // edit, so the view lays out only what it shows.
    constexpr qsizetype SLICE = 512 * 1024;
    qsizetype end = unshown_.size();
    // The cut falls after the first line feed at or beyond SLICE, so a slice holds whole lines: a
    // line feed at 524300 makes end 524301. With none left, the rest goes in at once.
    if (end > SLICE) {
        end = unshown_.indexOf(u'\n', SLICE);
        end = end < 0 ? unshown_.size() : end + 1;
    }
    // Returns a reference to a member because the loop below compares formats by address; a copy
    // would not match.
    auto format_at = [&](qsizetype at) -> const QTextCharFormat& {
        const QChar first = at < end ? unshown_[at] : QChar();
        return first == u'+' ? added_ : first == u'-' ? removed_ : plain_;
    };
    // A separate cursor appends at the end without moving the user's own cursor, and it can edit
    // although the view is read-only.
    QTextCursor cursor(diff_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // Lines of one colour go in together.
    for (qsizetype from = 0; from < end;) {
        // With "+a\n+b\n c", to moves from 0 to 3 and then 6, where the plain format ends the run,
        // so six characters go in with one insert.
        const QTextCharFormat& format = format_at(from);
        qsizetype to = from;
        do {
            const qsizetype line_end = unshown_.indexOf(u'\n', to);
            to = line_end < 0 || line_end >= end ? end : line_end + 1;
        } while (to < end && &format_at(to) == &format);
        cursor.insertText(unshown_.mid(from, to - from), format);
        from = to;
    }
    unshown_.remove(0, end);
    // The note waits for the last slice and brings its own line feed, because diff_done cut off
    // the final one.
    if (unshown_.isEmpty() && !note_.isEmpty()) {
        cursor.insertText(u'\n' + note_, muted_);
        note_.clear();
    }
    cursor.endEditBlock();
    if (unshown_.isEmpty())
        return;
    // If the selection changes or the window closes before the timer fires, the numbers differ and
    // this chain ends; without the check it would go on with the next diff's text. Passing this as
    // the context drops the call if the window is destroyed first.
    const int generation = diff_generation_;
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == diff_generation_)
            show_more();
    });
}

// Hands on only entries that pass the filter, so "Keep newest" leaves the backups of a
// filtered-out file alone.
std::vector<std::string> BackupsWindow::old_backups() const {
    std::vector<BackupEntry> shown;
    for (const BackupEntry& e : entries_)
        if (filter_.isEmpty() || qs(e.file) == filter_)
            shown.push_back(e);
    return backups_beyond(shown, KEEP);
}

void BackupsWindow::update_buttons() {
    const BackupEntry* entry = selected();
    // Only what was compared can be restored.
    restore_btn_->setEnabled(entry != nullptr && entry->usable && compared_bytes_ &&
                             compared_name_ == entry->name);
    // Unlike Restore, Delete is also offered for an entry that is not a regular file.
    delete_btn_->setEnabled(entry != nullptr);
    keep_btn_->setEnabled(!old_backups().empty());
}

void BackupsWindow::restore_selected() {
    const BackupEntry* entry = selected();
    if (entry == nullptr || !entry->usable || !compared_bytes_ || compared_name_ != entry->name)
        return;
    const LiveFile* file = live_file_named(entry->file);
    if (file == nullptr)
        return;
    // The bytes the user saw compared, never a fresh read of the file.
    LiveChange change = live_changes::restore_backup(*file, entry->name, *compared_bytes_,
                                                     time_text(*entry), qs(entry->label));
    // The restore changes the live file, so the comparison on show is out of date afterwards. The
    // window may be gone by then, in which case the QPointer is null.
    change.finished = [window = QPointer<BackupsWindow>(this)] {
        if (window != nullptr)
            window->refresh();
    };
    workflow_.change(std::move(change));
}

// Deletes in the given order; if delete_backup throws, the names after it are not tried. The last
// step reads the backups again instead of taking names out of entries_, so the list shows what is
// really left.
void BackupsWindow::delete_backups(std::vector<std::string> names) {
    Flow flow = workflow_.new_flow(QStringLiteral("Delete failed"));
    flow.work({QStringLiteral("Deleting backups…"), QStringLiteral("The removal of backups")},
              [paths = paths_, names](WorkContext&) {
                  for (const std::string& name : names)
                      delete_backup(paths, name);
              })
        .finally([window = QPointer<BackupsWindow>(this)] {
            if (window != nullptr)
                window->refresh();
        });
    workflow_.runner().start(std::move(flow));
}

void BackupsWindow::delete_selected() {
    const BackupEntry* entry = selected();
    if (entry == nullptr || workflow_.runner().busy())
        return;
    // A copy, so that nothing after the question depends on entry, which a refresh would leave
    // dangling.
    const std::string name = entry->name;
    if (!dialogs_.ask_yes_no(QStringLiteral("Delete backup"),
                             QStringLiteral("Delete the ") + qs(entry->file) +
                                 QStringLiteral(" backup of ") + time_text(*entry) +
                                 QStringLiteral(" (") + qs(entry->label) + QStringLiteral(")?\n") +
                                 qs(name)))
        return;
    delete_backups({name});
}

void BackupsWindow::keep_newest() {
    // Worked out once before the question, so the backups deleted are exactly those counted in it.
    const std::vector<std::string> old = old_backups();
    if (old.empty() || workflow_.runner().busy())
        return;
    const QString which = filter_.isEmpty() ? QStringLiteral("each file") : filter_;
    const QString count = old.size() == 1 ? QStringLiteral("1 old backup")
                                          : QStringLiteral("%1 old backups").arg(old.size());
    if (!dialogs_.ask_yes_no(QStringLiteral("Delete old backups"),
                             QStringLiteral("Delete ") + count +
                                 QStringLiteral(", keeping the newest %1 of ").arg(KEEP) + which +
                                 u'?'))
        return;
    delete_backups(old);
}

// exec runs its own event loop and returns when the dialog closes; the window on the stack is then
// destroyed. Work started from it can end later, hence the QPointer checks above.
void open_backups_window(QWidget* parent, LiveFileWorkflow& workflow) {
    BackupsWindow window(parent, workflow);
    window.exec();
}

}  // namespace dudirid
