/*
 * Shows what a running tor reports over its control connection: messages, traffic, and circuits
 * with their streams; it also asks tor for a new identity. build makes the widgets and the
 * connection on first need, and showEvent then starts the connection and the reading of older
 * messages. Once connected, opened asks for the present state and on_event takes in what follows;
 * both fill shared stores (rows_, traffic_, table_, relays_) from which the views are drawn.
 * Circuit changes are gathered by a short timer that also looks up relays not asked about yet.
 * Replies come later in callbacks, where a null reply stands for no answer.
 */
#include "tabs/monitor_tab.hpp"

#include <pwd.h>
#include <unistd.h>

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QShowEvent>
#include <QTabWidget>
#include <QTime>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "system/files.hpp"
#include "tabs/monitor_messages.hpp"
#include "ui/dialogs.hpp"
#include "ui/theme.hpp"
#include "ui/traffic_graph.hpp"
#include "ui/widgets.hpp"

namespace dudirid {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The most relays asked about at once; more wait for the next refresh.
constexpr std::size_t MAX_RELAY_QUESTIONS = 32;
// The most relays remembered.
constexpr std::size_t MAX_RELAYS = 4096;
// The most events kept while the history is read.
constexpr std::size_t MAX_EARLY_EVENTS = 2000;

// Each set_events call passes the whole list: build sends this one, and filter_changed sends a
// copy with INFO added when it is wanted. The last four names have branches of their own in
// on_event; the first three reach it as log messages.
const std::vector<std::string> BASE_EVENTS{"NOTICE", "WARN",   "ERR",          "BW",
                                           "CIRC",   "STREAM", "STATUS_CLIENT"};

// The severity choices, least severe shown first.
struct SeverityChoice {
    const char* label;
    LogSeverity least;
};
// The combo box is filled in this order and its index looks the entry up again in filter_changed.
// The first entry is selected at the start without filter_changed running, so it has to match
// LogFilter's own default, Notice.
constexpr SeverityChoice SEVERITY_CHOICES[] = {
    {"Notices and up", LogSeverity::Notice},
    {"Info and up", LogSeverity::Info},
    {"Warnings and errors", LogSeverity::Warn},
    {"Errors only", LogSeverity::Err},
};

struct SpanChoice {
    const char* label;
    TrafficHistory::Span span;
};
// Here too the combo box index picks the entry, in refresh_traffic, so the order of the table is
// the order shown and the first entry is the span at the start.
constexpr SpanChoice SPAN_CHOICES[] = {
    {"Last 5 minutes", TrafficHistory::Span::Minutes5},
    {"Last hour", TrafficHistory::Span::Hour},
    {"Last 24 hours", TrafficHistory::Span::Day},
};

// Names the effective user, which may differ from the one who logged in. A user without a passwd
// entry is shown as the bare number, such as 1000.
QString account_name() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? QString::fromLocal8Bit(pw->pw_name) : QString::number(::geteuid());
}

// Cuts to whole units, never rounding up: 59999 ms gives "59 s", and 7384000 ms is 7384 s, which
// gives "2 h 3 min". A negative age, from a creation time ahead of this clock, shows as "0 s".
QString age_text(std::int64_t ms) {
    const std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
    if (s < 60)
        return QString::number(s) + QStringLiteral(" s");
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral(" min");
    return QString::number(s / 3600) + QStringLiteral(" h ") + QString::number(s % 3600 / 60) +
           QStringLiteral(" min");
}

QString join_words(const std::vector<std::string>& words) {
    QStringList list;
    for (const std::string& w : words)
        list << q(w);
    return list.join(QLatin1Char(' '));
}

}  // namespace

QString MonitorTab::access_sentence(const QString& account) {
    return QStringLiteral(
               "Monitor needs tor's control connection. Use Run as Admin, type the control "
               "password in Edit Configuration, or add your account to the debian-tor group "
               "(sudo adduser ") +
           account + QStringLiteral(" debian-tor, then log in again).");
}

// Only the clock starts here. Widgets, timers and the connection wait for build, so methods that
// can be called earlier have to cope with null pointers or call build themselves.
MonitorTab::MonitorTab(QWidget* parent, PageServices services, Settings settings)
    : QWidget(parent), services_(std::move(services)), settings_(std::move(settings)) {
    setObjectName(QStringLiteral("monitorPage"));
    clock_.start();
}

MonitorTab::~MonitorTab() = default;

std::int64_t MonitorTab::now_second() const {
    // Far from zero, so that a day of tor's cache before the page opened
    // still has seconds of its own.
    constexpr std::int64_t START = 2 * 24 * 3600;
    // Whole seconds since the page was made, on top of START: 61500 ms after the start gives
    // 172800 + 61 = 172861. One day before that is still well above zero, which leaves negative
    // values free to mean "no sample yet" in last_bw_second_.
    return START + clock_.elapsed() / 1000;
}

// Milliseconds since the epoch, because refresh_circuits subtracts creation times from it. The
// traffic seconds are counted by now_second from the making of the page, so the two must not be
// mixed.
std::int64_t MonitorTab::now_ms() const {
    return QDateTime::currentMSecsSinceEpoch();
}

void MonitorTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Has to come before the lines below: connection_ and history_worker_ are made in it.
    build();
    // The connection opens when the page is first shown; a refusal is
    // tried again each time it is shown (the password may be typed now).
    if (connection_->state() == MonitorConnection::State::Idle)
        connection_->start();
    else if (connection_->state() == MonitorConnection::State::Refused)
        connection_->reconnect_now();
    // The history is read once. history_done_ stays set after it was shown, and the busy test
    // keeps a page that is hidden and shown again during the read from starting a second one,
    // which would list the old messages twice.
    if (!history_done_ && !history_worker_->busy())
        load_history();
    // The traffic view is not redrawn while the page is hidden, so it is brought up to date here
    // instead of up to a second later.
    refresh_traffic();
}

