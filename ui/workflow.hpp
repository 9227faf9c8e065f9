#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/files.hpp"
#include "system/paths.hpp"
#include "system/text.hpp"
#include "system/tor_check.hpp"
#include "ui/flow.hpp"
#include "ui/live_files.hpp"
#include "ui/page_services.hpp"

namespace dudirid {

class Dialogs;

// One change of a live file, as data: its texts and where its new bytes
// come from. The workflow runs the steps every change shares: tor's check
// of the new text (torrc), the question, the backup, the write, its log
// line, tor's restart and following tor until it is back.
struct LiveChange {
    const LiveFile* file = nullptr;
    // The error dialog's title when a step fails: "Save failed".
    QString failed;
    // Before anything else, on the GUI thread: false ends the change there
    // (it says why itself). A throw shows `failed`.
    std::function<bool()> first = {};
    // The question before anything is backed up or written.
    QString ask_title;
    QString ask_text;
    // The backup's label: "prewrite".
    const char* backup_label = "";
    // Logged once the live file is written.
    QString done;
    // The new bytes, from exactly one of these: as they are (the editor's
    // text); a template read as text when it is written; or made from the
    // live file's bytes as they are (on the worker thread; it must touch
    // nothing else), which are read before tor's check and again after the
    // backup.
    std::optional<std::string> bytes = std::nullopt;
    std::string template_path = {};
    std::function<std::string(const std::string& live)> edit = {};
    // With the live text read for tor's check (an `edit` of torrc), on the
    // GUI thread before the check: false ends the change there (it says why
    // itself). Not called when that read failed.
    std::function<bool(const std::string& live)> first_live = {};
    // With the live text read after the backup, on the GUI thread: false
    // ends the change there, with nothing written.
    std::function<bool(const std::string& live)> confirm = {};
    // Backs up and writes in one call instead (the Backups window's
    // restore), telling the backup's path as soon as it exists.
    std::function<WriteOutcome(const std::string& bytes,
                               const std::function<void(const std::string&)>& backed_up)>
        commit = {};
    // After a change that went through (and tor's restart).
    std::function<void()> succeeded = {};
    // After tor's restart, with whether systemctl restarted it.
    std::function<void(bool restarted)> restarted = {};
    // However it ended.
    std::function<void()> finished = {};
};

// A command's output lines into the flow's log as they come (an
// OutputLines), and once it has ended its result text, when those lines do
// not already say it (it printed nothing, or the runner could not run it).
class CommandLog {
  public:
    explicit CommandLog(const WorkContext& work);
    void operator()(std::string_view line);
    void finish(const std::string& text);

  private:
    const WorkContext& work_;
    std::string shown_;
    bool any_ = false;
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

// The changes the pages make, each a description of its own steps.
namespace live_changes {

// "Save to Live": the editor's text with a line feed added. `not_utf8`,
// the lines of the file as loaded that had bytes that are not UTF-8, are
// named in the question: those bytes are written as U+FFFD.
LiveChange save_to_live(const LiveFile& file, std::string text,
                        const std::vector<NumberedLine>& not_utf8 = {});
// "Restore Defaults": the stock template, as read.
LiveChange restore_defaults(const LiveFile& file, const Paths& paths, Dialogs& dialogs);
// "Append to Live torrc": the marked block with the hash that `hash` makes
// (on the GUI thread, first; it may throw) added after the live text;
// `appended` hears of a block that went in.
LiveChange append_block(const Paths& paths, Dialogs& dialogs, std::function<std::string()> hash,
                        std::function<void()> appended, std::function<void(const QString&)> log);
// The Backups window's "Restore this backup": `bytes`, the backup's content
// as compared, put back over the live file of `file`; `when` and `label`
// name the backup.
LiveChange restore_backup(const LiveFile& file, const Paths& paths, std::string name,
                          std::string bytes, const QString& when, const QString& label);
// The Bridges page's "Apply": `block` (of `bridges` bridge lines) in place
// of the program's bridges block of the live torrc, or after its text;
// `outside`, the bridge lines torrc has outside that block, are named in the
// question. A block that cannot be placed is left alone before any
// question: `unplaced` hears why, naming its lines.
LiveChange apply_bridges(std::string block, std::size_t bridges,
                         const std::vector<std::string>& outside,
                         std::function<void(const QString&)> unplaced);
// The Bridges page's "Turn off": the program's bridges block out of the
// live torrc; a torrc without one is left alone, as `log` says, and one
// whose block cannot be placed as for apply_bridges.
LiveChange turn_off_bridges(std::function<void(const QString&)> log,
                            std::function<void(const QString&)> unplaced);

}  // namespace live_changes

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
