#!/bin/bash
# Runs one test binary as the unprivileged test user, so the program takes
# its sudo route through the real sudo. Skips (exit 77) when not root.
set -uo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the sudo route needs root to create the unprivileged test user 'dudirid-test'"
  exit 77
fi
if ! command -v sudo >/dev/null || ! command -v runuser >/dev/null; then
  echo "SKIP: sudo or runuser is not installed"
  # The test command installs both: under CI their absence is a failure.
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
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
trap 'rm -rf "$work" "$fixture"' EXIT
mkdir -p "$work/src" "$work/home" "$work/runtime"
cp "$binary" "$work/"
cp -r "$source_dir/defaults" "$work/src/defaults"
chown -R dudirid-test: "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"

cd "$work"
runuser -u dudirid-test -- env -i \
  PATH=/usr/local/bin:/usr/bin:/bin \
  HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" TMPDIR=/tmp \
  LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
  DUDIRID_CRASH_SEED="${DUDIRID_CRASH_SEED:-}" CI="${CI:-}" \
  DUDIRID_TEST_SOURCE_DIR="$work/src" DUDIRID_SUDO_FIXTURE="$fixture" \
  "$work/$(basename "$binary")" "$@"
