#include "ui/exit_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>
#include <QTimer>

#include "system/child.hpp"
#include "system/failure.hpp"
#include "system/fd.hpp"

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

namespace {
// Enough for the last lines of a failed start, which say why.
constexpr std::size_t kTailBytes = 16 * 1024;
// Reads in one go: a pipe's worth, so that a writer that never pauses
// neither holds the event loop nor keeps finish() from returning.
constexpr int kReadsAtOnce = 16;
}  // namespace

StreamTail::StreamTail(int fd, QObject* parent) : QObject(parent), fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        for (int i = 0; i < kReadsAtOnce && read_some(); ++i) {
        }
    });
}

StreamTail::~StreamTail() {
    notifier_->setEnabled(false);
    ::close(fd_);
}

bool StreamTail::read_some() {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        // At the end (every writer has gone) or on an error the loop stops
        // looking; a pipe with nothing in it now is looked at again.
        if (n == 0 || errno != EAGAIN)
            notifier_->setEnabled(false);
        return false;
    }
    // Where it went before: the terminal or the session's log.
    write_all(STDERR_FILENO, std::string_view(buf, static_cast<std::size_t>(n)));
    tail_.append(buf, static_cast<std::size_t>(n));
    if (tail_.size() > 2 * kTailBytes)
        tail_.erase(0, tail_.size() - kTailBytes);
    return true;
}

std::string StreamTail::finish() {
    for (int i = 0; i < kReadsAtOnce && read_some(); ++i) {
    }
    notifier_->setEnabled(false);
    if (tail_.size() > kTailBytes)
        tail_.erase(0, tail_.size() - kTailBytes);
    return tail_;
}

}  // namespace dudirid
