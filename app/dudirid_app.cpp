#include "app/dudirid_app.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/display_access.hpp"
#include "system/child.hpp"
#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"
#include "system/tor_ops.hpp"
#include "tabs/bridges_tab.hpp"
#include "tabs/edit_tab.hpp"
#include "tabs/main_tab.hpp"
#include "tabs/monitor_tab.hpp"
#include "tabs/onion_tab.hpp"
#include "tabs/plugins_tab.hpp"
#include "ui/busy.hpp"
#include "ui/constants.hpp"
#include "ui/dialogs.hpp"
#include "ui/exit_watch.hpp"
#include "ui/flow.hpp"
#include "ui/widgets.hpp"
#include "ui/workflow.hpp"

namespace dudirid {

namespace {

// Lines of Qt's own that follow a failed start whatever the cause.
bool platform_boilerplate(const QString& line) {
    return line.startsWith(QStringLiteral("qt.qpa.plugin:")) ||
           line.startsWith(QStringLiteral("This application failed to start")) ||
           line.startsWith(QStringLiteral("Available platform plugins are:"));
}

// The root instance could not open its window: what it said about it, or
// null when its output shows no such failure.
std::optional<QString> display_failure(const QString& output) {
    if (!output.contains(QStringLiteral("could not connect to display")) &&
        !output.contains(QStringLiteral("no Qt platform plugin could be initialized")))
        return std::nullopt;
    QStringList reasons;
    for (const QString& raw : output.split(u'\n')) {
        const QString line = raw.trimmed();
        if (!line.isEmpty() && !platform_boilerplate(line))
            reasons << line;
    }
    while (reasons.size() > 4)
        reasons.removeFirst();
    QString text = QStringLiteral("The root instance could not open this display.");
    if (!reasons.isEmpty())
        text += u'\n' + reasons.join(u'\n');
    return text;
}

// Why a relaunch came back, from pkexec's status and the end of what it and
// the root instance wrote on standard error: 126 and 127 are pkexec's own
// refusals, where it says on standard error alone that it found no agent to
// ask for the password; any other status is that of the root instance.
QString relaunch_failure(int code, const std::string& output) {
    const QString said = QString::fromUtf8(output);
    if (code == 127 && said.contains(QStringLiteral("authentication agent")))
        return QStringLiteral(
            "No polkit authentication agent is running in this session, so the password "
            "cannot be asked for. Log in to a desktop session that has one, or start the "
            "program with sudo from a terminal.");
    if (code == 126 || code == 127)
        return QStringLiteral("Authentication was refused or cancelled.");
    if (std::optional<QString> display = display_failure(said))
        return *display;
    if (code < 0) {
        const char* name = ::sigabbrev_np(-code);
        QString which = QString::number(-code);
        if (name != nullptr)
            which += QStringLiteral(" (SIG") + QString::fromLatin1(name) + u')';
        return QStringLiteral("pkexec was ended by signal ") + which + u'.';
    }
    return QStringLiteral("pkexec ended with status %1.").arg(code);
}

// Without the program's action pkexec asks with its generic prompt and then
// keeps the display from the root instance: said before anything is asked,
// with the command that installs the action this install wrote.
std::optional<QString> missing_polkit_action(const Paths& paths) {
    const std::string name = std::string(POLKIT_ACTION_ID) + ".policy";
    if (path_exists(join_path(paths.POLKIT_ACTIONS_DIR, name)))
        return std::nullopt;
    const std::string written = join_path(paths.SHARE_DIR, "polkit-1/actions/" + name);
    return QStringLiteral(
               "Run as Admin needs the program's polkit action: install it as the README "
               "says.\n\n") +
           qs(shell_line(
               {"sudo", "install", "-m", "0644", written, paths.POLKIT_ACTIONS_DIR + "/"}));
}

}  // namespace

DudiridApp::DudiridApp(QWidget* root_window, AppContext context)
    : ctx_(std::move(context)), root_(root_window) {
    root_->setWindowTitle(app_title());
    root_->resize(scaled_size(QSize(1200, 780), WINDOW_SCALE));
    root_->setMinimumSize(scaled_size(QSize(980, 640), WINDOW_SCALE));
    apply_dark_theme();
    ensure_dirs(ctx_.paths);
    build_layout();
    QTimer::singleShot(150, root_, [this] { startup_sequence(); });
}

DudiridApp::~DudiridApp() {
    // Work under way ends whole first (a cancelable step at once); no later
    // step runs.
    flows_.reset();
    hold_.reset();
    delete relaunch_watch_;
    delete relaunch_output_;
}

void DudiridApp::apply_dark_theme() {
    dudirid::apply_dark_theme(root_, colors_);
}

// The program's name, the privilege it runs with and the buttons beside it.
QFrame* DudiridApp::make_header() {
    QFrame* header = make_frame(root_, "Card");
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(12, 12, 12, 12);
    header_layout->setSpacing(24);

    QFrame* left = make_frame(header, "Card");
    auto* left_layout = column_layout(left, 2);
    left_layout->addWidget(make_label(left, qs(APP_NAME), "Title"), 0, Qt::AlignLeft);
    left_layout->addWidget(
        make_label(left,
                   QStringLiteral("Tor / torsocks control panel • defaults-safe • plugins-ready"),
                   "Muted"),
        0, Qt::AlignLeft);
    header_layout->addWidget(left, 1, Qt::AlignVCenter);

    QFrame* right = make_frame(header, "Card");
    auto* right_layout = column_layout(right, 6);
    privilege_ = make_label(right, QStringLiteral("Privilege: user"), "Muted");
    privilege_->setObjectName(QStringLiteral("privilege"));
    right_layout->addWidget(privilege_, 0, Qt::AlignRight);
    QFrame* button_row = make_frame(right, "Card");
    auto* buttons = row_layout(button_row, 8);
    escalate_ = make_button(button_row, QStringLiteral("Run as Admin"), "Accent");
    escalate_->setObjectName(QStringLiteral("runAsAdmin"));
    QPushButton* refresh = make_button(button_row, QStringLiteral("Refresh Status"));
    refresh->setObjectName(QStringLiteral("refreshStatus"));
    buttons->addWidget(escalate_);
    buttons->addWidget(refresh);
    right_layout->addWidget(button_row, 0, Qt::AlignRight);
    header_layout->addWidget(right, 0, Qt::AlignVCenter);
    QObject::connect(escalate_, &QPushButton::clicked, root_, [this] { on_escalate(); });
    QObject::connect(refresh, &QPushButton::clicked, root_, [this] { refresh_status(); });
    return header;
}

void DudiridApp::build_layout() {
    auto* outer = new QVBoxLayout(root_);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);