void MonitorTab::build() {
    // Called from showEvent, new_identity and save_messages, whichever comes first; later calls do
    // nothing. Without this test a second call would make a second set of widgets, timers and
    // connection.
    if (built_)
        return;
    built_ = true;
    QVBoxLayout* layout = make_tab_content(this, 10);
    QWidget* content = layout->parentWidget();

    auto* top = new QWidget(content);
    auto* top_row = row_layout(top, 12);
    auto* texts = new QWidget(top);
    auto* text_column = column_layout(texts, 4);
    connection_label_ = make_label(texts, QStringLiteral("Not connected yet."), "Muted");
    connection_label_->setObjectName(QStringLiteral("monitorConnection"));
    connection_label_->setWordWrap(true);
    connection_label_->setTextFormat(Qt::PlainText);
    bootstrap_label_ = make_label(texts, {}, "Muted");
    bootstrap_label_->setObjectName(QStringLiteral("monitorBootstrap"));
    bootstrap_label_->setTextFormat(Qt::PlainText);
    text_column->addWidget(connection_label_);
    text_column->addWidget(bootstrap_label_);
    top_row->addWidget(texts, 1);
    auto* identity = new QWidget(top);
    auto* identity_column = column_layout(identity, 4);
    newnym_button_ = make_button(identity, QStringLiteral("New identity"), "Accent");
    newnym_button_->setObjectName(QStringLiteral("newIdentity"));
    newnym_button_->setToolTip(QStringLiteral("Ask tor to use new circuits for new connections"));
    // Stays off until connection_changed sees the Open state.
    newnym_button_->setEnabled(false);
    newnym_label_ = make_label(identity, {}, "Muted");
    newnym_label_->setObjectName(QStringLiteral("newIdentityAnswer"));
    newnym_label_->setTextFormat(Qt::PlainText);
    newnym_label_->setWordWrap(true);
    identity_column->addWidget(newnym_button_, 0, Qt::AlignRight);
    identity_column->addWidget(newnym_label_, 0, Qt::AlignRight);
    top_row->addWidget(identity);
    layout->addWidget(top);

    views_ = new QTabWidget(content);
    views_->setObjectName(QStringLiteral("monitorViews"));
    // The order fixes the tab numbers: the one-second timer below takes index 2 to be Circuits.
    views_->addTab(make_messages_page(), QStringLiteral("Messages"));
    views_->addTab(make_traffic_page(), QStringLiteral("Traffic"));
    views_->addTab(make_circuits_page(), QStringLiteral("Circuits"));
    layout->addWidget(views_, 1);
    // Connected after the pages are added, since QTabWidget already reports a change of the
    // current tab when it gets its first one.
    connect(views_, &QTabWidget::currentChanged, this, [this] {
        refresh_traffic();
        refresh_circuits();
    });

    connect(newnym_button_, &QPushButton::clicked, this, [this] { new_identity(); });
    // Started by newnym_reply after tor's OK. If it runs out with no notice of a delay, the
    // request counts as granted; newnym_done stops it when an answer comes sooner.
    newnym_timer_ = new QTimer(this);
    newnym_timer_->setSingleShot(true);
    connect(newnym_timer_, &QTimer::timeout, this, [this] {
        if (newnym_waiting_)
            newnym_done(QStringLiteral("tor will use new circuits for new connections."));
    });

    // Redraws what changes with time alone: the traffic graph moves on and the circuits' ages grow
    // even when tor sends nothing. A hidden page skips the drawing, while add_bandwidth goes on
    // storing samples.
    second_timer_ = new QTimer(this);
    second_timer_->setInterval(1000);
    connect(second_timer_, &QTimer::timeout, this, [this] {
        if (!isVisible())
            return;
        refresh_traffic();
        if (views_->currentIndex() == 2)
            refresh_circuits();
    });
    second_timer_->start();
    circuits_timer_ = new QTimer(this);
    circuits_timer_->setSingleShot(true);
    connect(circuits_timer_, &QTimer::timeout, this, [this] {
        refresh_circuits();
        refresh_streams();
        learn_relays();
    });

    history_worker_ = new OffThread(this);
    connection_ = new MonitorConnection(settings_.connection, this);
    // The events are chosen before the connection starts, which showEvent does after build
    // returns.
    connection_->set_events(BASE_EVENTS);
    connect(connection_, &MonitorConnection::state_changed, this, [this] { connection_changed(); });
    connect(connection_, &MonitorConnection::opened, this, [this] { opened(); });
    connect(connection_, &MonitorConnection::event, this,
            [this](const ControlMessage& m) { on_event(m); });
    // The page is already being shown when showEvent builds it, and Qt leaves children made after
    // that hidden until they are shown. This comes last, when the widgets exist.
    show_late_children(this);
}

