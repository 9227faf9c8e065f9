#pragma once
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/monitor_values.hpp"
#include "system/tor_history.hpp"
#include "ui/monitor_connection.hpp"
#include "ui/off_thread.hpp"
#include "ui/page_services.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeView;
class QTreeWidget;

namespace dudirid {

class LogFilter;
class LogRowsModel;
class TrafficGraph;

// The Monitor page: what tor does, over one control connection opened when
// the page is first shown and kept while the window lives. tor's messages
// (repeats folded, filtered, the newest 5,000, with what tor logged before),
// its traffic as a graph over three spans, its circuits and streams with the
// relays they pass, and a new identity on request. Everything tor sends is
// shown as plain text.
class MonitorTab : public QWidget {
    Q_OBJECT
  public:
    struct Settings {
        MonitorConnection::Config connection;
        HistorySources history;
        std::size_t max_rows = LogRows::DEFAULT_MAX_ROWS;
        // How long a NEWNYM's answer waits for tor's rate-limit notice.
        std::chrono::milliseconds newnym_wait{800};
    };
    MonitorTab(QWidget* parent, PageServices services, Settings settings);
    ~MonitorTab() override;

    // Makes the page's widgets, once.
    void build();
    // After a restart through the program: tor is reached again at once.
    void tor_restarted();
    // "New identity".
    void new_identity();
    // "Save…": what the messages list shows, into a file the user picks.
    void save_messages();

    MonitorConnection* connection() const { return connection_; }
    // The sentence about the connection ("Connected to tor at …" while open).
    QString connection_text() const;
    QString newnym_text() const;
    // The messages as the list shows them (filtered), one line each.
    QStringList shown_messages() const;
    QString dropped_text() const;
    // The points of a span as the graph shows them now.
    std::vector<TrafficHistory::Point> traffic_points(TrafficHistory::Span span) const;
    const CircuitTable& circuits() const { return table_; }
    // What the page knows of a relay: its details once tor told them.
    std::optional<RelayDetails> relay(const std::string& fingerprint) const;
    std::string country(const std::string& fingerprint) const;
    // The circuits list as shown: one line a circuit, its hops after it.
    QStringList circuit_texts() const;
    QStringList stream_texts() const;
    // The totals line ("Since tor started: …").
    QString totals_text() const;
    // The sentence when the program may not use tor's control connection.
    static QString access_sentence(const QString& account);

  signals:
    // The connection opened and the first answers are in.
    void filled();
    void newnym_answered(const QString& text);
    void history_shown();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct Relay {
        std::optional<RelayDetails> details;
        std::string country;  // "" until asked
        bool asked = false;
    };
    QWidget* make_messages_page();
    QWidget* make_traffic_page();
    QWidget* make_circuits_page();
    void connection_changed();
    void opened();
    void on_event(const ControlMessage& message);
    void add_message(LogSeverity severity, std::string text, bool history, std::string time = {});
    void load_history();
    void history_loaded(TorHistory history);
    void filter_changed();
    void apply_events();
    void add_bandwidth(const BandwidthSample& sample);
    void refresh_traffic();
    void schedule_circuits();
    void refresh_circuits();
    void refresh_streams();
    void show_hop_details();
    void learn_relays();
    void ask_relay(const std::string& fingerprint);
    QString hop_text(const RelayName& hop) const;
    void newnym_reply(const ControlMessage* reply);
    void newnym_done(const QString& text);
    std::int64_t now_second() const;
    std::int64_t now_ms() const;

    PageServices services_;
    Settings settings_;
    bool built_ = false;
    MonitorConnection* connection_ = nullptr;
    OffThread* history_worker_ = nullptr;
    bool history_done_ = false;
    std::vector<ControlMessage> early_events_;  // until the history is shown

    QLabel* connection_label_ = nullptr;
    QLabel* bootstrap_label_ = nullptr;
    QPushButton* newnym_button_ = nullptr;
    QLabel* newnym_label_ = nullptr;
    QTabWidget* views_ = nullptr;

    LogRowsModel* rows_ = nullptr;
    LogFilter* filter_ = nullptr;
    QTreeView* messages_view_ = nullptr;
    QComboBox* severity_box_ = nullptr;
    QLineEdit* text_filter_ = nullptr;
    QLabel* dropped_label_ = nullptr;
    QTimer* filter_timer_ = nullptr;
    bool end_pending_ = false;  // the list is taken to its end once the rows are in

    TrafficHistory traffic_;
    TrafficGraph* graph_ = nullptr;
    QComboBox* span_box_ = nullptr;
    QLabel* rates_label_ = nullptr;
    QLabel* totals_label_ = nullptr;
    std::optional<std::uint64_t> total_read_, total_written_;
    std::int64_t last_bw_second_ = -1;
    QTimer* second_timer_ = nullptr;
    QElapsedTimer clock_;

    CircuitTable table_;
    std::map<std::string, Relay> relays_;
    std::size_t relays_waiting_ = 0;
    QTreeWidget* circuits_view_ = nullptr;
    QTreeWidget* streams_view_ = nullptr;
    QLabel* hop_details_ = nullptr;
    QTimer* circuits_timer_ = nullptr;

    // New identity: the answer waits for tor's notice a moment.
    QTimer* newnym_timer_ = nullptr;
    bool newnym_waiting_ = false;
    std::optional<std::int64_t> newnym_ready_ms_;  // when a deferred one takes effect
    QString newnym_text_;
};

}  // namespace dudirid
