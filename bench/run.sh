#!/bin/bash
# Builds Dudirid and its benchmarks in Release (build-bench/), then runs every
# measurement on a private Xvfb display (-noreset) inside one session bus and
# prints one table of medians and ratios, also kept in
# build-bench/bench-results.md.
#   bash bench/run.sh           full run (about 8 minutes on 2 cores)
#   bash bench/run.sh --quick   fewer rounds, for a first look only
#   bash bench/run.sh [--quick] PART...   only these parts (names below)
set -euo pipefail
cd "$(dirname "$0")/.."
all_parts=(startup log runcmd torcheck testrun torstatus backups longactions paste monitor)
quick=()
parts=()
for arg in "$@"; do
    case "$arg" in
        --quick) quick=(--quick) ;;
        *)
            if [[ " ${all_parts[*]} " != *" $arg "* ]]; then
                echo "usage: bash bench/run.sh [--quick] [PART...]; parts: ${all_parts[*]}" >&2
                exit 2
            fi
            parts+=("$arg") ;;
    esac
done
[ ${#parts[@]} -gt 0 ] || parts=("${all_parts[@]}")

. scripts/packages.sh
install_missing_packages "${BUILD_PACKAGES[@]}" xvfb dbus dbus-bin fontconfig tor

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDUDIRID_TESTS=OFF -DDUDIRID_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

. bench/xvfb.sh

started=$(date +%s)
bench="$PWD/$build/bench/dudirid-bench"
dbus-run-session -- bash -c '
    set -e
    bench=$1 quick=$2
    shift 2
    for part in "$@"; do "$bench" "$part" $quick; done' \
    _ "$bench" "${quick[*]}" "${parts[@]}" >"$work/rows"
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
