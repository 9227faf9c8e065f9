#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "ui/page_services.hpp"

class QFrame;
class QLineEdit;
class QTimer;

namespace dudirid {

class LogView;

// The Plugins page: generates the two IP-rotation plugins from their
// templates with the control password, test-runs and removes them. Its
// widgets are made when the page is first needed; every handler makes sure
// of that first.
class PluginsTab : public QWidget {
    Q_OBJECT
  public:
    struct Settings {
        // The Python 3 interpreter that runs rotate-ip.py and is asked for stem.
        std::string python = "python3";
        // How long a test-run reads the plugin's output before stopping it.
        std::chrono::milliseconds test_window{5000};
    };
    // `control_password` reads the Edit Configuration page's entry.
    PluginsTab(QWidget* parent, PageServices services, std::function<QString()> control_password,
               Settings settings);

    // Makes the page's widgets, once.
    void build();

    void log_plugins(const QString& msg);
    void set_password(const QString& password);

    void sync_pass();
    void gen_rotate_py();
    void gen_rotate_sh();
    void reset_plugins();
    void run_rotate_py();
    void run_rotate_sh();
    // Whether the python that runs the plugins can import `name`.
    bool plugin_python_can_import(const QString& name);
    // `text` with every "lmfo-uvjwqxqm" in it replaced by `password` as it is.
    static QString fill_password_token(const QString& text, const QString& password);

  private:
    // The page's cards, made by build() in this order.
    QFrame* make_heading_card(QWidget* content);
    QFrame* make_password_card(QWidget* content);
    QFrame* make_actions_card(QWidget* content);
    QFrame* make_output_card(QWidget* content);
    struct PluginSide;
    void gen_plugin(const PluginSide& side);
    void run_plugin(const PluginSide& side);
    PluginSide side_of(bool python) const;
    // Reaps test-run children left running, a little later.
    void reap_later();

    PageServices services_;
    std::function<QString()> control_password_;
    Settings settings_;
    bool built_ = false;
    QLineEdit* password_entry_ = nullptr;
    LogView* log_ = nullptr;
    QTimer* reaper_ = nullptr;
};

}  // namespace dudirid
