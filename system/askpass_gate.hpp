#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "system/fd.hpp"

namespace dudirid {

// The password helper's way to the instance that ran sudo. The helper gets
// only an address from its environment, which any process of the user may
// read; the command it shows comes from this gate, which hands it to a
// process whose parent is the sudo this gate was made for (the kernel's
// peer credentials say who connects) and to no one else. A caller that is
// not that sudo's helper gets nothing, and the helper then asks nothing.
class AskpassGate {
  public:
    // Listens on an abstract socket of a random name, for `command`.
    explicit AskpassGate(std::string command);
    // Stops answering.
    ~AskpassGate();
    AskpassGate(const AskpassGate&) = delete;
    AskpassGate& operator=(const AskpassGate&) = delete;

    // The value for ASKPASS_COMMAND_VAR.
    const std::string& address() const { return address_; }
    // The sudo whose helpers are answered; -1 when it did not start.
    void admit_children_of(pid_t sudo);

  private:
    void serve();
    void answer(int connection);

    std::string command_;
    std::string address_;
    Fd listener_;
    Pipe stop_;
    std::mutex mutex_;
    std::condition_variable admitted_;
    std::optional<pid_t> sudo_;
    std::thread thread_;
};

// Told of every command a gate of this process hands to a helper, with the
// helper's process id, before the helper has it: that helper's dialog shows
// this command. For a test that watches the dialogs; none by default.
using AskpassHandoutWatch = std::function<void(pid_t helper, const std::string& command)>;
void set_askpass_handout_watch(AskpassHandoutWatch watch);

// In the helper: the command of the sudo that started it, from the gate at
// `address`, when this helper's parent is sudo and the gate belongs to the
// process that started that sudo and admits this helper; none otherwise.
std::optional<std::string> askpass_command_from(const char* address);

}  // namespace dudirid
