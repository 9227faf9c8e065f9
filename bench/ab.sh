#!/bin/bash
# A/B run of two revisions of the program: whether a change (a speed trick
# added or removed) moves a target by more than the run-to-run spread.
#   bash bench/ab.sh REV_A REV_B [RUNS]
# Builds both revisions in Release (build-ab/, one worktree built in turn,
# so the second build is incremental), then, on one private Xvfb inside one
# session bus, RUNS times (default 2): the start-up part of A with B's
# program taken in turn with it (A B A B in one process), then the log part
# and the long-actions part of A and of B, in alternating order. Prints
# every row of every run, tagged with its run and revision (measurement,
# median, reference median, ratio, met, note); build-ab/rows.tsv keeps the
# last run's whole output.
# AB_PARTS chooses the parts (default "startup log longactions"); AB_QUICK=1
# runs each with --quick.
set -euo pipefail
# A revision that does not build stops the run (also inside $(…)).
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: bash bench/ab.sh REV_A REV_B [RUNS]" >&2; exit 2; }
runs=${3:-2}
root=$PWD
ab=$root/build-ab
mkdir -p "$ab/out"

build_rev() {
    local sha
    sha=$(git rev-parse --verify "$1^{commit}")
    if [ ! -x "$ab/out/$sha/bench/dudirid-bench" ]; then
        if [ ! -d "$ab/src" ]; then
            git worktree add --detach "$ab/src" "$sha" >/dev/null
        else
            git -C "$ab/src" checkout -q --detach "$sha"
        fi
        cmake -S "$ab/src" -B "$ab/build" -DCMAKE_BUILD_TYPE=Release -DDUDIRID_TESTS=OFF \
            -DDUDIRID_BENCH=ON >/dev/null
        cmake --build "$ab/build" -j"$(nproc)" >/dev/null
        rm -rf "$ab/out/$sha.tmp"
        mkdir -p "$ab/out/$sha.tmp/bench"
        cp -a "$ab/build/dudirid-bench-start" "$ab/out/$sha.tmp/"
        cp -a "$ab/build/bench/dudirid-bench" "$ab/build/bench/bare-window" "$ab/out/$sha.tmp/bench/"
        cp -a "$ab/build/defaults" "$ab/out/$sha.tmp/"
        mv "$ab/out/$sha.tmp" "$ab/out/$sha"
    fi
    echo "$ab/out/$sha"
}
a=$(build_rev "$1")
b=$(build_rev "$2")

. bench/xvfb.sh

# The start-up part of A, told where A's copy lies, takes B's program in
# turn with its own.
parts=${AB_PARTS:-startup log longactions}
quick=
[ "${AB_QUICK:-0}" = 1 ] && quick=--quick
dbus-run-session -- bash -c '
    a=$1 b=$2 runs=$3 parts=$4 quick=$5
    for run in $(seq "$runs"); do
        if [[ " $parts " == *" startup "* ]]; then
            DUDIRID_BENCH_BIN_DIR=$a DUDIRID_BENCH_OTHER_START="$b/dudirid-bench-start" \
                "$a/bench/dudirid-bench" startup $quick |
                sed "s/^/run $run\tstartup\t/"
        fi
        if [ $((run % 2)) -eq 1 ]; then order="A B"; else order="B A"; fi
        for part in log longactions; do
            [[ " $parts " == *" $part "* ]] || continue
            for v in $order; do
                dir=$a; [ "$v" = B ] && dir=$b
                "$dir/bench/dudirid-bench" $part $quick | sed "s/^/run $run\t$part $v\t/"
            done
        done
    done' _ "$a" "$b" "$runs" "$parts" "$quick" | tee "$ab/rows.tsv" |
    awk -F'\t' '$3 == "ROW" { print $1 " | " $2 " | " $4 " | " $5 " | " $7 " | " $8 " | " $10 " | " $11 }'
