#!/bin/bash
# Regenerates docs/screenshot.png: the real window on a private Xvfb display.
# Needs xvfb, dbus and imagemagick (import). Run after a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
display=:$((90 + RANDOM % 100))
Xvfb "$display" -noreset -nolisten tcp -screen 0 1240x820x24 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
sleep 1
DISPLAY=$display dbus-run-session -- ./build/dudirid &
app=$!
sleep 3
DISPLAY=$display import -window root -crop 1200x780+0+0 docs/screenshot.png
kill $app