QWidget* MonitorTab::make_messages_page() {
    auto* page = new QWidget(views_);
    auto* column = column_layout(page, 6);
    column->setContentsMargins(0, 8, 0, 0);
    auto* bar = new QWidget(page);
    auto* row = row_layout(bar, 8);
    row->addWidget(make_label(bar, QStringLiteral("Show:")));
    severity_box_ = new QComboBox(bar);
    severity_box_->setObjectName(QStringLiteral("messageSeverity"));
    severity_box_->setAccessibleName(QStringLiteral("Severity shown"));
    for (const SeverityChoice& c : SEVERITY_CHOICES)
        severity_box_->addItem(QString::fromLatin1(c.label));
    row->addWidget(severity_box_);
    text_filter_ = new QLineEdit(bar);
    text_filter_->setObjectName(QStringLiteral("messageFilter"));
    text_filter_->setPlaceholderText(QStringLiteral("Filter messages"));
    text_filter_->setAccessibleName(QStringLiteral("Filter messages"));
    text_filter_->setClearButtonEnabled(true);
    row->addWidget(text_filter_, 1);
    auto* save = make_button(bar, QStringLiteral("Save…"));
    save->setObjectName(QStringLiteral("saveMessages"));
    row->addWidget(save);
    column->addWidget(bar);

    dropped_label_ = make_label(page, {}, "Muted");
    dropped_label_->setObjectName(QStringLiteral("droppedMessages"));
    dropped_label_->setTextFormat(Qt::PlainText);
    dropped_label_->hide();
    column->addWidget(dropped_label_);

    // Messages pass from rows_ through filter_ to the view. Row numbers in the view and in filter_
    // are those of the filtered list, so finding the stored row needs mapToSource, as
    // shown_messages does.
    rows_ = new LogRowsModel(services_.colors, settings_.max_rows, this);
    filter_ = new LogFilter(this);
    filter_->setSourceModel(rows_);
    messages_view_ = new QTreeView(page);
    messages_view_->setObjectName(QStringLiteral("messages"));
    messages_view_->setAccessibleName(QStringLiteral("tor's messages"));
    messages_view_->setRootIsDecorated(false);
    messages_view_->setUniformRowHeights(true);
    messages_view_->setAlternatingRowColors(false);
    messages_view_->setTextElideMode(Qt::ElideRight);
    messages_view_->setModel(filter_);
    messages_view_->header()->setStretchLastSection(false);
    messages_view_->header()->setSectionResizeMode(LogRowsModel::Message, QHeaderView::Stretch);
    messages_view_->header()->resizeSection(LogRowsModel::Time, 150);
    messages_view_->header()->resizeSection(LogRowsModel::Severity, 70);
    messages_view_->header()->resizeSection(LogRowsModel::Repeats, 60);
    column->addWidget(messages_view_, 1);

    // Each key typed starts the 200 ms anew, so the list is filtered once after a pause and not
    // for each letter. A new severity is one deliberate choice and takes effect without the wait.
    filter_timer_ = new QTimer(this);
    filter_timer_->setSingleShot(true);
    filter_timer_->setInterval(200);
    connect(filter_timer_, &QTimer::timeout, this, [this] { filter_changed(); });
    connect(text_filter_, &QLineEdit::textChanged, filter_timer_, qOverload<>(&QTimer::start));
    connect(severity_box_, &QComboBox::currentIndexChanged, this, [this] { filter_changed(); });
    connect(save, &QPushButton::clicked, this, [this] { save_messages(); });
    // New rows keep the list at its end while it is there.
    connect(filter_, &QAbstractItemModel::rowsInserted, this, [this] {
        // A reader who has scrolled up is left alone; up to 2 steps from the end still counts as
        // being there. end_pending_ makes a burst of rows ask for one scroll, not one each.
        const QScrollBar* scroll = messages_view_->verticalScrollBar();
        if (end_pending_ || scroll->value() < scroll->maximum() - 2)
            return;
        end_pending_ = true;
        // Put off to the event loop, so that the view has taken in the new rows before it scrolls.
        // With the view as context, the call is dropped if the view is gone by then.
        QTimer::singleShot(0, messages_view_, [this] {
            end_pending_ = false;
            messages_view_->scrollToBottom();
        });
    });
    return page;
}

QWidget* MonitorTab::make_traffic_page() {
    auto* page = new QWidget(views_);
    auto* column = column_layout(page, 6);
    column->setContentsMargins(0, 8, 0, 0);
    auto* bar = new QWidget(page);
    auto* row = row_layout(bar, 12);
    span_box_ = new QComboBox(bar);
    span_box_->setObjectName(QStringLiteral("trafficSpan"));
    span_box_->setAccessibleName(QStringLiteral("Traffic span"));
    for (const SpanChoice& c : SPAN_CHOICES)
        span_box_->addItem(QString::fromLatin1(c.label));
    row->addWidget(span_box_);
    row->addWidget(make_label(bar, QStringLiteral("\u2014 download"), "Accent"));
    row->addWidget(make_label(bar, QStringLiteral("\u2014 upload"), "Muted"));
    row->addStretch(1);
    column->addWidget(bar);
    graph_ = new TrafficGraph(services_.colors, page);
    column->addWidget(graph_, 1);
    rates_label_ = make_label(page, {});
    rates_label_->setObjectName(QStringLiteral("trafficRates"));
    rates_label_->setTextFormat(Qt::PlainText);
    totals_label_ = make_label(page, {}, "Muted");
    totals_label_->setObjectName(QStringLiteral("trafficTotals"));
    totals_label_->setTextFormat(Qt::PlainText);
    column->addWidget(rates_label_);
    column->addWidget(totals_label_);
    // A new span needs no new data: the same store is read again with the other span.
    connect(span_box_, &QComboBox::currentIndexChanged, this, [this] { refresh_traffic(); });
    return page;
}

QWidget* MonitorTab::make_circuits_page() {
    auto* page = new QWidget(views_);
    auto* column = column_layout(page, 6);
    column->setContentsMargins(0, 8, 0, 0);
    circuits_view_ = new QTreeWidget(page);
    circuits_view_->setObjectName(QStringLiteral("circuits"));
    circuits_view_->setAccessibleName(QStringLiteral("Circuits"));
    // Column numbers are used elsewhere: circuit_texts reads 0, 1, 2 and 4, and show_hop_details
    // takes the relay's name from 4. Moving a column means changing those and the item lists in
    // refresh_circuits.
    circuits_view_->setHeaderLabels({QStringLiteral("Circuit"), QStringLiteral("Purpose"),
                                     QStringLiteral("State"), QStringLiteral("Age"),
                                     QStringLiteral("Relay"), QStringLiteral("Country")});
    circuits_view_->setUniformRowHeights(true);
    column->addWidget(circuits_view_, 3);
    hop_details_ =
        make_label(page, QStringLiteral("Select a relay of a circuit to see it."), "Muted");
    hop_details_->setObjectName(QStringLiteral("relayDetails"));
    hop_details_->setTextFormat(Qt::PlainText);
    hop_details_->setWordWrap(true);
    hop_details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(hop_details_);
    column->addWidget(make_heading(page, QStringLiteral("Streams")));
    streams_view_ = new QTreeWidget(page);
    streams_view_->setObjectName(QStringLiteral("streams"));
    streams_view_->setAccessibleName(QStringLiteral("Streams"));
    streams_view_->setRootIsDecorated(false);
    // stream_texts reads columns 0, 1, 2 and 4 by number, so the order here and in refresh_streams
    // has to stay the same.
    streams_view_->setHeaderLabels({QStringLiteral("Stream"), QStringLiteral("Target"),
                                    QStringLiteral("State"), QStringLiteral("Circuit"),
                                    QStringLiteral("Exit")});
    column->addWidget(streams_view_, 2);
    connect(circuits_view_, &QTreeWidget::itemSelectionChanged, this,
            [this] { show_hop_details(); });
    return page;
}

