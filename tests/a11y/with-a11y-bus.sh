#!/bin/bash
# Runs one test on a private Xvfb display, inside its own session bus with the
# accessibility bus started, so that Qt's AT-SPI bridge is really active and
# the test's AT-SPI client (text_listener.py) can listen on that bus.
set -uo pipefail
. "$(dirname "$0")/../support/skip.sh"
for tool in Xvfb dbus-run-session dbus-send; do
  command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed"
done
if [ ! -f /usr/share/dbus-1/services/org.a11y.Bus.service ]; then
  skip_or_fail "the accessibility bus (at-spi2-core) is not installed"
fi
if ! /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null; then
  skip_or_fail "the AT-SPI client for Python (python3-gi, gir1.2-atspi-2.0) is not installed"
fi
fifo=$(mktemp -u /tmp/dudirid-xvfb.XXXXXX)
mkfifo "$fifo"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1400x900x24 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$display QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 DUDIRID_A11Y_BUS=1
dbus-run-session -- bash -c '
  # Asking the bus for its address starts it; Qt only joins a running one.
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null
  exec "$@"' _ "$@" 2> >(grep -v "dbus-daemon\|SpiRegistry" >&2)
