/*
 * Shows the program title, its folders, tor's status, a busy line, the main log and the buttons
 * that check, install or restart tor. The constructor makes all the widgets at once, from top to
 * bottom, so the other methods use them without a null check. Messages reach the log through
 * log_main(), including the ones this class writes itself. Installing and restarting are handed to
 * workflow_, while the check for the two programs runs here directly.
 */
#include "tabs/main_tab.hpp"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "system/paths.hpp"
#include "system/tor_ops.hpp"
#include "ui/busy.hpp"
#include "ui/constants.hpp"
#include "ui/dialogs.hpp"
#include "ui/flow.hpp"
#include "ui/log_view.hpp"
#include "ui/qt_text.hpp"
#include "ui/status_line.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "ui/workflow.hpp"

namespace dudirid {

// The banner label and the first log lines both take their title from here, so the two cannot
// differ.
QString app_title() {
    return qs(APP_NAME) + " v" + qs(APP_VERSION);
}

MainTab::MainTab(QWidget* parent, const PageServices& services)
    : QWidget(parent),
      paths_(services.paths),
      dialogs_(services.dialogs),
      tor_changed_(services.tor_changed),
      flows_(services.flows),
      workflow_(services.workflow) {
    QVBoxLayout* layout = make_tab_content(this, 10);
    QWidget* content = layout->parentWidget();

    layout->addWidget(make_info_card(content));
    layout->addWidget(make_log_card(content, services.colors), 1);
    layout->addWidget(make_action_card(content));

    // Has to come after the cards, because it writes through log_, which make_log_card sets.
    log_banner();
}

// The program, its folders, tor's status and the work under way.
QFrame* MainTab::make_info_card(QWidget* content) {
    Card info = make_card(content);
    auto* info_layout = column_layout(info.inner, 4);
    QLabel* banner =
        make_label(info.inner, app_title() + QStringLiteral("  •  Control Panel Online"));
    banner->setFont(proportional_font(14, true));
    banner->setObjectName(QStringLiteral("banner"));
    // The three-argument arg() fills all places in one pass, so a path that itself contains "%2"
    // is shown as it is.
    QLabel* where = make_label(
        info.inner,
        QStringLiteral("Defaults: %1    Plugins: %2    Backups: %3")
            .arg(qs(paths_.DEFAULTS_DIR), qs(paths_.PLUGINS_DIR), qs(paths_.BACKUPS_DIR)),
        "Muted");
    where->setObjectName(QStringLiteral("pathsLine"));
    info_layout->addWidget(banner, 0, Qt::AlignLeft);
    info_layout->addWidget(where, 0, Qt::AlignLeft);
    status_ = new StatusLine(info.inner);
    status_->setObjectName(QStringLiteral("torStatus"));
    info_layout->addWidget(status_, 0, Qt::AlignLeft);
    busy_ = new BusyLine(info.inner);
    busy_->setObjectName(QStringLiteral("busyLine"));
    info_layout->addWidget(busy_);
    return info.outer;
}

// The main log.
QFrame* MainTab::make_log_card(QWidget* content, const Colors& colors) {
    Card log_card = make_card(content);
    auto* log_layout = column_layout(log_card.inner, 0);
    log_ = new LogView(log_card.inner, colors, 18);
    log_->setObjectName(QStringLiteral("mainLog"));
    log_->setAccessibleName(QStringLiteral("Main log"));
    log_layout->addWidget(log_);
    return log_card.outer;
}

// The actions on tor and torsocks themselves.
QFrame* MainTab::make_action_card(QWidget* content) {
    Card action = make_card(content);
    auto* action_layout = row_layout(action.inner, 8);
    check_button_ = make_button(action.inner, QStringLiteral("Check tor/torsocks"));
    check_button_->setObjectName(QStringLiteral("checkDeps"));
    QPushButton* install =
        make_button(action.inner, QStringLiteral("Install tor + torsocks"), "Accent");
    QPushButton* restart = make_button(action.inner, QStringLiteral("Restart tor service"));
    action_layout->addWidget(check_button_);
    action_layout->addWidget(install);
    action_layout->addWidget(restart);
    action_layout->addStretch(1);
    connect(check_button_, &QPushButton::clicked, this, [this] {
        // A click while a flow is busy is dropped, not kept for later. The test sits here and not
        // in check_deps, so install_deps can call that from its callback without being turned
        // away.
        if (!flows_.busy())
            check_deps(false);
    });
    connect(install, &QPushButton::clicked, this, [this] { install_deps(); });
    connect(restart, &QPushButton::clicked, this, [this] { restart_tor(); });

    return action.outer;
}

QWidget* MainTab::first_action() const {
    return check_button_;
}

void MainTab::show_tor_status(const QString& line) {
    status_->set_full_text(line);
}

void MainTab::log_main(const QString& msg) {
    log_->add_line(msg);
}

void MainTab::log_banner() {
    const QString rule(70, u'=');
    log_main(rule);
    log_main(app_title() + QStringLiteral("  |  ") +
             QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    log_main(QStringLiteral("Dark panel engaged. Defaults protected. Live files optional."));
    log_main(rule);
}

// Looks both programs up again on each call and returns true only if both are found. `startup`
// affects nothing but the log: with tor found and torsocks missing, the lines say OK and MISSING,
// and the hint about installing follows only if `startup` is true. The result is false either way.
bool MainTab::check_deps(bool startup) {
    bool tor = which("tor");
    bool torsocks = which("torsocks");
    auto state = [](bool found) {
        return found ? QStringLiteral("OK") : QStringLiteral("MISSING");
    };
    log_main(QStringLiteral("[deps] tor: ") + state(tor));
    log_main(QStringLiteral("[deps] torsocks: ") + state(torsocks));
    if (startup && !(tor && torsocks))
        log_main(QStringLiteral("[deps] Missing components. You can install from Main tab."));
    return tor && torsocks;
}

void MainTab::install_deps() {
    // The callback first logs what is found now and then calls tor_changed_. It holds `this`, so
    // the tab must still exist when the install ends.
    workflow_.install(QStringLiteral("Install tor + torsocks"), {"tor", "torsocks"}, [this] {
        check_deps(false);
        tor_changed_(false);
    });
}

void MainTab::restart_tor() {
    workflow_.restart_tor();
}

}  // namespace dudirid
