#include "ui/workflow.hpp"

#include <memory>

#include "system/backups.hpp"
#include "system/bridge_lines.hpp"
#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/marked_blocks.hpp"
#include "system/text.hpp"
#include "system/tor_check.hpp"
#include "system/tor_ops.hpp"
#include "ui/dialogs.hpp"
#include "ui/qt_text.hpp"

namespace dudirid {

namespace live_text {

QString backup_created(const LiveFile& file, const std::string& path) {
    return qs(file.tag) + QStringLiteral(" Backup created: ") + qs(path);
}

QString written_in_place(const LiveFile& file, const std::string& reason) {
    return qs(file.tag) + u' ' + qs(file.shown) + QStringLiteral(" was written in place: ") +
           qs(reason) + u'.';
}

QString restart_failed(int rc) {
    return QStringLiteral("[tor] Restart failed (rc=") + QString::number(rc) + QStringLiteral(").");
}

}  // namespace live_text

WorkNames reading(const QString& what) {
    return {QStringLiteral("Reading ") + what + QStringLiteral("…"),
            QStringLiteral("The read of ") + what};
}

namespace {

// How the busy line and the question on closing name each step.
WorkNames checking(const QString& which) {
    return {QStringLiteral("tor is checking ") + which + QStringLiteral("…"),
            QStringLiteral("tor's check of ") + which, true};
}
WorkNames backing_up(const LiveFile& file) {
    return {QStringLiteral("Backing up ") + qs(file.shown) + QStringLiteral("…"),
            QStringLiteral("The backup of ") + qs(file.shown)};
}
WorkNames writing(const LiveFile& file) {
    return {QStringLiteral("Writing ") + qs(file.shown) + QStringLiteral("…"),
            QStringLiteral("The write of ") + qs(file.shown)};
}
WorkNames putting_back(const LiveFile& file) {
    return {QStringLiteral("Putting the backup back over ") + qs(file.shown) + QStringLiteral("…"),
            QStringLiteral("The restore of ") + qs(file.shown)};
}
WorkNames restarting() {
    return {QStringLiteral("Restarting tor…"), QStringLiteral("The restart of tor")};
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// sudo refused tor's check (and would refuse the next step alike).
bool refused(const TorVerdict& verdict) {
    return verdict.state == TorVerdict::State::failed && sudo_refused(verdict.failure);
}

// The same lines, whatever white space ends each.
bool same_lines(const std::string& a, const std::string& b) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t from = 0;
        for (;;) {
            const std::size_t end = text.find('\n', from);
            out.push_back(rstrip(std::string_view(text).substr(from, end - from)));
            if (end == std::string::npos)
                return out;
            from = end + 1;
        }
    };
    return lines(a) == lines(b);
}

}  // namespace

CommandLog::CommandLog(const WorkContext& work) : work_(work) {}

void CommandLog::operator()(std::string_view line) {
    if (any_)
        shown_ += '\n';
    shown_.append(line);
    any_ = true;
    work_.line(std::string(line));
}

void CommandLog::finish(const std::string& text) {
    if (text.empty() || (any_ && same_lines(shown_, text)))
        return;
    // The result adds lines to those shown (sudo's refusal, then the hint
    // to run as admin): only those.
    if (any_ && text.starts_with(shown_ + '\n')) {
        work_.line(text.substr(shown_.size() + 1));
        return;
    }
    // Nothing came (systemctl's "(rc=…)" line, the runner's failure text),
    // or something else than what the result says.
    work_.line(text);
}

LiveFileWorkflow::LiveFileWorkflow(const Paths& paths, Dialogs& dialogs, FlowRunner& runner,
                                   Hooks hooks)
    : paths_(paths), dialogs_(dialogs), runner_(runner), hooks_(std::move(hooks)) {}

void LiveFileWorkflow::log(const QString& message) const {
    if (hooks_.log_main)
        hooks_.log_main(message);
}

Flow LiveFileWorkflow::new_flow(const QString& failed) const {
    Flow flow(failed);
    flow.lines_to([this](const QStringList& lines) {
        for (const QString& line : lines)
            log(line);
    });
    return flow;
}

namespace {

// What the steps of one change find out, for the steps after them.
struct ChangeState {
    std::optional<std::string> candidate;  // the text tor checks
    std::optional<std::string> read;       // the live text it was made from
    TorVerdict verdict;
    bool canceled = false;
    std::string live;  // the live text read after the backup
};

}  // namespace

