#!/bin/bash
# Regenerates docs/screenshot.png, docs/backups.png and docs/bridges.png: the real window,
# installed in a neutral folder (/opt/dudirid, so no build path shows in the
# window), on a private Xvfb display after a few log lines, then its Backups
# window over three sample backups of the machine's torrc. Needs root (or
# sudo), xvfb, dbus and xdotool. A /opt/dudirid made here is removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
prefix=/opt/dudirid
build=build-screenshot
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDUDIRID_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target dudirid grab-screen >/dev/null
made=
[ -e "$prefix" ] || made=1
"${as_root[@]}" cmake --install "$build" --prefix "$prefix" >/dev/null
# Backups to show: the machine's torrc as it is, and two older states of it.
live_torrc=/etc/tor/torrc
[ -r "$live_torrc" ] || live_torrc=defaults/torrc
"${as_root[@]}" mkdir -p "$prefix/backups"
"${as_root[@]}" cp "$live_torrc" "$prefix/backups/torrc.prewrite.2026-12-14_091502.bak"
sed 's/^#\?SocksPort 9050.*/SocksPort 9050 IsolateDestAddr/' "$live_torrc" |
    "${as_root[@]}" tee "$prefix/backups/torrc.preappend.2026-12-15_101233.bak" >/dev/null
{ cat "$live_torrc"; printf '\nControlPort 9051\nCookieAuthentication 1\n'; } |
    "${as_root[@]}" tee "$prefix/backups/torrc.prerestore.2026-12-15_143007.bak" >/dev/null
"${as_root[@]}" cp defaults/torsocks.conf "$prefix/backups/torsocks.conf.prewrite.2026-12-13_180044.bak"
display=:$((90 + RANDOM % 100))
Xvfb "$display" -noreset -nolisten tcp -screen 0 1200x780x24 &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null || true
    [ -n "$made" ] && "${as_root[@]}" rm -rf "$prefix"
}
trap cleanup EXIT
sleep 1
export DISPLAY=$display
# Run from a folder the program may write into, as an installed copy is.
"${as_root[@]}" env DISPLAY="$display" dbus-run-session -- "$prefix/dudirid" >/dev/null 2>&1 &
app=$!
sleep 2
# Press "Check tor/torsocks" once, so the log shows a handler's lines too.
xdotool mousemove 105 725 click 1
sleep 1
"./$build/grab-screen" docs/screenshot.png
# The Edit Configuration page, then its "Backups…" button (top right).
xdotool key ctrl+Tab
sleep 1
xdotool mousemove 1115 165 click 1
sleep 2
"./$build/grab-screen" docs/backups.png
# The Bridges page with a sample line (documentation addresses only) pasted.
xdotool key Escape
sleep 1
xdotool key ctrl+Tab ctrl+Tab
sleep 1
xdotool mousemove "${BRIDGE_X:-600}" "${BRIDGE_Y:-420}" click 1
xdotool type --delay 2 "obfs4 192.0.2.10:443 29AA8163101050F4A868A746A965A897638448B9 cert=++VUvS8ov+Aum/Z9SWOt41pbved8mwJDDajT+4lBHgZSYnrGNW9YlsrSXObn/reIBHXYaQ iat-mode=0"
xdotool key Return
xdotool type --delay 2 "obfs4 198.51.100.7 9B844836798A569A647A868A4F0501013618AA92 cert=++VUvS8ov+Aum/Z9SWOt41pbved8mwJDDajT+4lBHgZSYnrGNW9YlsrSXObn/reIBHXYaQ iat-mode=0"
sleep 3
"./$build/grab-screen" docs/bridges.png
kill $app 2>/dev/null || true
"${as_root[@]}" pkill -f "$prefix/dudirid" || true
