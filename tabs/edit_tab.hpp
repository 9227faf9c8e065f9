#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <string>
#include <vector>

#include "system/text.hpp"

#include "system/tor_check.hpp"
#include "ui/page_services.hpp"

class QFrame;
class QLabel;
class QLineEdit;

namespace dudirid {

class ConfigEditor;
class StatusLine;
struct LiveFile;
struct TorVerdict;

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
    void set_tor_check_limit(std::chrono::seconds limit);

    // Whether the entry may hold `proposed`: at most 25 characters.
    static bool fits_password_limit(const QString& proposed);

    // The control password as every use takes it (the hash, the plugins,
    // the status line's login): the entry's text without the white space
    // around it, which a paste easily brings along.
    QString control_password();
    // The same, or nothing while the page is not built yet.
    QString typed_control_password() const;

  signals:
    // A control password the plugins should use from now on.
    void plugin_password_chosen(const QString& password);

  private:
    // The page's cards, one function each, made by build() in this order.
    QFrame* make_files_card(QWidget* content);
    QFrame* make_editor_card(QWidget* pair, const LiveFile& side, ConfigEditor*& made,
                             void (EditTab::*load)(), void (EditTab::*save)(),
                             void (EditTab::*restore)());
    QFrame* make_password_card(QWidget* content);
    // The control password, or a new random one when the entry is blank.
    QString control_password_or_new();
    void load_live(const LiveFile& file);
    void save_live(const LiveFile& file);
    void restore_default(const LiveFile& file);
    ConfigEditor* editor_of(const LiveFile& file) const;
    // The lines of the file each editor was loaded from that had bytes
    // that are not UTF-8.
    std::vector<NumberedLine>& not_utf8_of(const LiveFile& file);
    void set_hash_text(const QString& hashed);
    // The Check button's line and its named style.
    void set_check_line(const QString& text, const char* style);

    PageServices services_;
    bool built_ = false;
    ConfigEditor* torrc_editor_ = nullptr;
    ConfigEditor* torsocks_editor_ = nullptr;
    std::vector<NumberedLine> torrc_not_utf8_;
    std::vector<NumberedLine> torsocks_not_utf8_;
    QLineEdit* password_entry_ = nullptr;
    QLabel* hash_label_ = nullptr;
    StatusLine* check_verdict_ = nullptr;
};

}  // namespace dudirid
