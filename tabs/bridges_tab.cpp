/*
 * Runs the page where bridge lines are pasted, judged and put into the live torrc. Each edit
 * raises generation_; after a pause a worker checks the text, check_ended drops the result if
 * generation_ has moved on, and make_verdicts joins it with the transport programs' answers for
 * the list. Applying needs verdicts of the current text, so a press that comes too early waits in
 * apply_waiting_ until check_ended repeats it. The change itself goes through services_.workflow,
 * and after a restart of tor a watch reports into the result line. build() has to run before the
 * widget pointers are used.
 */
#include "tabs/bridges_tab.hpp"

#include <QAbstractListModel>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QShowEvent>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "system/files.hpp"
#include "system/torrc_ports.hpp"
#include "tabs/bridges_changes.hpp"
#include "ui/dialogs.hpp"
#include "ui/qt_text.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"
#include "ui/transport_probes.hpp"
#include "ui/widgets.hpp"
#include "ui/workflow.hpp"

namespace dudirid {

namespace {

// The separator goes between parts only: "a" and "b" with "; " give "a; b", one part gives itself,
// and none gives an empty string. It is read as Latin-1.
QString joined(const std::vector<std::string>& parts, const char* separator) {
    QStringList out;
    for (const std::string& p : parts)
        out << qs(p);
    return out.join(QLatin1String(separator));
}

// The verdicts as the list shows them: a row's text, and its colour from
// its named style as the theme gives it.
class VerdictModel : public QAbstractListModel {
  public:
    // The row does not own `style`: it must point at text that outlives the model's rows, which
    // the string literals set by verdict_text do.
    struct Row {
        QString text;
        const char* style;
    };
    VerdictModel(const Colors& colors, QObject* parent)
        : QAbstractListModel(parent), colors_(colors) {}
    int rowCount(const QModelIndex& parent) const override {
        // A flat list: the rows hang under the invalid root index, and a row, asked as a parent,
        // has no children.
        return parent.isValid() ? 0 : int(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // The row is checked against the rows as they are now, so an index past the end gets an
        // empty value instead of a read outside the vector.
        if (!index.isValid() || std::size_t(index.row()) >= rows_.size())
            return {};
        const Row& row = rows_[std::size_t(index.row())];
        if (role == Qt::DisplayRole)
            return row.text;
        if (role == Qt::ForegroundRole)
            return style_color(colors_, row.style);
        return {};
    }
    // All rows at once: one reset, whatever their number.
    void set_rows(std::vector<Row> rows) {
        // The rows may only be swapped between these two calls: they tell the view to forget its
        // indexes and its layout of the old rows.
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    QStringList texts() const {
        QStringList out;
        out.reserve(qsizetype(rows_.size()));
        for (const Row& row : rows_)
            out << row.text;
        return out;
    }

  private:
    // A reference, so each data() call looks the style up in the colours as they are at that
    // moment. The rows keep only the style's name.
    const Colors& colors_;
    std::vector<Row> rows_;
};

}  // namespace

// One row per verdict in one view, which lays out only the rows in sight and
// the rest a batch at a time, between turns of the event loop: thousands of
// lines cost no widget each. Read, never focused, as labels are.
class VerdictList : public QListView {
  public:
    // setModel() does not take ownership; the model is freed because this view is its parent.
    VerdictList(QWidget* parent, const Colors& colors)
        : QListView(parent), model_(new VerdictModel(colors, this)) {
        setModel(model_);
        setFocusPolicy(Qt::NoFocus);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrap(true);
        setTextElideMode(Qt::ElideNone);
        // Wrapped rows change height with the width, so the rows have to be laid out again when
        // the view is resized.
        setResizeMode(QListView::Adjust);
        setLayoutMode(QListView::Batched);
        setSpacing(2);
        // The page's background, as the labels had.
        viewport()->setAutoFillBackground(false);
    }
    VerdictModel& rows() { return *model_; }
    const VerdictModel& rows() const { return *model_; }

