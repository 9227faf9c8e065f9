#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "system/failure.hpp"

namespace dudirid {

// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, so that a late write error is reported.
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

// Both ends of a pipe, closed on exec in this process and when they go out
// of scope.
struct Pipe {
    Fd read, write;
};

inline void open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Failure(errno_text(errno, "pipe"));
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

}  // namespace dudirid
