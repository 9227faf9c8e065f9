#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "system/files.hpp"
#include "system/marked_blocks.hpp"
#include "system/paths.hpp"
#include "system/tor_check.hpp"
#include "ui/flow.hpp"
#include "ui/live_files.hpp"
#include "ui/page_services.hpp"

// The one workflow of every change to tor and its live files: tor's check
// of the new text, the question, the backup, the protected write, its log
// line, tor's restart and what follows it. The changes themselves are
// described beside the pages that make them.
namespace dudirid {

class Dialogs;

// Where a change's new bytes come from: exactly one of these.
namespace source {

// As they are (the editor's text).
struct Given {
    std::string bytes;
};
// A template, read as text for tor's check and again when it is written.
struct Template {
    std::string path;
};
// Made from the live file's bytes as they are, on the worker thread (it
// must touch nothing else): the live file is read before tor's check and
// again after the backup.
struct Edit {
    std::function<std::string(const std::string& live)> make;
};

// What a change does to its marked block of torrc.
enum class BlockAction {
    put,     // in place of the block, or after the text when it has none
    add,     // after the text, whatever is there already
    remove,  // out of the text
};
// A marked block of torrc (system/marked_blocks.*), changed as an edit of
// the live file; its rules say when nothing is asked or written.
struct Block {
    BlockMarkers markers;
    BlockAction action;
    // The block as written, markers included (put, add): made once on the
    // GUI thread as the change starts, before any question; a throw ends
    // the change with its error dialog.
    std::function<std::string()> text = {};
    // put, remove: the block cannot be placed (read before tor's check and
    // again after the backup): nothing is asked or written, and this hears
    // why, naming the lines in the way.
    std::function<void(const QString& why)> unplaced = {};
    // remove: torrc has no such block (read before tor's check): nothing is
    // asked or written.
    std::function<void()> absent = {};
    // add: torrc has one already, or a line that names a marker (read after
    // the backup): true adds another, false ends the change unwritten.
    std::function<bool()> again = {};
};
// The backup `name`, as the user saw it compared, put back over the live
// file: the live file is backed up and written in one call.
struct Backup {
    std::string name;
    std::string compared;
};

}  // namespace source

using NewBytes =
    std::variant<source::Given, source::Template, source::Edit, source::Block, source::Backup>;

// Work after tor's restart, with whether systemctl restarted it: `work` on
// the worker thread (it may wait for tor, or read what only root reads),
// then `deliver` on the GUI thread. Either may be empty; after_restart()
// makes one whose work hands a result over.
struct AfterRestart {
    WorkNames names = {};
    std::function<void(WorkContext&, bool restarted)> work = {};
    std::function<void(bool restarted)> deliver = {};
};

// `work`'s result handed to `deliver` (which is not called when `work`
// threw: the change then ends with its error dialog).
template <class Result>
AfterRestart after_restart(WorkNames names,
                           std::function<Result(WorkContext&, bool restarted)> work,
                           std::function<void(Result, bool restarted)> deliver) {
    const auto result = std::make_shared<std::optional<Result>>();
    return {std::move(names),
            [result, work = std::move(work)](WorkContext& context, bool restarted) {
                result->emplace(work(context, restarted));
            },
            [result, deliver = std::move(deliver)](bool restarted) {
                if (*result)
                    deliver(std::move(**result), restarted);
            }};
}

// One change of a live file: its texts, where its new bytes come from and
// the page's own steps. The workflow runs, in this order: `first`; for a
// file that restarts tor, tor's check of the new text; the question; the
// backup; the write and its log line; for a file that restarts tor, the
// restart (the window told right before systemctl runs) and
// `after_restart`; then `succeeded`, and `finished` however it ended.
struct LiveChange {
    const LiveFile* file = nullptr;
    // The error dialog's title when a step fails: "Save failed".
    QString failed;
    // The question before anything is backed up or written.
    QString ask_title;
    QString ask_text;
    // The backup's label: "prewrite" (a Backup source has its own).
    const char* backup_label = "";
    // Logged once the live file is written.
    QString done;
    NewBytes bytes;

    // Before anything else, on the GUI thread: false ends the change there
    // (it says why itself). A throw shows `failed`.
    std::function<bool()> first = {};
    AfterRestart after_restart = {};
    // On the GUI thread, after a change that went through (and its restart).
    std::function<void()> succeeded = {};
    // On the GUI thread, however it ended.
    std::function<void()> finished = {};
};

// Runs every change of a live file, tor's restart and tor's checks, each as
// one flow of steps that keeps the window answering.
class LiveFileWorkflow {
  public:
    struct Hooks {
        std::function<void(const QString&)> log_main;
        // Right before systemctl restarts tor, and once tor was changed
        // (`restarted`: and restarted, so it is followed until a new tor is
        // back). Either may be empty.
        TorChanges tor_changed = {};
    };
    LiveFileWorkflow(const Paths& paths, Dialogs& dialogs, FlowRunner& runner, Hooks hooks);

    const Paths& paths() const { return paths_; }
    Dialogs& dialogs() const { return dialogs_; }
    FlowRunner& runner() const { return runner_; }
    void log(const QString& message) const;

    // Each starts a flow and returns at its first wait; false when another
    // flow runs (nothing starts).
    bool change(LiveChange change);
    // "Restart tor service": tor's check of the live torrc, then the restart.
    bool restart_tor();
    // "Check": tor's verdict on `text`, logged and handed to `show` (null
    // first, while tor checks; not called when the check is canceled).
    bool check_text(std::string text, std::function<void(const TorVerdict*)> show);
    // "Install": after the question `title`, apt update, then apt install -y
    // `packages`, apt's lines into the main log as apt prints them; `done`
    // once apt has ended, however it ended.
    bool install(const QString& title, std::vector<std::string> packages,
                 std::function<void()> done);

    // How long tor's check may take (TOR_CHECK_LIMIT; tests shorten it).
    void set_tor_check_limit(std::chrono::seconds limit) { check_limit_ = limit; }

    // The restart and what follows it, as the last steps of `flow`; the
    // flag says, once the restart has run, whether systemctl restarted tor.
    std::shared_ptr<const bool> add_restart(Flow& flow) const;
    // A flow whose work lines go to the main log.
    Flow new_flow(const QString& failed) const;

  private:
    Paths paths_;
    Dialogs& dialogs_;
    FlowRunner& runner_;
    Hooks hooks_;
    std::chrono::seconds check_limit_ = TOR_CHECK_LIMIT;
};

// How the busy line and the question on closing name a step that reads
// `what` ("/etc/tor/torrc").
WorkNames reading(const QString& what);

// The texts every change shares.
namespace live_text {

inline constexpr const char* CHECK_CANCELED = "[torrc] Check canceled: nothing was written.";
inline constexpr const char* RESTARTING = "[tor] Restarting tor service…";

// "[torrc] Backup created: {path}"
QString backup_created(const LiveFile& file, const std::string& path);
// "[torrc] /etc/tor/torrc was written in place: {reason}."
QString written_in_place(const LiveFile& file, const std::string& reason);
// "[tor] Restart failed (rc={rc})."
QString restart_failed(int rc);

}  // namespace live_text

}  // namespace dudirid