// ---- The connection

void MonitorTab::connection_changed() {
    using State = MonitorConnection::State;
    // The one place where the page follows the connection's state. Open allows a new identity;
    // every other state clears what belonged to that connection, so nothing of a tor that is gone
    // stays on the page.
    const State state = connection_->state();
    QString text;
    const char* style = "Muted";
    if (state == State::Open) {
        text = QStringLiteral("Connected to tor at ") + connection_->where() + QStringLiteral(".");
    } else if (state == State::Refused &&
               connection_->refusal() == MonitorConnection::Refusal::NoAccess) {
        // Being refused for lack of access is something the user can mend, so the label tells how;
        // other states show the connection's own text.
        text = access_sentence(account_name());
        style = "Danger";
    } else {
        text = connection_->status_text();
        if (state == State::Refused || state == State::Lost)
            style = "Danger";
    }
    connection_label_->setText(text);
    set_style(connection_label_, style);
    newnym_button_->setEnabled(state == State::Open);
    if (state != State::Open) {
        bootstrap_label_->clear();
        // tor's circuits went with it.
        if (!table_.circuits().empty() || !table_.streams().empty()) {
            // Only a table that held something is cleared and redrawn, so repeated failed attempts
            // to connect cause no needless redraws.
            table_.clear();
            schedule_circuits();
        }
        if (newnym_waiting_)
            newnym_done(QStringLiteral("tor's control connection closed before tor answered."));
        // tor going away is mostly a restart: a new tor grants its first new
        // identity at once.
        newnym_ready_ms_.reset();
    }
}

QString MonitorTab::connection_text() const {
    // Empty until build has made the label.
    return connection_label_ != nullptr ? connection_label_->text() : QString();
}

void MonitorTab::opened() {
    // Counts the three replies that fill the views: the bandwidth cache, the circuits and the
    // streams. The callbacks share the counter, each calls one_done even when its reply is null or
    // cannot be read, and the last one emits filled. A further question that filled has to wait
    // for needs a larger count here.
    auto pending = std::make_shared<int>(3);
    auto one_done = [this, pending] {
        if (--*pending == 0)
            emit filled();
    };
    const std::vector<std::string> keys{"status/bootstrap-phase", "traffic/read",
                                        "traffic/written"};
    // Not part of the count of three, so filled does not depend on a reply to this question.
    connection_->send(getinfo_command(keys), [this, keys](const ControlMessage* reply) {
        if (reply == nullptr)
            return;
        auto values = getinfo_values(*reply, keys);
        if (!values)
            return;
        // Values come in the order of keys, each as a list of lines: [0] is the phase, [1] the
        // bytes read, [2] the bytes written. An empty list is skipped, and a total without a value
        // shows as not known yet.
        if (!(*values)[0].empty())
            if (auto phase = parse_bootstrap_phase((*values)[0][0]))
                bootstrap_label_->setText(QStringLiteral("Bootstrapped ") +
                                          QString::number(phase->progress) + QStringLiteral("% (") +
                                          q(shown_text(phase->tag, 60)) + QStringLiteral(")"));
        if (!(*values)[1].empty())
            total_read_ = parse_byte_count((*values)[1][0]);
        if (!(*values)[2].empty())
            total_written_ = parse_byte_count((*values)[2][0]);
        refresh_traffic();
    });
    // Asked alone: a tor that does not know it still answers the rest.
    const std::vector<std::string> cache{"bw-event-cache"};
    connection_->send(getinfo_command(cache), [this, cache, one_done](const ControlMessage* reply) {
        if (reply != nullptr)
            if (auto values = getinfo_values(*reply, cache); values && !(*values)[0].empty())
                if (auto samples = parse_bw_event_cache((*values)[0][0])) {
                    // The cache ends with the last BW event: the one this
                    // page took since it connected, else the one before.
                    const std::int64_t last =
                        last_bw_second_ >= 0 ? last_bw_second_ : now_second() - 1;
                    // last is the second the newest cached sample belongs to. With no BW event
                    // since the connection opened, at second 172805, it is 172804; that leaves the
                    // present second free for the event still to come.
                    traffic_.prefill(last, *samples);
                }
        refresh_traffic();
        one_done();
    });
    const std::vector<std::string> circuits{"circuit-status"};
    connection_->send(getinfo_command(circuits),
                      [this, circuits, one_done](const ControlMessage* reply) {
                          if (reply != nullptr)
                              if (auto values = getinfo_values(*reply, circuits)) {
                                  // What tor has now replaces whatever the events said before;
                                  // the streams' list follows next.
                                  table_.clear();
                                  // Lines that cannot be parsed are left out and the rest still
                                  // count.
                                  for (const std::string& line : (*values)[0])
                                      if (auto c = parse_circuit_line(line))
                                          table_.apply(*c, now_ms());
                                  schedule_circuits();
                              }
                          one_done();
                      });
    const std::vector<std::string> streams{"stream-status"};
    connection_->send(getinfo_command(streams),
                      [this, streams, one_done](const ControlMessage* reply) {
                          if (reply != nullptr)
                              if (auto values = getinfo_values(*reply, streams)) {
                                  // No clear here: the table already holds the circuits from the
                                  // reply before, and clearing would throw them away.
                                  for (const std::string& line : (*values)[0])
                                      if (auto s = parse_stream_line(line))
                                          table_.apply(*s, now_ms());
                                  schedule_circuits();
                              }
                          one_done();
                      });
}

// ---- Events

