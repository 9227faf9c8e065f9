#!/bin/bash
# Builds Dudirid and its benchmarks in Release (build-bench/), then runs every
# measurement on a private Xvfb display (-noreset) inside one session bus and
# prints one table of medians and ratios, also kept in
# build-bench/bench-results.md.
#   bash bench/run.sh           full run (about 6 minutes on 2 cores)
#   bash bench/run.sh --quick   fewer rounds, for a first look only
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
case "${1:-}" in
    "") ;;
    --quick) quick=(--quick) ;;
    *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
esac

. scripts/packages.sh
install_missing_packages "${BUILD_PACKAGES[@]}" xvfb dbus dbus-bin fontconfig tor

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDUDIRID_TESTS=OFF -DDUDIRID_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A warm font cache: the measurements are about the program, not fontconfig.
fc-cache >/dev/null 2>&1 || true

# Room for two 1200-pixel windows side by side and a stock text area below
# them (the log measurement).
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 2480x1400x24 3>"$work/display" \
    2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    grep -q . "$work/display" 2>/dev/null && break
    sleep 0.1
done
grep -q . "$work/display" || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# The log measurement reports the server's CPU time beside the program's.
export DUDIRID_BENCH_XVFB_PID=$xvfb_pid

# No desktop name (the start-up part sets one on purpose for one variant),
# no offscreen platform, a UTF-8 locale.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION QT_QPA_PLATFORM WAYLAND_DISPLAY
export LANG=C.UTF-8 LC_ALL=C.UTF-8

started=$(date +%s)
bench="$PWD/$build/bench/dudirid-bench"
dbus-run-session -- bash -c '
    set -e
    for part in startup log runcmd torcheck testrun torstatus backups tricks; do "$0" "$part" "$@"; done' \
    "$bench" "${quick[@]}" >"$work/rows"
took=$(($(date +%s) - started))

cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
    echo "Run on $(date -u +%Y-%m-%d) ($(date -u +%H:%M) UTC) in ${took} s$([ ${#quick[@]} -gt 0 ] && echo ', QUICK MODE (too few rounds to quote)'):"
    echo "$(nproc) cores, ${cpu:-unknown CPU}, Debian $(cat /etc/debian_version 2>/dev/null || echo '?'), Qt $(pkg-config --modversion Qt6Core 2>/dev/null || qmake6 -query QT_VERSION 2>/dev/null || echo '?')."
    echo
    echo "| measurement | median | reference | reference median | ratio | target | met | note |"
    echo "|---|---|---|---|---|---|---|---|"
    awk -F'\t' '$1 == "ROW" { printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8, $9 }' "$work/rows"
} | tee "$build/bench-results.md"

if grep -q $'\tNO\t' "$work/rows"; then
    echo
    echo "Some targets were missed (met = NO)."
fi