    outer->addWidget(make_header());

    tabs_ = new QTabWidget(root_);
    tabs_->setObjectName(QStringLiteral("pages"));
    tabs_->setDocumentMode(true);
    const auto log = [this](const QString& msg) { log_main(msg); };
    const TorChanges tor_changes{[this] { tor_status_->before_restart(); },
                                 [this](bool restarted) { tor_changed(restarted); }};
    flows_ = std::make_unique<FlowRunner>(*ctx_.dialogs);
    workflow_ = std::make_unique<LiveFileWorkflow>(ctx_.paths, *ctx_.dialogs, *flows_,
                                                   LiveFileWorkflow::Hooks{log, tor_changes});
    const PageServices services{ctx_.paths,  *ctx_.dialogs, colors_,   log,
                                tor_changes, *flows_,       *workflow_};
    main_tab_ = new MainTab(tabs_, services);
    edit_tab_ = new EditTab(tabs_, services);
    plugins_tab_ = new PluginsTab(tabs_, services, [this] { return edit_tab_->control_password(); },
                                  {ctx_.python, ctx_.test_window});
    QObject::connect(edit_tab_, &EditTab::plugin_password_chosen, plugins_tab_,
                     &PluginsTab::set_password);
    // The password of the control port is the one typed on the Edit
    // Configuration page, once there is one.
    auto password = [this] { return edit_tab_->typed_control_password(); };
    TorStatusProbe::Config status_config =
        ctx_.tor_status ? *ctx_.tor_status : TorStatusProbe::config_for(ctx_.paths, {});
    status_config.password = password;
    BridgesTab::Settings bridges;
    bridges.transports = ctx_.transports;
    bridges.follow.torrc_path = status_config.torrc_path;
    bridges.follow.defaults_torrc_path = status_config.defaults_torrc_path;
    bridges.follow.password = password;
    bridges.follow.limits = ctx_.bridge_follow;
    bridges_tab_ = new BridgesTab(tabs_, services, std::move(bridges));
    MonitorTab::Settings monitor;
    monitor.connection.torrc_path = status_config.torrc_path;
    monitor.connection.defaults_torrc_path = status_config.defaults_torrc_path;
    monitor.connection.password = password;
    monitor.history.torrc_path = status_config.torrc_path;
    monitor.history.defaults_torrc_path = status_config.defaults_torrc_path;
    monitor.history.journalctl =
        QStandardPaths::findExecutable(QStringLiteral("journalctl")).toStdString();
    if (ctx_.monitor)
        ctx_.monitor(monitor);
    OnionTab::Settings onion;
    onion.connection = monitor.connection;
    monitor_tab_ = new MonitorTab(tabs_, services, std::move(monitor));
    if (ctx_.onion)
        ctx_.onion(onion);
    onion_tab_ = new OnionTab(tabs_, services, onion);
    tor_status_ = new TorStatusProbe(std::move(status_config), root_);
    QObject::connect(tor_status_, &TorStatusProbe::updated, main_tab_, &MainTab::show_tor_status);
    QObject::connect(tor_status_, &TorStatusProbe::restart_outcome, main_tab_, &MainTab::log_main);
    tabs_->addTab(main_tab_, QStringLiteral("Main"));
    tabs_->addTab(edit_tab_, QStringLiteral("Edit Configuration"));
    tabs_->addTab(plugins_tab_, QStringLiteral("Plugins"));
    tabs_->addTab(bridges_tab_, QStringLiteral("Bridges"));
    // Built when first shown, never by the start-up check: its connection
    // to tor opens only then.
    tabs_->addTab(monitor_tab_, QStringLiteral("Monitor"));
    tabs_->addTab(onion_tab_, QStringLiteral("Onion Services"));
    outer->addWidget(tabs_, 1);

