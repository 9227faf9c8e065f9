#!/bin/bash
# Runs one test binary as the unprivileged test user, so the program takes
# its sudo route through the real sudo. Skips (exit 77) when not root, and
# fails then under CI.
# sudo's password helper is then a program that gives no password: no test
# is asked one unless it expects it.
# With --asks-password first, it also makes the stand-in live folders where
# sudo asks the user for a password (DUDIRID_SUDO_ASKS and
# DUDIRID_SUDO_ASKS_OK: every command, torrc and torsocks.conf readable by
# root alone; DUDIRID_SUDO_ASKS_WRITE: only the writes, the files readable),
# and sudo's password helper is the program's own dialog, on an X display of
# its own; the test gets the user's password on descriptor 3. Meanwhile every
# process's arguments and environment are looked through for the password,
# and afterwards the test's files and output too.
# With --pty after it, the test runs under a pseudo-terminal (script), its
# report goes to a file, and nothing may reach the terminal.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/skip.sh"
asks=
pty=
if [ "${1:-}" = --asks-password ]; then
  asks=1
  shift
  if [ "${1:-}" = --pty ]; then
    pty=1
    shift
  fi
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
xvfb_pid="" scan_pid=""
cleanup() {
  [ -n "$scan_pid" ] && kill "$scan_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work" "$fixture" "${asks_dirs[@]}"
}
trap cleanup EXIT
askpass=/bin/false
if [ -n "$asks" ]; then
  for tool in Xvfb xdotool script pgrep; do
    command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed"
  done
  password_file=/run/dudirid-test/password
  if [ ! -s "$password_file" ]; then
    echo "FAIL: the test user has no password: run through ctest (fixture test_user)" >&2
    exit 1
  fi
  program=$(dirname "$binary")/../dudirid
  [ -x "$program" ] || { echo "FAIL: no program at $program" >&2; exit 1; }
  asks_dirs=("$(mktemp -d /tmp/dudirid-sudo-etc/pw.XXXXXX)"
    "$(mktemp -d /tmp/dudirid-sudo-etc/pwwrite.XXXXXX)"
    "$(mktemp -d /tmp/dudirid-sudo-etc/pw.XXXXXX)")
  asks_env=(DUDIRID_SUDO_ASKS="${asks_dirs[0]}" DUDIRID_SUDO_ASKS_WRITE="${asks_dirs[1]}"
    DUDIRID_SUDO_ASKS_OK="${asks_dirs[2]}")
  for d in "${asks_dirs[@]}"; do
    chmod 0755 "$d"
    printf 'SocksPort 9050\nControlPort 9051\n' >"$d/torrc"
    printf 'TorAddress 127.0.0.1\nTorPort 9050\n' >"$d/torsocks.conf"
    # Where every command asks, so does every read.
    case $d in */pwwrite.*) mode=0644 ;; *) mode=0600 ;; esac
    chmod "$mode" "$d/torrc" "$d/torsocks.conf"
  done
  cp "$program" "$work/dudirid"
  askpass=$work/dudirid
  mkfifo "$work/display"
  Xvfb -displayfd 3 -ac -noreset -nolisten tcp -screen 0 1280x800x24 \
    3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  read -r -t 20 display <"$work/display" || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
  rm -f "$work/display"
  asks_env+=(DISPLAY=":$display")
  [ -n "$pty" ] && asks_env+=(DUDIRID_EXPECT_TERMINAL=1)

  # Every process's arguments and environment, looked through for the
  # password (the pattern file is read by grep, so the password is in no
  # argument here either) every 0.1 s, and counted: the looks that found a
  # password dialog open.
  : >"$work/scan.hits"
  : >"$work/scan.dialogs"
  scan_once() {
    grep -lsF -f "$password_file" /proc/[0-9]*/cmdline /proc/[0-9]*/environ >>"$work/scan.hits"
  }
  (
    while :; do
      scan_once
      pgrep -u dudirid-test -x dudirid >/dev/null && echo open >>"$work/scan.dialogs"
      sleep 0.1
    done
  ) &
  scan_pid=$!
fi
mkdir -p "$work/src" "$work/home" "$work/runtime"
cp "$binary" "$work/"
cp -r "$source_dir/defaults" "$work/src/defaults"
chown -R dudirid-test: "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"

cd "$work"
test_args=("$@")
# Under a terminal the report goes to a file, so whatever reaches the
# terminal is the program's (or sudo's) alone.
[ -n "$pty" ] && test_args=(-o "$work/output,txt" "${test_args[@]}")
command=(env -i
  PATH=/usr/local/bin:/usr/bin:/bin
  HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" TMPDIR=/tmp
  LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}"
  DUDIRID_CRASH_SEED="${DUDIRID_CRASH_SEED:-}" CI="${CI:-}"
  DUDIRID_TEST_SOURCE_DIR="$work/src" DUDIRID_SUDO_FIXTURE="$fixture"
  DUDIRID_TEST_ASKPASS="$askpass"
  "${asks_env[@]}"
  "$work/$(basename "$binary")" "${test_args[@]}")
if [ -z "$asks" ]; then
  # No terminal and nothing on standard input: nothing can wait for a
  # person to type.
  setsid -w runuser -u dudirid-test -- "${command[@]}" </dev/null
  exit
fi

if [ -z "$pty" ]; then
  setsid -w runuser -u dudirid-test -- "${command[@]}" </dev/null 3<"$password_file" 2>&1 |
    tee "$work/output"
  status=${PIPESTATUS[0]}
else
  : >"$work/output"
  chown dudirid-test: "$work/output"
  setsid -w runuser -u dudirid-test -- script -qefc "$(printf '%q ' "${command[@]}")" /dev/null \
    </dev/null 3<"$password_file" >"$work/terminal" 2>&1
  status=$?
fi
kill "$scan_pid" 2>/dev/null
wait "$scan_pid" 2>/dev/null
scan_pid=""
scan_once
[ -n "$pty" ] && cat "$work/output"
failed=0
if [ -s "$work/scan.hits" ]; then
  echo "FAIL: the password was in: $(sort -u "$work/scan.hits" | tr '\n' ' ')"
  failed=1
fi
if [ ! -s "$work/scan.dialogs" ]; then
  echo "FAIL: no password dialog was open while the processes were looked through"
  failed=1
else
  echo "Looked through every process's arguments and environment $(wc -l <"$work/scan.dialogs")" \
    "times while a password dialog was open."
fi
if grep -rlsF -f "$password_file" "$work" "${asks_dirs[@]}" "$fixture"; then
  echo "FAIL: the password is in the files above"
  failed=1
fi
if [ -n "$pty" ] && [ -s "$work/terminal" ]; then
  echo "FAIL: written to the terminal:"
  od -c "$work/terminal" | head -20
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1
exit "$status"
