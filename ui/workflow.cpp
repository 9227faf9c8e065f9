/*
 * Puts together the flows that change a live file, restart tor, check the editor's text and
 * install packages with apt. A method only lines up the steps and hands them to the runner.
 * Questions to the user go into `then` steps, where false ends the flow; reading, writing, tor's
 * check and commands go into `work` steps. Since the steps run after they are built, they hold
 * copies or shared state, and what one step finds out is left there for the next.
 */
#include "ui/workflow.hpp"

#include <memory>

#include "system/backups.hpp"
#include "system/command.hpp"
#include "system/failure.hpp"
#include "system/files.hpp"
#include "system/marked_blocks.hpp"
#include "system/tor_check.hpp"
#include "system/tor_ops.hpp"
#include "ui/command_log.hpp"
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
    // The third value is set for tor's check alone, the one kind of step here that uses the work's
    // cancellation.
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

}  // namespace

LiveFileWorkflow::LiveFileWorkflow(const Paths& paths, Dialogs& dialogs, FlowRunner& runner,
                                   Hooks hooks)
    : paths_(paths), dialogs_(dialogs), runner_(runner), hooks_(std::move(hooks)) {}

void LiveFileWorkflow::log(const QString& message) const {
    if (hooks_.log_main)
        hooks_.log_main(message);
}

Flow LiveFileWorkflow::new_flow(const QString& failed) const {
    Flow flow(failed);
    // The flow calls back into this object, so the workflow must outlive the flows it starts.
    flow.lines_to([this](const QStringList& lines) {
        for (const QString& line : lines)
            log(line);
    });
    return flow;
}

namespace {

// What the steps of one change find out, for the steps after them.
struct ChangeState {
    // Stays empty when the text could not be made; the check and the look at its verdict are then
    // skipped.
    std::optional<std::string> candidate;  // the text tor checks
    std::optional<std::string> read;       // the live text it was made from
    TorVerdict verdict;
    bool canceled = false;
    std::string live;   // the live text read after the backup
    std::string block;  // a Block source's block, as written
};

// A change's source as the steps see it: the new bytes made from the live
// text (an Edit or a Block), and a Block's rules on the live text read
// before tor's check (`looked`) and after the backup (`confirm`), each on
// the GUI thread; false ends the change there, with nothing written.
struct LiveEdit {
    // Can run twice in one change, for tor's check and for the write, so its result should depend
    // only on `live` and on what earlier steps fixed.
    std::function<std::string(const std::string& live)> make;
    std::function<bool(const std::string& live)> looked;
    std::function<bool(const std::string& live)> confirm;
};

// Whether `block` can be placed in `live`; when not, its `unplaced` hears
// why.
bool block_placed(const source::Block& block, const std::string& live) {
    // An empty reason counts as placed even when no block was found, so a caller that needs an
    // existing block looks at `found` itself.
    const BlockPlace place = find_block(live, block.markers);
    if (place.unplaced.empty())
        return true;
    if (block.unplaced)
        block.unplaced(qs(unplaced_text(place, block.markers)));
    return false;
}

// Chooses by the block's action how the live text is changed and which rules guard it. The lambdas
// outlive this call, so they take copies; `state` is shared because its block is filled in by a
// step that runs later.
LiveEdit block_edit(const source::Block& block, const std::shared_ptr<ChangeState>& state) {
    const BlockMarkers markers = block.markers;
    switch (block.action) {
        case source::BlockAction::put:
            return {[markers, state](const std::string& live) {
                        return with_block(live, markers, state->block);
                    },
                    [block](const std::string& live) { return block_placed(block, live); },
                    [block](const std::string& live) { return block_placed(block, live); }};
        // In `looked`, a block that is not there ends the change, and `absent` is told. `confirm`
        // only looks at the placement again.
        case source::BlockAction::remove:
            return {[markers](const std::string& live) { return without_block(live, markers); },
                    [block](const std::string& live) {
                        if (!block_placed(block, live))
                            return false;
                        if (find_block(live, block.markers).found)
                            return true;
                        if (block.absent)
                            block.absent();
                        return false;
                    },
                    [block](const std::string& live) { return block_placed(block, live); }};
        // Adding has no rule before tor's check, so `looked` stays empty; a block that is there
        // already is a matter for `confirm`.
        case source::BlockAction::add:
            break;
    }
    return {[state](const std::string& live) { return appended(live, state->block); },
            {},
            [block](const std::string& live) {
                // A marker that is not alone on its line may be one too.
                const BlockPlace place = find_block(live, block.markers);
                // Goes on without asking when the live text has no such block. When one is there,
                // or a marker is out of place, `again` decides; without an `again` the change goes
                // on.
                return (!place.found && place.unplaced.empty()) || !block.again || block.again();
            }};
}

}  // namespace

