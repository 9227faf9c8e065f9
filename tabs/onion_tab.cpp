/*
 * Manages tor's onion services from one page: a table of what the live torrc holds, with actions
 * that add or remove services, share addresses, authorize clients and move keys. Workers read the
 * service folders and probe targets, then hand their results back to the page. rows_ is the shared
 * snapshot: a refresh replaces it, the table mirrors it by index, and the actions look services up
 * in it by name. Changes to torrc go through the workflow, other changes run as flows, and both
 * end in a new refresh. A separate control connection, when configured, tells which descriptors
 * were uploaded. build() must run before any widget is used.
 */
#include "tabs/onion_tab.hpp"

#include <sys/stat.h>

#include <QClipboard>
#include <QDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <memory>
#include <thread>

#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/onion_folders.hpp"
#include "system/secrets.hpp"
#include "system/text.hpp"
#include "system/torrc_ports.hpp"
#include "ui/dialogs.hpp"
#include "ui/flow.hpp"
#include "ui/live_files.hpp"
#include "ui/qt_text.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "ui/workflow.hpp"

namespace dudirid {

namespace {

// The most that is read of a hostname file, which holds a single short address line.
constexpr std::size_t HOSTNAME_CAP = 256;
// How long a target may take to answer before Add warns it does not.
constexpr std::chrono::milliseconds TARGET_WAIT{2000};

// Joins without a trailing separator; an empty list gives an empty string.
QString joined(const std::vector<std::string>& parts, const char* separator) {
    QStringList out;
    for (const std::string& p : parts)
        out << qs(p);
    return out.join(QLatin1String(separator));
}

// Cuts from the end first, so a text of blanks only is already empty when the front is scanned,
// and substr(0) then returns "".
std::string trimmed(std::string s) {
    while (!s.empty() && is_space(s.back()))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && is_space(s[start]))
        ++start;
    return s.substr(start);
}

// The address in a service's hostname file, or empty while tor has not
// written it.
std::string read_address(const std::string& dir) {
    // tor ends the hostname line with a newline, which must go: the address is compared, copied to
    // the clipboard and drawn as a QR code. A missing file gives "", which the rest of the page
    // takes to mean that tor has not created the service yet.
    std::optional<std::string> text = read_tor_file(join_path(dir, "hostname"), HOSTNAME_CAP);
    return text ? trimmed(*text) : std::string();
}

// An empty text is not a number here, although all_of alone would accept it. Signs, blanks and
// decimal points fail too, so what passes can go to std::stoi as long as its length is limited.
bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "80 127.0.0.1:8080, 443 unix:/path, 22 2222": the ports as typed, one
// entry per comma or line; errors name an entry that is no port.
std::vector<OnionPort> parse_ports(const std::string& text, std::vector<std::string>& errors) {
    std::vector<OnionPort> out;
    std::string entry;
    auto take = [&] {
        // The exchange empties entry at once, so every early return below still leaves a clean
        // start for the next piece. Blank pieces are skipped without an error: "80,,443" gives two
        // ports.
        const std::string e = trimmed(std::exchange(entry, {}));
        if (e.empty())
            return;
        const std::size_t blank = e.find_first_of(" \t");
        const std::string v = e.substr(0, blank);
        // Everything after the first blank is the target, so a unix path that contains spaces
        // stays whole.
        std::string target = blank == std::string::npos ? "" : trimmed(e.substr(blank));
        // The limit of five digits keeps std::stoi inside the range of int, so it cannot throw. It
        // bounds the length only: values up to 99999 pass this step.
        if (!all_digits(v) || v.size() > 5) {
            errors.push_back("\"" + e + "\" is not a virtual port followed by its target.");
            return;
        }
        if (target.empty())
            target = "127.0.0.1:" + v;
        else if (all_digits(target))
            target = "127.0.0.1:" + target;
        out.push_back({std::stoi(v), target});
    };
    for (char c : text) {
        if (c == ',' || c == '\n')
            take();
        else
            entry += c;
    }
    // The last entry has no comma or newline after it, so it is taken here; without this call a
    // single port would be lost.
    take();
    return out;
}

QString ports_text(const std::vector<OnionPort>& ports) {
    QStringList out;
    for (const OnionPort& p : ports)
        out << QString::number(p.virtual_port) + QStringLiteral(" → ") + qs(p.target);
    return out.join(QStringLiteral(", "));
}

// A QR code of the address, painted in the theme's colours: dark modules on
// the light text colour, as a phone's camera needs, with its quiet zone.
class QrView : public QWidget {
  public:
    // At least six pixels a module: a code of 25 modules has a side of 33 with its margin, so the
    // widget asks for 198 by 198. colors is kept by reference and must outlive the widget.
    QrView(QWidget* parent, const Colors& colors, std::vector<std::vector<bool>> modules)
        : QWidget(parent), colors_(colors), modules_(std::move(modules)) {
        setMinimumSize(QSize(side() * 6, side() * 6));
    }
    const std::vector<std::vector<bool>>& modules() const { return modules_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int n = side();
        // Whole pixels per module keep the edges sharp, and what is left over is split to centre
        // the code. At 200 by 200 with 33 modules a cell is 6 pixels, the square is 198 and x0 and
        // y0 are 1. A widget that is too small still gets cells of one pixel.
        const int cell = std::max(1, std::min(width(), height()) / n);
        const int x0 = (width() - cell * n) / 2;
        const int y0 = (height() - cell * n) / 2;
        p.fillRect(x0, y0, cell * n, cell * n, colors_[Color::FG]);
        // Only the dark modules are painted, over the light square filled before. The offset of 4
        // skips the quiet zone on the left and top.
        for (std::size_t r = 0; r < modules_.size(); ++r)
            for (std::size_t c = 0; c < modules_[r].size(); ++c)
                if (modules_[r][c])
                    p.fillRect(x0 + cell * int(c + 4), y0 + cell * int(r + 4), cell, cell,
                               colors_[Color::BG]);
    }

