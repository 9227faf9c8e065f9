#pragma once

#include <memory>
#include <string>
#include <utility>

namespace dudirid {

// On a Wayland desktop the X display is Xwayland's, which lets in only the
// user who runs it, so a root instance started through pkexec could not open
// its window there. For the time of a relaunch the local root user is let in
// through the server-interpreted host entry "localuser:root", and the entry
// is taken back afterwards unless it was there before.
class RootDisplayAccess {
  public:
    // Adds the entry on a Wayland session (WAYLAND_DISPLAY and DISPLAY set)
    // whose X display lacks it; null when nothing was added. A display that
    // cannot be reached or changed is said on standard error and the
    // relaunch goes on: the root instance then says why it cannot open it.
    static std::unique_ptr<RootDisplayAccess> grant_for_relaunch();
    // Takes the entry back.
    ~RootDisplayAccess();
    // In the root instance as it ends: the instance that relaunched it may
    // have been ended meanwhile, so whoever ends last takes the program's
    // entry back. An entry the user added stays.
    static void end_of_root_instance();
    RootDisplayAccess(const RootDisplayAccess&) = delete;
    RootDisplayAccess& operator=(const RootDisplayAccess&) = delete;

  private:
    static void take_back(const std::string& display);
    explicit RootDisplayAccess(std::string display) : display_(std::move(display)) {}
    std::string display_;
};

// The X server's host list at `display` (as DISPLAY names it): whether it
// holds the entry for the local root user, and adding or removing it. Both
// throw Failure when the display cannot be opened or refuses the change.
bool root_host_entry_present(const std::string& display);
void set_root_host_entry(const std::string& display, bool present);
// Whether the entry is marked as added by the program, and marking it.
bool program_added_root_entry(const std::string& display);
void mark_root_entry_added(const std::string& display, bool added);

}  // namespace dudirid
