/*
 * Fills two script templates with Tor's control password, writes the results as runnable copies,
 * runs them for a short test and deletes them on request. The widgets are made by build(), which
 * the methods that touch them call first. Each button leads to a method that gives up while
 * another flow is busy. Generating, resetting and reporting go straight to dialogs and the log,
 * while a test run is put together as a flow whose steps share one heap object and whose output
 * lines land in the same log.
 */
#include "tabs/plugins_tab.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "system/child.hpp"
#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/plugin_run.hpp"
#include "system/text.hpp"
#include "ui/dialogs.hpp"
#include "ui/flow.hpp"
#include "ui/log_view.hpp"
#include "ui/qt_text.hpp"
#include "ui/widgets.hpp"

namespace dudirid {

namespace {

// The marker in the templates that gives way to the password. It is matched exactly, case
// included, so the templates and this constant must change together.
const QString TOKEN = QStringLiteral("lmfo-uvjwqxqm");

}  // namespace

// One of the two plugins: its template, its generated copy and how it runs.
struct PluginsTab::PluginSide {
    // Used for messages only; the files are found through the two paths below. The python flag
    // decides whether a run looks for an interpreter and the stem module first.
    QString name;  // "rotate-ip.py"
    std::string template_path;
    std::string copy_path;
    bool python;
};

// Makes no widgets: password_entry_ and log_ are set in build(), so a new method that uses either
// must call build() before it does.
PluginsTab::PluginsTab(QWidget* parent, PageServices services,
                       std::function<QString()> control_password, Settings settings)
    : QWidget(parent),
      services_(std::move(services)),
      control_password_(std::move(control_password)),
      settings_(std::move(settings)) {}

void PluginsTab::build() {
    if (built_)
        return;
    // Set before the cards are made, so that a nested or repeated call returns at once and does
    // not add a second set of cards.
    built_ = true;
    QVBoxLayout* layout = make_tab_content(this, 10);
    QWidget* content = layout->parentWidget();

    layout->addWidget(make_heading_card(content));
    layout->addWidget(make_password_card(content));
    layout->addWidget(make_actions_card(content));
    // The stretch of 1 hands the spare height to the log; the cards above are added without one.
    layout->addWidget(make_output_card(content), 1);
    // Qt keeps children added to an already visible widget hidden until they are shown, and
    // build() may run while the page is on screen.
    show_late_children(this);
}

// What the page is for.
QFrame* PluginsTab::make_heading_card(QWidget* content) {
    Card heading_card = make_card(content);
    auto* heading_layout = column_layout(heading_card.inner, 4);
    heading_layout->addWidget(make_heading(heading_card.inner, QStringLiteral("Plugins")), 0,
                              Qt::AlignLeft);
    heading_layout->addWidget(
        make_label(
            heading_card.inner,
            QStringLiteral("Defaults are templates only. Dudirid generates runnable copies in "
                           "plugins/.\nUse this tab to build, test-run, and reset plugins."),
            "Muted"),
        0, Qt::AlignLeft);
    return heading_card.outer;
}

// The control password the plugins are made with.
QFrame* PluginsTab::make_password_card(QWidget* content) {
    Card pass_card = make_card(content);
    auto* pass_layout = row_layout(pass_card.inner, 0);
    pass_layout->addWidget(make_label(
        pass_card.inner, QStringLiteral("Tor Control Password (must match torrc):"), "Muted"));
    pass_layout->addSpacing(10);
    // Kept as a member because gen_plugin() reads the password from this field at the moment of
    // generating.
    password_entry_ = new QLineEdit(pass_card.inner);
    password_entry_->setObjectName(QStringLiteral("pluginPassword"));
    password_entry_->setEchoMode(QLineEdit::Password);
    password_entry_->setAccessibleName(QStringLiteral("Plugin control password"));
    // 28 characters wide, plus the frame and text margins of the field.
    password_entry_->setFixedWidth(
        QFontMetrics(password_entry_->font()).horizontalAdvance(u'0') * 28 + 16);
    pass_layout->addWidget(password_entry_);
    pass_layout->addSpacing(6);
    pass_layout->addWidget(make_show_toggle(pass_card.inner, password_entry_,
                                            QStringLiteral("Show plugin control password")));
    pass_layout->addSpacing(10);
    QPushButton* copy_button =
        make_button(pass_card.inner, QStringLiteral("Use password from Edit tab"));
    pass_layout->addWidget(copy_button);
    pass_layout->addStretch(1);
    connect(copy_button, &QPushButton::clicked, this, [this] { sync_pass(); });
    return pass_card.outer;
}

// Generate, test-run and reset.
QFrame* PluginsTab::make_actions_card(QWidget* content) {
    Card action_card = make_card(content);
    auto* action_layout = row_layout(action_card.inner, 8);
    QPushButton* gen_py =
        make_button(action_card.inner, QStringLiteral("Generate rotate-ip.py"), "Accent");
    QPushButton* gen_sh =
        make_button(action_card.inner, QStringLiteral("Generate rotate-ip.sh"), "Accent");
    QPushButton* run_py = make_button(action_card.inner, QStringLiteral("Test-run rotate-ip.py"));
    QPushButton* run_sh = make_button(action_card.inner, QStringLiteral("Test-run rotate-ip.sh"));
    QPushButton* reset =
        make_button(action_card.inner, QStringLiteral("Reset plugins to defaults"), "Danger");
    for (QPushButton* b : {gen_py, gen_sh, run_py, run_sh, reset})
        action_layout->addWidget(b);
    action_layout->addStretch(1);
    connect(gen_py, &QPushButton::clicked, this, [this] { gen_rotate_py(); });
    connect(gen_sh, &QPushButton::clicked, this, [this] { gen_rotate_sh(); });
    connect(run_py, &QPushButton::clicked, this, [this] { run_rotate_py(); });
    connect(run_sh, &QPushButton::clicked, this, [this] { run_rotate_sh(); });
    connect(reset, &QPushButton::clicked, this, [this] { reset_plugins(); });
    return action_card.outer;
}

// What the plugins printed.
QFrame* PluginsTab::make_output_card(QWidget* content) {
    Card output = make_card(content);
    auto* output_layout = column_layout(output.inner, 0);
    log_ = new LogView(output.inner, services_.colors, 14);
    log_->setObjectName(QStringLiteral("pluginLog"));
    log_->setAccessibleName(QStringLiteral("Plugin log"));
    output_layout->addWidget(log_);
    return output.outer;
}

void PluginsTab::log_plugins(const QString& msg) {
    build();
    log_->add_line(msg);
}

// Replaces whatever was typed in the field. The busy check is in sync_pass(), not here.
void PluginsTab::set_password(const QString& password) {
    build();
    password_entry_->setText(password);
}

// Asks the callback for the password at each click, so the field gets a one-time copy: later edits
// at the source do not follow until the button is pressed again.
void PluginsTab::sync_pass() {
    if (services_.flows.busy())
        return;
    set_password(stripped(control_password_()));
}

// One pass from left to right over the template, copying the text between markers and putting the
// password in place of each. With M as the marker, "a=M;b=M" and the password "xy" give
// "a=xy;b=xy". Text without a marker comes back unchanged. Inserted text is not searched again, so
// a password that contains the marker can neither loop nor be expanded twice.
QString PluginsTab::fill_password_token(const QString& text, const QString& password) {
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    for (;;) {
        qsizetype at = text.indexOf(TOKEN, from, Qt::CaseSensitive);
        if (at < 0)
            break;
        out += QStringView(text).mid(from, at - from);
        out += password;
        // Counts in the source text, not in the output: a marker of 5 characters found at index 4
        // moves the search on to 9, whatever the password's length.
        from = at + TOKEN.size();
    }
    // The rest after the last marker, or the whole text when there was none.
    out += QStringView(text).mid(from);
    return out;
}

// Returned by value, so that the steps of a run can keep their own copy after the click handler
// has ended.
PluginsTab::PluginSide PluginsTab::side_of(bool python) const {
    const Paths& p = services_.paths;
    if (python)
        return {QStringLiteral("rotate-ip.py"), p.DEFAULT_ROTATE_PY,
                join_path(p.PLUGINS_DIR, "rotate-ip.py"), true};
    return {QStringLiteral("rotate-ip.sh"), p.DEFAULT_ROTATE_SH,
            join_path(p.PLUGINS_DIR, "rotate-ip.sh"), false};
}

void PluginsTab::gen_rotate_py() {
    gen_plugin(side_of(true));
}

void PluginsTab::gen_rotate_sh() {
    gen_plugin(side_of(false));
}

// Checks the template and the password before anything is written, so a refusal leaves an earlier
// copy as it was. The log line follows only when the whole write succeeded.
void PluginsTab::gen_plugin(const PluginSide& side) {
    build();
    if (services_.flows.busy())
        return;
    if (!path_exists(side.template_path)) {
        services_.dialogs.error(
            QStringLiteral("Missing defaults"),
            QStringLiteral("Default plugin template not found:\n") + qs(side.template_path));
        return;
    }
    const QString password = stripped(password_entry_->text());
    if (password.isEmpty()) {
        services_.dialogs.error(QStringLiteral("Missing password"),
                                QStringLiteral("Enter the Tor Control Password first."));
        return;
    }
    const bool made = run_or_report(services_.dialogs, QStringLiteral("Generate failed"), [&] {
        // The templates keep the password on one comment line of their own
        // file; a line break would turn the rest of it into script code.
        for (QChar c : password) {
            // Thrown inside the guarded block, so a bad password is handled like a failed read or
            // write, and before either is tried.
            if (c == u'\n' || c == u'\r' || c == QChar(0))
                throw Failure(
                    "The control password contains a line break or a NUL character, which a plugin "
                    "cannot hold safely. Choose a password without them.");
        }
        std::string text = read_text_file(side.template_path);
        QString filled = fill_password_token(QString::fromStdString(text), password);
        // Mode 0700 because the copy holds the password in plain text and is a script: the owner
        // may read, change and execute it, others nothing.
        write_private_file(side.copy_path, filled.toStdString(), 0700);
    });
    if (made)
        log_plugins(QStringLiteral("[gen] Created ") + qs(side.copy_path));
}

// Deletes the generated copies only, after a yes. A failed deletion ends the reset there, so the
// first copy may be gone while the second remains, and the closing log line is left out.
void PluginsTab::reset_plugins() {
    build();
    if (services_.flows.busy())
        return;
    const std::string& dir = services_.paths.PLUGINS_DIR;
    const QString question =
        QStringLiteral(
            "Delete the generated plugins?\n\n%1\n%2\n\nThe templates in defaults/ stay; "
            "you can generate new copies at any time.")
            .arg(qs(join_path(dir, "rotate-ip.py")), qs(join_path(dir, "rotate-ip.sh")));
    if (!services_.dialogs.ask_yes_no(QStringLiteral("Reset plugins"), question))
        return;
    for (const char* name : {"rotate-ip.py", "rotate-ip.sh"}) {
        std::string path = join_path(dir, name);
        // A copy that was never generated is skipped, not an error, so resetting twice works.
        if (!path_exists(path))
            continue;
        if (::unlink(path.c_str()) != 0) {
            // Saved first, as building the dialog's texts may make calls that change errno.
            const int err = errno;
            services_.dialogs.error(QStringLiteral("Reset failed"), qs(errno_text(err, path)));
            return;
        }
        log_plugins(QStringLiteral("[reset] removed ") + qs(path));
    }
    log_plugins(QStringLiteral("[reset] plugins cleared. Re-generate using the buttons above."));
}

void PluginsTab::run_rotate_py() {
    run_plugin(side_of(true));
}

void PluginsTab::run_rotate_sh() {
    run_plugin(side_of(false));
}

// Looks the interpreter up anew on each call and asks it on the caller's thread, whereas
// run_plugin() does the same inside a work step.
bool PluginsTab::plugin_python_can_import(const QString& name) {
    return python_can_import(which_path(settings_.python), name.toStdString());
}

// Needs a generated copy, then lines up the steps: announce, for Python look up the interpreter
// and stem, run for the test window, report the stop, collect leftover children. They are handed
// over together at the end.
void PluginsTab::run_plugin(const PluginSide& side) {
    build();
    if (services_.flows.busy())
        return;
    if (!path_exists(side.copy_path)) {
        services_.dialogs.error(QStringLiteral("Missing plugin"),
                                QStringLiteral("Generate %1 first.").arg(side.name));
        return;
    }
    struct Run {
        std::vector<std::string> argv;
        bool has_stem = true;
    };
    // Shared because the steps outlive this function, and the command written by the lookup must
    // be the one the run step reads.
    const auto run = std::make_shared<Run>();
    // The shell plugin's command; for the Python one the lookup below replaces it.
    run->argv = {"bash", side.copy_path};
    Flow flow(QStringLiteral("Run failed"));
    flow.lines_to([this](const QStringList& lines) { log_->add_lines(lines); });
    flow.then([this, side] {
        log_plugins(QStringLiteral("[run] %1 (will run for 5 seconds then stop)…").arg(side.name));
        return true;
    });
    if (side.python) {
        // One lookup per run: the interpreter that says it has stem is the
        // one that runs the plugin.
        flow.work({QStringLiteral("Asking Python for its stem module…"),
                   QStringLiteral("Python's look for its stem module")},
                  [run, python = settings_.python, copy = side.copy_path](WorkContext&) {
                      // Works on captured copies of the setting and the path, so this step does
                      // not touch the page's members.
                      const std::string found = which_path(python);
                      run->has_stem = python_can_import(found, "stem");
                      // The interpreter's option must stand before the script; after it, Python
                      // would pass it to the plugin as an argument.
                      run->argv = {found, PYTHON_ISOLATED, copy};
                  });
        flow.then([this, run] {
            if (!run->has_stem)
                log_plugins(QStringLiteral(
                    "[warn] Python module 'stem' not found. Install with:\n  pip3 install stem"));
            return run->has_stem;
        });
    }
    flow.work({QStringLiteral("Test-running ") + side.name + QStringLiteral("…"),
               QStringLiteral("The test-run of ") + side.name, true},
              [run, window = settings_.test_window](WorkContext& work) {
                  // Cancellation is passed as a function, so test_run() can ask for the current
                  // state during the run instead of getting one answer at the start.
                  test_run(
                      run->argv, window, [&work] { return work.canceled(); },
                      [&work](const std::string& line) { work.line(line); });
              })
        .then([this] {
            log_plugins(QStringLiteral("[run] stopped (test window)."));
            return true;
        })
        .finally([this] { reap_later(); });
    services_.flows.start(std::move(flow));
}

// Collects ended child processes that are still pending after a run; uncollected, they would stay
// as zombies while the program lives. The timer is made once, reused by later runs and owned by
// the page. A sole child that ends 450 ms after the start is collected at the third tick, at 600
// ms, and the timer then stops.
void PluginsTab::reap_later() {
    if (pending_children() == 0)
        return;
    if (reaper_ == nullptr) {
        reaper_ = new QTimer(this);
        reaper_->setInterval(200);
        connect(reaper_, &QTimer::timeout, this, [this] {
            reap_children();
            if (pending_children() == 0)
                reaper_->stop();
        });
    }
    // On a timer that is already running this only begins the 200 ms interval again, so runs in
    // quick succession share one timer.
    reaper_->start();
}

}  // namespace dudirid
