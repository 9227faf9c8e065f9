/*
 * Watches a child process from the event loop and reports its outcome once. A notifier on an exit
 * descriptor, or a timer where there is none, leads to check(), which reaps the child, stops the
 * watch and calls back.
 */
#include "app/exit_watch.hpp"

#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include "system/child.hpp"
#include "system/failure.hpp"

namespace dudirid {

ExitWatch::ExitWatch(pid_t pid, std::function<void(const Outcome&)> ended, QObject* parent,
                     Method method)
    : QObject(parent), pid_(pid), ended_(std::move(ended)) {
    if (method == Method::Descriptor)
        fd_ = open_exit_descriptor(pid_);
    if (fd_ >= 0) {
        method_ = Method::Descriptor;
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { check(); });
    } else {
        // Also reached when the descriptor could not be opened: the child is then polled five
        // times a second.
        timer_ = new QTimer(this);
        timer_->setInterval(200);
        connect(timer_, &QTimer::timeout, this, [this] { check(); });
        timer_->start();
    }
}

ExitWatch::~ExitWatch() {
    stop();
}

void ExitWatch::stop() {
    if (notifier_ != nullptr)
        notifier_->setEnabled(false);
    if (timer_ != nullptr)
        timer_->stop();
    if (fd_ >= 0) {
        ::close(fd_);
        // check() and the destructor both come here; -1 keeps the second call from closing a
        // number reused since.
        fd_ = -1;
    }
}

void ExitWatch::check() {
    if (done_)
        return;
    Outcome outcome;
    try {
        if (!reap_if_ended(pid_, outcome.code))
            return;
    } catch (const Failure& e) {
        outcome.error = e.what();
    }
    done_ = true;
    // Stopped before the call: the caller may open a modal dialog, whose
    // event loop would otherwise see the ended child again and again.
    stop();
    ended_(outcome);
}

}  // namespace dudirid
