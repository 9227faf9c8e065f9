#include "app/dudirid_app.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstring>

#include "app/constants.hpp"
#include "app/dialogs.hpp"
#include "app/exit_watch.hpp"
#include "app/widgets.hpp"
#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/tor_ops.hpp"

namespace dudirid {

namespace {

QString app_title() {
    return qs(APP_NAME) + " v" + qs(APP_VERSION);
}

// Why a relaunch came back, from pkexec's status: 126 and 127 are its own
// refusals; any other status is that of the program pkexec ran as root.
QString relaunch_failure(int code) {
    if (code == 126 || code == 127)
        return QStringLiteral("Authentication was refused or cancelled.");
    if (code < 0) {
        const char* name = ::sigabbrev_np(-code);
        QString which = QString::number(-code);
        if (name != nullptr)
            which += QStringLiteral(" (SIG") + QString::fromLatin1(name) + u')';
        return QStringLiteral("pkexec was ended by signal ") + which + u'.';
    }
    return QStringLiteral("pkexec ended with status %1.").arg(code);
}

}  // namespace

DudiridApp::DudiridApp(QWidget* root_window, AppContext context)
    : root(root_window), ctx_(std::move(context)) {
    root->setWindowTitle(app_title());
    QStringList size = _scaled("1200x780").split(u'x');
    if (size.size() == 2)
        root->resize(size[0].toInt(), size[1].toInt());
    root->setMinimumSize(static_cast<int>(980 * WINDOW_SCALE),
                         static_cast<int>(640 * WINDOW_SCALE));
    _apply_dark_theme();
    ensure_dirs(ctx_.paths);
    _build_layout();
    _log_banner();
    QTimer::singleShot(150, root, [this] { startup_sequence(); });
}

DudiridApp::~DudiridApp() {
    delete relaunch_watch_;
}

QString DudiridApp::scaled_geometry(const QString& geom, double scale) {
    static const QRegularExpression size_re(QStringLiteral("^([0-9]+)x([0-9]+)$"));
    QRegularExpressionMatch m = size_re.match(stripped(geom));
    if (!m.hasMatch())
        return geom;
    bool ok_w = false, ok_h = false;
    qulonglong w = m.captured(1).toULongLong(&ok_w);
    qulonglong h = m.captured(2).toULongLong(&ok_h);
    if (!ok_w || !ok_h)
        return geom;
    auto scale_one = [scale](qulonglong v) {
        return QString::number(static_cast<qulonglong>(static_cast<long double>(v) * scale));
    };
    return scale_one(w) + "x" + scale_one(h);
}

QString DudiridApp::_scaled(const QString& geom) const {
    return scaled_geometry(geom, WINDOW_SCALE);
}

void DudiridApp::_apply_dark_theme() {
    // Fusion is the plain look whose colours the palette and rules replace
    // completely; without it the current look stays.
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(dark_palette(colors));
    root->setPalette(dark_palette(colors));
    root->setAutoFillBackground(true);
    qApp->setStyleSheet(dark_stylesheet(colors));
}

void DudiridApp::_build_layout() {
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);

    QFrame* header = make_frame(root, "Card");
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(12, 12, 12, 12);
    header_layout->setSpacing(24);

    QFrame* left = make_frame(header, "Card");
    auto* left_layout = column_layout(left, 2);
    title_lbl = make_label(left, qs(APP_NAME), "Title");
    sub_lbl = make_label(
        left, QStringLiteral("Tor / torsocks control panel • defaults-safe • plugins-ready"),
        "Muted");
    left_layout->addWidget(title_lbl, 0, Qt::AlignLeft);
    left_layout->addWidget(sub_lbl, 0, Qt::AlignLeft);
    header_layout->addWidget(left, 1, Qt::AlignVCenter);

    QFrame* right = make_frame(header, "Card");
    auto* right_layout = column_layout(right, 6);
    root_status = make_label(right, QStringLiteral("Privilege: user"), "Muted");
    right_layout->addWidget(root_status, 0, Qt::AlignRight);
    QFrame* button_row = make_frame(right, "Card");
    auto* buttons = row_layout(button_row, 8);
    btn_escalate = make_button(button_row, QStringLiteral("Run as Admin"), "Accent");
    btn_refresh = make_button(button_row, QStringLiteral("Refresh Status"));
    buttons->addWidget(btn_escalate);
    buttons->addWidget(btn_refresh);
    right_layout->addWidget(button_row, 0, Qt::AlignRight);
    header_layout->addWidget(right, 0, Qt::AlignVCenter);
    QObject::connect(btn_escalate, &QPushButton::clicked, root, [this] { on_escalate(); });
    QObject::connect(btn_refresh, &QPushButton::clicked, root, [this] { refresh_status(); });