bool LiveFileWorkflow::change(LiveChange description) {
    if (runner_.busy())
        return false;
    const auto c = std::make_shared<const LiveChange>(std::move(description));
    const auto state = std::make_shared<ChangeState>();
    const LiveFile& file = *c->file;
    const Paths paths = paths_;
    const std::string live_path = paths_.*file.path;
    Flow flow = new_flow(c->failed);
    if (c->first)
        flow.then([c] { return c->first(); });

    if (file.restarts_tor) {
        // tor checks the text as it would be written. One that cannot be made
        // now is not checked: the write below reports why.
        if (c->bytes) {
            state->candidate = c->bytes;
        } else {
            const QString source =
                c->edit ? qs(file.shown) : QStringLiteral("defaults/") + qs(file.name);
            flow.work(reading(source), [c, state, live_path](WorkContext&) {
                try {
                    if (c->edit) {
                        state->read = read_live_bytes(live_path);
                        state->candidate = c->edit(*state->read);
                    } else {
                        state->candidate = read_text_file(c->template_path);
                    }
                } catch (const Failure& e) {
                    // Unless sudo refused: the backup would only ask again.
                    if (sudo_refused(e.what()))
                        throw;
                }
            });
            if (c->first_live)
                flow.then([c, state] { return !state->read || c->first_live(*state->read); });
        }
        flow.work(checking(QStringLiteral("the new torrc")),
                  [state, paths, limit = check_limit_](WorkContext& work) {
                      if (!state->candidate)
                          return;
                      state->verdict =
                          check_torrc_text(paths, *state->candidate, limit, work.cancellation());
                      state->canceled = work.canceled();
                  });
        flow.then([this, c, state] {
            if (!state->candidate)
                return true;
            if (state->canceled) {
                log(qs(live_text::CHECK_CANCELED));
                return false;
            }
            // sudo refused the check: every later step would only ask again.
            if (refused(state->verdict)) {
                dialogs_.error(c->failed, qs(state->verdict.failure));
                return false;
            }
            if (state->verdict.state == TorVerdict::State::rejected) {
                if (dialogs_.ask_yes_no(qs(tor_check_text::REJECTED_TITLE),
                                        qs(tor_check_text::write_anyway_question(state->verdict))))
                    return true;
                log(qs(tor_check_text::NOT_WRITTEN));
                return false;
            }
            log(qs(tor_check_text::before_change(state->verdict)));
            // A text that keeps tor busy that long is not one to start it with.
            return state->verdict.state != TorVerdict::State::timed_out;
        });
    }

    flow.then([this, c] { return dialogs_.ask_yes_no(c->ask_title, c->ask_text); });
    if (!c->commit)
        flow.work(backing_up(file), [c, paths, live_path](WorkContext& work) {
            const std::string backup = backup_file(paths, live_path, c->backup_label);
            work.line(utf8(live_text::backup_created(*c->file, backup)));
        });
    if (c->edit) {
        flow.work(reading(qs(file.shown)),
                  [state, live_path](WorkContext&) { state->live = read_live_bytes(live_path); });
        if (c->confirm)
            flow.then([c, state] { return c->confirm(state->live); });
    }
    flow.work(c->commit ? putting_back(file) : writing(file), [c, state, paths,
                                                               live_path](WorkContext& work) {
        const std::string bytes = c->bytes           ? *c->bytes
                                  : c->edit          ? c->edit(state->live)
                                  : state->candidate ? *state->candidate
                                                     : read_text_file(c->template_path);
        const WriteOutcome wrote =
            c->commit ? c->commit(bytes,
                                  [&](const std::string& backup) {
                                      work.line(utf8(live_text::backup_created(*c->file, backup)));
                                  })
                      : write_protected_file(paths, live_path, bytes);
        work.line(utf8(c->done));
        if (wrote.in_place)
            work.line(utf8(live_text::written_in_place(*c->file, wrote.reason)));
    });
    if (file.restarts_tor) {
        const std::shared_ptr<const bool> restarted = add_restart(flow);
        if (c->restarted)
            flow.then([c, restarted] {
                c->restarted(*restarted);
                return true;
            });
    }
    if (c->succeeded)
        flow.then([c] {
            c->succeeded();
            return true;
        });
    if (c->finished)
        flow.finally([c] { c->finished(); });
    return runner_.start(std::move(flow));
}