    // The pages after Main are built when first needed:
    // when one of them is shown, or by the start-up check after the first
    // paint.
    QObject::connect(tabs_, &QTabWidget::currentChanged, root_, [this](int index) {
        if (index != 0)
            ensure_pages_built();
    });
    show_privilege();
    tabs_->setCurrentIndex(0);
    follow_flows();

    // Page switching from anywhere in the window, also from inside a text
    // area, which would otherwise keep the keys.
    auto page_shortcut = [this](QKeySequence keys, int step) {
        auto* shortcut = new QShortcut(keys, root_);
        QObject::connect(shortcut, &QShortcut::activated, root_, [this, step] {
            tabs_->setCurrentIndex((tabs_->currentIndex() + step + tabs_->count()) %
                                   tabs_->count());
        });
    };
    page_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), 1);
    page_shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1);
    page_shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1);
    page_shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1);
    // The window opens with the first action of the Main page focused.
    main_tab_->first_action()->setFocus();
}

void DudiridApp::follow_flows() {
    hold_ = std::make_unique<WindowHold>(root_);
    // The busy line's Cancel, and the page tabs that lead to it from the
    // other pages, take input while the window works.
    BusyLine* line = main_tab_->busy_line();
    hold_->let_through(line->cancel_button());
    hold_->let_through(tabs_->tabBar());
    hold_->on_close_request([this] { close_while_busy(); });
    hold_->on_escape([this] { flows_->cancel(); });
    QObject::connect(line, &BusyLine::cancel_clicked, root_, [this] { flows_->cancel(); });
    QObject::connect(flows_.get(), &FlowRunner::busy_changed, root_,
                     [this](bool busy) { hold_->set_held(busy); });
    show_work_.setSingleShot(true);
    show_work_.setInterval(250);
    QObject::connect(&show_work_, &QTimer::timeout, root_, [this] { show_work(); });
    QObject::connect(flows_.get(), &FlowRunner::work_changed, root_, [this](bool working) {
        if (working) {
            step_started_.start();
            show_work_.start();
            return;
        }
        show_work_.stop();
        main_tab_->busy_line()->clear();
        hold_->set_working(false);
    });
}

void DudiridApp::show_work() {
    if (!flows_->working())
        return;
    const WorkNames& step = flows_->step();
    main_tab_->busy_line()->show_work(step.doing, step.cancelable, step_started_);
    hold_->set_working(true);
}

void DudiridApp::close_while_busy() {
    // A flow's own question is open: it is answered first.
    if (!flows_->working())
        return;
    const QString what = flows_->step().what;
    // The flow waits meanwhile, and the question has the plain cursor.
    flows_->hold();
    hold_->set_working(false);
    const bool quit =
        ctx_.dialogs->ask_yes_no(QStringLiteral("Work in progress"),
                                 what + QStringLiteral(" is still running. Quit anyway?"));
    if (quit) {
        // The step under way ends whole (a cancelable one at once), and no
        // step after it runs: no backup or live file is left half made.
        flows_->abandon();
        flows_->release();
        root_->hide();
        ctx_.exit_program(0);
        return;
    }
    flows_->release();
    if (flows_->working() && !show_work_.isActive())
        show_work();
}

void DudiridApp::ensure_pages_built() {
    edit_tab_->build();
    plugins_tab_->build();
    bridges_tab_->build();
    onion_tab_->build();
}

EditTab& DudiridApp::edit_tab() {
    edit_tab_->build();
    return *edit_tab_;
}

PluginsTab& DudiridApp::plugins_tab() {
    plugins_tab_->build();
    return *plugins_tab_;
}

MonitorTab& DudiridApp::monitor_tab() {
    monitor_tab_->build();
    return *monitor_tab_;
}

OnionTab& DudiridApp::onion_tab() {
    onion_tab_->build();
    return *onion_tab_;
}

BridgesTab& DudiridApp::bridges_tab() {
    bridges_tab_->build();
    return *bridges_tab_;
}