    outer->addWidget(header);

    nb = new QTabWidget(root);
    nb->setDocumentMode(true);
    tab_main = new QWidget(nb);
    tab_edit = new QWidget(nb);
    tab_plugins = new QWidget(nb);
    nb->addTab(tab_main, QStringLiteral("Main"));
    nb->addTab(tab_edit, QStringLiteral("Edit Configuration"));
    nb->addTab(tab_plugins, QStringLiteral("Plugins"));
    outer->addWidget(nb, 1);

    _build_tab_main();
    // The Edit Configuration and Plugins pages are built when first needed:
    // when one of them is shown, or by the start-up check after the first
    // paint. Their handlers can run only once they are built.
    QObject::connect(nb, &QTabWidget::currentChanged, root, [this](int index) {
        if (index != 0)
            ensure_pages_built();
    });
    refresh_status();
    nb->setCurrentIndex(0);

    // Page switching from anywhere in the window, also from inside a text
    // area, which would otherwise keep the keys.
    auto page_shortcut = [this](QKeySequence keys, int step) {
        auto* shortcut = new QShortcut(keys, root);
        QObject::connect(shortcut, &QShortcut::activated, root, [this, step] {
            nb->setCurrentIndex((nb->currentIndex() + step + nb->count()) % nb->count());
        });
    };
    page_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), 1);
    page_shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1);
    page_shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1);
    page_shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1);
    // The window opens with the first action of the Main page focused.
    btn_check->setFocus();
}

void DudiridApp::ensure_pages_built() {
    if (pages_built_)
        return;
    pages_built_ = true;
    _build_tab_edit();
    _build_tab_plugins();
    // Widgets made inside a page that is already on screen (the page was
    // just switched to) stay hidden until shown.
    for (QWidget* page : {tab_edit, tab_plugins})
        if (page->isVisible())
            for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                child->show();
}

void DudiridApp::_build_tab_main() {
    QVBoxLayout* layout = make_tab_content(tab_main, 10);
    QWidget* content = layout->parentWidget();

    Card info = make_card(content);
    auto* info_layout = column_layout(info.inner, 4);
    lbl_banner = make_label(info.inner, app_title() + QStringLiteral("  •  Control Panel Online"));
    lbl_banner->setFont(proportional_font(14, true));
    const Paths& p = ctx_.paths;
    lbl_paths = make_label(info.inner,
                           QStringLiteral("Defaults: %1    Plugins: %2    Backups: %3")
                               .arg(qs(p.DEFAULTS_DIR), qs(p.PLUGINS_DIR), qs(p.BACKUPS_DIR)),
                           "Muted");
    info_layout->addWidget(lbl_banner, 0, Qt::AlignLeft);
    info_layout->addWidget(lbl_paths, 0, Qt::AlignLeft);
    layout->addWidget(info.outer);

    Card log_card = make_card(content);
    auto* log_layout = column_layout(log_card.inner, 0);
    log = new TextArea(log_card.inner, colors, 18);
    log->setAccessibleName(QStringLiteral("Main log"));
    log_layout->addWidget(log);
    layout->addWidget(log_card.outer, 1);

    Card action = make_card(content);
    auto* action_layout = row_layout(action.inner, 8);
    btn_check = make_button(action.inner, QStringLiteral("Check tor/torsocks"));
    btn_install = make_button(action.inner, QStringLiteral("Install tor + torsocks"), "Accent");
    btn_restart = make_button(action.inner, QStringLiteral("Restart tor service"));
    action_layout->addWidget(btn_check);
    action_layout->addWidget(btn_install);
    action_layout->addWidget(btn_restart);
    action_layout->addStretch(1);
    layout->addWidget(action.outer);
    QObject::connect(btn_check, &QPushButton::clicked, root, [this] { check_deps(false); });
    QObject::connect(btn_install, &QPushButton::clicked, root, [this] { install_deps(); });
    QObject::connect(btn_restart, &QPushButton::clicked, root, [this] { restart_tor(); });
}

