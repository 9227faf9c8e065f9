#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <string>

#include "app/page_services.hpp"
#include "system/tor_check.hpp"

class QLabel;
class QLineEdit;

namespace dudirid {

class ConfigEditor;
class StatusLine;
struct TorVerdict;
struct WriteOutcome;

// The Edit Configuration page: the two live-file editors, the control
// password and its hash, and the custom torrc block. Its widgets are made
// when the page is first needed; every handler makes sure of that first.
class EditTab : public QWidget {
    Q_OBJECT
  public:
    EditTab(QWidget* parent, PageServices services);

    // Makes the page's widgets, once.
    void build();

    void load_live_torrc();
    void save_live_torrc();
    void restore_default_torrc();
    void load_live_torsocks();
    void save_live_torsocks();
    void restore_default_torsocks();
    void generate_random_pass();
    void generate_hash();
    void append_custom_torrc();
    // Asks tor whether it would start with the torrc editor's text, logs
    // the answer and shows it in one line under the torrc card's buttons.
    // Writes nothing.
    void check_torrc();
    // That line for a verdict; it stays until the torrc editor changes.
    void show_check_verdict(const TorVerdict& verdict);
    // The Backups window: compare, restore and remove the live files' backups.
    void open_backups();
    // How long tor's check may take (TOR_CHECK_LIMIT; tests shorten it).
    void set_tor_check_limit(std::chrono::seconds limit) { tor_check_limit_ = limit; }

    // Whether the entry may hold `proposed`: at most 25 characters.
    static bool _vcmd_25(const QString& proposed);

    // The control password entry's text, as typed.
    QString control_password();
    // The same, or nothing while the page is not built yet.
    QString typed_control_password() const;

  signals:
    // A control password the plugins should use from now on.
    void plugin_password_chosen(const QString& password);

  private:
    struct EditorSide;
    void load_live(const EditorSide& side);
    void save_live(const EditorSide& side);
    void restore_default(const EditorSide& side);
    ConfigEditor* editor_of(const EditorSide& side) const;
    // One more line after a write that could not replace the live file.
    void log_in_place(const char* tag, const std::string& shown, const WriteOutcome& wrote);
    void set_hash_text(const QString& hashed);
    // The Check button's line and its named style.
    void set_check_line(const QString& text, const char* style);
    // tor's check of the torrc text about to be written, logged. False when
    // tor rejects it and the user does not want it written anyway, or when
    // sudo refused the check, which is then the error `failed_title`.
    bool tor_allows(const std::string& text, const QString& failed_title);

    PageServices services_;
    std::chrono::seconds tor_check_limit_ = TOR_CHECK_LIMIT;
    bool built_ = false;
    ConfigEditor* torrc_editor_ = nullptr;
    ConfigEditor* torsocks_editor_ = nullptr;
    QLineEdit* password_entry_ = nullptr;
    QLabel* hash_label_ = nullptr;
    StatusLine* check_verdict_ = nullptr;
};

}  // namespace dudirid