std::shared_ptr<const bool> LiveFileWorkflow::add_restart(Flow& flow) const {
    const auto restarted = std::make_shared<bool>(false);
    // On the GUI thread, as the work step starts: the window notes which
    // tor runs before this restart.
    flow.then([this] {
        if (hooks_.tor_changed.restarting)
            hooks_.tor_changed.restarting();
        return true;
    });
    flow.work(restarting(), [restarted](WorkContext& work) {
        CommandLog lines(work);
        const RestartResult r = systemctl_restart("tor", std::ref(lines));
        lines.finish(r.text);
        // Only a restart that worked is followed until tor is back; after
        // one that failed the tor that answers is the one never restarted.
        if (!r.ok())
            work.line(utf8(live_text::restart_failed(r.rc)));
        *restarted = r.ok();
    });
    flow.then([this, restarted] {
        hooks_.tor_changed(*restarted);
        return true;
    });
    return restarted;
}

bool LiveFileWorkflow::restart_tor() {
    const auto state = std::make_shared<ChangeState>();
    const Paths paths = paths_;
    Flow flow = new_flow(QStringLiteral("Restart failed"));
    // A torrc tor refuses would leave the machine without tor after the
    // restart; while the old one still runs, the user may keep it.
    flow.work(checking(QStringLiteral("the live torrc")),
              [state, paths, limit = check_limit_](WorkContext& work) {
                  state->verdict = check_live_torrc(paths, limit, work.cancellation());
                  state->canceled = work.canceled();
              });
    flow.then([this, state] {
        const TorVerdict& verdict = state->verdict;
        if (state->canceled) {
            log(qs(live_text::CHECK_CANCELED));
            return false;
        }
        if (verdict.state == TorVerdict::State::rejected) {
            if (!dialogs_.ask_yes_no(qs(tor_check_text::LIVE_REJECTED_TITLE),
                                     qs(tor_check_text::restart_anyway_question(verdict)))) {
                log(qs(tor_check_text::restart_canceled("/etc/tor/torrc")));
                return false;
            }
        } else if (verdict.state != TorVerdict::State::accepted) {
            log(qs(tor_check_text::before_change(verdict)));
            // A check tor did not finish in time, or one sudo refused: the
            // restart would only wait or ask again.
            if (verdict.state == TorVerdict::State::timed_out || refused(verdict))
                return false;
        }
        log(qs(live_text::RESTARTING));
        return true;
    });
    add_restart(flow);
    return runner_.start(std::move(flow));
}

bool LiveFileWorkflow::check_text(std::string text, std::function<void(const TorVerdict*)> show) {
    const auto state = std::make_shared<ChangeState>();
    state->candidate = std::move(text);
    const Paths paths = paths_;
    Flow flow = new_flow(QStringLiteral("Check failed"));
    flow.then([show] {
        show(nullptr);
        return true;
    });
    flow.work(checking(QStringLiteral("the editor's torrc")),
              [state, paths, limit = check_limit_](WorkContext& work) {
                  state->verdict =
                      check_torrc_text(paths, *state->candidate, limit, work.cancellation());
                  state->canceled = work.canceled();
              });
    flow.then([this, state, show] {
        if (state->canceled) {
            log(qs(live_text::CHECK_CANCELED));
            return false;
        }
        log(qs(tor_check_text::editor_check(state->verdict)));
        show(&state->verdict);
        return true;
    });
    return runner_.start(std::move(flow));
}

bool LiveFileWorkflow::install(const QString& title, std::vector<std::string> packages,
                               std::function<void()> done) {
    QString listed;
    for (std::size_t i = 0; i < packages.size(); ++i)
        listed += (i == 0                     ? QString()
                   : i + 1 == packages.size() ? QStringLiteral(" and ")
                                              : QStringLiteral(", ")) +
                  qs(packages[i]);
    QString command;
    for (const std::string& package : packages)
        command += qs(package) + u' ';
    Flow flow = new_flow(QStringLiteral("Install failed"));
    flow.then([this, title, command] {
            return dialogs_.ask_yes_no(title, QStringLiteral("This will run:\n\nsudo apt "
                                                             "update\nsudo apt install ") +
                                                  command + QStringLiteral("-y\n\nProceed?"));
        })
        .then([this] {
            log(QStringLiteral("[install] Running apt update/install…"));
            return true;
        })
        .work({QStringLiteral("Installing ") + listed + QStringLiteral(" with apt…"),
               QStringLiteral("The install of ") + listed},
              [packages = std::move(packages)](WorkContext& work) {
                  // apt's lines go to the log as apt prints them.
                  CommandLog lines(work);
                  const std::string result = apt_install_packages(packages, std::ref(lines));
                  if (result.empty())
                      work.line("[install] done.");
                  else
                      lines.finish(result);
              });
    if (done)
        flow.then([done = std::move(done)] {
            done();
            return true;
        });
    return runner_.start(std::move(flow));
}