  private:
    // The modules along one edge plus four empty ones on either side, the quiet zone QR readers
    // expect. The 4 in paintEvent is half of this 8, so the two must change together.
    int side() const { return int(modules_.size()) + 8; }
    const Colors& colors_;
    std::vector<std::vector<bool>> modules_;
};

}  // namespace

// Makes no widgets and starts no work; build() does that later, and the public actions call it
// themselves.
OnionTab::OnionTab(QWidget* parent, PageServices services, Settings settings)
    : QWidget(parent), services_(std::move(services)), settings_(settings) {}

OnionTab::~OnionTab() = default;

void OnionTab::build() {
    if (built_)
        return;
    // Set before anything else because refresh() calls build() again, also from within this
    // method; the second call must return at once.
    built_ = true;
    QVBoxLayout* layout = make_tab_content(this, 10);
    QWidget* content = layout->parentWidget();

    Card list = make_card(content);
    auto* list_layout = column_layout(list.inner, 6);
    list_layout->addWidget(make_heading(list.inner, QStringLiteral("Onion services")), 0,
                           Qt::AlignLeft);
    table_ = new QTableWidget(0, 6, list.inner);
    table_->setObjectName(QStringLiteral("onionServices"));
    table_->setAccessibleName(QStringLiteral("Onion services"));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Address"), QStringLiteral("Ports"),
         QStringLiteral("Client authorization"), QStringLiteral("PoW defenses"),
         QStringLiteral("Published")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    // The PoW column stays hidden until a refresh finds that the installed tor knows the option.
    // The index 4 is used again in show_rows(), and 5 for Published in show_published().
    table_->setColumnHidden(4, true);
    list_layout->addWidget(table_, 1);

    // The actions on the selected service.
    auto selected = [this] {
        // Evaluated at each click, so it sees the rows of the latest refresh. With no row selected
        // currentRow() is -1 and the name is empty, which service_dir() answers with "Choose a
        // service first."
        const int r = table_->currentRow();
        return r < 0 || std::size_t(r) >= rows_.size() ? QString() : qs(rows_[std::size_t(r)].name);
    };
    QFrame* actions = make_frame(list.inner, "Card");
    auto* actions_row = row_layout(actions, 8);
    // The local references end with build(), so the click handler copies selected and handler;
    // only this is kept as a pointer.
    auto action = [&](const QString& text, auto handler) {
        QPushButton* b = make_button(actions, text);
        actions_row->addWidget(b);
        connect(b, &QPushButton::clicked, this, [selected, handler] { handler(selected()); });
    };
    action(QStringLiteral("Copy address"), [this](const QString& n) { copy_address(n); });
    action(QStringLiteral("QR code"), [this](const QString& n) { show_qr(n); });
    action(QStringLiteral("Back up keys…"), [this](const QString& n) { backup_keys(n); });
    action(QStringLiteral("Remove service"), [this](const QString& n) { remove_service(n); });
    actions_row->addStretch(1);
    list_layout->addWidget(actions);

    // Clients of the selected service.
    QFrame* clients = make_frame(list.inner, "Card");
    auto* clients_row = row_layout(clients, 8);
    client_ = new QLineEdit(clients);
    client_->setObjectName(QStringLiteral("onionClientName"));
    client_->setAccessibleName(QStringLiteral("Client name"));
    client_->setPlaceholderText(QStringLiteral("client name"));
    client_key_ = new QLineEdit(clients);
    client_key_->setObjectName(QStringLiteral("onionClientKey"));
    client_key_->setAccessibleName(QStringLiteral("Client public key"));
    client_key_->setPlaceholderText(QStringLiteral("descriptor:x25519:… (empty: make a key pair)"));
    clients_row->addWidget(client_, 1);
    clients_row->addWidget(client_key_, 3);
    QPushButton* add_client_button = make_button(clients, QStringLiteral("Add client"));
    QPushButton* remove_client_button = make_button(clients, QStringLiteral("Remove client"));
    clients_row->addWidget(add_client_button);
    clients_row->addWidget(remove_client_button);
    connect(add_client_button, &QPushButton::clicked, this, [this, selected] {
        // An empty key box means that the page makes the key pair itself and shows the private
        // half once. Otherwise the client made its own pair and only its public key is entered.
        if (client_key_->text().trimmed().isEmpty())
            make_client(selected(), client_->text());
        else
            add_client(selected(), client_->text(), client_key_->text());
    });
    connect(remove_client_button, &QPushButton::clicked, this,
            [this, selected] { remove_client(selected(), client_->text()); });
    list_layout->addWidget(clients);
    layout->addWidget(list.outer, 1);

    // A new service.
    Card add = make_card(content);
    auto* add_layout = column_layout(add.inner, 6);
    add_layout->addWidget(make_heading(add.inner, QStringLiteral("New service")), 0, Qt::AlignLeft);
    QLabel* help = make_label(
        add.inner,
        QStringLiteral("Ports: the port visitors use, then where tor sends it: 127.0.0.1:PORT, "
                       "[::1]:PORT or unix:PATH; several separated by commas."),
        "Muted");
    help->setWordWrap(true);
    add_layout->addWidget(help);
    QFrame* add_row_frame = make_frame(add.inner, "Card");
    auto* add_row = row_layout(add_row_frame, 8);
    name_ = new QLineEdit(add_row_frame);
    name_->setObjectName(QStringLiteral("onionName"));
    name_->setAccessibleName(QStringLiteral("Service name"));
    name_->setPlaceholderText(QStringLiteral("name"));
    ports_ = new QLineEdit(add_row_frame);
    ports_->setObjectName(QStringLiteral("onionPorts"));
    ports_->setAccessibleName(QStringLiteral("Ports"));
    ports_->setPlaceholderText(QStringLiteral("80 127.0.0.1:8080"));
    QPushButton* add_button = make_button(add_row_frame, QStringLiteral("Add service"), "Accent");
    add_button->setAccessibleDescription(
        QStringLiteral("Write this service into the live torrc and restart tor"));
    QPushButton* restore_button = make_button(add_row_frame, QStringLiteral("Restore keys…"));
    add_row->addWidget(name_, 1);
    add_row->addWidget(ports_, 3);
    add_row->addWidget(add_button);
    add_row->addWidget(restore_button);
    add_layout->addWidget(add_row_frame);
    connect(add_button, &QPushButton::clicked, this,
            [this] { add_service(name_->text(), ports_->text()); });
    connect(restore_button, &QPushButton::clicked, this, [this] { restore_keys(name_->text()); });
    result_ = new StatusLine(add.inner);
    result_->setObjectName(QStringLiteral("onionResult"));
    result_->setAccessibleName(QStringLiteral("Onion services result"));
    add_layout->addWidget(result_);
    layout->addWidget(add.outer);

    // The page can be built while it is already visible, after its show event has passed. It is
    // then filled here, and shown_ keeps a later showEvent() from filling it a second time.
    shown_ = isVisible();
    if (shown_)
        refresh();
    show_late_children(this);
    // Without a configured connection descriptors_ stays null and the Published column says
    // "unknown" for each service.
    if (settings_.connection) {
        descriptors_ = new MonitorConnection(*settings_.connection, this);
        descriptors_->set_events({"HS_DESC"});
        connect(descriptors_, &MonitorConnection::event, this,
                [this](const ControlMessage& m) { descriptor_event(m); });
        connect(descriptors_, &MonitorConnection::state_changed, this, [this] {
            // A new connection is most often a new tor: it uploads afresh.
            if (descriptors_->state() != MonitorConnection::State::Open)
                uploaded_.clear();
            show_published();
        });
        // A hidden page does not connect; the first showEvent() finds the connection Idle and
        // starts it.
        if (isVisible())
            descriptors_->start();
    }
}

void OnionTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The connection is looked at on every show, the table is filled only on the first. A refused
    // connection is tried again at once, since coming back to the page is a good moment to ask;
    // other states are left to run.
    if (descriptors_ != nullptr) {
        if (descriptors_->state() == MonitorConnection::State::Idle)
            descriptors_->start();
        else if (descriptors_->state() == MonitorConnection::State::Refused)
            descriptors_->reconnect_now();
    }
    // While the page is not built shown_ stays false, so the first fill is still to come, here or
    // in build().
    if (shown_ || !built_)
        return;
    shown_ = true;
    refresh();
}

QString OnionTab::published_text(const std::string& address) const {
    // "unknown" means that the page cannot tell: no open connection, or a service without an
    // address. "not yet" says only that no upload was seen since the connection opened, not that
    // tor never published the service.
    if (descriptors_ == nullptr || descriptors_->state() != MonitorConnection::State::Open ||
        address.empty())
        return QStringLiteral("unknown");
    // HS_DESC events name the address without its suffix, so the six characters of ".onion" are
    // cut before the lookup in uploaded_.
    const std::string bare =
        address.ends_with(".onion") ? address.substr(0, address.size() - 6) : address;
    return uploaded_.count(bare) ? QStringLiteral("published") : QStringLiteral("not yet");
}

void OnionTab::descriptor_event(const ControlMessage& message) {
    // "650 HS_DESC UPLOADED <address> <auth> <hsdir> …": one directory took
    // the service's descriptor.
    if (message.keyword() != "HS_DESC")
        return;
    // The words are views into the message, so the address is copied into a string of its own
    // before it is stored. Other HS_DESC actions, such as a request or a failure, are ignored, and
    // so are addresses over 64 characters.
    const std::vector<std::string_view> words = words_of(message.event_body());
    if (words.size() < 2 || words[0] != "UPLOADED" || words[1].size() > 64)
        return;
    // tor uploads one descriptor to several directories and reports each. insert() is true only
    // for the first, so the table is rewritten once a service and not once an event.
    if (uploaded_.insert(std::string(words[1])).second)
        show_published();
}

