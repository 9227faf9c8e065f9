#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "ui/page_services.hpp"

class QFrame;
class QPushButton;

namespace dudirid {

class BusyLine;
class FlowRunner;
class LiveFileWorkflow;
class LogView;
class StatusLine;

// The Main page: what the program is and where its files are, the main log,
// and the tor packages and service.
class MainTab : public QWidget {
    Q_OBJECT
  public:
    // `services.log_main` is not used: this page owns the main log.
    MainTab(QWidget* parent, const PageServices& services);

    void log_main(const QString& msg);
    bool check_deps(bool startup = false);
    void install_deps();
    void restart_tor();

    // The action the window focuses when it opens.
    QWidget* first_action() const;

    // The tor status line under the paths.
    void show_tor_status(const QString& line);
    // What runs while the window works, under the tor status.
    BusyLine* busy_line() const { return busy_; }

  private:
    // The page's cards, made by the constructor in this order.
    QFrame* make_info_card(QWidget* content);
    QFrame* make_log_card(QWidget* content, const Colors& colors);
    QFrame* make_action_card(QWidget* content);
    void log_banner();

    const Paths& paths_;
    Dialogs& dialogs_;
    TorChanges tor_changed_;
    FlowRunner& flows_;
    LiveFileWorkflow& workflow_;
    StatusLine* status_ = nullptr;
    BusyLine* busy_ = nullptr;
    LogView* log_ = nullptr;
    QPushButton* check_button_ = nullptr;
};

// "Dudirid v1.0.0".
QString app_title();

}  // namespace dudirid
