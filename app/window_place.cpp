#include "app/window_place.hpp"

#include <qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <memory>

namespace dudirid {

namespace {

xcb_connection_t* x_connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// weston's window manager records a frame's position on the screen and, on
// the next map, takes it for the position of the frame's visible part, which
// starts this far inside the frame (the room for its shadow).
constexpr int WESTON_SHADOW = 32;

}  // namespace

void WindowPlace::remember(const QWidget& window) {
    where_.reset();
    xcb_connection_t* c = x_connection();
    if (c == nullptr)
        return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const Reply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window.winId(), root, 0, 0),
                                        nullptr),
        &std::free);
    if (at && QPoint(at->dst_x, at->dst_y) != window.geometry().topLeft())
        where_ = QPoint(at->dst_x, at->dst_y);
}

void WindowPlace::show_again(QWidget& window) {
    xcb_connection_t* c = x_connection();
    if (c == nullptr || !where_) {
        window.show();
        return;
    }
    // The window still sits in the frame the window manager gave it; the
    // manager reads the position from the window's own next move, which
    // passes it by only while the window is marked as not to be managed.
    const Reply<xcb_get_geometry_reply_t> inside(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window.winId()), nullptr), &std::free);
    if (!inside) {
        window.show();
        return;
    }
    const QPoint frame = *where_ - QPoint(inside->x, inside->y);
    const uint32_t unmanaged = 1;
    const uint32_t managed = 0;
    const uint32_t at[] = {static_cast<uint32_t>(frame.x() + WESTON_SHADOW),
                           static_cast<uint32_t>(frame.y() + WESTON_SHADOW)};
    xcb_change_window_attributes(c, window.winId(), XCB_CW_OVERRIDE_REDIRECT, &unmanaged);
    xcb_configure_window(c, window.winId(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    xcb_change_window_attributes(c, window.winId(), XCB_CW_OVERRIDE_REDIRECT, &managed);
    window.show();
    // Once mapped, a move the manager handles puts the window back in its
    // place inside the frame.
    const uint32_t in_frame[] = {static_cast<uint32_t>(inside->x),
                                 static_cast<uint32_t>(inside->y)};
    xcb_configure_window(c, window.winId(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, in_frame);
    xcb_flush(c);
    where_.reset();
}

}  // namespace dudirid