void OnionTab::show_published() {
    if (table_ == nullptr)
        return;
    // Rewrites only the Published cells and keeps the selection, unlike show_rows(). Both counts
    // bound the loop, so an index never leaves rows_ or the table.
    for (std::size_t i = 0; i < rows_.size() && int(i) < table_->rowCount(); ++i)
        if (QTableWidgetItem* item = table_->item(int(i), 5))
            item->setText(published_text(rows_[i].address));
}

bool OnionTab::reading() const {
    // Covers both workers: the one that reads the services and the one that probes targets before
    // an Add.
    return reader_.busy() || checker_.busy();
}

std::vector<OnionService> OnionTab::published() const {
    // Reads torrc anew on each call instead of using rows_, so a check before adding also sees
    // edits made since the last refresh. A file that cannot be read gives an empty list.
    std::optional<std::string> live = read_small_file(services_.paths.TORRC_PATH, MAX_TORRC_BYTES);
    return live ? onion_services(*live) : std::vector<OnionService>{};
}

void OnionTab::refresh() {
    build();
    // torrc is read before the worker starts. The worker gets copies of all it needs and does not
    // touch the page; the result comes back as a Read that show_rows() takes over.
    reader_.run(
        [services = published(), pow_known = pow_known_, root = root()] {
            Read read;
            read.pow_known = pow_known;
            // Once tor is found to know the option it is not asked again. A negative answer, a
            // failed command or a timeout after five seconds is asked again at the next refresh,
            // so a tor installed or upgraded meanwhile is noticed.
            if (!pow_known) {
                RunOptions o;
                o.stdout_only = true;
                o.time_limit = std::chrono::seconds(5);
                const CmdResult r = run_cmd({"tor", "--list-torrc-options"}, o);
                read.pow_known =
                    r.rc == 0 && r.out.find("HiddenServicePoWDefensesEnabled") != std::string::npos;
            }
            for (const OnionService& s : services) {
                Row row;
                row.service = s;
                // Services written by this program carry their name. For others the last part of
                // the folder serves: /var/lib/tor/blog is listed as "blog".
                row.name = s.own ? s.name : std::filesystem::path(s.dir).filename().string();
                // The try is inside the loop, so a folder that cannot be read costs only its own
                // row some details. The row is still listed, with the reason as its problem.
                try {
                    row.address = read_address(s.dir);
                    for (const std::string& f :
                         list_tor_dir(join_path(s.dir, "authorized_clients")))
                        if (f.ends_with(".auth"))
                            row.clients.push_back(f.substr(0, f.size() - 5));
                } catch (const std::exception& e) {
                    row.problem = e.what();
                }
                // Warnings are added after a read error, if there is one, separated by a blank, so
                // one tooltip holds them all.
                for (const std::string& w : published_service_warnings(s, root))
                    row.problem += (row.problem.empty() ? "" : " ") + w;
                read.rows.push_back(std::move(row));
            }
            return read;
        },
        [this](Read read) { show_rows(std::move(read)); });
}

void OnionTab::show_rows(Read read) {
    // rows_ is replaced first, which ends every pointer that row() gave out before. The table is
    // then filled in the same order, since the selection is turned into a name by row index.
    rows_ = std::move(read.rows);
    pow_known_ = read.pow_known;
    table_->setColumnHidden(4, !pow_known_);
    table_->setRowCount(int(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        const QString clients = r.clients.empty()
                                    ? QStringLiteral("off")
                                    : QString::number(r.clients.size()) +
                                          (r.clients.size() == 1 ? QStringLiteral(" client")
                                                                 : QStringLiteral(" clients"));
        // The order must match the header labels in build() and the column numbers 4 and 5 used
        // elsewhere. An option torrc does not set counts as PoW "off".
        const QStringList cells{
            qs(r.name),
            r.address.empty() ? QStringLiteral("not created yet") : qs(r.address),
            ports_text(r.service.ports),
            clients,
            r.service.pow_defenses.value_or(false) ? QStringLiteral("on") : QStringLiteral("off"),
            published_text(r.address)};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // The problem is put on every cell, so it shows wherever the pointer rests on the row.
            if (!r.problem.empty())
                item->setToolTip(plain_tooltip(qs(r.problem)));
            table_->setItem(int(i), c, item);
        }
    }
    table_->resizeColumnsToContents();
    emit refreshed();
}

QStringList OnionTab::rows() const {
    QStringList out;
    if (table_ == nullptr)
        return out;
    for (int r = 0; r < table_->rowCount(); ++r) {
        QStringList cells;
        // Hidden columns are left out, so the text has five parts or six depending on whether PoW
        // is shown. Each item exists, because show_rows() fills every cell of a row.
        for (int c = 0; c < table_->columnCount(); ++c)
            if (!table_->isColumnHidden(c))
                cells << table_->item(r, c)->text();
        out << cells.join(QStringLiteral(" | "));
    }
    return out;
}

QString OnionTab::result() const {
    return result_ == nullptr ? QString() : result_->full_text();
}

// Needs result_, so callers run after build(). The style colours the outcome: Accent for success,
// Danger for a missing result, Muted for plain notes.
void OnionTab::set_result(const QString& text, const char* style) {
    result_->set_full_text(text);
    set_style(result_, style);
}

