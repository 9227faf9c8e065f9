#pragma once

#include <QDialog>
#include <QString>
#include <QTextCharFormat>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/backups.hpp"
#include "system/paths.hpp"
#include "ui/off_thread.hpp"

class QButtonGroup;
class QPushButton;
class QTreeWidget;

namespace dudirid {

class Dialogs;
class LiveFileWorkflow;
class TextArea;

// The modal "Backups" window: lists the backups in BACKUPS_DIR, shows what
// putting one back would undo, puts it back (a change of the live file like
// any other, through `workflow`) and removes old ones.
class BackupsWindow : public QDialog {
    Q_OBJECT
  public:
    BackupsWindow(QWidget* parent, LiveFileWorkflow& workflow);
    ~BackupsWindow() override;

    // Reads BACKUPS_DIR again, keeping the selection where it still exists.
    void refresh();
    void restore_selected();
    void delete_selected();
    // How many backups a file keeps when the old ones are removed.
    static constexpr std::size_t KEEP = 10;
    void keep_newest();

    // The list, the diff view and the buttons, for tests.
    QTreeWidget* list() const { return list_; }
    TextArea* diff_view() const { return diff_; }
    QPushButton* restore_button() const { return restore_btn_; }
    QPushButton* delete_button() const { return delete_btn_; }
    QPushButton* keep_button() const { return keep_btn_; }
    // Selects which files show: "" for both, else "torrc" or "torsocks.conf".
    void set_filter(const QString& file);
    // Whether a comparison still runs, or its diff is still going into the
    // view.
    bool comparing() const { return comparer_.busy() || !unshown_.isEmpty(); }
    // The line that ends a diff cut at DIFF_MAX_LINES: "… 12,345 more lines
    // not shown."
    static QString more_lines_text(std::size_t lines);

    // "2026-12-15 17:00:01", and " (2)" for the second backup of a second.
    static QString time_text(const BackupName& backup);

  protected:
    // Closing the window ends the comparison under way at once.
    void done(int result) override;

  private:
    void fill_list();
    const BackupEntry* selected() const;
    void selection_changed();
    // Compares `name` once the comparison under way, canceled, has ended.
    void compare(const std::string& name);
    void diff_done(const std::string& name, BackupDiff& diff, const std::string& error);
    void show_more();
    void update_buttons();
    // Removes the backups of that name (after the question), then lists
    // them again.
    void delete_backups(std::vector<std::string> names);
    std::vector<std::string> old_backups() const;

    LiveFileWorkflow& workflow_;
    Paths paths_;
    Dialogs& dialogs_;
    std::vector<BackupEntry> entries_;
    QString filter_;
    QTreeWidget* list_ = nullptr;
    TextArea* diff_ = nullptr;
    QTextCharFormat plain_;
    QTextCharFormat added_;
    QTextCharFormat removed_;
    QTextCharFormat muted_;
    QButtonGroup* filter_group_ = nullptr;
    QPushButton* restore_btn_ = nullptr;
    QPushButton* delete_btn_ = nullptr;
    QPushButton* keep_btn_ = nullptr;
    // The diff whose rest is still wanted in the view.
    int diff_generation_ = 0;
    // The part of a long diff not yet in the view, and the line after it.
    QString unshown_;
    QString note_;
    // The selected backup's bytes as its finished comparison read them: what
    // "Restore this backup" writes. Empty name: no comparison of it finished.
    std::string compared_name_;
    std::shared_ptr<const std::string> compared_bytes_;
    // One comparison at a time, the newest wanted; the window waits for the
    // one under way, canceled, when it goes.
    OffThread comparer_;
};

// Opens the Backups window over `parent` and returns once it is closed.
void open_backups_window(QWidget* parent, LiveFileWorkflow& workflow);

}  // namespace dudirid
