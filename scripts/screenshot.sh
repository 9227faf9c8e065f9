#!/bin/bash
# Regenerates docs/screenshot.png: the real window, installed in a neutral
# folder (/opt/dudirid, so no build path shows in the window), on a private
# Xvfb display after a few log lines. Needs root (or sudo), xvfb, dbus and
# xdotool. A /opt/dudirid made here is removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
prefix=/opt/dudirid
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDUDIRID_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target dudirid grab-screen >/dev/null
made=
[ -e "$prefix" ] || made=1
"${as_root[@]}" cmake --install build --prefix "$prefix" >/dev/null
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
./build/grab-screen docs/screenshot.png
kill $app 2>/dev/null || true
"${as_root[@]}" pkill -f "$prefix/dudirid" || true