const OnionTab::Row* OnionTab::row(const QString& name) {
    // The first match wins when two services share a name. The pointer goes into rows_ and lasts
    // only until the next show_rows(), so copy what is needed before work that outlives the call.
    for (const Row& r : rows_)
        if (qs(r.name) == name)
            return &r;
    return nullptr;
}

std::string OnionTab::service_dir(const QString& name, const QString& title) {
    const Row* r = row(name);
    // Tells the user why there is no folder before it returns "", so callers simply stop on an
    // empty result. The folder is returned as a copy and can be used in work that runs after rows_
    // has changed.
    if (r == nullptr) {
        services_.dialogs.error(title, name.isEmpty()
                                           ? QStringLiteral("Choose a service first.")
                                           : QStringLiteral("There is no service ") + name + u'.');
        return {};
    }
    return r->service.dir;
}

// Add.

void OnionTab::add_service(const QString& name, const QString& ports) {
    build();
    // One change at a time: the call is dropped without a message while a flow runs or an earlier
    // Add is still probing its targets.
    if (services_.flows.busy() || checker_.busy())
        return;
    // Callers other than the button may pass the values, so the boxes are set to show what is
    // being added.
    name_->setText(name);
    ports_->setText(ports);
    std::vector<std::string> errors;
    OnionSettings settings;
    settings.name = name.trimmed().toStdString();
    settings.ports = parse_ports(ports.toStdString(), errors);
    // The folder is derived from the name, so it is worked out only for a name that passes the
    // check; otherwise it stays empty for the review.
    if (onion_name_problem(settings.name).empty())
        settings.dir = onion_dir(settings.name, root());
    OnionReview review = review_onion_service(settings, published(), {}, root());
    // Port errors and review errors are shown in one dialog, so the user can correct everything in
    // one go. Nothing has been written at this point.
    errors.insert(errors.end(), review.errors.begin(), review.errors.end());
    if (!errors.empty()) {
        services_.dialogs.error(QStringLiteral("Onion service not added"), joined(errors, "\n"));
        return;
    }
    // A target that does not answer is no error: its server may start later.
    checker_.run(
        [settings, warnings = std::move(review.warnings)]() mutable {
            for (const OnionPort& p : settings.ports)
                if (!target_answers(p.target, TARGET_WAIT))
                    warnings.push_back(unanswered_text(p.target));
            return std::make_pair(std::move(settings), std::move(warnings));
        },
        [this](std::pair<OnionSettings, std::vector<std::string>> checked) {
            start_add(std::move(checked.first), std::move(checked.second));
        });
}

