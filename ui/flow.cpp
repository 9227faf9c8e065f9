/*
 * Runs a flow's steps in order: advance() loops over GUI steps and returns when it has handed a
 * work step to worker_, whose end comes back through work_ended() and re-enters the loop. Log
 * lines cross from the worker in Shared, under its mutex. A flow that ends, fails or is abandoned
 * is cleared away in finish(). The flags for a running, held or GUI step tell abandon() whether it
 * may finish at once or must leave that to the code still under way.
 */
#include "ui/flow.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <mutex>

#include "system/cancellation.hpp"
#include "ui/dialogs.hpp"
#include "ui/qt_text.hpp"

namespace dudirid {

// The lines of the step under way, on their way to the GUI thread.
struct WorkContext::Shared {
    FlowRunner* runner = nullptr;
    std::mutex mutex;
    QStringList lines;
    // A call to take them is on its way: a burst of lines costs one.
    bool posted = false;
};

void WorkContext::line(const std::string& text) const {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->lines << qs(text);
        // Three lines written before the GUI thread wakes make one call: the first finds posted
        // false and sets it, the other two only add to the list, and take_lines() takes all three.
        post = !shared_->posted;
        shared_->posted = true;
    }
    if (post) {
        FlowRunner* runner = shared_->runner;
        QMetaObject::invokeMethod(
            runner, [runner] { runner->take_lines(); }, Qt::QueuedConnection);
    }
}

bool WorkContext::canceled() const {
    // Without a cancellation, as in a step that is not cancelable, this is false.
    return cancel_ && cancel_->canceled();
}

Flow& Flow::then(std::function<bool()> step) {
    steps_.push_back({std::move(step), {}, {}});
    return *this;
}

Flow& Flow::work(WorkNames names, std::function<void(WorkContext&)> step) {
    steps_.push_back({{}, std::move(names), std::move(step)});
    return *this;
}

Flow& Flow::lines_to(std::function<void(const QStringList&)> sink) {
    sink_ = std::move(sink);
    return *this;
}

Flow& Flow::finally(std::function<void()> done) {
    finally_ = std::move(done);
    return *this;
}

FlowRunner::FlowRunner(Dialogs& dialogs, QObject* parent)
    : QObject(parent), dialogs_(dialogs), shared_(std::make_shared<WorkContext::Shared>()) {
    shared_->runner = this;
}

FlowRunner::~FlowRunner() {
    abandoned_ = true;
    // The worker then waits for the step under way.
    worker_.interrupt();
}

bool FlowRunner::start(Flow flow) {
    if (busy())
        return false;
    flow_ = std::make_unique<Flow>(std::move(flow));
    next_ = 0;
    abandoned_ = false;
    emit busy_changed(true);
    // May run the whole flow, its finally included, if it has no work step; true then means
    // started, not still running.
    advance();
    return true;
}

void FlowRunner::advance() {
    while (flow_ != nullptr && !working_) {
        if (abandoned_ || next_ >= flow_->steps_.size()) {
            finish();
            return;
        }
        const Flow::Step& step = flow_->steps_[next_++];
        if (step.work) {
            start_work(step);
            return;
        }
        bool go_on = false;
        // Tells abandon(), which may be called from a dialog's event loop inside the step, not to
        // destroy the flow whose function is still executing.
        in_gui_step_ = true;
        try {
            go_on = step.gui();
        } catch (const std::exception& e) {
            in_gui_step_ = false;
            fail(e.what());
            return;
        }
        in_gui_step_ = false;
        // Ends the flow without an error dialog; its finally still runs.
        if (!go_on) {
            finish();
            return;
        }
    }
}

void FlowRunner::start_work(const Flow::Step& step) {
    // What the steps before drew is on the screen before the work begins.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // After the layout requests, because laying out can ask for repaints of its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    WorkContext context;
    context.shared_ = shared_;
    // Whatever the step throws ends the flow once it is back here.
    auto body = [work = step.work, context](const Cancellation* cancel) mutable {
        // Set on the body's own copy of the context, since the cancellation belongs to this run.
        context.cancel_ = cancel;
        try {
            work(context);
        } catch (...) {
            // Handed back as a value, because an exception that escapes a thread's function ends
            // the program.
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    auto ended = [this](std::exception_ptr error) { work_ended(std::move(error)); };
    try {
        names_ = step.names;
        // Only a cancelable step has a cancellation to watch.
        if (step.names.cancelable)
            worker_.run([body](const Cancellation& cancel) mutable { return body(&cancel); },
                        ended);
        else
            worker_.run([body]() mutable { return body(nullptr); }, ended);
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    // Set only after run() has returned, so a failed start leaves no working_ behind to keep
    // busy() true.
    working_ = true;
    emit work_changed(true);
}

void FlowRunner::work_ended(std::exception_ptr error) {
    // Collects the last lines before any later step runs; a queued call that arrives afterwards
    // finds the list empty and does nothing.
    take_lines();
    working_ = false;
    emit work_changed(false);
    if (held_) {
        ended_while_held_ = true;
        held_error_ = error;
        return;
    }
    go_on_after(error);
}

void FlowRunner::go_on_after(std::exception_ptr error) {
    // An abandoned flow drops its error without a dialog, and advance() then finishes it.
    if (error && !abandoned_) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            fail(e.what());
            return;
        } catch (...) {
            fail("An unknown failure ended the work.");
            return;
        }
    }
    advance();
}

void FlowRunner::take_lines() {
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        lines.swap(shared_->lines);
        // Reset under the same lock as the swap: a line added in between would otherwise wait with
        // no call on its way.
        shared_->posted = false;
    }
    // Called with the mutex free, so the worker can add lines while the sink draws.
    if (!lines.isEmpty() && flow_ != nullptr && !abandoned_ && flow_->sink_)
        flow_->sink_(lines);
}

void FlowRunner::fail(const char* message) {
    if (!abandoned_ && flow_ != nullptr)
        dialogs_.error(flow_->failed_, QString::fromUtf8(message));
    // After the dialog closes, so the flow still counts as busy while the error is shown.
    finish();
}

void FlowRunner::finish() {
    // Moved out first: busy() turns false, so the finally function can start another flow, while
    // `done` keeps that function alive until it returns.
    std::unique_ptr<Flow> done = std::move(flow_);
    next_ = 0;
    const bool ended_by_itself = !abandoned_;
    abandoned_ = false;
    if (ended_by_itself && done != nullptr && done->finally_)
        done->finally_();
    // Unless the last step started the next flow.
    if (!busy())
        emit busy_changed(false);
}

void FlowRunner::cancel() {
    // The flow is not marked abandoned, so its next step still runs and can react to the
    // cancellation.
    if (working_)
        worker_.interrupt();
}

void FlowRunner::hold() {
    held_ = true;
}

void FlowRunner::release() {
    held_ = false;
    if (!ended_while_held_)
        return;
    ended_while_held_ = false;
    // The stored error is emptied before the flow goes on, since a later step may be held in its
    // turn.
    go_on_after(std::exchange(held_error_, nullptr));
}

void FlowRunner::abandon() {
    if (flow_ == nullptr)
        return;
    abandoned_ = true;
    worker_.interrupt();
    // A GUI step, or a step that ended while the window asked, goes no
    // further once it returns.
    if (!working_ && !ended_while_held_ && !in_gui_step_)
        finish();
}

}  // namespace dudirid
