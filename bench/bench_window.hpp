#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>

#include "app/dudirid_app.hpp"
#include "ui/dialogs.hpp"
#include "ui/log_view.hpp"

// The real window on a temporary program folder, shown on the X server.
namespace dudirid::bench {

class QuietDialogs : public Dialogs {
  public:
    void error(const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    QString save_path(const QString&, const QString&) override { return {}; }
    QString open_path(const QString&, const QString&) override { return {}; }
    int errors = 0;
};

class BenchWindow {
  public:
    // Shows the window at (x, 0) and waits for its first paint and for the
    // start-up check, so the measurement starts from a settled window.
    explicit BenchWindow(int x);
    ~BenchWindow();
    BenchWindow(const BenchWindow&) = delete;
    BenchWindow& operator=(const BenchWindow&) = delete;
    DudiridApp& app() { return *app_; }
    std::string base() const { return dir_.path().toStdString(); }

    QuietDialogs dialogs;

  private:
    QTemporaryDir dir_;
    QWidget root_;
    std::unique_ptr<DudiridApp> app_;
};

// The window's two logs, found by their object names.
LogView* main_log(DudiridApp& app);
LogView* plugin_log(DudiridApp& app);

// Handles events (input included) for the given time.
void settle(int ms);

// False, with a message, when the application does not draw on X.
bool on_x_server();

}  // namespace dudirid::bench