namespace live_changes {

LiveChange save_to_live(const LiveFile& file, std::string text,
                        const std::vector<NumberedLine>& not_utf8) {
    const QString name = qs(file.name);
    const QString shown = qs(file.shown);
    QString ask = QStringLiteral("Backup current ") + name +
                  QStringLiteral(" and write editor content to ") + shown + u'?';
    if (!not_utf8.empty()) {
        ask += QStringLiteral(
            "\n\nThese lines had bytes that are not UTF-8 when loaded; they are "
            "written with U+FFFD (\uFFFD) in their place:");
        for (const NumberedLine& line : not_utf8)
            ask += QStringLiteral("\nLine ") + QString::number(line.line_no) +
                   QStringLiteral(": ") + qs(line.text);
    }
    return {.file = &file,
            .failed = QStringLiteral("Save failed"),
            .ask_title = QStringLiteral("Write live ") + name,
            .ask_text = ask,
            .backup_label = "prewrite",
            .done = qs(file.tag) + QStringLiteral(" Wrote live ") + shown,
            .bytes = std::move(text)};
}

LiveChange restore_defaults(const LiveFile& file, const Paths& paths, Dialogs& dialogs) {
    const QString name = qs(file.name);
    const QString shown = qs(file.shown);
    const std::string template_path = paths.*file.template_path;
    return {.file = &file,
            .failed = QStringLiteral("Restore failed"),
            // Before any question, and outside the failure dialog.
            .first =
                [template_path, &dialogs] {
                    if (path_exists(template_path))
                        return true;
                    dialogs.error(
                        QStringLiteral("Missing defaults"),
                        QStringLiteral("Default template not found:\n") + qs(template_path));
                    return false;
                },
            .ask_title = QStringLiteral("Restore Default ") + name,
            .ask_text = QStringLiteral("This will overwrite live ") + shown +
                        QStringLiteral(" with defaults/") + name +
                        QStringLiteral(" (after backup).\nProceed?"),
            .backup_label = "prerestore",
            .done = qs(file.tag) + QStringLiteral(" Restored defaults -> live ") + shown,
            .template_path = template_path};
}

LiveChange append_block(const Paths& paths, Dialogs& dialogs, std::function<std::string()> hash,
                        std::function<void()> appended, std::function<void(const QString&)> log) {
    // The block is made from the hash on the GUI thread before the worker
    // reads it.
    const auto block = std::make_shared<std::string>();
    return {.file = &LIVE_TORRC,
            .failed = QStringLiteral("Append failed"),
            .first =
                [block, hash] {
                    *block = std::string(CONTROL_BLOCK.begin) + "\nHashedControlPassword " +
                             hash() + "\nCookieAuthentication 0\n";
                    return true;
                },
            .ask_title = QStringLiteral("Append custom block"),
            .ask_text = QStringLiteral("This will append a custom block to ") +
                        qs(paths.TORRC_PATH) + QStringLiteral(" and restart tor.\nProceed?"),
            .backup_label = "preappend",
            .done = QStringLiteral("[torrc] Appended Dudirid custom configuration block."),
            .edit = [block](const std::string& live) { return dudirid::appended(live, *block); },
            .confirm =
                [&dialogs, log](const std::string& live) {
                    // A marker that is not alone on its line may be one too.
                    const BlockPlace place = find_block(live, CONTROL_BLOCK);
                    if ((!place.found && place.unplaced.empty()) ||
                        dialogs.ask_yes_no(QStringLiteral("Block exists"),
                                           QStringLiteral("A Dudirid custom block already exists "
                                                          "in torrc.\nAppend another anyway?")))
                        return true;
                    log(QStringLiteral("[torrc] Append canceled (block already exists)."));
                    return false;
                },
            .succeeded = std::move(appended)};
}

LiveChange restore_backup(const LiveFile& file, const Paths& paths, std::string name,
                          std::string bytes, const QString& when, const QString& label) {
    QString question = QStringLiteral("Put the ") + qs(file.name) + QStringLiteral(" backup of ") +
                       when + QStringLiteral(" (") + label + QStringLiteral(") back over ") +
                       qs(file.shown) + QStringLiteral("?\nThe live file is backed up first.");
    if (file.restarts_tor)
        question += QStringLiteral(" tor is restarted afterwards.");
    return {.file = &file,
            .failed = QStringLiteral("Restore failed"),
            .ask_title = QStringLiteral("Restore backup"),
            .ask_text = question,
            .done = qs(file.tag) + QStringLiteral(" Restored live ") + qs(file.shown) +
                    QStringLiteral(" from backup of ") + when + u'.',
            .bytes = std::move(bytes),
            .commit = [paths, name](const std::string& compared,
                                    const std::function<void(const std::string&)>& backed_up) {
                return dudirid::restore_backup(paths, name, compared, backed_up);
            }};
}

namespace {

QString bridges_count(std::size_t n) {
    return QString::number(n) + (n == 1 ? QStringLiteral(" bridge") : QStringLiteral(" bridges"));
}

// Whether the live torrc's bridges block can be placed; when not, nothing
// is asked or written and `unplaced` hears which lines are in the way.
std::function<bool(const std::string&)> bridges_block_placed(
    std::function<void(const QString&)> unplaced) {
    return [unplaced = std::move(unplaced)](const std::string& live) {
        const BlockPlace place = find_block(live, BRIDGES_BLOCK);
        if (place.unplaced.empty())
            return true;
        unplaced(qs(unplaced_text(place, BRIDGES_BLOCK)));
        return false;
    };
}

}  // namespace

LiveChange apply_bridges(std::string block, std::size_t bridges,
                         const std::vector<std::string>& outside,
                         std::function<void(const QString&)> unplaced) {
    QString ask = QStringLiteral("This will write ") + bridges_count(bridges) +
                  QStringLiteral(" into ") + qs(LIVE_TORRC.shown) +
                  QStringLiteral(" (after backup) and restart tor.");
    if (!outside.empty()) {
        ask += QStringLiteral("\n\nThese lines outside the program's block stay and apply too:");
        for (const std::string& line : outside)
            ask += u'\n' + qs(line);
    }
    ask += QStringLiteral("\nProceed?");
    const auto placed = bridges_block_placed(std::move(unplaced));
    return {.file = &LIVE_TORRC,
            .failed = QStringLiteral("Apply failed"),
            .ask_title = QStringLiteral("Apply bridges"),
            .ask_text = ask,
            .backup_label = "prebridges",
            .done = QStringLiteral("[torrc] Bridges applied: ") + bridges_count(bridges) + u'.',
            .edit = [block = std::move(block)](
                        const std::string& live) { return with_block(live, BRIDGES_BLOCK, block); },
            .first_live = placed,
            .confirm = placed};
}

LiveChange turn_off_bridges(std::function<void(const QString&)> log,
                            std::function<void(const QString&)> unplaced) {
    const auto placed = bridges_block_placed(std::move(unplaced));
    return {.file = &LIVE_TORRC,
            .failed = QStringLiteral("Turn off failed"),
            .ask_title = QStringLiteral("Turn off bridges"),
            .ask_text = QStringLiteral("This will remove the bridges block from ") +
                        qs(LIVE_TORRC.shown) +
                        QStringLiteral(" (after backup) and restart tor.\nProceed?"),
            .backup_label = "prebridges",
            .done = QStringLiteral("[torrc] Bridges turned off."),
            .edit = [](const std::string& live) { return without_block(live, BRIDGES_BLOCK); },
            .first_live =
                [log = std::move(log), placed](const std::string& live) {
                    if (!placed(live))
                        return false;
                    if (find_block(live, BRIDGES_BLOCK).found)
                        return true;
                    log(QStringLiteral("[torrc] No bridges block in ") + qs(LIVE_TORRC.shown) +
                        QStringLiteral(": nothing to turn off."));
                    return false;
                },
            .confirm = placed};
}

}  // namespace live_changes

}  // namespace dudirid