void DudiridApp::log_main(const QString& msg) {
    main_tab_->log_main(msg);
}

void DudiridApp::log_plugins(const QString& msg) {
    plugins_tab_->log_plugins(msg);
}

void DudiridApp::refresh_status() {
    if (flows_->busy())
        return;
    show_privilege();
    tor_status_->refresh();
}

void DudiridApp::show_privilege() {
    bool root_now = is_root();
    privilege_->setText(root_now ? QStringLiteral("Privilege: admin/root")
                                 : QStringLiteral("Privilege: user (limited)"));
    escalate_->setEnabled(!root_now);
}

void DudiridApp::tor_changed(bool restarted) {
    if (restarted) {
        tor_status_->follow_restart();
        monitor_tab_->tor_restarted();
    } else
        tor_status_->refresh();
}

void DudiridApp::startup_sequence() {
    // After the handler that runs, never beside it.
    if (flows_->busy()) {
        QTimer::singleShot(100, root_, [this] { startup_sequence(); });
        return;
    }
    ensure_pages_built();
    // What a run that was killed mid-save left behind.
    const int removed = remove_leftover_temp_files(ctx_.paths);
    if (removed > 0)
        log_main(QStringLiteral("[startup] Removed ") + QString::number(removed) +
                 (removed == 1 ? QStringLiteral(" leftover temporary file.")
                               : QStringLiteral(" leftover temporary files.")));
    log_main(QStringLiteral("[startup] Checking tor + torsocks…"));
    main_tab_->check_deps(true);
    tor_status_->refresh();
}

void DudiridApp::on_escalate() {
    if (flows_->busy())
        return;
    relaunch_as_root();
}

std::vector<std::string> DudiridApp::relaunch_argv() const {
    std::vector<std::string> argv{"pkexec", ctx_.paths.exe_path, "--as-root"};
    for (const std::string& a : ctx_.args)
        if (a != "--as-root")
            argv.push_back(a);
    return argv;
}

void DudiridApp::relaunch_as_root() {
    if (!which("pkexec")) {
        ctx_.dialogs->error(
            QStringLiteral("Escalation unavailable"),
            QStringLiteral("pkexec not found. Please run this app with sudo:\n\nsudo ") +
                qs(ctx_.paths.exe_path));
        return;
    }
    if (std::optional<QString> missing = missing_polkit_action(ctx_.paths)) {
        ctx_.dialogs->error(QStringLiteral("Escalation unavailable"), *missing);
        return;
    }
    // pkexec says on standard error alone why it gave up, and so does a root
    // instance that cannot open its window: both are read through a pipe.
    Pipe output;
    pid_t pid = -1;
    try {
        open_pipe(output);
        display_access_ = RootDisplayAccess::grant_for_relaunch();
        pid = spawn_process(relaunch_argv(), -1, output.write.get());
    } catch (const Failure& e) {
        display_access_.reset();
        ctx_.dialogs->error(
            QStringLiteral("Escalation failed"),
            QStringLiteral("Could not relaunch as root:\n") + QString::fromUtf8(e.what()));
        return;
    }
    output.write.reset();
    // pkexec asks polkit about its parent process and refuses to go on once
    // that has ended, so this instance stays, hidden, until pkexec ends. When
    // authentication succeeds pkexec becomes the root instance, and this one
    // then lives as long as that window does.
    place_.remember(*root_);
    root_->hide();
    delete relaunch_watch_;
    delete relaunch_output_;
    relaunch_output_ = new StreamTail(output.read.release(), root_);
    relaunch_watch_ = new ExitWatch(
        pid,
        [this](const ExitWatch::Outcome& o) {
            relaunch_ended(o.code, o.error, relaunch_output_->finish());
        },
        root_);
}

void DudiridApp::relaunch_ended(int code, const std::string& error, const std::string& output) {
    relaunch_watch_->deleteLater();  // its call is still running
    relaunch_watch_ = nullptr;
    delete relaunch_output_;
    relaunch_output_ = nullptr;
    display_access_.reset();
    if (error.empty() && code == 0) {
        ctx_.exit_program(0);
        return;
    }
    place_.show_again(*root_);
    ctx_.dialogs->error(QStringLiteral("Escalation failed"),
                        QStringLiteral("Could not relaunch as root:\n") +
                            (error.empty() ? relaunch_failure(code, output) : qs(error)));
}

std::unique_ptr<DudiridApp> open_window(QWidget* root, AppContext context) {
    Dialogs* dialogs = context.dialogs;
    try {
        return std::make_unique<DudiridApp>(root, std::move(context));
    } catch (const Failure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        dialogs->error(QStringLiteral("Start-up failed"), QString::fromUtf8(e.what()));
        return nullptr;
    }
}

}  // namespace dudirid