  private:
    VerdictModel* model_;
};

// Only stores what it is given. The widget pointers stay null until build(), which is why the
// public actions that use them call build() first.
BridgesTab::BridgesTab(QWidget* parent, PageServices services, Settings settings)
    : QWidget(parent), services_(std::move(services)), settings_(std::move(settings)) {}

// A check under way ends within its text's time; its result goes.
BridgesTab::~BridgesTab() = default;

// The pointer goes into settings_.transports, and TransportRow keeps such pointers too, so that
// vector must not change once the page is built. A name that is not in it gives null, which
// callers have to test.
const Transport* BridgesTab::transport(const std::string& name) const {
    for (const Transport& t : settings_.transports)
        if (t.name == name)
            return &t;
    return nullptr;
}

void BridgesTab::build() {
    if (built_)
        return;
    // Set before the work starts, so a call of build() from anything below returns at once instead
    // of making a second set of widgets.
    built_ = true;
    probes_ = new TransportProbes(std::chrono::seconds(5), this);
    // An answer can change both the check column and the verdicts, so both are made again. The
    // lines themselves are not checked again for it.
    connect(probes_, &TransportProbes::answered, this, [this] {
        refresh_transports();
        make_verdicts();
    });
    QVBoxLayout* layout = make_tab_content(this, 10);
    QWidget* content = layout->parentWidget();

    layout->addWidget(make_transports_card(content));
    layout->addWidget(make_lines_card(content), 1);

    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    connect(debounce_, &QTimer::timeout, this, [this] { check_lines_now(); });
    // The verdicts become outdated at once, while the check waits: every change starts the
    // single-shot timer anew. With the default 300 ms, changes at 0, 100 and 200 ms lead to one
    // check at about 500 ms.
    connect(lines_, &QPlainTextEdit::textChanged, this, [this] {
        lines_changed();
        debounce_->start(settings_.debounce);
    });
    // The page may already be visible when it is built, and its show event has then passed without
    // effect. This has to be known before refresh_transports(), which asks no program for an
    // answer while shown_ is false.
    shown_ = isVisible();
    refresh_transports();
    // Comes after the textChanged connection, so bridges filled in from the block in force are
    // checked just as typed lines are.
    refresh_outside(true);
    show_late_children(this);
}

// The transports and their programs, one row each.
QFrame* BridgesTab::make_transports_card(QWidget* content) {
    Card transports = make_card(content);
    auto* grid = new QGridLayout(transports.inner);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(6);
    grid->addWidget(make_heading(transports.inner, QStringLiteral("Transports")), 0, 0, 1, 5,
                    Qt::AlignLeft);
    const QStringList headers{QStringLiteral("Transport"), QStringLiteral("Debian package"),
                              QStringLiteral("Program"), QStringLiteral("Managed-proxy check")};
    for (int column = 0; column < headers.size(); ++column)
        grid->addWidget(make_label(transports.inner, headers[column], "Muted"), 1, column,
                        Qt::AlignLeft);
    // Several transports may share one package. insert() reports true only for the first of them,
    // and that row alone gets the button.
    std::set<std::string> packages_done;
    for (const Transport& t : settings_.transports) {
        if (!t.listed)
            continue;
        // The heading is row 0 and the column titles are row 1, so the first listed transport
        // lands in row 2. Asking the grid keeps skipped transports from leaving gaps.
        const int row = grid->rowCount();
        TransportRow r{&t};
        const QString object = QStringLiteral("transport-") + qs(t.name);
        QLabel* name = make_label(transports.inner, qs(t.name));
        QLabel* package =
            make_label(transports.inner, qs(t.unavailable.empty() ? t.package : t.unavailable));
        package->setObjectName(object + QStringLiteral("-package"));
        r.program = make_label(transports.inner, QString());
        r.program->setObjectName(object + QStringLiteral("-program"));
        r.check = make_label(transports.inner, QString());
        r.check->setObjectName(object + QStringLiteral("-check"));
        grid->addWidget(name, row, 0, Qt::AlignLeft);
        grid->addWidget(package, row, 1, Qt::AlignLeft);
        grid->addWidget(r.program, row, 2, Qt::AlignLeft);
        grid->addWidget(r.check, row, 3, Qt::AlignLeft);
        // An unavailable transport is greyed out and does not use up its package: a later,
        // available transport of the same package still gets the button.
        if (!t.unavailable.empty()) {
            for (QLabel* l : {name, package, r.program, r.check})
                l->setEnabled(false);
        } else if (packages_done.insert(t.package).second) {
            r.install = make_button(transports.inner, QStringLiteral("Install"));
            r.install->setAccessibleName(QStringLiteral("Install ") + qs(t.package));
            grid->addWidget(r.install, row, 4, Qt::AlignLeft);
            // The package name is copied into the handler, since `t` is gone when the button is
            // clicked.
            connect(r.install, &QPushButton::clicked, this,
                    [this, package = t.package] { install_package(package); });
        }
        rows_.push_back(r);
    }
    // Columns 0 to 4 hold the content; the empty sixth takes all the spare width and so keeps the
    // others together on the left.
    grid->setColumnStretch(5, 1);
    return transports.outer;
}

// The lines, their verdicts, and the block they go into.
QFrame* BridgesTab::make_lines_card(QWidget* content) {
    Card lines_card = make_card(content);
    auto* lines_layout = column_layout(lines_card.inner, 6);
    lines_layout->addWidget(make_heading(lines_card.inner, QStringLiteral("Bridge lines")), 0,
                            Qt::AlignLeft);
    QLabel* help =
        make_label(lines_card.inner,
                   QStringLiteral("Paste bridge lines, one per line, with or without \"Bridge\" in "
                                  "front. Get bridges at bridges.torproject.org, by email to "
                                  "bridges@torproject.org, or from the Telegram bot "
                                  "@GetBridgesBot."),
                   "Muted");
    help->setWordWrap(true);
    lines_layout->addWidget(help);
    QFrame* pair = make_frame(lines_card.inner);
    auto* pair_layout = row_layout(pair, 12);
    lines_ = new TextArea(pair, services_.colors, 6);
    lines_->setObjectName(QStringLiteral("bridgeLines"));
    lines_->setAccessibleName(QStringLiteral("Bridge lines"));
    // Lines and verdicts share the width 3 to 2: of 1000 spare pixels the text gets about 600 and
    // the list 400.
    pair_layout->addWidget(lines_, 3);
    verdict_list_ = new VerdictList(pair, services_.colors);
    verdict_list_->setObjectName(QStringLiteral("bridgeVerdicts"));
    verdict_list_->setAccessibleName(QStringLiteral("Bridge line verdicts"));
    pair_layout->addWidget(verdict_list_, 2);
    lines_layout->addWidget(pair, 1);
    outside_ = make_label(lines_card.inner, QString());
    outside_->setObjectName(QStringLiteral("bridgesOutside"));
    outside_->setWordWrap(true);
    // Hidden until show_outside() has something to say, so that an empty label takes no room in
    // the card.
    outside_->hide();
    lines_layout->addWidget(outside_);
    QFrame* button_row = make_frame(lines_card.inner, "Card");
    auto* buttons = row_layout(button_row, 8);
    QPushButton* apply = make_button(button_row, QStringLiteral("Apply"), "Accent");
    apply->setAccessibleDescription(
        QStringLiteral("Write these bridges into the live torrc and restart tor"));
    QPushButton* turn_off = make_button(button_row, QStringLiteral("Turn off"));
    turn_off->setAccessibleDescription(
        QStringLiteral("Remove the bridges from the live torrc and restart tor"));
    buttons->addWidget(apply);
    buttons->addWidget(turn_off);
    buttons->addStretch(1);
    lines_layout->addWidget(button_row);
    result_ = new StatusLine(lines_card.inner);
    result_->setObjectName(QStringLiteral("bridgesResult"));
    result_->setAccessibleName(QStringLiteral("Bridges result"));
    lines_layout->addWidget(result_);
    bridge_states_ = make_label(lines_card.inner, QString());
    bridge_states_->setObjectName(QStringLiteral("bridgeStates"));
    bridge_states_->hide();
    lines_layout->addWidget(bridge_states_);
    connect(apply, &QPushButton::clicked, this, [this] { apply_bridges(); });
    connect(turn_off, &QPushButton::clicked, this, [this] { turn_off_bridges(); });
    return lines_card.outer;
}

// Transports.

void BridgesTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show after build() matters here. A show before it is left to build(), which
    // reads isVisible() itself.
    if (shown_ || !built_)
        return;
    shown_ = true;
    refresh_transports();
}

void BridgesTab::refresh_transports() {
    // Whether all the programs of a package are there, gathered over the rows and used for the
    // Install buttons at the end.
    std::map<std::string, bool> package_installed;
    for (TransportRow& r : rows_) {
        const Transport& t = *r.transport;
        if (!t.unavailable.empty()) {
            r.program->setText(QStringLiteral("—"));
            r.check->setText(QStringLiteral("—"));
            continue;
        }
        const bool installed = is_executable_file(t.program);
        // One missing program makes the whole package count as missing: true and then false gives
        // false, and the button stays enabled. The right side is evaluated before the left creates
        // the entry, so count() is still 0 for a package's first row.
        package_installed[t.package] = package_installed.count(t.package) == 0
                                           ? installed
                                           : package_installed[t.package] && installed;
        r.program->setText(installed ? QStringLiteral("installed")
                                     : QStringLiteral("not installed"));
        r.program->setToolTip(plain_tooltip(qs(t.program)));
        // A missing program cannot be asked, and an installed one is not asked from here before
        // the page was shown. The dash stands for both.
        if (!installed || !shown_) {
            r.check->setText(QStringLiteral("—"));
            set_style(r.check, "Muted");
            continue;
        }
        // Empty until the program has answered; the `answered` signal then brings control back
        // here to replace the "checking…" text.
        const std::optional<ProbeResult> answer = probes_->result(t.program, t.name);
        if (!answer) {
            r.check->setText(QStringLiteral("checking…"));
            set_style(r.check, "Muted");
        } else if (answer->state == ProbeResult::State::answers) {
            r.check->setText(QStringLiteral("answers"));
            set_style(r.check, "Accent");
        } else {
            r.check->setText((answer->state == ProbeResult::State::refuses
                                  ? QStringLiteral("refuses: ")
                                  : QStringLiteral("no answer: ")) +
                             qs(answer->detail));
            set_style(r.check, "Danger");
        }
    }
    // A package whose programs are all there needs no install.
    for (TransportRow& r : rows_)
        if (r.install != nullptr)
            r.install->setEnabled(!package_installed[r.transport->package]);
}

// Callable from outside the page too, so the widgets that the completion handler updates are made
// first.
void BridgesTab::install_package(const std::string& package) {
    build();
    if (services_.flows.busy())
        return;
    services_.workflow.install(
        QStringLiteral("Install ") + qs(package), {package}, [this, package] {
            // Looks at every transport of the package, listed or not: the log says OK only if each
            // of their programs is now executable.
            bool found = true;
            for (const Transport& t : settings_.transports) {
                if (t.package != package)
                    continue;
                // The earlier answer belongs to the program as it was before the install, so it is
                // dropped and the program can be asked again.
                probes_->forget(t.program);
                found = found && is_executable_file(t.program);
            }
            services_.log_main(QStringLiteral("[deps] ") + qs(package) + QStringLiteral(": ") +
                               (found ? QStringLiteral("OK") : QStringLiteral("MISSING")));
            refresh_transports();
            // The text is the same, but what was read about its programs may not be. Without a new
            // generation check_lines_now() would take the old verdicts as current and return.
            lines_changed();
            check_lines_now();
        });
}

// Verdicts.

void BridgesTab::lines_changed() {
    // Each text, and each reason to check the same text again, gets its own number, so comparing
    // two numbers replaces comparing texts.
    ++generation_;
}

bool BridgesTab::verdicts_current() const {
    // Both numbers start at 0, so a page whose lines were never touched counts as checked, with no
    // verdicts. Apply then goes straight to its message about pasting a line.
    return checked_.generation == generation_;
}

void BridgesTab::check_lines_now() {
    build();
    // A pause still running would only ask for this same check again.
    debounce_->stop();
    // A busy checker is no reason to return by itself: if it works on an older generation, the
    // present text still has to be handed over.
    if (verdicts_current() || (checker_.busy() && checking_ == generation_))
        return;
    // Remembers which text was handed over, so that repeated calls during its check do not queue
    // it again.
    checking_ = generation_;
    // The text is shared, not copied, until the worker converts it.
    checker_.run(
        [generation = generation_, text = lines_->toPlainText(), transports = settings_.transports,
         paths = services_.paths] {
            // Runs on the worker, so it uses only what was captured by value above and touches
            // neither the page nor its widgets.
            Checked result;
            result.generation = generation;
            result.checks = check_bridge_lines(text.toStdString());
            for (const BridgeCheck& check : result.checks) {
                if (!check.errors.empty())
                    continue;
                // The files are read once per program, not once per line: of ten valid lines with
                // the same transport, the first makes the entry and the other nine find it.
                // make_verdicts() relies on these same conditions.
                for (const Transport& t : transports) {
                    if (t.name != check.bridge.transport || !t.unavailable.empty() ||
                        result.programs.count(t.program) != 0)
                        continue;
                    ProgramFacts& facts = result.programs[t.program];
                    facts.installed = is_executable_file(t.program);
                    if (facts.installed)
                        facts.apparmor_allows = apparmor_allows(
                            paths.APPARMOR_TOR_ABSTRACTION, paths.APPARMOR_TOR_LOCAL, t.program);
                }
            }
            return result;
        },
        [this](Checked checked) { check_ended(std::move(checked)); });
}

void BridgesTab::check_ended(Checked checked) {
    // The lines changed while they were checked: this is not their verdict.
    if (checked.generation != generation_)
        return;
    // The old checks go away here, and the pointers in verdicts_ with them, so make_verdicts() has
    // to follow before anything reads a verdict.
    checked_ = std::move(checked);
    make_verdicts();
    // The flag is cleared before the call, so a waiting press is repeated once at most. If another
    // flow is busy by then, apply_bridges() returns and the press is lost.
    if (std::exchange(apply_waiting_, false))
        apply_bridges();
}

// The line checker's verdicts with the program's own checks of the
// transport programs, whose answers come in as they are asked.
void BridgesTab::make_verdicts() {
    const Paths& p = services_.paths;
    // Built anew from checked_ each time, so a program's changing answers replace each other
    // instead of piling up on a line.
    verdicts_.clear();
    verdicts_.reserve(checked_.checks.size());
    for (const BridgeCheck& check : checked_.checks) {
        // The lists are copied because the program's checks are appended to them; `check` itself
        // points into checked_.
        Verdict v{&check, check.errors, check.warnings, {}};
        const Transport* t = transport(check.bridge.transport);
        // A line that already has errors is not judged on its program as well, and a line whose
        // transport is unknown here has no program to judge.
        if (v.errors.empty() && t != nullptr && t->unavailable.empty()) {
            const std::string& program = t->program;
            // at() finds an entry because the worker made one for each line without errors whose
            // transport is available. Changing the condition on one side only would make this
            // throw.
            const ProgramFacts& facts = checked_.programs.at(program);
            if (!facts.installed) {
                v.errors.push_back(program + " is not installed: install " + t->package + " above");
            } else {
                // A refusal is an error and stops Apply, while a failed handshake is only a
                // warning the user may accept. Until there is an answer the line is marked as
                // being checked.
                const std::optional<ProbeResult> answer = probes_->result(program, t->name);
                if (!answer)
                    v.checking = program;
                else if (answer->state == ProbeResult::State::refuses)
                    v.errors.push_back(program + " refuses the transport " + t->name + ": " +
                                       answer->detail);
                else if (answer->state == ProbeResult::State::failed)
                    v.warnings.push_back(
                        program +
                        " did not answer tor's managed-proxy handshake: " + answer->detail);
                // Warns only on a definite no. An empty optional means that no answer is known,
                // and that is passed over in silence.
                if (facts.apparmor_allows && !*facts.apparmor_allows)
                    v.warnings.push_back("AppArmor may keep tor from starting " + program +
                                         ": add the rule \"" + apparmor_rule_for(program) +
                                         "\" to " + p.APPARMOR_TOR_LOCAL);
            }
        }
        verdicts_.push_back(std::move(v));
    }
    show_verdicts();
}

// The first that applies decides the row: errors, then warnings, then an awaited answer, then ok.
// apply_bridges() uses the same text in its dialogs, so they match the list.
QString BridgesTab::verdict_text(const Verdict& v, const char** style) const {
    const QString line =
        QStringLiteral("Line ") + QString::number(v.check->line_no) + QStringLiteral(": ");
    if (!v.errors.empty()) {
        *style = "Danger";
        return line + joined(v.errors, "; ");
    }
    const QString checking = v.checking.empty() ? QString()
                                                : QStringLiteral("checking whether ") +
                                                      qs(v.checking) + QStringLiteral(" answers…");
    if (!v.warnings.empty()) {
        *style = "";
        return line + QStringLiteral("warning: ") + joined(v.warnings, "; ") +
               (checking.isEmpty() ? QString() : QStringLiteral("; ") + checking);
    }
    if (!checking.isEmpty()) {
        *style = "Muted";
        return line + checking;
    }
    *style = "Accent";
    QString text = line + QStringLiteral("ok");
    if (!v.check->notes.empty())
        text += QStringLiteral(" (") + joined(v.check->notes, "; ") + u')';
    return text;
}

void BridgesTab::show_verdicts() {
    std::vector<VerdictModel::Row> rows;
    rows.reserve(verdicts_.size());
    for (const Verdict& v : verdicts_) {
        const char* style = "";
        QString text = verdict_text(v, &style);
        rows.push_back({std::move(text), style});
    }
    verdict_list_->rows().set_rows(std::move(rows));
    // A program's answer can redraw the verdicts of an older text while a newer one awaits its
    // check. The signal is held back then.
    if (verdicts_current())
        emit verdicts_shown();
}

QStringList BridgesTab::verdict_texts() const {
    return verdict_list_ == nullptr ? QStringList() : verdict_list_->rows().texts();
}

// Lines of the live torrc outside the program's block: shown, never changed.
// When the page opens with no lines of its own, it shows the bridges of the
// block in force. Above them, why the block cannot be placed, when it cannot.
void BridgesTab::refresh_outside(bool fill_lines) {
    // Read directly: a torrc the program may not read without sudo is
    // looked at when it is changed.
    if (std::optional<std::string> live =
            read_small_file(services_.paths.TORRC_PATH, MAX_TORRC_BYTES)) {
        // Set only when the file could be read. Otherwise the lines and the reason from the last
        // successful read stay on show.
        outside_lines_ = bridge_lines_outside_block(*live);
        const BlockPlace block = find_block(*live, BRIDGES_BLOCK);
        unplaced_ = block.unplaced.empty() ? QString() : qs(unplaced_text(block, BRIDGES_BLOCK));
        // Never overwrites what the user has typed: the block's bridges go in only on the call
        // from build(), and only into an empty field.
        if (fill_lines && block.found && lines_->document()->isEmpty()) {
            QStringList bridges;
            // Parses just the part from `begin` up to `end`, and takes the values of Bridge lines
            // without the keyword; the block's other lines are not shown.
            for (const TorrcLine& line : parse_torrc_lines(
                     std::string_view(*live).substr(block.begin, block.end - block.begin)))
                if (line.key == "Bridge")
                    bridges << qs(line.value);
            lines_->replace_all(bridges.join(u'\n'));
        }
    }
    show_outside();
}

void BridgesTab::show_outside() {
    QStringList parts;
    if (!unplaced_.isEmpty())
        parts << unplaced_;
    if (!outside_lines_.empty())
        parts << QStringLiteral(
                     "torrc also has these lines outside the program's bridges "
                     "block; they are left as they are and apply too:\n") +
                     joined(outside_lines_, "\n");
    // The label turns red only for a block that cannot be placed. Lines outside the block are
    // ordinary information.
    set_style(outside_, unplaced_.isEmpty() ? "" : "Danger");
    outside_->setText(parts.join(QStringLiteral("\n\n")));
    outside_->setVisible(!parts.isEmpty());
}

// The reason stays above the outside lines until the next successful read in refresh_outside()
// replaces it.
void BridgesTab::show_unplaced(const QString& why) {
    unplaced_ = why;
    show_outside();
    set_result(QStringLiteral("Bridges: nothing was changed."), "Danger");
}

// Apply and Turn off: the page's own checks of the lines, then the steps
// every change of the live torrc takes.

void BridgesTab::apply_bridges() {
    build();
    if (services_.flows.busy())
        return;
    // Never the verdicts of an older text: once the lines as they are now
    // are checked, this goes on.
    if (!verdicts_current()) {
        // The press is remembered across as many checks as it takes: if the text changes again,
        // the outdated result is dropped and the flag stays set for the next one.
        apply_waiting_ = true;
        check_lines_now();
        return;
    }
    apply_waiting_ = false;
    // Reads torrc again right before the question, so the outside lines it names are those in the
    // file now, if it can be read.
    refresh_outside();
    if (verdicts_.empty()) {
        services_.dialogs.error(QStringLiteral("Bridges not applied"),
                                QStringLiteral("Paste at least one bridge line first."));
        return;
    }
    QStringList errors, warnings;
    for (const Verdict& v : verdicts_) {
        const char* style = "";
        const QString text = verdict_text(v, &style);
        // An answer still awaited counts as a warning: Apply does not wait for the program, but
        // the user is asked first.
        if (!v.errors.empty())
            errors << text;
        else if (!v.warnings.empty() || !v.checking.empty())
            warnings << text;
    }
    if (!errors.isEmpty()) {
        services_.dialogs.error(QStringLiteral("Bridges not applied"),
                                QStringLiteral("These lines have errors:\n\n") +
                                    errors.join(u'\n') + QStringLiteral("\n\nCorrect them first."));
        return;
    }
    // With no warnings the question is skipped, since && stops at the first false.
    if (!warnings.isEmpty() &&
        !services_.dialogs.ask_yes_no(QStringLiteral("Bridge warnings"),
                                      QStringLiteral("These lines have warnings:\n\n") +
                                          warnings.join(u'\n') +
                                          QStringLiteral("\n\nApply them anyway?")))
        return;

    std::vector<BridgeLine> bridges;
    // Transport name to program, for the block's text. Several bridges with one transport write
    // the same entry, and a bridge without a known transport adds none.
    std::map<std::string, std::string> programs;
    std::vector<std::string> refused;
    for (const Verdict& v : verdicts_) {
        bridges.push_back(v.check->bridge);
        if (const Transport* t = transport(v.check->bridge.transport)) {
            programs[t->name] = t->program;
            // What AppArmor allows was read once per program by the check.
            const auto facts = checked_.programs.find(t->program);
            // The search keeps each program in the list once, however many bridges use it.
            if (facts != checked_.programs.end() && facts->second.apparmor_allows &&
                !*facts->second.apparmor_allows &&
                std::find(refused.begin(), refused.end(), t->program) == refused.end())
                refused.push_back(t->program);
        }
    }
    // The block and the count come from the same vector, so the number in the question matches
    // what is written.
    LiveChange change = live_changes::apply_bridges(
        bridges_block(bridges, programs), bridges.size(), outside_lines_,
        [this](const QString& why) { show_unplaced(why); });
    // tor is followed once it was restarted with the new block.
    change.after_restart.deliver = [this, bridges, refused](bool restarted) {
        // The handler runs later, when this function's locals are gone, so it holds its own copies
        // of the bridges and the refused programs.
        if (restarted)
            start_follow(bridges, refused);
        else
            set_result(QStringLiteral("Bridges: tor was not restarted, so it was not followed."),
                       "Danger");
    };
    // torrc may have changed, so the notes on the lines outside the block are read afresh.
    change.finished = [this] { refresh_outside(); };
    services_.workflow.change(std::move(change));
}

void BridgesTab::turn_off_bridges() {
    build();
    if (services_.flows.busy())
        return;
    // The pasted lines play no part here, so neither their verdicts nor their errors hold this up.
    LiveChange change = live_changes::turn_off_bridges(
        services_.log_main, [this](const QString& why) { show_unplaced(why); });
    // Tor no longer has these bridges, so a watch still following them is ended before its reports
    // could replace this result.
    change.succeeded = [this] {
        stop_follow();
        set_result(QStringLiteral("Bridges: turned off."), "Muted");
        bridge_states_->hide();
    };
    change.finished = [this] { refresh_outside(); };
    services_.workflow.change(std::move(change));
}

// Following tor.

bool BridgesTab::following() const {
    return watch_ != nullptr && watch_->running();
}

void BridgesTab::stop_follow() {
    if (watch_ == nullptr)
        return;
    // It may be the one whose callback runs.
    watch_->deleteLater();
    // Cleared at once, although the object goes later: following() is false from here on, and a
    // new watch can take its place.
    watch_ = nullptr;
}

void BridgesTab::start_follow(std::vector<BridgeLine> bridges, std::vector<std::string> refused) {
    // There is one watch at a time. The earlier one is let go first, as its reports would go to
    // the same labels.
    stop_follow();
    set_result(QStringLiteral("Bridges: following tor…"), "Muted");
    bridge_states_->hide();
    // The page is the watch's parent, so the callbacks' `this` outlives it. The first callback
    // gets reports on the way, the second the final one.
    watch_ = new BridgeFollowWatch(
        settings_.follow, std::move(bridges), std::move(refused),
        [this](const FollowReport& r) { show_follow(r, false); },
        [this](const FollowReport& r) { show_follow(r, true); }, this);
    watch_->start();
}

void BridgesTab::show_follow(const FollowReport& report, bool done) {
    const QString sentence = qs(report.sentence);
    // Reports on the way are muted whatever their outcome says. Of the final ones, only
    // Bootstrapped counts as success; every other outcome is shown as danger.
    const char* style = !done                                           ? "Muted"
                        : report.outcome == FollowOutcome::Bootstrapped ? "Accent"
                                                                        : "Danger";
    set_result(QStringLiteral("Bridges: ") + sentence, style);
    QStringList states;
    for (const BridgeState& s : report.bridges)
        states << qs(s.text());
    bridge_states_->setText(states.join(u'\n'));
    bridge_states_->setVisible(!states.isEmpty());
    // Only the final sentence goes to the main log; the steps on the way appear on the page alone.
    if (done)
        services_.log_main(QStringLiteral("[tor] Bridges: ") + sentence + u'.');
}

void BridgesTab::set_result(const QString& text, const char* style) {
    result_->set_full_text(text);
    set_style(result_, style);
}

}  // namespace dudirid
