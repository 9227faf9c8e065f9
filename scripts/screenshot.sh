#!/bin/bash
# Regenerates docs/screenshot.png: the real window on a private Xvfb display,
# after a few log lines. Needs xvfb, dbus and xdotool.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDUDIRID_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target dudirid grab-screen >/dev/null
display=:$((90 + RANDOM % 100))
Xvfb "$display" -noreset -nolisten tcp -screen 0 1200x780x24 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
sleep 1
export DISPLAY=$display
dbus-run-session -- ./build/dudirid >/dev/null 2>&1 &
app=$!
sleep 2
# Press "Check tor/torsocks" once, so the log shows a handler's lines too.
xdotool mousemove 105 725 click 1
sleep 1
./build/grab-screen docs/screenshot.png
kill $app