void DudiridApp::append_to(TextArea* area, const QString& msg) {
    area->append(rstripped(msg) + u'\n');
    area->scroll_to_end();
    // Carry out pending layout and redraw work now, handling no input and no
    // timers, so the line is on screen while the calling handler goes on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

void DudiridApp::log_main(const QString& msg) {
    append_to(log, msg);
}

void DudiridApp::log_plugins(const QString& msg) {
    append_to(plugin_log, msg);
}

void DudiridApp::_log_banner() {
    const QString rule(70, u'=');
    log_main(rule);
    log_main(app_title() + QStringLiteral("  |  ") +
             QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    log_main(QStringLiteral("Dark panel engaged. Defaults protected. Live files optional."));
    log_main(rule);
}

void DudiridApp::refresh_status() {
    bool root_now = is_root();
    root_status->setText(root_now ? QStringLiteral("Privilege: admin/root")
                                  : QStringLiteral("Privilege: user (limited)"));
    btn_escalate->setEnabled(!root_now);
}

void DudiridApp::startup_sequence() {
    ensure_pages_built();
    // What a run that was killed mid-save left behind.
    const int removed = remove_leftover_temp_files(ctx_.paths);
    if (removed > 0)
        log_main(QStringLiteral("[startup] Removed ") + QString::number(removed) +
                 (removed == 1 ? QStringLiteral(" leftover temporary file.")
                               : QStringLiteral(" leftover temporary files.")));
    log_main(QStringLiteral("[startup] Checking tor + torsocks…"));
    check_deps(true);
}

bool DudiridApp::check_deps(bool startup) {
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

void DudiridApp::on_escalate() {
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
    pid_t pid = -1;
    try {
        pid = spawn_process(relaunch_argv(), -1, -1);
    } catch (const Failure& e) {
        ctx_.dialogs->error(
            QStringLiteral("Escalation failed"),
            QStringLiteral("Could not relaunch as root:\n") + QString::fromUtf8(e.what()));
        return;
    }
    // pkexec asks polkit about its parent process and refuses to go on once
    // that has ended, so this instance stays, hidden, until pkexec ends. When
    // authentication succeeds pkexec becomes the root instance, and this one
    // then lives as long as that window does.
    root->hide();
    delete relaunch_watch_;
    relaunch_watch_ = new ExitWatch(
        pid, [this](const ExitWatch::Outcome& o) { relaunch_ended(o.code, o.error); }, root);
}

void DudiridApp::relaunch_ended(int code, const std::string& error) {
    relaunch_watch_->deleteLater();  // its call is still running
    relaunch_watch_ = nullptr;
    if (error.empty() && code == 0) {
        ctx_.exit_program(0);
        return;
    }
    root->show();
    ctx_.dialogs->error(QStringLiteral("Escalation failed"),
                        QStringLiteral("Could not relaunch as root:\n") +
                            (error.empty() ? relaunch_failure(code) : qs(error)));
}

void DudiridApp::install_deps() {
    if (!ctx_.dialogs->ask_yes_no(
            QStringLiteral("Install tor + torsocks"),
            QStringLiteral(
                "This will run:\n\nsudo apt update\nsudo apt install tor torsocks -y\n\nProceed?")))
        return;
    log_main(QStringLiteral("[install] Running apt update/install…"));
    QString result = qs(apt_install_tor_bundle());
    log_main(result.isEmpty() ? QStringLiteral("[install] done.") : result);
    check_deps(false);
}

void DudiridApp::restart_tor() {
    log_main(QStringLiteral("[tor] Restarting tor service…"));
    log_main(qs(systemctl_restart("tor")));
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

void DudiridApp::reap_later() {
    if (pending_children() == 0)
        return;
    if (reaper_ == nullptr) {
        reaper_ = new QTimer(root);
        reaper_->setInterval(200);
        QObject::connect(reaper_, &QTimer::timeout, root, [this] {
            reap_children();
            if (pending_children() == 0)
                reaper_->stop();
        });
    }
    reaper_->start();
}

}  // namespace dudirid
