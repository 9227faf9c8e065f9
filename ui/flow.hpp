#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/off_thread.hpp"

// The flow runner: long work as named steps, questions on the GUI thread
// and work off it, one flow at a time, with its busy state and Cancel.
namespace dudirid {

class Cancellation;
class Dialogs;

// How the window names a step of work while it runs.
struct WorkNames {
    // The busy line: "Installing tor and torsocks with apt…".
    QString doing;
    // The question on closing: "The install of tor and torsocks" (is still
    // running. Quit anyway?).
    QString what;
    // The busy line offers Cancel, which ends the step at once.
    bool cancelable = false;
};

// What a step of work has on the worker thread.
class WorkContext {
  public:
    // A line for the flow's log (UTF-8). Lines reach the GUI thread in order,
    // as they come, and all before the step's end.
    void line(const std::string& text) const;
    // Set on a cancelable step: canceled once the user pressed Cancel (or
    // the window is closing). A wait on a child watches its descriptor.
    const Cancellation* cancellation() const { return cancel_; }
    bool canceled() const;

  private:
    friend class FlowRunner;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    const Cancellation* cancel_ = nullptr;  // the run's own, while it runs
};

// One handler's steps, in order. A GUI step runs on the GUI thread and may
// ask the user; one that returns false ends the flow. A work step runs on
// the worker thread and must not touch widgets: what it finds goes into
// state the later steps share (captured by value), and what it reports goes
// through WorkContext::line. A failure in any step (a thrown exception)
// ends the flow with the error dialog titled `failed`; what was done before
// stays done.
class Flow {
  public:
    explicit Flow(QString failed = QString()) : failed_(std::move(failed)) {}

    Flow& then(std::function<bool()> step);
    Flow& work(WorkNames names, std::function<void(WorkContext&)> step);
    // Where the work steps' lines go (the main log, the plugin log).
    Flow& lines_to(std::function<void(const QStringList&)> sink);
    // Runs once the flow has ended, however it ended (not when the window
    // is closing).
    Flow& finally(std::function<void()> done);

  private:
    friend class FlowRunner;
    struct Step {
        std::function<bool()> gui;
        WorkNames names;
        std::function<void(WorkContext&)> work;
    };
    QString failed_;
    std::vector<Step> steps_;
    std::function<void(const QStringList&)> sink_;
    std::function<void()> finally_;
};

// Runs one flow at a time: its GUI steps in order on the GUI thread, its
// work steps off it (through OffThread) while the event loop keeps turning.
// Nothing else about the window is held here: the window's busy state
// follows the signals.
class FlowRunner : public QObject {
    Q_OBJECT
    friend class WorkContext;

  public:
    explicit FlowRunner(Dialogs& dialogs, QObject* parent = nullptr);
    // Cancels a cancelable step, runs no later step, and waits for the step
    // under way: a backup, a write or apt ends whole.
    ~FlowRunner() override;
    FlowRunner(const FlowRunner&) = delete;
    FlowRunner& operator=(const FlowRunner&) = delete;

    // Whether a flow runs (its work, a question it asks, or a step it left
    // to end when it was abandoned).
    bool busy() const { return flow_ != nullptr || working_; }
    // Starts `flow` unless one runs: its first steps, up to the first work
    // step, run before this returns. False when one runs (nothing starts).
    bool start(Flow flow);

    // The work step under way, if any.
    bool working() const { return working_; }
    const WorkNames& step() const { return names_; }
    // Ends the step under way when it is cancelable; the flow's next step
    // sees it canceled and says so.
    void cancel();

    // While held, a flow whose step has ended waits before it goes on (the
    // window asks about closing meanwhile).
    void hold();
    void release();
    // The flow ends here: a cancelable step is canceled, a step under way
    // is left to end, and no later step runs.
    void abandon();

  signals:
    void busy_changed(bool busy);
    // A work step started (`working`) or ended; its names in step().
    void work_changed(bool working);

  private:
    void advance();
    void start_work(const Flow::Step& step);
    void work_ended(std::exception_ptr error);
    void go_on_after(std::exception_ptr error);
    void take_lines();
    void fail(const char* message);
    void finish();

    Dialogs& dialogs_;
    std::unique_ptr<Flow> flow_;
    std::size_t next_ = 0;
    bool in_gui_step_ = false;
    bool abandoned_ = false;
    bool working_ = false;
    WorkNames names_;
    std::shared_ptr<WorkContext::Shared> shared_;
    bool held_ = false;
    // A step that ended while held: its result, once released.
    bool ended_while_held_ = false;
    std::exception_ptr held_error_;
    // Last: it goes first, waiting for the step under way.
    OffThread worker_;
};

}  // namespace dudirid
