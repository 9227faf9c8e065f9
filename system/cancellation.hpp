#pragma once

#include <atomic>

#include "system/fd.hpp"

namespace dudirid {

// Lets another thread stop work under way (a comparison, a command). Once
// asked, it stays asked.
class Cancellation {
  public:
    Cancellation();  // throws Failure when the system has no descriptor left
    // Safe from any thread.
    void cancel();
    bool canceled() const { return canceled_.load(); }
    // Readable once canceled, for a wait on a child's output.
    int fd() const { return event_.get(); }

  private:
    std::atomic<bool> canceled_{false};
    Fd event_;
};

}  // namespace dudirid
