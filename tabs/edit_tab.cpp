#include <QCheckBox>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValidator>
#include <exception>

#include "app/config_editor.hpp"
#include "app/dialogs.hpp"
#include "app/dudirid_app.hpp"
#include "app/widgets.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/random_password.hpp"
#include "system/text.hpp"
#include "system/tor_ops.hpp"

namespace dudirid {

// What tells the torrc editor from the torsocks editor. The texts name the
// real live paths, whatever the program's paths point at.
struct DudiridApp::EditorSide {
    const char* name;        // "torrc": heading, template name, questions
    const char* tag;         // "[torrc]"
    const char* live_shown;  // "/etc/tor/torrc"
    std::string Paths::*live;
    std::string Paths::*template_path;
    ConfigEditor* DudiridApp::*editor;
    bool restarts_tor;

    static const EditorSide torrc;
    static const EditorSide torsocks;
};

const DudiridApp::EditorSide DudiridApp::EditorSide::torrc{"torrc",
                                                           "[torrc]",
                                                           "/etc/tor/torrc",
                                                           &Paths::TORRC_PATH,
                                                           &Paths::DEFAULT_TORRC,
                                                           &DudiridApp::torrc_text,
                                                           true};
const DudiridApp::EditorSide DudiridApp::EditorSide::torsocks{"torsocks.conf",
                                                              "[torsocks]",
                                                              "/etc/tor/torsocks.conf",
                                                              &Paths::TORSOCKS_PATH,
                                                              &Paths::DEFAULT_TORSOCKS,
                                                              &DudiridApp::torsocks_text,
                                                              false};

namespace {

constexpr int PASSWORD_MAX_CHARS = 25;
constexpr std::size_t RANDOM_PASSWORD_CHARS = 20;
constexpr const char* BLOCK_MARKER = "#Dudirid Custom Configuration";

// Runs the entry's edit check on every change the user makes. Text set by
// the program is shown as it is: QLineEdit never undoes a setText.
class EditCheck : public QValidator {
  public:
    EditCheck(const DudiridApp& app, QObject* parent) : QValidator(parent), app_(app) {}
    State validate(QString& input, int& /*pos*/) const override {
        return app_._vcmd_25(input) ? Acceptable : Invalid;
    }