void OnionTab::start_add(OnionSettings settings, std::vector<std::string> warnings) {
    // All warnings, from the review and from the probes, go into one question. No ends here with
    // torrc unchanged.
    if (!warnings.empty() &&
        !services_.dialogs.ask_yes_no(
            QStringLiteral("Onion service warnings"),
            joined(warnings, "\n\n") + QStringLiteral("\n\nAdd the service anyway?")))
        return;
    const QString name = qs(settings.name);
    // Describes the change for the workflow to carry out. The markers are made from the service's
    // name, and remove_service() makes them the same way, which is how it finds this block again.
    LiveChange change{
        .file = &LIVE_TORRC,
        .failed = QStringLiteral("Add failed"),
        .ask_title = QStringLiteral("Add onion service"),
        .ask_text = QStringLiteral("This will add the onion service ") + name +
                    QStringLiteral(" (") + ports_text(settings.ports) + QStringLiteral(") to ") +
                    qs(LIVE_TORRC.shown) +
                    QStringLiteral(" (after backup) and restart tor.\nProceed?"),
        .backup_label = "preonion",
        .done = QStringLiteral("[torrc] Onion service ") + name + QStringLiteral(" added."),
        .bytes = source::Block{.markers = onion_block_markers(settings.name),
                               .action = source::BlockAction::put,
                               .text = [settings] { return onion_block(settings); }}};
    // The first function waits for the address and returns it, the second shows it on the page.
    // They share no state but that return value.
    change.after_restart = after_restart<std::string>(
        {QStringLiteral("Waiting for tor to make the address…"),
         QStringLiteral("The wait for the onion address"), true},
        [dir = settings.dir, wait = settings_.hostname_wait](WorkContext& context,
                                                             bool restarted) -> std::string {
            // Without a restart tor has not read the new block and writes no address, so waiting
            // would be useless.
            if (!restarted)
                return {};
            const auto end = std::chrono::steady_clock::now() + wait;
            // The file is read before the deadline is checked, so even a wait of zero looks once.
            // The loop ends on an address, a cancel or the deadline, and polls every 200 ms. The
            // steady clock keeps the wait right when the system time is changed.
            for (;;) {
                if (std::string address = read_address(dir); !address.empty())
                    return address;
                if (context.canceled() || std::chrono::steady_clock::now() >= end)
                    return {};
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        },
        [this, name](std::string address, bool restarted) {
            if (!address.empty()) {
                set_result(name + QStringLiteral(": ") + qs(address), "Accent");
                services_.log_main(QStringLiteral("[onion] ") + name + QStringLiteral(" is ") +
                                   qs(address));
            } else {
                // An empty address has two causes, and restarted tells them apart. The service is
                // in torrc in both cases, so the text speaks only of the address.
                set_result(name + (restarted ? QStringLiteral(": tor has not written the "
                                                              "address yet.")
                                             : QStringLiteral(": tor was not restarted.")),
                           "Danger");
            }
        });
    change.finished = [this] { refresh(); };
    services_.workflow.change(std::move(change));
}

// Remove.

void OnionTab::remove_service(const QString& name) {
    build();
    if (services_.flows.busy())
        return;
    const QString title = QStringLiteral("Remove onion service");
    const std::string dir = service_dir(name, title);
    if (dir.empty())
        return;
    // Only services this program wrote have the markers by which the block is removed. The lookup
    // cannot fail here, since service_dir() has just found the same name.
    if (!row(name)->service.own) {
        services_.dialogs.error(title, name + QStringLiteral(" was written into torrc by hand: "
                                                             "change it on the Edit "
                                                             "Configuration page."));
        return;
    }
    const std::string keys_dir = join_path(services_.paths.BASE_DIR, "onion-keys");
    // No keeps the keys: the same address can come back.
    const bool delete_keys = services_.dialogs.ask_yes_no(
        QStringLiteral("Delete the keys?"),
        QStringLiteral("Delete the keys of ") + name + QStringLiteral(" too? No keeps them in ") +
            qs(dir) +
            QStringLiteral(", so the same address can come back. Yes backs them up into ") +
            qs(keys_dir) + QStringLiteral(" first, then deletes them."));
    // The question about the keys comes before this one. Answering Yes there deletes nothing yet:
    // the keys are touched only after the torrc change and the restart.
    LiveChange change{
        .file = &LIVE_TORRC,
        .failed = QStringLiteral("Remove failed"),
        .ask_title = title,
        .ask_text = QStringLiteral("This will remove the onion service ") + name +
                    QStringLiteral(" from ") + qs(LIVE_TORRC.shown) +
                    QStringLiteral(" (after backup) and restart tor.\nProceed?"),
        .backup_label = "preonion",
        .done = QStringLiteral("[torrc] Onion service ") + name + QStringLiteral(" removed."),
        .bytes = source::Block{.markers = onion_block_markers(name.toStdString()),
                               .action = source::BlockAction::remove}};
    change.after_restart = after_restart<QString>(
        {QStringLiteral("Removing the service's keys…"), QStringLiteral("The removal of the keys")},
        [dir, keys_dir, delete_keys, name = name.toStdString()](WorkContext&,
                                                                bool restarted) -> QString {
            if (!delete_keys)
                return QStringLiteral("its keys are kept in ") + qs(dir) + u'.';
            // A tor that was not restarted may still be serving from this folder, so the keys stay
            // even though their deletion was chosen.
            if (!restarted)
                return QStringLiteral("tor was not restarted, so its keys are kept in ") + qs(dir) +
                       u'.';
            QString kept;
            // Without a secret key there is nothing to back up, and reading the keys would be
            // pointless. The folder itself is still removed below.
            if (!read_tor_file(join_path(dir, "hs_ed25519_secret_key"), MAX_ONION_KEYS_ENTRY)
                     .has_value()) {
                kept = QStringLiteral("it had no keys");
            } else {
                const OnionKeys keys = read_service_keys(dir);
                // An existing folder is fine. The chmod after it then narrows one that was made
                // earlier with wider permissions, before any secret key is written into it.
                if (::mkdir(keys_dir.c_str(), 0700) != 0 && errno != EEXIST)
                    throw Failure(errno_text(errno, keys_dir));
                ::chmod(keys_dir.c_str(), 0700);
                // The time stamp keeps backups of the same service apart, so removing a re-created
                // "blog" does not aim at the file of the first one.
                const std::string path = join_path(keys_dir, name + "-" + now_stamp() + ".keys");
                write_onion_keys(path, keys);
                kept = QStringLiteral("its keys were backed up into ") + qs(path);
            }
            // Must stay last: a failure while reading or writing the backup throws before this
            // line, so the original keys are still in place.
            remove_tor_path(dir);
            return kept + QStringLiteral(" and deleted.");
        },
        [this, name](QString what, bool) {
            set_result(name + QStringLiteral(" removed: ") + what, "Muted");
        });
    change.finished = [this] { refresh(); };
    services_.workflow.change(std::move(change));
}

// Sharing the address.

void OnionTab::copy_address(const QString& name) {
    build();
    const Row* r = row(name);
    // An unknown name or a missing address ends quietly and leaves the clipboard as it was.
    if (r == nullptr || r->address.empty())
        return;
    QGuiApplication::clipboard()->setText(qs(r->address));
    set_result(QStringLiteral("Address of ") + name + QStringLiteral(" copied."), "Muted");
}

QDialog* OnionTab::show_qr(const QString& name) {
    build();
    const Row* r = row(name);
    if (r == nullptr || r->address.empty())
        return nullptr;
    // The page is the parent, but the dialog deletes itself when closed, so a caller must not keep
    // the returned pointer past that.
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("onionQr"));
    dialog->setWindowTitle(QStringLiteral("Address of ") + name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    // Making the code can throw. The error is then reported and the half-built dialog deleted by
    // hand, since it was never shown and so would never be closed.
    if (!run_or_report(services_.dialogs, QStringLiteral("QR code"), [&] {
            layout->addWidget(new QrView(dialog, services_.colors, qr_modules(r->address)), 1);
        })) {
        delete dialog;
        return nullptr;
    }
    QLabel* address = make_label(dialog, qs(r->address));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(address, 0, Qt::AlignHCenter);
    dialog->show();
    return dialog;
}

// Clients.

void OnionTab::change_client(const QString& title, const QString& name, std::string file,
                             std::string content, const QString& done,
                             std::function<void()> after) {
    // The shared path for adding and removing a client. Empty content means that the file is
    // removed, so a caller that adds must pass text. An unknown service is reported and nothing
    // starts.
    const std::string dir = service_dir(name, title);
    if (dir.empty())
        return;
    Flow flow = services_.workflow.new_flow(title + QStringLiteral(" failed"));
    const auto content_ptr = std::make_shared<std::string>(std::move(content));
    flow.work({QStringLiteral("Writing the client's key…"), QStringLiteral("The client change")},
              [dir, file, content_ptr](WorkContext& context) {
                  const std::string clients = join_path(dir, "authorized_clients");
                  if (content_ptr->empty())
                      remove_tor_path(join_path(clients, file));
                  else
                      write_tor_file(clients, file, *content_ptr);
                  // The file is changed first, then tor is told to read it; the other order would
                  // load the old state. A reload is enough for authorized clients and spares the
                  // restart that torrc changes here go through.
                  RunOptions o;
                  o.sudo = true;
                  const CmdResult r = run_cmd({"systemctl", "reload", "tor"}, o);
                  // At this point the client's file is already changed. The failure says that tor
                  // was not told, and the file is not put back.
                  if (r.rc != 0)
                      throw Failure(command_message(r, "systemctl reload tor"));
                  context.line("[tor] Reloaded.");
              });
    // Runs on success: after is used by make_client() to show the private line, so that line
    // appears only when the server's half is in place.
    flow.then([this, done, after] {
        set_result(done, "Accent");
        services_.log_main(QStringLiteral("[onion] ") + done);
        if (after)
            after();
        return true;
    });
    // Refreshing belongs here and not in then(): a failed reload leaves a changed file, and the
    // table should show it.
    flow.finally([this] { refresh(); });
    services_.flows.start(std::move(flow));
}

void OnionTab::add_client(const QString& name, const QString& client, const QString& public_key) {
    build();
    if (services_.flows.busy())
        return;
    const QString title = QStringLiteral("Add client");
    // A client's name becomes the file name before ".auth", so it has to pass the same check as a
    // service's name.
    if (std::string why = onion_name_problem(client.toStdString()); !why.empty()) {
        services_.dialogs.error(title, QStringLiteral("Client: ") + qs(why));
        return;
    }
    // Both accepted forms come back as one complete line, or nothing when the text is no key. The
    // newline is added when the file content is made.
    std::optional<std::string> line = client_auth_line(public_key.trimmed().toStdString());
    if (!line) {
        services_.dialogs.error(
            title, QStringLiteral("This is not a client's public key: paste "
                                  "\"descriptor:x25519:\" and 52 base32 characters, or the 52 "
                                  "characters alone."));
        return;
    }
    change_client(title, name, client.toStdString() + ".auth", *line + "\n",
                  QStringLiteral("Client ") + client + QStringLiteral(" added to ") + name + u'.');
}

void OnionTab::make_client(const QString& name, const QString& client) {
    build();
    if (services_.flows.busy())
        return;
    const QString title = QStringLiteral("Add client");
    if (std::string why = onion_name_problem(client.toStdString()); !why.empty()) {
        services_.dialogs.error(title, QStringLiteral("Client: ") + qs(why));
        return;
    }
    const Row* r = row(name);
    // Keys are made for a given address, so a service that tor has not created yet cannot have a
    // client made here. add_client() has no such need.
    if (r != nullptr && r->address.empty()) {
        services_.dialogs.error(title, name + QStringLiteral(" has no address yet: tor has not "
                                                             "created it."));
        return;
    }
    if (r == nullptr) {
        // Called only for its error dialog, which tells a missing selection from an unknown name.
        service_dir(name, title);
        return;
    }
    // Shared, because the flow finishes after this method has returned and its last step still
    // needs the private line. Making the keys can throw; that is reported and no file is written.
    std::shared_ptr<ClientKeys> keys;
    if (!run_or_report(services_.dialogs, title,
                       [&] { keys = std::make_shared<ClientKeys>(make_client_keys(r->address)); }))
        return;
    // Shown once the server's half is written; the private line is then the
    // client's to keep, and the page forgets it when the dialog closes.
    change_client(title, name, client.toStdString() + ".auth", keys->auth_line + "\n",
                  QStringLiteral("Client ") + client + QStringLiteral(" added to ") + name + u'.',
                  [this, keys, client] { show_private_line(client, keys->private_line); });
}

void OnionTab::show_private_line(const QString& client, std::string& line) {
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("Private key of ") + client);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    QLabel* help = make_label(dialog, QStringLiteral("Give this line to the client, for a file "
                                                     "ending in .auth_private in its "
                                                     "ClientOnionAuthDir. It is shown only now."));
    help->setWordWrap(true);
    layout->addWidget(help);
    auto* text = new QPlainTextEdit(dialog);
    text->setObjectName(QStringLiteral("onionPrivateLine"));
    text->setReadOnly(true);
    text->setPlainText(qs(line));
    // The widget has its own copy by now, so the caller's string is wiped here. This is why line
    // is a reference that can be changed and not a constant or a copy.
    wipe(line);
    layout->addWidget(text);
    QPushButton* close = make_button(dialog, QStringLiteral("Close"));
    layout->addWidget(close, 0, Qt::AlignRight);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    // Clears the text as soon as the dialog ends, without waiting for its deferred deletion.
    connect(dialog, &QDialog::finished, text, [text] { text->clear(); });
    // A guarded pointer: the dialog may outlive neither the page nor itself.
    private_line_ = dialog;
    dialog->show();
}

