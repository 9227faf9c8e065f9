#include "system/cancellation.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "system/failure.hpp"

namespace dudirid {

Cancellation::Cancellation() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (event_.get() < 0)
        throw Failure(errno_text(errno, "eventfd"));
}

void Cancellation::cancel() {
    canceled_.store(true);
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then it is readable already.
    [[maybe_unused]] ssize_t wrote = ::write(event_.get(), &one, sizeof one);
}

}  // namespace dudirid
