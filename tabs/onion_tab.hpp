#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "system/onion_services.hpp"
#include "ui/monitor_connection.hpp"
#include "ui/off_thread.hpp"
#include "ui/page_services.hpp"

class QLineEdit;
class QTableWidget;

namespace dudirid {

class StatusLine;

// The Onion Services page: the services torrc publishes with their
// addresses, ports and clients; Add and Remove through the one workflow of
// the live torrc; the address copied or shown as a QR code; client
// authorization keys; and the service's keys backed up and restored. Its
// widgets are made when the page is first needed; every handler makes sure
// of that first. What lies in tor's folders is read beside the window, as
// it may need sudo.
class OnionTab : public QWidget {
    Q_OBJECT
  public:
    struct Settings {
        // How long the page waits for tor to write a new service's hostname.
        std::chrono::milliseconds hostname_wait{60'000};
        // Where tor's control connection is, to hear which descriptors tor
        // has uploaded; none: "Published" stays unknown.
        std::optional<MonitorConnection::Config> connection;
    };
    OnionTab(QWidget* parent, PageServices services, Settings settings);
    ~OnionTab() override;

    void build();

    // Reads torrc and the services' folders again; refreshed() follows.
    void refresh();
    // Whether a read of the folders or a check of the targets is under way.
    bool reading() const;

    // "Add": the service `name` with `ports` ("80 127.0.0.1:8080, 443
    // unix:/var/lib/tor/web/s"; a bare target port means 127.0.0.1), checked,
    // then written through the workflow; the page then waits for the address.
    void add_service(const QString& name, const QString& ports);
    // "Remove": the service's block out of torrc; its keys are kept unless
    // the admin asks, and then backed up into the program's own folder first.
    void remove_service(const QString& name);
    // "Copy address" and "QR code".
    void copy_address(const QString& name);
    QDialog* show_qr(const QString& name);
    // Client authorization: a client from its pasted public key, one with a
    // key pair made here (its private line shown once), or one removed.
    void add_client(const QString& name, const QString& client, const QString& public_key);
    void make_client(const QString& name, const QString& client);
    void remove_client(const QString& name, const QString& client);
    // "Back up keys…" and "Restore keys…" (into the service `name`).
    void backup_keys(const QString& name);
    void restore_keys(const QString& name);

    // Each service's row as shown, its cells joined by " | ".
    QStringList rows() const;
    // The page's last result line.
    QString result() const;
    // The dialog holding a new client's private line, while it is open.
    QDialog* private_line_dialog() const { return private_line_; }

  signals:
    // The rows show what torrc and the folders say now.
    void refreshed();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct Row {
        OnionService service;
        std::string name;
        std::string address;  // empty: not created yet
        std::vector<std::string> clients;
        std::string problem;  // why the folder could not be read
    };
    struct Read {
        std::vector<Row> rows;
        bool pow_known = false;
    };
    std::string root() const { return services_.paths.TOR_DATA_DIR; }
    std::vector<OnionService> published() const;
    const Row* row(const QString& name);
    void show_rows(Read read);
    void set_result(const QString& text, const char* style);
    // The service's folder, or an error dialog `title` when the page has
    // no such service.
    std::string service_dir(const QString& name, const QString& title);
    void change_client(const QString& title, const QString& name, std::string file,
                       std::string content, const QString& done, std::function<void()> after = {});
    // A new client's private line, shown once; `line` is wiped.
    void show_private_line(const QString& client, std::string& line);
    void start_add(OnionSettings settings, std::vector<std::string> warnings);

    PageServices services_;
    Settings settings_;
    bool built_ = false;
    bool shown_ = false;
    // HS_DESC events: the addresses (without ".onion") tor uploaded since
    // the connection opened.
    MonitorConnection* descriptors_ = nullptr;
    std::set<std::string> uploaded_;
    QString published_text(const std::string& address) const;
    void descriptor_event(const ControlMessage& message);
    void show_published();
    QTableWidget* table_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* ports_ = nullptr;
    QLineEdit* client_ = nullptr;
    QLineEdit* client_key_ = nullptr;
    StatusLine* result_ = nullptr;
    QPointer<QDialog> private_line_;
    std::vector<Row> rows_;
    bool pow_known_ = false;
    OffThread reader_;
    OffThread checker_;
};

}  // namespace dudirid
