/*
 * Lets the user edit the live torrc and torsocks files, ask tor about the torrc text and manage
 * the control password. The widgets are made on first need by build() and their pointers are null
 * until then, so the public handlers that use them call build() first. Loading runs as a flow that
 * reads the bytes and then fills an editor; saving, restoring and appending hand a LiveChange to
 * services_.workflow. Loading, saving, hashing and appending return at once while services_.flows
 * is busy. The password is kept in its entry, and each use reads it from there with the outer
 * white space stripped.
 */
#include "tabs/edit_tab.hpp"

#include <QCheckBox>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QValidator>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/random_password.hpp"
#include "system/text.hpp"
#include "system/tor_check.hpp"
#include "system/tor_ops.hpp"
#include "tabs/edit_changes.hpp"
#include "ui/backups_window.hpp"
#include "ui/config_editor.hpp"
#include "ui/dialogs.hpp"
#include "ui/flow.hpp"
#include "ui/qt_text.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "ui/workflow.hpp"

namespace dudirid {

namespace {

// Counted in code points of the entry's raw text. For example, 25 emoji that take two UTF-16 units
// each still fit, though they fill 50 units and 100 bytes of UTF-8.
constexpr int PASSWORD_MAX_CHARS = 25;
// Must stay at or below PASSWORD_MAX_CHARS, because setText would show a longer password without
// the edit check refusing it. The log line in generate_random_pass spells out the 20 and has to
// change with it.
constexpr std::size_t RANDOM_PASSWORD_CHARS = 20;

// Runs the entry's edit check on every change the user makes. Text set by
// the program is shown as it is: QLineEdit never undoes a setText.
class EditCheck : public QValidator {
  public:
    using QValidator::QValidator;
    // Invalid makes QLineEdit refuse the edit, so the old text stays. White space counts here
    // although it is stripped later: 24 letters and two spaces are 26 characters and are refused.
    State validate(QString& input, int& /*pos*/) const override {
        return EditTab::fits_password_limit(input) ? Acceptable : Invalid;
    }
};

// A line entry as wide as 28 digits of its font.
class PasswordEntry : public QLineEdit {
  public:
    explicit PasswordEntry(QWidget* parent) : QLineEdit(parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        // QLineEdit's own hint is 17 'x' wide plus frame and padding.
        QSize hint = QLineEdit::sizeHint();
        const QFontMetrics fm(font());
        // Swaps the 17 'x' in the base hint for 28 digits and leaves frame and padding alone. With
        // '0' 8 pixels wide and 'x' 7 pixels, this adds 224 - 119 = 105 pixels.
        hint.rwidth() += 28 * fm.horizontalAdvance(u'0') - 17 * fm.horizontalAdvance(u'x');
        return hint;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// A grid cell whose widget keeps some space around it, left-aligned.
void add_padded(QGridLayout* grid, QWidget* widget, int row, int column, int column_span,
                QMargins padding) {
    // The box goes into the grid as a nested layout, and make_password_card relies on that to add
    // the toggle beside the entry.
    auto* box = new QHBoxLayout;
    box->setContentsMargins(padding);
    box->setSpacing(0);
    box->addWidget(widget);
    grid->addLayout(box, row, column, 1, column_span, Qt::AlignLeft | Qt::AlignVCenter);
}

}  // namespace

EditTab::EditTab(QWidget* parent, PageServices services)
    : QWidget(parent), services_(std::move(services)) {}

// Files are told apart by `path`, the pointer to a field of Paths, not by address, so a copy of
// LIVE_TORRC is still recognized. Any other file is taken for torsocks. The result is null before
// build().
ConfigEditor* EditTab::editor_of(const LiveFile& file) const {
    return file.path == LIVE_TORRC.path ? torrc_editor_ : torsocks_editor_;
}

std::vector<NumberedLine>& EditTab::not_utf8_of(const LiveFile& file) {
    return file.path == LIVE_TORRC.path ? torrc_not_utf8_ : torsocks_not_utf8_;
}

QString EditTab::control_password() {
    build();
    return typed_control_password();
}

QString EditTab::typed_control_password() const {
    return password_entry_ != nullptr ? stripped(password_entry_->text()) : QString();
}

// An entry of spaces alone counts as blank and is replaced. generate_random_pass does nothing
// while a flow is busy, so callers test busy() first; otherwise an empty password could come back.
QString EditTab::control_password_or_new() {
    if (control_password().isEmpty())
        generate_random_pass();
    return control_password();
}

void EditTab::set_hash_text(const QString& hashed) {
    hash_label_->setText(QStringLiteral("HashedControlPassword: ") + hashed);
}

void EditTab::build() {
    if (built_)
        return;
    // Set before any widget is made, so a nested call to build() returns at once instead of making
    // the page twice.
    built_ = true;
    QVBoxLayout* layout = make_tab_content(this, 0);
    QWidget* content = layout->parentWidget();
    layout->addWidget(make_files_card(content));
    layout->addSpacing(10);

    // The two editors side by side, sharing the height left over.
    QFrame* pair = make_frame(content);
    auto* pair_layout = row_layout(pair, 0);
    // The torrc card has to come first, because the torsocks card measures the check line that
    // this call creates. The stretch of 1 on both cards shares the width evenly.
    pair_layout->addWidget(
        make_editor_card(pair, LIVE_TORRC, torrc_editor_, &EditTab::load_live_torrc,
                         &EditTab::save_live_torrc, &EditTab::restore_default_torrc),
        1);
    pair_layout->addSpacing(12);
    pair_layout->addWidget(
        make_editor_card(pair, LIVE_TORSOCKS, torsocks_editor_, &EditTab::load_live_torsocks,
                         &EditTab::save_live_torsocks, &EditTab::restore_default_torsocks),
        1);
    layout->addWidget(pair, 1);
    // A verdict is about the text it was given: any change to it, typed or
    // loaded, takes the verdict away.
    connect(torrc_editor_->document(), &QTextDocument::contentsChange, this,
            [this](int /*position*/, int removed, int added) {
                // Connected only after both cards are made, when torrc_editor_ and check_verdict_
                // exist. A signal with both counts at zero changed no text and keeps the verdict.
                if (removed != 0 || added != 0)
                    set_check_line(QString(), "Muted");
            });
    layout->addSpacing(10);
    layout->addWidget(make_password_card(content));
    show_late_children(this);
}

// Which live files this tab changes, and the way back to older ones.
QFrame* EditTab::make_files_card(QWidget* content) {
    Card top = make_card(content);
    auto* top_row = row_layout(top.inner, 12);
    QFrame* files = make_frame(top.inner);
    auto* top_layout = column_layout(files, 0);
    top_layout->addWidget(
        make_heading(files, QStringLiteral("Edit live system configs (requires admin):")), 0,
        Qt::AlignLeft);
    top_layout->addSpacing(4);
    top_layout->addWidget(make_label(files,
                                     QStringLiteral("• ") + qs(services_.paths.TORRC_PATH) +
                                         QStringLiteral("\n• ") + qs(services_.paths.TORSOCKS_PATH),
                                     "Muted"),
                          0, Qt::AlignLeft);
    top_row->addWidget(files, 1);
    QPushButton* backups_button = make_button(top.inner, QStringLiteral("Backups…"));
    top_row->addWidget(backups_button, 0, Qt::AlignTop);
    connect(backups_button, &QPushButton::clicked, this, [this] { open_backups(); });
    return top.outer;
}

// One live file's editor, its buttons and, for torrc, the Check line.
QFrame* EditTab::make_editor_card(QWidget* pair, const LiveFile& side, ConfigEditor*& made,
                                  void (EditTab::*load)(), void (EditTab::*save)(),
                                  void (EditTab::*restore)()) {
    Card card = make_card(pair);
    auto* card_layout = column_layout(card.inner, 0);
    card_layout->addWidget(make_heading(card.inner, qs(side.name)), 0, Qt::AlignLeft);
    card_layout->addSpacing(8);
    auto* editor = new ConfigEditor(card.inner, services_.colors, 18);
    editor->setObjectName(QString::fromLatin1(side.editor));
    editor->setAccessibleName(qs(side.name) + QStringLiteral(" editor"));
    // `made` refers to torrc_editor_ or torsocks_editor_, so this assignment is what lets
    // editor_of() find the widget.
    made = editor;
    card_layout->addWidget(editor, 1);
    card_layout->addSpacing(8);
    QFrame* row = make_frame(card.inner, "Card");
    auto* buttons = row_layout(row, 8);
    QPushButton* load_button = make_button(row, QStringLiteral("Load Live"));
    buttons->addWidget(load_button);
    // tor's own check of the editor's text; torsocks has none.
    if (side.restarts_tor) {
        QPushButton* check_button = make_button(row, QStringLiteral("Check"));
        check_button->setAccessibleDescription(
            QStringLiteral("Ask tor whether it would start with the editor's torrc"));
        buttons->addWidget(check_button);
        connect(check_button, &QPushButton::clicked, this, [this] { check_torrc(); });
    }
    QPushButton* save_button = make_button(row, QStringLiteral("Save to Live"), "Accent");
    QPushButton* restore_button = make_button(row, QStringLiteral("Restore Defaults"));
    buttons->addWidget(save_button);
    buttons->addWidget(restore_button);
    buttons->addStretch(1);
    card_layout->addWidget(row);
    // The Check button's verdict, one line under the buttons (their row
    // has no room for it); the torsocks card keeps the same space, so
    // the two editors and button rows stay level.
    card_layout->addSpacing(6);
    if (side.restarts_tor) {
        check_verdict_ = new StatusLine(card.inner);
        check_verdict_->setObjectName(QStringLiteral("checkVerdict"));
        check_verdict_->setAccessibleName(QStringLiteral("torrc check result"));
        card_layout->addWidget(check_verdict_);
    } else {
        // Nothing is created on this side: the height comes from the torrc card's line, which must
        // exist by now or a null pointer is followed.
        card_layout->addSpacing(check_verdict_->sizeHint().height());
    }
    // The member pointers are copied into the handlers, so one function can build both cards and
    // each button still reaches the method for its own file.
    connect(load_button, &QPushButton::clicked, this, [this, load] { (this->*load)(); });
    connect(save_button, &QPushButton::clicked, this, [this, save] { (this->*save)(); });
    connect(restore_button, &QPushButton::clicked, this, [this, restore] { (this->*restore)(); });
    return card.outer;
}

// The control password, its hash and the custom block.
QFrame* EditTab::make_password_card(QWidget* content) {
    Card ctrl = make_card(content);
    auto* grid = new QGridLayout(ctrl.inner);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->addWidget(make_heading(ctrl.inner, QStringLiteral("Control Password (for IP Rotation)")),
                    0, 0, 1, 6, Qt::AlignLeft | Qt::AlignVCenter);
    add_padded(
        grid,
        make_label(ctrl.inner,
                   QStringLiteral("Enter Password (max 25) or leave blank to generate:"), "Muted"),
        1, 0, 1, QMargins(0, 6, 0, 0));
    password_entry_ = new PasswordEntry(ctrl.inner);
    password_entry_->setObjectName(QStringLiteral("controlPassword"));
    password_entry_->setAccessibleName(QStringLiteral("Control password"));
    // Masked: the password must not be readable off the screen.
    password_entry_->setEchoMode(QLineEdit::Password);
    password_entry_->setValidator(new EditCheck(password_entry_));
    add_padded(grid, password_entry_, 1, 1, 1, QMargins(10, 6, 10, 0));
    // The toggle sits right of the entry, inside the entry's padded cell.
    auto* entry_box = static_cast<QHBoxLayout*>(grid->itemAt(grid->count() - 1)->layout());
    entry_box->addSpacing(6);
    entry_box->addWidget(
        make_show_toggle(ctrl.inner, password_entry_, QStringLiteral("Show control password")));
    QPushButton* hash_button = make_button(ctrl.inner, QStringLiteral("Generate Hash"));
    add_padded(grid, hash_button, 1, 2, 1, QMargins(0, 6, 0, 0));
    QPushButton* random_button = make_button(ctrl.inner, QStringLiteral("Generate Random"));
    add_padded(grid, random_button, 1, 3, 1, QMargins(8, 6, 0, 0));
    QPushButton* append_button =
        make_button(ctrl.inner, QStringLiteral("Append to Live torrc"), "Accent");
    add_padded(grid, append_button, 1, 4, 1, QMargins(8, 6, 0, 0));
    hash_label_ = make_label(ctrl.inner, QStringLiteral("HashedControlPassword: (not generated)"));
    hash_label_->setObjectName(QStringLiteral("hashLabel"));
    add_padded(grid, hash_label_, 2, 0, 6, QMargins(0, 8, 0, 0));
    // Columns 0 to 4 keep their natural width and the empty column 5 takes the rest, which holds
    // the controls together at the left. The heading and the hash label span all six.
    for (int column = 0; column < 5; ++column)
        grid->setColumnStretch(column, 0);
    grid->setColumnStretch(5, 1);
    connect(hash_button, &QPushButton::clicked, this, [this] { generate_hash(); });
    connect(random_button, &QPushButton::clicked, this, [this] { generate_random_pass(); });
    connect(append_button, &QPushButton::clicked, this, [this] { append_custom_torrc(); });
    return ctrl.outer;
}

// Live editors.

void EditTab::load_live(const LiveFile& file) {
    build();
    if (services_.flows.busy())
        return;
    // Shared by the two steps of the flow: the work step fills it and the next step reads it,
    // possibly after this function has returned.
    const auto bytes = std::make_shared<std::string>();
    // Copied so that the work step needs neither `this` nor a widget.
    const std::string live = services_.paths.*file.path;
    Flow flow = services_.workflow.new_flow(QStringLiteral("Load failed"));
    flow.work(reading(qs(file.shown)),
              [bytes, live](WorkContext&) { *bytes = read_live_bytes(live); })
        .then([this, bytes, &file] {
            // The editor and the list are replaced from the same bytes, so the list fits the file
            // the editor was loaded from. `file` is captured by reference, which holds because the
            // callers pass LIVE_TORRC or LIVE_TORSOCKS.
            editor_of(file)->load_file_text(file_text(*bytes));
            not_utf8_of(file) = non_utf8_lines(*bytes);
            services_.log_main(qs(file.tag) + QStringLiteral(" Loaded live ") + qs(file.shown));
            return true;
        });
    services_.flows.start(std::move(flow));
}

void EditTab::save_live(const LiveFile& file) {
    build();
    if (services_.flows.busy())
        return;
    // check_torrc adds the same line feed, so tor judges the text that a save would write. The
    // list describes the file as loaded, so a line that was edited since then is still named in
    // the question.
    LiveChange change =
        live_changes::save_to_live(file, editor_of(file)->file_text() + "\n", not_utf8_of(file));
    // The live file now holds what the editor shows.
    change.succeeded = [this, &file] { not_utf8_of(file).clear(); };
    services_.workflow.change(std::move(change));
}

void EditTab::restore_default(const LiveFile& file) {
    // No editor is touched here, so the restored text shows up in it only after Load Live.
    build();
    services_.workflow.change(
        live_changes::restore_defaults(file, services_.paths, services_.dialogs));
}

void EditTab::open_backups() {
    if (services_.flows.busy())
        return;
    open_backups_window(window(), services_.workflow);
}

void EditTab::set_tor_check_limit(std::chrono::seconds limit) {
    services_.workflow.set_tor_check_limit(limit);
}

void EditTab::check_torrc() {
    build();
    services_.workflow.check_text(torrc_editor_->file_text() + "\n",
                                  [this](const TorVerdict* verdict) {
                                      // A null verdict means there is no answer to show, so an
                                      // older one is cleared.
                                      if (verdict == nullptr)
                                          set_check_line(QString(), "Muted");
                                      else
                                          show_check_verdict(*verdict);
                                  });
}

void EditTab::show_check_verdict(const TorVerdict& verdict) {
    // This is public and may be called before the page was opened, so the line has to be made
    // first.
    build();
    // There is no default, so the compiler can warn about a state added later. Only `failed`
    // leaves the switch by break and reaches the message at the end, which quotes verdict.failure.
    switch (verdict.state) {
        case TorVerdict::State::accepted:
            set_check_line(QStringLiteral("tor accepts this configuration."), "Accent");
            return;
        case TorVerdict::State::rejected:
            set_check_line(
                QStringLiteral("tor rejects this configuration: ") + qs(first_error(verdict.lines)),
                "Danger");
            return;
        case TorVerdict::State::not_installed:
            set_check_line(
                QStringLiteral("tor is not installed, so this configuration was not checked."),
                "Muted");
            return;
        case TorVerdict::State::timed_out:
            // The limit is taken from the verdict, not from a constant, so a shortened limit of 2
            // seconds reads "within 2 s."
            set_check_line(
                QStringLiteral("tor did not finish checking this configuration within ") +
                    QString::number(verdict.limit.count()) + QStringLiteral(" s."),
                "Danger");
            return;
        case TorVerdict::State::failed:
            break;
    }
    set_check_line(
        QStringLiteral("This configuration could not be checked: ") + qs(verdict.failure),
        "Danger");
}

void EditTab::set_check_line(const QString& text, const char* style) {
    check_verdict_->set_full_text(text);
    set_style(check_verdict_, style);
}

void EditTab::load_live_torrc() {
    load_live(LIVE_TORRC);
}
void EditTab::save_live_torrc() {
    save_live(LIVE_TORRC);
}
void EditTab::restore_default_torrc() {
    restore_default(LIVE_TORRC);
}
void EditTab::load_live_torsocks() {
    load_live(LIVE_TORSOCKS);
}
void EditTab::save_live_torsocks() {
    save_live(LIVE_TORSOCKS);
}
void EditTab::restore_default_torsocks() {
    restore_default(LIVE_TORSOCKS);
}

// Control password and hash.

bool EditTab::fits_password_limit(const QString& proposed) {
    // Characters, not bytes and not UTF-16 units: an emoji counts once.
    return count_code_points(proposed.toStdString()) <= PASSWORD_MAX_CHARS;
}

void EditTab::generate_random_pass() {
    build();
    if (services_.flows.busy())
        return;
    const QString password = qs(random_password(RANDOM_PASSWORD_CHARS));
    password_entry_->setText(password);
    // A random password is announced to the plugins at once, whereas append_custom_torrc announces
    // its password only when the block went in.
    emit plugin_password_chosen(password);
    services_.log_main(QStringLiteral("[control] Random password generated (20 chars)."));
}

void EditTab::generate_hash() {
    build();
    if (services_.flows.busy())
        return;
    const QString password = control_password_or_new();
    run_or_report(services_.dialogs, QStringLiteral("Hash failed"), [&] {
        services_.log_main(QStringLiteral("[control] Generating HashedControlPassword…"));
        // If hashing throws, the lines after it are skipped: the label keeps what it showed and no
        // success is logged.
        const QString hashed = qs(tor_hash_password(password.toStdString()));
        set_hash_text(hashed);
        services_.log_main(QStringLiteral("[control] Hash generated: ") + hashed);
    });
}

// The custom torrc block.

void EditTab::append_custom_torrc() {
    build();
    if (services_.flows.busy())
        return;
    // Copied into both callbacks, so the hash in the block and the password announced to the
    // plugins belong together even if the entry is edited while a question is open.
    const QString password = control_password_or_new();
    services_.workflow.change(live_changes::append_block(
        services_.paths, services_.dialogs,
        // Hashed again whatever the label shows: it then shows the hash that
        // goes into the block, before any question.
        [this, password] {
            const std::string hashed = tor_hash_password(password.toStdString());
            set_hash_text(qs(hashed));
            return hashed;
        },
        [this, password] { emit plugin_password_chosen(password); }, services_.log_main));
}

}  // namespace dudirid
