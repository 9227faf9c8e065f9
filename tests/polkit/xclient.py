#!/usr/bin/python3
"""What the Run-as-Admin test asks of the X display named by DISPLAY, through
Xlib alone (no X tools beyond xdotool are installed):

  close WINDOW    ask the window to close, as a window manager's close button
  copied          print the text on the clipboard (a message box copies its
                  text there on Ctrl+C)
  root-entry      exit 0 when the host list lets the local root user in
                  (server-interpreted "localuser:root"), 1 when not
  add-root-entry  add that entry
"""
import ctypes
import sys
import time

x = ctypes.CDLL("libX11.so.6")
Display = ctypes.c_void_p
Window = Atom = ctypes.c_ulong
x.XOpenDisplay.restype = Display
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = Atom
x.XInternAtom.argtypes = [Display, ctypes.c_char_p, ctypes.c_int]
x.XDefaultRootWindow.restype = Window
x.XDefaultRootWindow.argtypes = [Display]
x.XCreateSimpleWindow.restype = Window
x.XCreateSimpleWindow.argtypes = [Display, Window] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [
    ctypes.c_ulong] * 2
x.XSendEvent.argtypes = [Display, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XConvertSelection.argtypes = [Display, Atom, Atom, Atom, Window, ctypes.c_ulong]
x.XCheckTypedWindowEvent.argtypes = [Display, Window, ctypes.c_int, ctypes.c_void_p]
x.XGetWindowProperty.argtypes = [Display, Window, Atom, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, Atom, ctypes.POINTER(Atom),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_void_p)]
x.XSync.argtypes = [Display, ctypes.c_int]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [Display]
x.XFree.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", Display),
                ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", Display),
                ("requestor", Window), ("selection", Atom), ("target", Atom),
                ("property", Atom), ("time", ctypes.c_ulong)]


class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("xselection", SelectionNotify),
                ("pad", ctypes.c_long * 24)]


class HostAddress(ctypes.Structure):
    _fields_ = [("family", ctypes.c_int), ("length", ctypes.c_int),
                ("address", ctypes.c_void_p)]


class ServerInterpretedAddress(ctypes.Structure):
    _fields_ = [("typelength", ctypes.c_int), ("valuelength", ctypes.c_int),
                ("type", ctypes.c_char_p), ("value", ctypes.c_char_p)]


x.XListHosts.restype = ctypes.POINTER(HostAddress)
x.XListHosts.argtypes = [Display, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
x.XAddHost.argtypes = [Display, ctypes.POINTER(HostAddress)]
FAMILY_SERVER_INTERPRETED = 5
CLIENT_MESSAGE, SELECTION_NOTIFY = 33, 31


def atom(dpy, name):
    return x.XInternAtom(dpy, name.encode(), 0)


def close(dpy, window):
    ev = Event()
    ev.xclient.type = CLIENT_MESSAGE
    ev.xclient.window = window
    ev.xclient.message_type = atom(dpy, "WM_PROTOCOLS")
    ev.xclient.format = 32
    ev.xclient.data[0] = atom(dpy, "WM_DELETE_WINDOW")
    x.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    return 0


def copied(dpy):
    me = x.XCreateSimpleWindow(dpy, x.XDefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0)
    prop = atom(dpy, "DUDIRID_TEST_COPY")
    x.XConvertSelection(dpy, atom(dpy, "CLIPBOARD"), atom(dpy, "UTF8_STRING"), prop, me, 0)
    x.XFlush(dpy)
    ev = Event()
    end = time.monotonic() + 10
    while not x.XCheckTypedWindowEvent(dpy, me, SELECTION_NOTIFY, ctypes.byref(ev)):
        if time.monotonic() > end:
            sys.exit("the clipboard's owner did not answer")
        time.sleep(0.05)
    if ev.xselection.property == 0:
        sys.exit("nothing is on the clipboard")
    kind, fmt = Atom(), ctypes.c_int()
    count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    x.XGetWindowProperty(dpy, me, prop, 0, 1 << 20, 1, 0, ctypes.byref(kind), ctypes.byref(fmt),
                         ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
    if data.value:
        sys.stdout.write(ctypes.string_at(data, count.value).decode("utf-8", "replace"))
        x.XFree(data)
    return 0


def root_entry(dpy):
    count, enabled = ctypes.c_int(), ctypes.c_int()
    hosts = x.XListHosts(dpy, ctypes.byref(count), ctypes.byref(enabled))
    found = False
    for i in range(count.value):
        if hosts[i].family == FAMILY_SERVER_INTERPRETED:
            si = ctypes.cast(hosts[i].address, ctypes.POINTER(ServerInterpretedAddress))[0]
            found |= (ctypes.string_at(si.type, si.typelength) == b"localuser" and
                      ctypes.string_at(si.value, si.valuelength) == b"root")
    if hosts:
        x.XFree(hosts)
    return 0 if found else 1


def add_root_entry(dpy):
    si = ServerInterpretedAddress(9, 4, b"localuser", b"root")
    host = HostAddress(FAMILY_SERVER_INTERPRETED, ctypes.sizeof(si),
                       ctypes.cast(ctypes.pointer(si), ctypes.c_void_p))
    x.XAddHost(dpy, ctypes.byref(host))
    x.XSync(dpy, 0)
    return 0


def main():
    dpy = x.XOpenDisplay(None)
    if not dpy:
        sys.exit("cannot open the display")
    command = sys.argv[1]
    if command == "close":
        status = close(dpy, int(sys.argv[2]))
    elif command == "copied":
        status = copied(dpy)
    elif command == "root-entry":
        status = root_entry(dpy)
    elif command == "add-root-entry":
        status = add_root_entry(dpy)
    else:
        sys.exit("unknown command " + command)
    x.XCloseDisplay(dpy)
    return status


sys.exit(main())
