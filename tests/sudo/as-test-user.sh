#!/bin/bash
# Runs one test binary as the unprivileged test user, so the program takes
# its sudo route through the real sudo. Skips (exit 77) when not root, and
# fails then under CI.
# With --asks-password first, it also makes the two stand-in live folders
# where sudo asks the user for a password (DUDIRID_SUDO_ASKS: every command;
# DUDIRID_SUDO_ASKS_WRITE: only the writes), each with a root-owned torrc and
# torsocks.conf.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/skip.sh"
asks=
if [ "${1:-}" = --asks-password ]; then
  asks=1
  shift
fi
if [ "$(id -u)" -ne 0 ]; then
  skip_or_fail "the sudo route needs root to create the unprivileged test user 'dudirid-test'"
fi
if ! command -v sudo >/dev/null || ! command -v runuser >/dev/null; then
  skip_or_fail "sudo or runuser is not installed"
fi
binary=$1; shift
source_dir=$(cd "$here/../.." && pwd)
# The user and its rule come from the "test_user" fixture, set up once per
# run and taken away at its end.
if [ ! -f /etc/sudoers.d/dudirid-test ] || ! id dudirid-test >/dev/null 2>&1; then
  echo "FAIL: the test user is missing: run through ctest (fixture test_user)" >&2
  exit 1
fi

# The test user may not be able to read the build folder (a clone under
# /root), so the binary and the templates are copied to a folder of its own.
work=$(mktemp -d /tmp/dudirid-user-run.XXXXXX)
fixture=$(mktemp -d /tmp/dudirid-sudo-etc/run.XXXXXX)
chmod 0755 "$work" "$fixture"
asks_env=()
asks_dirs=()
trap 'rm -rf "$work" "$fixture" "${asks_dirs[@]}"' EXIT
if [ -n "$asks" ]; then
  asks_dirs=("$(mktemp -d /tmp/dudirid-sudo-etc/pw.XXXXXX)"
    "$(mktemp -d /tmp/dudirid-sudo-etc/pwwrite.XXXXXX)")
  asks_env=(DUDIRID_SUDO_ASKS="${asks_dirs[0]}" DUDIRID_SUDO_ASKS_WRITE="${asks_dirs[1]}")
  for d in "${asks_dirs[@]}"; do
    chmod 0755 "$d"
    printf 'SocksPort 9050\nControlPort 9051\n' >"$d/torrc"
    printf 'TorAddress 127.0.0.1\nTorPort 9050\n' >"$d/torsocks.conf"
    chmod 0644 "$d/torrc" "$d/torsocks.conf"
  done
fi
mkdir -p "$work/src" "$work/home" "$work/runtime"
cp "$binary" "$work/"
cp -r "$source_dir/defaults" "$work/src/defaults"
chown -R dudirid-test: "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"

cd "$work"
# No terminal and nothing on standard input: a sudo that asks for a password
# fails at once with its own message instead of waiting on someone's screen.
setsid -w runuser -u dudirid-test -- env -i \
  PATH=/usr/local/bin:/usr/bin:/bin \
  HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" TMPDIR=/tmp \
  LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
  DUDIRID_CRASH_SEED="${DUDIRID_CRASH_SEED:-}" CI="${CI:-}" \
  DUDIRID_TEST_SOURCE_DIR="$work/src" DUDIRID_SUDO_FIXTURE="$fixture" \
  "${asks_env[@]}" \
  "$work/$(basename "$binary")" "$@" </dev/null