  private:
    const DudiridApp& app_;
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
        hint.rwidth() += 28 * fm.horizontalAdvance(u'0') - 17 * fm.horizontalAdvance(u'x');
        return hint;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// A grid cell whose widget keeps some space around it, left-aligned.
void add_padded(QGridLayout* grid, QWidget* widget, int row, int column, int column_span,
                QMargins padding) {
    auto* box = new QHBoxLayout;
    box->setContentsMargins(padding);
    box->setSpacing(0);
    box->addWidget(widget);
    grid->addLayout(box, row, column, 1, column_span, Qt::AlignLeft | Qt::AlignVCenter);
}

}  // namespace

void DudiridApp::_build_tab_edit() {
    QVBoxLayout* layout = make_tab_content(tab_edit, 0);
    QWidget* content = layout->parentWidget();

    // Which live files this tab changes.
    Card top = make_card(content);
    auto* top_layout = column_layout(top.inner, 0);
    top_layout->addWidget(
        make_heading(top.inner, QStringLiteral("Edit live system configs (requires admin):")), 0,
        Qt::AlignLeft);
    top_layout->addSpacing(4);
    top_layout->addWidget(make_label(top.inner,
                                     QStringLiteral("• ") + qs(ctx_.paths.TORRC_PATH) +
                                         QStringLiteral("\n• ") + qs(ctx_.paths.TORSOCKS_PATH),
                                     "Muted"),
                          0, Qt::AlignLeft);
    layout->addWidget(top.outer);
    layout->addSpacing(10);

    // The two editors side by side, sharing the height left over.
    QFrame* pair = make_frame(content);
    auto* pair_layout = row_layout(pair, 0);
    auto editor_card = [&](const EditorSide& side, const QString& accessible,
                           void (DudiridApp::*load)(), void (DudiridApp::*save)(),
                           void (DudiridApp::*restore)()) {
        Card card = make_card(pair);
        auto* card_layout = column_layout(card.inner, 0);
        card_layout->addWidget(make_heading(card.inner, qs(side.name)), 0, Qt::AlignLeft);
        card_layout->addSpacing(8);
        auto* editor = new ConfigEditor(card.inner, colors, 18);
        editor->setAccessibleName(accessible);
        this->*side.editor = editor;
        card_layout->addWidget(editor, 1);
        card_layout->addSpacing(8);
        QFrame* row = make_frame(card.inner, "Card");
        auto* buttons = row_layout(row, 8);
        QPushButton* load_btn = make_button(row, QStringLiteral("Load Live"));
        QPushButton* save_btn = make_button(row, QStringLiteral("Save to Live"), "Accent");
        QPushButton* restore_btn = make_button(row, QStringLiteral("Restore Defaults"));
        buttons->addWidget(load_btn);
        buttons->addWidget(save_btn);
        buttons->addWidget(restore_btn);
        buttons->addStretch(1);
        card_layout->addWidget(row);
        QObject::connect(load_btn, &QPushButton::clicked, root, [this, load] { (this->*load)(); });
        QObject::connect(save_btn, &QPushButton::clicked, root, [this, save] { (this->*save)(); });
        QObject::connect(restore_btn, &QPushButton::clicked, root,
                         [this, restore] { (this->*restore)(); });
        return card.outer;
    };
    pair_layout->addWidget(
        editor_card(EditorSide::torrc, QStringLiteral("torrc editor"), &DudiridApp::load_live_torrc,
                    &DudiridApp::save_live_torrc, &DudiridApp::restore_default_torrc),
        1);
    pair_layout->addSpacing(12);
    pair_layout->addWidget(
        editor_card(EditorSide::torsocks, QStringLiteral("torsocks.conf editor"),
                    &DudiridApp::load_live_torsocks, &DudiridApp::save_live_torsocks,
                    &DudiridApp::restore_default_torsocks),
        1);
    layout->addWidget(pair, 1);
    layout->addSpacing(10);

    // The control password, its hash and the custom block.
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
    ctrl_entry = new PasswordEntry(ctrl.inner);
    ctrl_entry->setAccessibleName(QStringLiteral("Control password"));
    // Masked: the password must not be readable off the screen.
    ctrl_entry->setEchoMode(QLineEdit::Password);
    ctrl_entry->setValidator(new EditCheck(*this, ctrl_entry));
    ctrl_pass.bind(ctrl_entry);
    add_padded(grid, ctrl_entry, 1, 1, 1, QMargins(10, 6, 10, 0));
    // The toggle sits right of the entry, inside the entry's padded cell.
    auto* entry_box = static_cast<QHBoxLayout*>(grid->itemAt(grid->count() - 1)->layout());
    entry_box->addSpacing(6);
    entry_box->addWidget(
        make_show_toggle(ctrl.inner, ctrl_entry, QStringLiteral("Show control password")));
    QPushButton* hash_btn = make_button(ctrl.inner, QStringLiteral("Generate Hash"));
    add_padded(grid, hash_btn, 1, 2, 1, QMargins(0, 6, 0, 0));
    QPushButton* random_btn = make_button(ctrl.inner, QStringLiteral("Generate Random"));
    add_padded(grid, random_btn, 1, 3, 1, QMargins(8, 6, 0, 0));
    QPushButton* append_btn =
        make_button(ctrl.inner, QStringLiteral("Append to Live torrc"), "Accent");
    add_padded(grid, append_btn, 1, 4, 1, QMargins(8, 6, 0, 0));
    hash_lbl = make_label(ctrl.inner, QStringLiteral("HashedControlPassword: (not generated)"));
    hash_out.bind(hash_lbl);
    add_padded(grid, hash_lbl, 2, 0, 6, QMargins(0, 8, 0, 0));
    for (int column = 0; column < 5; ++column)
        grid->setColumnStretch(column, 0);
    grid->setColumnStretch(5, 1);
    layout->addWidget(ctrl.outer);
    QObject::connect(hash_btn, &QPushButton::clicked, root, [this] { generate_hash(); });
    QObject::connect(random_btn, &QPushButton::clicked, root, [this] { generate_random_pass(); });
    QObject::connect(append_btn, &QPushButton::clicked, root, [this] { append_custom_torrc(); });
}

// Live editors.

void DudiridApp::log_in_place(const char* tag, const std::string& shown,
                              const WriteOutcome& wrote) {
    if (wrote.in_place)
        log_main(qs(tag) + u' ' + qs(shown) + QStringLiteral(" was written in place: ") +
                 qs(wrote.reason) + u'.');
}

void DudiridApp::load_live(const EditorSide& side) {
    run_or_report(*ctx_.dialogs, QStringLiteral("Load failed"), [&] {
        std::string text = read_live_file(ctx_.paths.*side.live);
        (this->*side.editor)->load_file_text(text);
        log_main(qs(side.tag) + QStringLiteral(" Loaded live ") + qs(side.live_shown));
    });
}

void DudiridApp::save_live(const EditorSide& side) {
    if (!ctx_.dialogs->ask_yes_no(QStringLiteral("Write live ") + qs(side.name),
                                  QStringLiteral("Backup current ") + qs(side.name) +
                                      QStringLiteral(" and write editor content to ") +
                                      qs(side.live_shown) + u'?'))
        return;
    const std::string& live = ctx_.paths.*side.live;
    run_or_report(*ctx_.dialogs, QStringLiteral("Save failed"), [&] {
        std::string backup = backup_file(ctx_.paths, live, "prewrite");
        log_main(qs(side.tag) + QStringLiteral(" Backup created: ") + qs(backup));
        WriteOutcome wrote =
            write_protected_file(ctx_.paths, live, (this->*side.editor)->file_text() + "\n");
        log_main(qs(side.tag) + QStringLiteral(" Wrote live ") + qs(side.live_shown));
        log_in_place(side.tag, side.live_shown, wrote);
        if (side.restarts_tor)
            log_main(qs(systemctl_restart("tor")));
    });
}

void DudiridApp::restore_default(const EditorSide& side) {
    const std::string& template_path = ctx_.paths.*side.template_path;
    if (!path_exists(template_path)) {
        ctx_.dialogs->error(QStringLiteral("Missing defaults"),
                            QStringLiteral("Default template not found:\n") + qs(template_path));
        return;
    }
    if (!ctx_.dialogs->ask_yes_no(QStringLiteral("Restore Default ") + qs(side.name),
                                  QStringLiteral("This will overwrite live ") +
                                      qs(side.live_shown) + QStringLiteral(" with defaults/") +
                                      qs(side.name) + QStringLiteral(" (after backup).\nProceed?")))
        return;
    const std::string& live = ctx_.paths.*side.live;
    run_or_report(*ctx_.dialogs, QStringLiteral("Restore failed"), [&] {
        std::string backup = backup_file(ctx_.paths, live, "prerestore");
        log_main(qs(side.tag) + QStringLiteral(" Backup created: ") + qs(backup));
        WriteOutcome wrote = write_protected_file(ctx_.paths, live, read_text_file(template_path));
        log_main(qs(side.tag) + QStringLiteral(" Restored defaults -> live ") +
                 qs(side.live_shown));
        log_in_place(side.tag, side.live_shown, wrote);
        if (side.restarts_tor)
            log_main(qs(systemctl_restart("tor")));
    });
}

void DudiridApp::load_live_torrc() {
    load_live(EditorSide::torrc);
}
void DudiridApp::save_live_torrc() {
    save_live(EditorSide::torrc);
}
void DudiridApp::restore_default_torrc() {
    restore_default(EditorSide::torrc);
}
void DudiridApp::load_live_torsocks() {
    load_live(EditorSide::torsocks);
}
void DudiridApp::save_live_torsocks() {
    save_live(EditorSide::torsocks);
}
void DudiridApp::restore_default_torsocks() {
    restore_default(EditorSide::torsocks);
}

// Control password and hash.

bool DudiridApp::_vcmd_25(const QString& proposed) const {
    // Characters, not bytes and not UTF-16 units: an emoji counts once.
    return count_code_points(proposed.toStdString()) <= PASSWORD_MAX_CHARS;
}

void DudiridApp::generate_random_pass() {
    const QString password = qs(random_password(RANDOM_PASSWORD_CHARS));
    ctrl_pass.set(password);
    plugin_pass.set(password);
    log_main(QStringLiteral("[control] Random password generated (20 chars)."));
}

void DudiridApp::generate_hash() {
    QString password = stripped(ctrl_pass.get());
    if (password.isEmpty()) {
        generate_random_pass();
        password = stripped(ctrl_pass.get());
    }
    run_or_report(*ctx_.dialogs, QStringLiteral("Hash failed"), [&] {
        log_main(QStringLiteral("[control] Generating HashedControlPassword…"));
        const QString hashed = qs(tor_hash_password(password.toStdString()));
        hash_out.set(QStringLiteral("HashedControlPassword: ") + hashed);
        log_main(QStringLiteral("[control] Hash generated: ") + hashed);
    });
}

// The custom torrc block.

void DudiridApp::append_custom_torrc() {
    QString password = stripped(ctrl_pass.get());
    if (password.isEmpty()) {
        generate_random_pass();
        password = stripped(ctrl_pass.get());
    }
    const Paths& p = ctx_.paths;
    run_or_report(*ctx_.dialogs, QStringLiteral("Append failed"), [&] {
        const std::string hashed = tor_hash_password(password.toStdString());
        // Anything else in the HashedControlPassword line would stop tor at
        // the restart that follows.
        if (!is_tor_hash(hashed))
            throw Failure(
                "tor --hash-password did not return a password hash (\"16:\" followed by "
                "hexadecimal digits), so nothing was appended.");
        hash_out.set(QStringLiteral("HashedControlPassword: ") + qs(hashed));
        const std::string block = std::string("\n\n") + BLOCK_MARKER + "\nHashedControlPassword " +
                                  hashed + "\nCookieAuthentication 0\n";

        if (!ctx_.dialogs->ask_yes_no(QStringLiteral("Append custom block"),
                                      QStringLiteral("This will append a custom block to ") +
                                          qs(p.TORRC_PATH) +
                                          QStringLiteral(" and restart tor.\nProceed?")))
            return;
        const std::string backup = backup_file(p, p.TORRC_PATH, "preappend");
        log_main(QStringLiteral("[torrc] Backup created: ") + qs(backup));
        const std::string live = read_live_file(p.TORRC_PATH);
        if (live.find(BLOCK_MARKER) != std::string::npos &&
            !ctx_.dialogs->ask_yes_no(
                QStringLiteral("Block exists"),
                QStringLiteral(
                    "A Dudirid custom block already exists in torrc.\nAppend another anyway?"))) {
            log_main(QStringLiteral("[torrc] Append canceled (block already exists)."));
            return;
        }
        WriteOutcome wrote = write_protected_file(p, p.TORRC_PATH, rstrip(live) + block);
        log_main(QStringLiteral("[torrc] Appended Dudirid custom configuration block."));
        log_in_place("[torrc]", EditorSide::torrc.live_shown, wrote);
        log_main(qs(systemctl_restart("tor")));
        plugin_pass.set(password);
    });
}

}  // namespace dudirid