void OnionTab::remove_client(const QString& name, const QString& client) {
    build();
    if (services_.flows.busy())
        return;
    const QString title = QStringLiteral("Remove client");
    if (std::string why = onion_name_problem(client.toStdString()); !why.empty()) {
        services_.dialogs.error(title, QStringLiteral("Client: ") + qs(why));
        return;
    }
    // The empty content tells change_client() to delete the file. tor is reloaded afterwards, just
    // as when a client is added.
    change_client(
        title, name, client.toStdString() + ".auth", {},
        QStringLiteral("Client ") + client + QStringLiteral(" removed from ") + name + u'.');
}

// Keys.

void OnionTab::backup_keys(const QString& name) {
    build();
    if (services_.flows.busy())
        return;
    const QString title = QStringLiteral("Back up keys");
    const std::string dir = service_dir(name, title);
    if (dir.empty())
        return;
    const QString path = services_.dialogs.save_path(
        title, qs(join_path(services_.paths.BASE_DIR, name.toStdString() + ".keys")));
    if (path.isEmpty())
        return;
    // The choice is checked before any key is read, so a refused folder has no secrets to clean
    // up.
    const std::filesystem::path chosen(path.toStdString());
    // The Backups window lists and compares what lies there.
    if (chosen.parent_path() == std::filesystem::path(services_.paths.BACKUPS_DIR)) {
        services_.dialogs.error(title, QStringLiteral("Keys never go into ") +
                                           qs(services_.paths.BACKUPS_DIR) +
                                           QStringLiteral(": choose another folder."));
        return;
    }
    Flow flow = services_.workflow.new_flow(QStringLiteral("Backup failed"));
    flow.work({QStringLiteral("Backing up the keys…"), QStringLiteral("The keys backup")},
              [dir, path = chosen.string()](WorkContext&) {
                  write_onion_keys(path, read_service_keys(dir));
              });
    flow.then([this, name, path] {
        set_result(
            QStringLiteral("Keys of ") + name + QStringLiteral(" backed up into ") + path + u'.',
            "Accent");
        return true;
    });
    services_.flows.start(std::move(flow));
}

