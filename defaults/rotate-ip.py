#!/usr/bin/python3
# Dudirid IP rotation plugin (Python + stem): asks the local tor for a new
# identity with SIGNAL NEWNYM, then again every interval until stopped.
#
# Dudirid writes the control password onto the data line just below. The
# script reads that line back from this file as plain text and never runs
# it, so any password is safe there. Leave the line as it is.
# dudirid-password: lmfo-uvjwqxqm

import os
import signal
import sys
import time

MARKER = "# dudirid-password: "


def say(text):
    print(text, flush=True)


def fail(text):
    print("Error: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def read_password():
    with open(__file__, encoding="utf-8") as own_source:
        for line in own_source:
            if line.startswith(MARKER):
                return line[len(MARKER):].rstrip("\r\n")
    fail("no password line found in " + __file__)


def request(control, command):
    """Send one command; return tor's reply as text, e.g. "250 OK"."""
    try:
        control.send(command)
        reply = control.recv()
    except stem.SocketError as error:
        fail("lost the connection to tor: %s" % (error or "closed"))
    return reply.is_ok(), reply.raw_content().strip()


# Being stopped is the normal way to end: leave without a traceback.
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
signal.signal(signal.SIGINT, lambda *_: os._exit(0))

try:
    import stem.socket
except ImportError:
    fail("the stem library is missing (apt install python3-stem)")

host = os.environ.get("DUDIRID_CONTROL_HOST") or "127.0.0.1"
port = os.environ.get("DUDIRID_CONTROL_PORT") or "9051"
if not (port.isascii() and port.isdigit()):
    fail("DUDIRID_CONTROL_PORT is not a port number: " + port)
# tor grants at most one new identity per 10 seconds.
interval = os.environ.get("DUDIRID_ROTATE_INTERVAL", "")
interval = int(interval) if interval.isascii() and interval.isdigit() else 10
interval = min(max(interval, 10), 999999)
password = read_password()

say("Connecting to tor control port %s:%s..." % (host, port))
try:
    control = stem.socket.ControlPort(address=host, port=int(port))
except stem.SocketError as error:
    fail("cannot connect to tor control port %s:%s: %s" % (host, port, error))
say("Connected.")

# Sent as hex of the UTF-8 bytes, which tor accepts and which needs no quoting.
ok, reply = request(control, "AUTHENTICATE " + password.encode("utf-8").hex())
if not ok:
    fail("tor refused the password: " + reply)
say("Authenticated: tor accepted the control password (%s)." % reply)

while True:
    ok, reply = request(control, "SIGNAL NEWNYM")
    if not ok:
        fail("tor refused the new identity request: " + reply)
    say("New identity requested: tor accepted NEWNYM (%s)." % reply)
    say("Next rotation in %d s." % interval)
    time.sleep(interval)
