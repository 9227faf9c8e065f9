// Work beside the GUI thread: one run at a time, the newest wanted.
#include "ui/off_thread.hpp"

#include <QMetaObject>
#include <system_error>

namespace dudirid {

OffThread::OffThread(QObject* parent) : QObject(parent) {}

OffThread::~OffThread() {
    cancel();
    // The end it posts meanwhile goes with this object's pending events.
    join();
}

void OffThread::join() {
    if (thread_.joinable())
        thread_.join();
}

void OffThread::ask(Job job) {
    job.number = ++asked_;
    if (running_) {
        waiting_ = std::move(job);
        return;
    }
    waiting_.reset();
    start(std::move(job));
}

void OffThread::start(Job job) {
    join();
    thread_ = std::thread(
        [this, work = std::move(job.work), cancel = job.cancel, number = job.number]() mutable {
            work(cancel.get());
            QMetaObject::invokeMethod(
                this, [this, number] { ended(number); }, Qt::QueuedConnection);
        });
    running_ = true;
    running_number_ = job.number;
    running_cancel_ = std::move(job.cancel);
    running_deliver_ = std::move(job.deliver);
}

void OffThread::ended(std::uint64_t number) {
    if (!running_ || number != running_number_)
        return;
    join();
    running_ = false;
    running_cancel_.reset();
    std::function<void()> deliver = std::move(running_deliver_);
    running_deliver_ = nullptr;
    // The delivery may ask for the next run itself, which then starts at
    // once and is newer than any that waited.
    if (number == asked_)
        deliver();
    deliver = nullptr;
    if (!running_ && waiting_) {
        Job next = std::move(*waiting_);
        waiting_.reset();
        try {
            start(std::move(next));
        } catch (const std::system_error&) {
            // No thread to be had: that run is dropped as a canceled one.
        }
    }
}

void OffThread::cancel() {
    ++asked_;
    waiting_.reset();
    interrupt();
}

void OffThread::interrupt() {
    if (running_cancel_)
        running_cancel_->cancel();
}

}  // namespace dudirid