void OnionTab::restore_keys(const QString& name) {
    build();
    if (services_.flows.busy())
        return;
    const QString title = QStringLiteral("Restore keys");
    // The name is checked before the file dialog opens, because the target folder is made from it.
    if (std::string why = onion_name_problem(name.trimmed().toStdString()); !why.empty()) {
        services_.dialogs.error(title, QStringLiteral("Type the service's name first. ") + qs(why));
        return;
    }
    const QString path = services_.dialogs.open_path(title, qs(services_.paths.BASE_DIR));
    if (path.isEmpty())
        return;
    // The file is read before the question, so the question can name the address inside and a
    // damaged file stops here with nothing changed. The shared pointer lets the work use these
    // keys without another copy.
    const auto keys = std::make_shared<OnionKeys>();
    if (!run_or_report(services_.dialogs, QStringLiteral("Restore failed"),
                       [&] { *keys = read_onion_keys(path.toStdString()); }))
        return;
    // Comes from the typed name and not from the table, so keys can be restored before the service
    // is added. add_service() derives the same folder from the same name. torrc is not edited
    // here.
    const std::string dir = onion_dir(name.trimmed().toStdString(), root());
    if (!services_.dialogs.ask_yes_no(title, QStringLiteral("This will create or replace ") +
                                                 qs(dir) + QStringLiteral(" with the keys of ") +
                                                 qs(keys->address) +
                                                 QStringLiteral(" and restart tor.\nProceed?")))
        return;
    Flow flow = services_.workflow.new_flow(QStringLiteral("Restore failed"));
    flow.work({QStringLiteral("Restoring the keys…"), QStringLiteral("The keys restore")},
              [dir, keys](WorkContext&) { restore_service_keys(dir, *keys); });
    // Added after the work that writes the keys, so tor starts with the restored ones.
    services_.workflow.add_restart(flow);
    flow.then([this, name, address = keys->address] {
        set_result(QStringLiteral("Keys restored: ") + name.trimmed() + QStringLiteral(" is ") +
                       qs(address),
                   "Accent");
        services_.log_main(QStringLiteral("[onion] Keys of ") + qs(address) +
                           QStringLiteral(" restored."));
        return true;
    });
    // Reads the folders again afterwards, so the table takes the address from the hostname file
    // and not from the message above.
    flow.finally([this] { refresh(); });
    services_.flows.start(std::move(flow));
}

}  // namespace dudirid
