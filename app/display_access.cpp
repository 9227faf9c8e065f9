/*
 * Lets the local root user into the X server for a relaunch and takes that access back, through
 * xcb. Two things on the server work together: the host entry that lets root in, and a marker
 * property on the root window that says the program added it. Neither is tied to the connection
 * that set it, so another instance can tell the program's entry from the user's. The helpers each
 * open a connection of their own and throw Failure, which the RootDisplayAccess methods catch.
 */
#include "app/display_access.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/failure.hpp"

namespace dudirid {

namespace {

// A server-interpreted address is its type and its value, split by a NUL.
constexpr char kRootEntry[] = "localuser\0root";
// 14 bytes: 9 for localuser, 1 for the NUL and 4 for root, without the terminator. strlen would
// stop at 9.
constexpr std::size_t kRootEntryLength = sizeof kRootEntry - 1;

class XConnection {
  public:
    explicit XConnection(const std::string& display)
        : display_(display), c_(xcb_connect(display.c_str(), nullptr)) {
        // xcb_connect does not return null, and even a failed connection must be released. That is
        // done here, since the destructor does not run when the constructor throws.
        if (xcb_connection_has_error(c_) != 0) {
            xcb_disconnect(c_);
            throw Failure("Cannot open the X display " + display_ + ".");
        }
    }
    ~XConnection() { xcb_disconnect(c_); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    xcb_connection_t* get() const { return c_; }
    const std::string& display() const { return display_; }

  private:
    std::string display_;
    xcb_connection_t* c_;
};

// Takes over the error and frees it before throwing, so the code is read out first. A null error
// is reported as code 0.
[[noreturn]] void refused(const XConnection& x, const char* what, xcb_generic_error_t* error) {
    const int code = error != nullptr ? error->error_code : 0;
    std::free(error);
    throw Failure("The X display " + x.display() + " refused to " + what + " (X error " +
                  std::to_string(code) + ").");
}

// Set on the screen's root window beside an entry the program added: the
// entry is then the program's own, also when the instance that added it was
// ended before it could take it back.
constexpr char kMarker[] = "_DUDIRID_ROOT_ENTRY";

xcb_atom_t marker_atom(const XConnection& x) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        x.get(), xcb_intern_atom(x.get(), 0, sizeof kMarker - 1, kMarker), nullptr);
    if (reply == nullptr)
        throw Failure("The X display " + x.display() + " did not name the program's marker.");
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Setting, reading and deleting the marker must use the same window, so all take the first
// screen's root, whatever screen DISPLAY names.
xcb_window_t screen_root(const XConnection& x) {
    return xcb_setup_roots_iterator(xcb_get_setup(x.get())).data->root;
}

}  // namespace

bool program_added_root_entry(const std::string& display) {
    XConnection x(display);
    // Asks for zero bytes of the property, as only its type matters: None means it is not there. A
    // request without a reply also counts as unmarked.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        x.get(), xcb_get_property(x.get(), 0, screen_root(x), marker_atom(x), XCB_ATOM_ANY, 0, 0),
        nullptr);
    const bool marked = reply != nullptr && reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return marked;
}

void mark_root_entry_added(const std::string& display, bool added) {
    XConnection x(display);
    const xcb_atom_t atom = marker_atom(x);
    const std::uint8_t one = 1;
    const xcb_void_cookie_t cookie =
        added ? xcb_change_property_checked(x.get(), XCB_PROP_MODE_REPLACE, screen_root(x), atom,
                                            XCB_ATOM_CARDINAL, 8, 1, &one)
              : xcb_delete_property_checked(x.get(), screen_root(x), atom);
    if (xcb_generic_error_t* error = xcb_request_check(x.get(), cookie))
        refused(x, "mark the program's entry", error);
}

bool root_host_entry_present(const std::string& display) {
    XConnection x(display);
    xcb_generic_error_t* error = nullptr;
    xcb_list_hosts_reply_t* reply = xcb_list_hosts_reply(x.get(), xcb_list_hosts(x.get()), &error);
    if (reply == nullptr)
        refused(x, "list its hosts", error);
    bool present = false;
    for (xcb_host_iterator_t it = xcb_list_hosts_hosts_iterator(reply); it.rem > 0;
         xcb_host_next(&it)) {
        // The length is compared first, then all 14 bytes with memcmp, because the NUL inside
        // would end a string comparison early.
        if (it.data->family == XCB_FAMILY_SERVER_INTERPRETED &&
            static_cast<std::size_t>(xcb_host_address_length(it.data)) == kRootEntryLength &&
            std::memcmp(xcb_host_address(it.data), kRootEntry, kRootEntryLength) == 0)
            present = true;
    }
    std::free(reply);
    return present;
}

void set_root_host_entry(const std::string& display, bool present) {
    XConnection x(display);
    const xcb_void_cookie_t cookie =
        xcb_change_hosts_checked(x.get(), present ? XCB_HOST_MODE_INSERT : XCB_HOST_MODE_DELETE,
                                 XCB_FAMILY_SERVER_INTERPRETED, kRootEntryLength,
                                 reinterpret_cast<const std::uint8_t*>(kRootEntry));
    if (xcb_generic_error_t* error = xcb_request_check(x.get(), cookie))
        refused(x, "change its hosts", error);
}

std::unique_ptr<RootDisplayAccess> RootDisplayAccess::grant_for_relaunch() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    if (wayland == nullptr || *wayland == '\0' || display == nullptr || *display == '\0')
        return nullptr;
    try {
        // An entry of the user's own stays; one the program added and an
        // ended instance left behind is taken back like a new one.
        if (root_host_entry_present(display) && !program_added_root_entry(display))
            return nullptr;
        // Marker first: if the process ends between the two calls, what stays is a marker without
        // an entry, not an entry that looks like the user's own.
        mark_root_entry_added(display, true);
        set_root_host_entry(display, true);
        return std::unique_ptr<RootDisplayAccess>(new RootDisplayAccess(display));
    } catch (const Failure& e) {
        std::fprintf(stderr, "Could not let root open the display: %s\n", e.what());
        return nullptr;
    }
}

RootDisplayAccess::~RootDisplayAccess() {
    take_back(display_);
}

void RootDisplayAccess::take_back(const std::string& display) {
    try {
        // The entry goes before its marker: if removing it fails, the marker stays and the entry
        // can still be recognised as the program's.
        set_root_host_entry(display, false);
        mark_root_entry_added(display, false);
    } catch (const Failure& e) {
        std::fprintf(stderr, "Could not take root's access to the display back: %s\n", e.what());
    }
}

}  // namespace dudirid

namespace dudirid {

// Goes on only when running as root, and takes back only a marked entry. A display that cannot be
// asked is passed over in silence.
void RootDisplayAccess::end_of_root_instance() {
    const char* display = std::getenv("DISPLAY");
    if (::geteuid() != 0 || display == nullptr || *display == '\0')
        return;
    try {
        if (!program_added_root_entry(display))
            return;
    } catch (const Failure&) {
        return;
    }
    take_back(display);
}

}  // namespace dudirid