// Lines up the whole change: the source's text, tor's check, the user's yes, the backup, a second
// read, the write and the restart. The check and the restart are there only for a file that
// restarts tor, the second read only for an Edit or a Block. Returns the runner's answer to the
// start.
bool LiveFileWorkflow::change(LiveChange description) {
    // Left before anything is built, so none of the callbacks run, `finished` included.
    if (runner_.busy())
        return false;
    // The steps share this description. `from_template` and `backup` point into it, so a step that
    // uses one of them must capture `c` too, or the pointer could outlive what it points to.
    const auto c = std::make_shared<const LiveChange>(std::move(description));
    const auto state = std::make_shared<ChangeState>();
    const LiveFile& file = *c->file;
    const Paths paths = paths_;
    const std::string live_path = paths_.*file.path;
    const auto* given = std::get_if<source::Given>(&c->bytes);
    const auto* from_template = std::get_if<source::Template>(&c->bytes);
    const auto* backup = std::get_if<source::Backup>(&c->bytes);
    const auto* block = std::get_if<source::Block>(&c->bytes);
    std::optional<LiveEdit> edit;
    if (const auto* e = std::get_if<source::Edit>(&c->bytes))
        edit = LiveEdit{e->make, {}, {}};
    else if (block)
        edit = block_edit(*block, state);
    // The bytes as they are, when the source gives them.
    std::optional<std::string> bytes;
    // A Given and a Backup have their bytes now; for the other sources `bytes` stays empty and the
    // steps make or read the text.
    if (given)
        bytes = given->bytes;
    else if (backup)
        bytes = backup->compared;

    Flow flow = new_flow(c->failed);
    if (c->first)
        flow.then([c] { return c->first(); });
    // Comes after `first`, which can still end the change, and before the check, as both the check
    // and the write build on state->block.
    if (block && block->text)
        flow.then([state, text = block->text] {
            state->block = text();
            return true;
        });

    if (file.restarts_tor) {
        // tor checks the text as it would be written. One that cannot be made
        // now is not checked: the write below reports why.
        if (bytes) {
            state->candidate = bytes;
        } else {
            const QString what =
                edit ? qs(file.shown) : QStringLiteral("defaults/") + qs(file.name);
            flow.work(reading(what), [edit, from_template, c, state, live_path](WorkContext&) {
                try {
                    if (edit) {
                        // Kept before `make` runs, so `looked` can judge the live text even if
                        // `make` then fails.
                        state->read = read_live_bytes(live_path);
                        state->candidate = edit->make(*state->read);
                    } else {
                        state->candidate = read_text_file(from_template->path);
                    }
                } catch (const Failure& e) {
                    // Unless sudo refused: the backup would only ask again.
                    if (sudo_refused(e.what()))
                        throw;
                }
            });
            if (edit && edit->looked)
                flow.then([looked = edit->looked, state] {
                    return !state->read || looked(*state->read);
                });
        }
        flow.work(checking(QStringLiteral("the new torrc")),
                  [state, paths, limit = check_limit_](WorkContext& work) {
                      if (!state->candidate)
                          return;
                      state->verdict =
                          check_torrc_text(paths, *state->candidate, limit, work.cancellation());
                      // Noted here because the next step has no work context to ask.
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
            // An accepted text goes on from here, and so does one whose check failed for a reason
            // other than sudo; a timeout ends the change.
            log(qs(tor_check_text::before_change(state->verdict)));
            // A text that keeps tor busy that long is not one to start it with.
            return state->verdict.state != TorVerdict::State::timed_out;
        });
    }

    flow.then([this, c] { return dialogs_.ask_yes_no(c->ask_title, c->ask_text); });
    // A restore gets no backup step: restore_backup() reports the one it makes through the
    // callback given to it below.
    if (!backup)
        flow.work(backing_up(file), [c, paths, live_path](WorkContext& work) {
            const std::string made = backup_file(paths, live_path, c->backup_label);
            work.line(utf8(live_text::backup_created(*c->file, made)));
        });
    if (edit) {
        // Read again because the question may have stood open for a while: the edit is made from
        // the file as it is now. If a line was added meanwhile, `make` gets the text with that
        // line, which it did not have when it made the text for tor's check.
        flow.work(reading(qs(file.shown)),
                  [state, live_path](WorkContext&) { state->live = read_live_bytes(live_path); });
        // The block's rules are asked of the fresh text, which may have gained or lost markers. A
        // no leaves the backup made and the file unwritten.
        if (edit->confirm)
            flow.then([confirm = edit->confirm, state] { return confirm(state->live); });
    }
    flow.work(backup ? putting_back(file) : writing(file),
              [c, state, paths, live_path, bytes, edit, from_template, backup](WorkContext& work) {
                  // The first that fits: bytes given, an edit of the fresh text, the template text
                  // tor checked, or the template read now. The last serves a file that tor is not
                  // restarted for, and one whose earlier read failed; a second failure is not
                  // caught here.
                  const std::string written = bytes  ? *bytes
                                              : edit ? edit->make(state->live)
                                              : state->candidate
                                                  ? *state->candidate
                                                  : read_text_file(from_template->path);
                  const WriteOutcome wrote =
                      backup ? restore_backup(
                                   paths, backup->name, written,
                                   [&](const std::string& made) {
                                       work.line(utf8(live_text::backup_created(*c->file, made)));
                                   })
                             : write_protected_file(paths, live_path, written);
                  work.line(utf8(c->done));
                  if (wrote.in_place)
                      work.line(utf8(live_text::written_in_place(*c->file, wrote.reason)));
              });
    if (file.restarts_tor) {
        // False until the restart step has run, so the steps below read it through the pointer
        // when they run, not here.
        const std::shared_ptr<const bool> restarted = add_restart(flow);
        const AfterRestart& after = c->after_restart;
        if (after.work)
            flow.work(after.names, [c, restarted](WorkContext& work) {
                c->after_restart.work(work, *restarted);
            });
        if (after.deliver)
            flow.then([c, restarted] {
                c->after_restart.deliver(*restarted);
                return true;
            });
    }
    // A failed restart only logs a line and lets the flow go on, so `succeeded` speaks for the
    // write and not for the restart.
    if (c->succeeded)
        flow.then([c] {
            c->succeeded();
            return true;
        });
    if (c->finished)
        flow.finally([c] { c->finished(); });
    return runner_.start(std::move(flow));
}

// Appends three steps to `flow`: the notice before, the restart, and the notice after, which is
// given whether or not it worked. The result is shared, since the pointer is returned before the
// restart has run.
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

// Restarts tor without changing a file, after a check of the live torrc. An accepted torrc leads
// to the restart without a question; a rejected one needs the user's yes.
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
            // Neither accepted nor rejected: the outcome is logged, and a check that failed for a
            // reason other than sudo does not hold up the restart.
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

// Checks a text without writing it to the live file. `show` is called with null before the check
// and with the verdict after it; when the check is canceled the second call does not come.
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
        // The pointer leads into the state the steps share, so `show` must not keep it past the
        // call.
        show(&state->verdict);
        return true;
    });
    return runner_.start(std::move(flow));
}

// Both texts are built before the list is moved into the work step. Packages a, b and c give
// `listed` as "a, b and c" and `command` as "a b c ", whose last space parts it from the "-y" that
// follows.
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
    // An error text from apt is logged and does not end the flow, so `done` runs after a failed
    // install too and is not told the outcome.
    if (done)
        flow.then([done = std::move(done)] {
            done();
            return true;
        });
    return runner_.start(std::move(flow));
}

}  // namespace dudirid