void MonitorTab::on_event(const ControlMessage& message) {
    // Sorts an event by its keyword. The four kinds with a view of their own return early; what is
    // left is tried as a log message and dropped if log_event finds none.
    const std::string_view keyword = message.keyword();
    if (keyword == "BW") {
        if (auto sample = bw_event(message))
            add_bandwidth(*sample);
        return;
    }
    if (keyword == "CIRC") {
        // A redraw is scheduled only when the line could be parsed and apply returned true; other
        // CIRC events cost no drawing. STREAM below works in the same way.
        if (auto c = parse_circuit_line(message.event_body()); c && table_.apply(*c, now_ms()))
            schedule_circuits();
        return;
    }
    if (keyword == "STREAM") {
        if (auto s = parse_stream_line(message.event_body()); s && table_.apply(*s, now_ms()))
            schedule_circuits();
        return;
    }
    if (keyword == "STATUS_CLIENT") {
        if (auto phase = bootstrap_event(message))
            bootstrap_label_->setText(QStringLiteral("Bootstrapped ") +
                                      QString::number(phase->progress) + QStringLiteral("% (") +
                                      q(shown_text(phase->tag, 60)) + QStringLiteral(")"));
        return;
    }
    std::optional<LogEvent> log = log_event(message);
    if (!log)
        return;
    // Looked for in every log message, before the test for the history, so that a waiting new
    // identity is answered even while old messages are still being read. A delay of 7 puts
    // newnym_ready_ms_ 7000 ms ahead, and newnym_reply uses that time for later requests.
    if (std::optional<int> delay = newnym_delay(log->text)) {
        newnym_ready_ms_ = now_ms() + std::int64_t(*delay) * 1000;
        if (newnym_waiting_)
            newnym_done(QStringLiteral("tor allows one new identity every 10 s: new circuits in ") +
                        QString::number(*delay) + QStringLiteral(" s."));
    }
    if (!history_done_) {
        // Shown after the history, in their order.
        if (early_events_.size() < MAX_EARLY_EVENTS)
            early_events_.push_back(message);
        return;
    }
    // The text is moved away here, so the search for the delay above has to come first.
    add_message(log->severity, std::move(log->text), false);
}

void MonitorTab::add_message(LogSeverity severity, std::string text, bool history,
                             std::string time) {
    LogRow row;
    row.severity = severity;
    row.text = std::move(text);
    // Live messages come without a time and get the clock's time now; the history passes the time
    // it read.
    row.time = time.empty()
                   ? QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString()
                   : std::move(time);
    row.history = history;
    rows_->add(std::move(row));
    // Asked after each add, since that add may have pushed out the oldest row. The label appears
    // with the first loss and then keeps count.
    const std::size_t dropped = rows_->rows().dropped();
    if (dropped > 0) {
        dropped_label_->setText(dropped == 1 ? QStringLiteral("1 older message was dropped.")
                                             : QString::number(dropped) +
                                                   QStringLiteral(" older messages were dropped."));
        dropped_label_->show();
    }
}

QString MonitorTab::dropped_text() const {
    // isHidden tells whether the label itself was hidden, whereas isVisible would also be false
    // when another tab is in front. So the text can be read whichever tab is shown.
    return dropped_label_ != nullptr && !dropped_label_->isHidden() ? dropped_label_->text()
                                                                    : QString();
}

void MonitorTab::load_history() {
    // The job works on its own copy of the sources and hands its result over as a value; the page
    // is touched only in the second function.
    HistorySources sources = settings_.history;
    history_worker_->run([sources] { return read_tor_history(sources); },
                         [this](TorHistory history) { history_loaded(std::move(history)); });
}

void MonitorTab::history_loaded(TorHistory history) {
    // A line without a severity of its own is shown as a Notice, which the filter lets through at
    // its starting setting.
    for (HistoryLine& line : history.lines)
        add_message(line.severity.value_or(LogSeverity::Notice), std::move(line.text), true,
                    std::move(line.time));
    if (!history.note.empty())
        add_message(LogSeverity::Notice, std::move(history.note), true, "—");
    // Set once the old lines are in, so from here on_event adds new messages directly. The held
    // events follow at once, which keeps the order: history, its note, held events, then live
    // ones.
    history_done_ = true;
    std::vector<ControlMessage> early;
    early.swap(early_events_);
    // Held events are parsed again just for display. on_event has already acted on a new identity
    // delay in them, so that is not repeated here.
    for (const ControlMessage& m : early)
        if (std::optional<LogEvent> log = log_event(m))
            add_message(log->severity, std::move(log->text), false);
    emit history_shown();
}

void MonitorTab::filter_changed() {
    // The index is -1 when a combo box has no selection; that falls back to the first entry.
    const LogSeverity least = SEVERITY_CHOICES[std::max(0, severity_box_->currentIndex())].least;
    // Info is sent by tor only when asked for; debug never.
    std::vector<std::string> events = BASE_EVENTS;
    if (least <= LogSeverity::Info)
        events.push_back("INFO");
    // Changes two things at once: what tor sends from now on and which stored rows are shown. Info
    // messages from before the change were not asked for, so choosing Info brings up only those
    // that come later.
    connection_->set_events(std::move(events));
    filter_->set_filter(least, text_filter_->text());
}

QStringList MonitorTab::shown_messages() const {
    QStringList lines;
    if (filter_ == nullptr)
        return lines;
    for (int row = 0; row < filter_->rowCount(); ++row) {
        // Maps the filtered row to its place in the store. If the filter shows stored rows 2 and
        // 5, its row 1 leads to row 5.
        const int source = filter_->mapToSource(filter_->index(row, 0)).row();
        lines << LogRowsModel::row_text(rows_->rows().rows()[std::size_t(source)]);
    }
    return lines;
}

