#pragma once

// Watching a child process from the event loop, beside ui/socket_watch.hpp:
// its end (ExitWatch) and what it writes to a pipe (StreamTail).

#include <sys/types.h>

#include <QObject>
#include <functional>
#include <string>

class QSocketNotifier;
class QTimer;

namespace dudirid {

// Tells the event loop's owner once that a child process has ended, without
// a thread and without blocking: the loop watches the child's pidfd, or,
// where the kernel has none, looks every 200 ms. The child is reaped here, so
// nothing else may wait for it meanwhile.
class ExitWatch : public QObject {
  public:
    enum class Method { Descriptor, Polling };
    // What `ended` is told: the child's status as a command result code
    // (minus the signal number for a child ended by a signal), or why the
    // status could not be read.
    struct Outcome {
        int code = 0;
        std::string error;  // non-empty when the status is lost; code is then 0
    };
    ExitWatch(pid_t pid, std::function<void(const Outcome&)> ended, QObject* parent,
              Method method = Method::Descriptor);
    ~ExitWatch() override;
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // The way it actually watches: Polling also when no pidfd could be had.
    Method method() const { return method_; }

  private:
    void check();
    void stop();

    pid_t pid_;
    std::function<void(const Outcome&)> ended_;
    Method method_ = Method::Polling;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* timer_ = nullptr;
    bool done_ = false;
};

// Reads what a child writes into a pipe as it comes, without blocking the
// event loop, passes it on to the program's own standard error, and keeps
// its last part, which tells why the child failed.
class StreamTail : public QObject {
  public:
    // Takes the pipe's reading end.
    StreamTail(int fd, QObject* parent);
    ~StreamTail() override;
    StreamTail(const StreamTail&) = delete;
    StreamTail& operator=(const StreamTail&) = delete;

    // What is there now is read without waiting, since a process the child
    // left behind may still hold the pipe; then the last part of the whole.
    std::string finish();

  private:
    // False at the end of the stream or when nothing more is there now.
    bool read_some();

    int fd_;
    QSocketNotifier* notifier_ = nullptr;
    std::string tail_;
};

}  // namespace dudirid