void MonitorTab::save_messages() {
    build();
    const QString path = services_.dialogs.save_path(QStringLiteral("Save tor's messages"),
                                                     QStringLiteral("tor-messages.txt"));
    if (path.isEmpty())
        return;
    // Gathered after the dialog has closed, so the file holds what the filter shows at that moment
    // and not what was there when the button was pressed.
    const QStringList lines = shown_messages();
    run_or_report(services_.dialogs, QStringLiteral("Save tor's messages"), [&] {
        // The log line comes after the write, so a write that throws is not logged as saved. With
        // no messages shown the file holds a single line break.
        write_text_file(path.toStdString(),
                        (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString());
        services_.log_main(QStringLiteral("[monitor] Saved ") + QString::number(lines.size()) +
                           QStringLiteral(" messages to ") + path);
    });
}

// ---- Traffic

void MonitorTab::add_bandwidth(const BandwidthSample& sample) {
    // One sample a second; one that comes a little early takes the next.
    std::int64_t second = now_second();
    // If the last sample took second 100 and the clock still says 100, this one becomes 101; if it
    // then says 100 again, with 101 taken, this one becomes 102. When the last second is two or
    // more ahead, the clock's own second is used again, so the samples cannot drift away from it.
    if (second <= last_bw_second_ && last_bw_second_ <= second + 1)
        second = last_bw_second_ + 1;
    last_bw_second_ = second;
    traffic_.add(second, sample);
    // Events are added only to a total that tor has already given; without that start the sum
    // would not be the amount since tor started.
    if (total_read_)
        *total_read_ += sample.read;
    if (total_written_)
        *total_written_ += sample.written;
}

void MonitorTab::refresh_traffic() {
    // graph_ is null before build, and isVisible is false while another tab is in front, so this
    // can be called freely from timers and events and costs nothing then.
    if (graph_ == nullptr || !graph_->isVisible())
        return;
    const SpanChoice& choice = SPAN_CHOICES[std::max(0, span_box_->currentIndex())];
    // Taken once, so that the graph, the current rate and the average all end at the same second.
    const std::int64_t now = now_second();
    graph_->set_points(traffic_.points(choice.span, now),
                       int(TrafficHistory::point_seconds(choice.span)));
    QString rates;
    if (auto current = traffic_.current(now))
        rates = QStringLiteral("Now: down ") + q(rate_text(double(current->read))) +
                QStringLiteral(", up ") + q(rate_text(double(current->written)));
    else
        rates = QStringLiteral("Now: no data");
    // Left out of the label when the store has no average for the span.
    if (auto average = traffic_.average(choice.span, now))
        rates += QStringLiteral("   Average: down ") + q(rate_text(average->read)) +
                 QStringLiteral(", up ") + q(rate_text(average->written));
    rates_label_->setText(rates);
    totals_label_->setText(totals_text());
}

std::vector<TrafficHistory::Point> MonitorTab::traffic_points(TrafficHistory::Span span) const {
    return traffic_.points(span, now_second());
}

QString MonitorTab::totals_text() const {
    // Both totals are needed: with one missing, neither is shown.
    if (!total_read_ || !total_written_)
        return QStringLiteral("Since tor started: not known yet");
    return QStringLiteral("Since tor started: ") + q(bytes_text(*total_read_)) +
           QStringLiteral(" down, ") + q(bytes_text(*total_written_)) + QStringLiteral(" up");
}

// ---- Circuits

void MonitorTab::schedule_circuits() {
    // A timer already running is not started again. Fifty events within 250 ms lead to one redraw,
    // and a steady flow of events cannot put it off for ever.
    if (circuits_timer_ != nullptr && !circuits_timer_->isActive())
        circuits_timer_->start(250);
}

QString MonitorTab::hop_text(const RelayName& hop) const {
    // A relay without a nickname is shown by "$" and the first 8 characters of its fingerprint.
    // The full one is kept in the item's data for show_hop_details.
    const QString name = hop.nickname.empty()
                             ? QStringLiteral("$") + q(hop.fingerprint.substr(0, 8))
                             : q(hop.nickname);
    return name + QStringLiteral(" (") + q(country(hop.fingerprint)) + QStringLiteral(")");
}

std::string MonitorTab::country(const std::string& fingerprint) const {
    auto it = relays_.find(fingerprint);
    return it == relays_.end() || it->second.country.empty() ? "??" : it->second.country;
}

std::optional<RelayDetails> MonitorTab::relay(const std::string& fingerprint) const {
    auto it = relays_.find(fingerprint);
    // Empty when the relay is not in the map, and also when it was asked about but has no details.
    return it == relays_.end() ? std::nullopt : it->second.details;
}

// Rebuilds the whole tree from table_. clear deletes the items, so the selection and the open
// circuits are noted first as texts and numbers; item pointers would not outlive it.
void MonitorTab::refresh_circuits() {
    if (circuits_view_ == nullptr)
        return;
    // The selection survives a refresh: the circuit and the hop by place.
    QString selected_circuit;
    int selected_hop = -1;
    if (QTreeWidgetItem* item = circuits_view_->currentItem()) {
        QTreeWidgetItem* top = item->parent() != nullptr ? item->parent() : item;
        selected_circuit = top->text(0);
        // -1 means that the circuit's own line was selected and not one of its relays.
        selected_hop = item->parent() != nullptr ? top->indexOfChild(item) : -1;
    }
    std::vector<const CircuitTable::Circuit*> ordered;
    // The pointers lead into table_, which must not change until the loop below is done; nothing
    // here applies events, so it does not.
    for (const auto& [id, c] : table_.circuits())
        ordered.push_back(&c);
    std::sort(ordered.begin(), ordered.end(),
              [](auto* a, auto* b) { return id_less(a->line.id, b->line.id); });
    QSet<QString> expanded;
    for (int i = 0; i < circuits_view_->topLevelItemCount(); ++i)
        if (circuits_view_->topLevelItem(i)->isExpanded())
            expanded.insert(circuits_view_->topLevelItem(i)->text(0));
    circuits_view_->setUpdatesEnabled(false);
    circuits_view_->clear();
    const std::int64_t now = now_ms();
    QTreeWidgetItem* restore = nullptr;
    for (const CircuitTable::Circuit* c : ordered) {
        // Without a creation time from tor, the age is counted from seen_ms.
        const std::int64_t since = c->line.created_ms.value_or(c->seen_ms);
        QStringList path;
        for (const RelayName& hop : c->line.path)
            path << hop_text(hop);
        auto* item = new QTreeWidgetItem(circuits_view_, {q(c->line.id),
                                                          q(c->line.purpose),
                                                          q(c->line.status),
                                                          age_text(now - since),
                                                          path.join(QStringLiteral(" \u2192 ")),
                                                          {}});
        for (std::size_t i = 0; i < c->line.path.size(); ++i) {
            const RelayName& hop = c->line.path[i];
            // Named by place: three hops give guard, middle, exit. A path of one hop is called
            // guard, since an exit needs at least two.
            const QString role =
                i + 1 == c->line.path.size() && c->line.path.size() > 1
                    ? QStringLiteral("exit")
                    : (i == 0 ? QStringLiteral("guard") : QStringLiteral("middle"));
            auto* child = new QTreeWidgetItem(
                item,
                {QString::number(i + 1),
                 role,
                 {},
                 {},
                 hop.nickname.empty() ? QStringLiteral("$") + q(hop.fingerprint) : q(hop.nickname),
                 q(country(hop.fingerprint))});
            // show_hop_details reads the fingerprint from here, because the shown text may be just
            // a nickname and cannot serve as the key of relays_.
            child->setData(0, Qt::UserRole, q(hop.fingerprint));
            if (q(c->line.id) == selected_circuit && int(i) == selected_hop)
                restore = child;
        }
        if (expanded.contains(q(c->line.id)))
            item->setExpanded(true);
        // If a relay was selected and its place is no longer in the path, nothing is restored; the
        // circuit's line is chosen only when it was itself selected.
        if (restore == nullptr && selected_hop < 0 && q(c->line.id) == selected_circuit)
            restore = item;
    }
    // Set after the items exist and are opened. Updates are turned on again only after this, so
    // the user does not see the empty tree in between.
    if (restore != nullptr)
        circuits_view_->setCurrentItem(restore);
    circuits_view_->setUpdatesEnabled(true);
}

// A plain rebuild in the order of id_less; unlike the circuits, a selection here is not kept.
void MonitorTab::refresh_streams() {
    if (streams_view_ == nullptr)
        return;
    std::vector<const CircuitTable::Stream*> ordered;
    for (const auto& [id, s] : table_.streams())
        ordered.push_back(&s);
    std::sort(ordered.begin(), ordered.end(),
              [](auto* a, auto* b) { return id_less(a->line.id, b->line.id); });
    streams_view_->setUpdatesEnabled(false);
    streams_view_->clear();
    for (const CircuitTable::Stream* s : ordered) {
        // Looked up in the circuits of table_, so a stream's exit follows its circuit. Without one
        // the column stays empty.
        const std::optional<RelayName> exit = table_.exit_of(*s);
        // The constructor adds the item to the view, which then owns it, so the pointer need not
        // be kept.
        new QTreeWidgetItem(streams_view_,
                            {q(s->line.id), q(shown_text(s->line.target, 200)), q(s->line.status),
                             q(s->line.circuit_id), exit ? hop_text(*exit) : QString()});
    }
    streams_view_->setUpdatesEnabled(true);
}

// Reads the tree and not table_, so the lines show the last redraw; a change still waiting for the
// 250 ms timer is not in them.
QStringList MonitorTab::circuit_texts() const {
    QStringList lines;
    if (circuits_view_ == nullptr)
        return lines;
    for (int i = 0; i < circuits_view_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = circuits_view_->topLevelItem(i);
        lines << item->text(0) + QStringLiteral(" ") + item->text(1) + QStringLiteral(" ") +
                     item->text(2) + QStringLiteral(": ") + item->text(4);
    }
    return lines;
}

// Also reads the last redraw; a stream without a known exit ends in "via " with nothing after it.
QStringList MonitorTab::stream_texts() const {
    QStringList lines;
    if (streams_view_ == nullptr)
        return lines;
    for (int i = 0; i < streams_view_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = streams_view_->topLevelItem(i);
        lines << item->text(0) + QStringLiteral(" ") + item->text(1) + QStringLiteral(" ") +
                     item->text(2) + QStringLiteral(" via ") + item->text(4);
    }
    return lines;
}

void MonitorTab::show_hop_details() {
    QTreeWidgetItem* item = circuits_view_->currentItem();
    // Nothing selected, or a circuit's own line, which has no parent and carries no fingerprint.
    if (item == nullptr || item->parent() == nullptr) {
        hop_details_->setText(QStringLiteral("Select a relay of a circuit to see it."));
        return;
    }
    const std::string fp = item->data(0, Qt::UserRole).toString().toStdString();
    const std::optional<RelayDetails> details = relay(fp);
    QString text = item->text(4) + QStringLiteral(" \u2022 $") + q(fp);
    if (!details) {
        text += QStringLiteral(" \u2022 tor has not described this relay");
    } else {
        text += QStringLiteral(" \u2022 ") + q(details->address) + QStringLiteral(":") +
                QString::number(details->or_port) + QStringLiteral(" (") + q(country(fp)) +
                QStringLiteral(")");
        if (!details->flags.empty())
            text += QStringLiteral(" \u2022 flags: ") + join_words(details->flags);
        // rate_text is given bytes a second in refresh_traffic, while the bandwidth here counts
        // thousands of bytes, hence the factor: 2500 becomes 2500000.
        if (details->bandwidth)
            text += QStringLiteral(" \u2022 bandwidth: ") +
                    q(rate_text(double(*details->bandwidth) * 1000.0));
    }
    hop_details_->setText(text);
}

// Walks the relays of the present circuits and asks about those not asked yet, until 32 are
// waiting. It runs after each gathered redraw, and the answers schedule redraws, so the rest get
// their turn then.
void MonitorTab::learn_relays() {
    if (connection_->state() != MonitorConnection::State::Open)
        return;
    for (const auto& [id, c] : table_.circuits())
        for (const RelayName& hop : c.line.path) {
            if (relays_waiting_ >= MAX_RELAY_QUESTIONS)
                return;
            // Tested before relays_[...] below, which adds an entry for an unknown fingerprint. At
            // the cap, the first unknown relay ends the round.
            if (relays_.size() >= MAX_RELAYS && !relays_.count(hop.fingerprint))
                return;
            Relay& r = relays_[hop.fingerprint];
            if (!r.asked)
                ask_relay(hop.fingerprint);
        }
}

// Two questions in a row: the relay's description, then the country of the address found in it.
// The second can only be put once the first is answered.
void MonitorTab::ask_relay(const std::string& fingerprint) {
    // Marked before the answer comes, or the next round would ask about the same relay again.
    relays_[fingerprint].asked = true;
    ++relays_waiting_;
    const std::vector<std::string> keys{"ns/id/" + fingerprint};
    connection_->send(
        getinfo_command(keys), [this, keys, fingerprint](const ControlMessage* reply) {
            // Comes before the early returns, so that each answer, null or not, frees its place. A
            // place not given back would count against the 32 for good.
            --relays_waiting_;
            // Looked up again by a copied fingerprint, because the reply comes later and the
            // circuit that named the relay may be gone by then.
            Relay& r = relays_[fingerprint];
            std::optional<std::vector<std::vector<std::string>>> values;
            if (reply != nullptr)
                values = getinfo_values(*reply, keys);
            if (!values) {
                // Unknown to tor: its country stays unknown, and it is not asked again.
                r.country = "??";
                // No reply says nothing about the relay, so it may be asked about again; a reply
                // without the value leaves asked set.
                if (reply == nullptr)
                    r.asked = false;
                schedule_circuits();
                return;
            }
            // Kept before the country is known, so show_hop_details can already give address and
            // flags.
            r.details = parse_relay_details((*values)[0]);
            if (!r.details || r.details->address.empty()) {
                r.country = "??";
                schedule_circuits();
                return;
            }
            const std::vector<std::string> where{"ip-to-country/" + r.details->address};
            // Takes over the place freed at the top of this callback, so a relay holds one place
            // for both of its questions.
            ++relays_waiting_;
            connection_->send(getinfo_command(where), [this, where,
                                                       fingerprint](const ControlMessage* answer) {
                --relays_waiting_;
                std::string code = "??";
                if (answer != nullptr)
                    if (auto found = getinfo_values(*answer, where); found && !(*found)[0].empty())
                        code = country_code((*found)[0][0]);
                relays_[fingerprint].country = code;
                schedule_circuits();
                // The details text was written when the relay was selected; it is written again so
                // that a country learned since then appears in it.
                if (circuits_view_ != nullptr && circuits_view_->currentItem() != nullptr)
                    show_hop_details();
            });
        });
}

// ---- New identity

void MonitorTab::new_identity() {
    // May be called before the page was ever shown, when connection_ does not exist yet.
    build();
    if (connection_->state() != MonitorConnection::State::Open || newnym_waiting_)
        return;
    // One request at a time. The flag is cleared by newnym_done, reached by a refusal, a lost
    // connection, a notice of delay or the timer running out.
    newnym_waiting_ = true;
    newnym_button_->setEnabled(false);
    newnym_label_->setText(QStringLiteral("Asking tor…"));
    // A control command is one line and needs the CR LF at its end for tor to act on it.
    connection_->send("SIGNAL NEWNYM\r\n",
                      [this](const ControlMessage* reply) { newnym_reply(reply); });
}

void MonitorTab::newnym_reply(const ControlMessage* reply) {
    // The request may have been settled before the reply: a notice of delay can arrive first, or
    // connection_changed has already reported the loss. A second answer would overwrite the first.
    if (!newnym_waiting_)
        return;
    if (reply == nullptr) {
        newnym_done(QStringLiteral("tor's control connection closed before tor answered."));
        return;
    }
    // 250 is the control protocol's code for OK. A refusal is shown in tor's own words, cut to 200
    // by shown_text, and a reply without lines gives an empty text.
    if (reply->code != 250) {
        newnym_done(
            QStringLiteral("tor refused: ") +
            q(shown_text(reply->lines.empty() ? std::string() : reply->lines[0].text, 200)));
        return;
    }
    // A NEWNYM inside tor's window is answered OK and deferred: a notice
    // follows at once the first time, and later ones are merged into it.
    const std::int64_t now = now_ms();
    if (newnym_ready_ms_ && *newnym_ready_ms_ > now) {
        // Rounds up to whole seconds, so the user is not told too short a time: 6200 ms left gives
        // 7199 / 1000 = 7 s, and 1 ms left still gives 1 s.
        const std::int64_t left = (*newnym_ready_ms_ - now + 999) / 1000;
        newnym_done(QStringLiteral("tor allows one new identity every 10 s: new circuits in ") +
                    QString::number(left) + QStringLiteral(" s."));
        return;
    }
    // OK alone does not settle it, as a notice of delay may still follow. on_event ends the wait
    // if one comes; otherwise the timer reports success.
    newnym_timer_->start(settings_.newnym_wait);
}

// Every way a request can end passes through here. The flag is cleared and the timer stopped
// before the signal goes out, so a receiver may ask for another new identity at once.
void MonitorTab::newnym_done(const QString& text) {
    newnym_waiting_ = false;
    newnym_timer_->stop();
    newnym_text_ = text;
    newnym_label_->setText(text);
    // Not simply switched on: the request may have ended because the connection was lost, and then
    // the button has to stay off.
    newnym_button_->setEnabled(connection_->state() == MonitorConnection::State::Open);
    emit newnym_answered(text);
}

QString MonitorTab::newnym_text() const {
    return newnym_text_;
}

void MonitorTab::tor_restarted() {
    // A new tor has granted no new identity yet: its first one is at once.
    newnym_ready_ms_.reset();
    // connection_ is null before build, and an Idle one has not been started; both are left to
    // showEvent.
    if (connection_ != nullptr && connection_->state() != MonitorConnection::State::Idle)
        connection_->reconnect_now();
}

}  // namespace dudirid
