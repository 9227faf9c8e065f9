#!/bin/bash
# "Run as Admin" for real: the installed program, started as the unprivileged
# test user on a private X server, relaunches itself through the real pkexec,
# polkitd and system bus. A test-only polkit rule answers for the test user
# and the program's action alone:
#  - yes: a window of a root process opens while the user's window stays
#    hidden; closing the root window ends the user's instance with status 0;
#  - no: no root process starts, and the user's window comes back with
#    "Escalation failed".
# Everything it installs or starts is removed or stopped again on every path;
# a system bus or polkitd that already ran is used and left running.
# Root only; skips (exit 77) otherwise.
# Usage: run-as-admin.sh CMAKE_COMMAND BUILD_DIR
set -uo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to install a polkit action and rule and to start the program" \
    "as the unprivileged test user 'dudirid-test'"
  exit 77
fi
# Missing parts skip the test; under CI, where the test command has
# installed them, that is a failure.
missing() {
  echo "SKIP: $1"
  [ "${CI:-}" = true ] && { echo "FAIL: missing under CI"; exit 1; }
  exit 77
}
for tool in pkexec pkaction pkcheck dbus-daemon dbus-send dbus-run-session Xvfb xdotool \
  runuser useradd python3 flock; do
  command -v "$tool" >/dev/null || { missing "$tool is not installed"; }
done
polkitd=/usr/lib/polkit-1/polkitd
[ -x "$polkitd" ] || { missing "$polkitd is not installed"; }
[ -u "$(command -v pkexec)" ] || { missing "pkexec is not setuid root"; }
[ -d /etc/polkit-1/rules.d ] || { missing "/etc/polkit-1/rules.d is missing"; }

# The rule, the action and the daemons belong to the whole machine: one run
# at a time (two suites may run side by side). Whatever is started to run on
# is not given the lock's descriptor (9<&-), so the lock ends with this script.
exec 9</etc/polkit-1/rules.d
flock -w 120 9 || { echo "FAIL: another run of this test holds the lock"; exit 1; }

cmake=$1
build=$2
umask 022
user=dudirid-test
action=org.dudirid.run-as-root
rule=/etc/polkit-1/rules.d/49-dudirid-test.rules
rule_new=/etc/polkit-1/rules.d/.49-dudirid-test.rules.new  # skipped by polkitd
policy=/usr/share/polkit-1/actions/$action.policy
title_re='^Dudirid — Zirerazez v1\.0\.0$'
export LANG=C.UTF-8 LC_ALL=C.UTF-8

work=$(mktemp -d /tmp/dudirid-polkit.XXXXXX)
chmod 0755 "$work"
bus_pid="" polkitd_pid="" xvfb_pid="" runuser_pid="" policy_saved=0
# The program's instances while they may run: pids are forgotten once ended.
user_pid="" root_pid=""
# pkexec clears XDG_RUNTIME_DIR, so Qt in the root instance falls back to
# this folder and creates it when missing.
root_runtime=/tmp/runtime-root
[ -e "$root_runtime" ] && had_root_runtime=1 || had_root_runtime=0

fail() {
  echo "FAIL: $*"
  for log in user polkitd; do
    [ -s "$work/$log.log" ] && { echo "--- $log.log"; cat "$work/$log.log"; }
  done
  exit 1
}

# Polls every 0.1 s for up to $1 seconds; the bound only ends a failed run.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}

# A child of this script that has ended (a zombie until it is waited for),
# or any process that is gone.
ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}

stop() {  # stop PID: SIGTERM, then SIGKILL when it does not end
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  wait_until 10 ended "$1" || kill -KILL "$1" 2>/dev/null
  wait_until 5 ended "$1"
}

cleanup() {
  # The program first, so that dbus-run-session stops its session bus and
  # runuser ends with it.
  stop "$root_pid"
  stop "$user_pid"
  stop "$runuser_pid"
  rm -f "$rule" "$rule_new"
  if [ "$policy_saved" = 1 ]; then
    cp -a "$work/saved.policy" "$policy"
  else
    rm -f "$policy"
  fi
  stop "$polkitd_pid"
  if [ -n "$bus_pid" ]; then
    stop "$bus_pid"
    # The bus leaves both behind, and the pid file would keep the next one
    # from starting.
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
  fi
  stop "$xvfb_pid"
  wait 2>/dev/null
  [ "$had_root_runtime" = 1 ] || rmdir "$root_runtime" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

system_bus() {
  timeout 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus "$@" 2>/dev/null
}
bus_answers() { system_bus org.freedesktop.DBus.GetId >/dev/null; }
polkit_answers() {
  system_bus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 |
    grep -q 'boolean true'
}

# --- the program, installed where the test user can read it ---------------
# Made as tests/sudo/setup-test-user.sh makes it, which may run at the same
# time: a useradd that loses that race still finds the user.
id "$user" >/dev/null 2>&1 ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
  id "$user" >/dev/null 2>&1 || fail "could not create the test user"
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
program=$work/prefix/dudirid
# Its working folders, for the user's instance to write.
install -d -o "$user" -m 0755 "$work/prefix/plugins" "$work/prefix/backups" "$work/home"
install -d -o "$user" -m 0700 "$work/runtime"
grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">$program</annotate>" \
  "$work/prefix/share/polkit-1/actions/$action.policy" ||
  fail "the installed action does not name $program"

# --- polkit: the action, the rule, the system bus and polkitd ---------------
if [ -e "$policy" ]; then
  cp -a "$policy" "$work/saved.policy" || fail "could not save $policy"
  policy_saved=1
fi
install -m 0644 "$work/prefix/share/polkit-1/actions/$action.policy" "$policy"

# polkitd rereads its rules as soon as a file there changes, and may read a
# file still being written, and then nothing more. The rule is therefore
# written beside it under a name polkitd skips and renamed into place.
write_rule() {  # write_rule YES|NO
  local tmp=$rule_new
  cat >"$tmp" <<RULE
// Test-only rule of the Dudirid test suite, removed when the test ends.
polkit.addRule(function(action, subject) {
    if (action.id == "$action" && subject.user == "$user")
        return polkit.Result.$1;
});
RULE
  chmod 0644 "$tmp" && mv -f "$tmp" "$rule"
}
write_rule YES

if ! bus_answers; then
  mkdir -p /run/dbus
  # A pid file of a bus that is gone keeps a new one from starting.
  if [ -f /run/dbus/pid ] && ! kill -0 "$(cat /run/dbus/pid)" 2>/dev/null; then
    rm -f /run/dbus/pid
  fi
  bus_pid=$(dbus-daemon --system --fork --print-pid 9<&-) || fail "the system bus did not start"
  wait_until 30 bus_answers || fail "the system bus does not answer"
fi
if ! polkit_answers; then
  "$polkitd" --no-debug >"$work/polkitd.log" 2>&1 </dev/null 9<&- &
  polkitd_pid=$!
  wait_until 30 polkit_answers || fail "polkitd did not take its name on the system bus"
fi
action_known() { pkaction --action-id "$action" >/dev/null 2>&1; }
wait_until 30 action_known || fail "polkitd does not know the action $action"

# polkitd's answer for a process of the test user: 0 yes, 1 no, 2 password.
rule_answers() {
  # shellcheck disable=SC2016 # $1 and $$ belong to the inner shell
  runuser -u "$user" -- sh -c \
    'exec pkcheck --action-id "$1" --process $$ 2>&1' _ "$action" >"$work/pkcheck.log"
  answer=$?
  [ "$answer" -eq "$1" ]
}
answer=""

# --- a private X server ------------------------------------------------------
mkfifo "$work/display"
Xvfb -displayfd 3 -ac -noreset -nolisten tcp -screen 0 1400x900x24 \
  3>"$work/display" 2>"$work/xvfb.log" 9<&- &
xvfb_pid=$!
read -r -t 20 display <"$work/display" || fail "Xvfb did not start"
export DISPLAY=:$display

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null; }
shows() { visible "$1" | grep -qx "$2"; }
one_visible() { [ "$(visible "$1" | wc -l)" -eq 1 ]; }
no_dialog() { [ -z "$(visible '^Escalation failed$')" ]; }

# Asks a window to close, as a window manager's close button does.
close_window() {
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.c_void_p]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit("cannot open the display")
ev = Event()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = int(sys.argv[1])
ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(dpy, ev.xclient.window, 0, 0, ctypes.byref(ev))
x.XFlush(dpy)
x.XCloseDisplay(dpy)
PY
}

# --- one round: the user's window, "Run as Admin", and what follows ----------
user_win=""
start_user_instance() {
  runuser -u "$user" -- env -i DISPLAY=":$display" PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    dbus-run-session -- "$program" </dev/null >"$work/user.log" 2>&1 9<&- &
  runuser_pid=$!
  wait_until 30 one_visible "$title_re" || fail "the user's window did not open"
  user_win=$(visible "$title_re")
  user_pid=$(xdotool getwindowpid "$user_win") || fail "the user's window names no process"
  [ "$(ps -o uid= -p "$user_pid" | tr -d ' ')" = "$(id -u "$user")" ] ||
    fail "the window does not belong to the test user's instance"
}

press_run_as_admin() {
  timeout 10 xdotool windowfocus --sync "$user_win" || fail "could not focus the user's window"
  # The window opens with "Check tor/torsocks" focused; Shift+Tab goes back
  # through the main log, the tab bar and "Refresh Status" to "Run as Admin"
  # (the order the keyboard tests hold).
  xdotool key --delay 100 shift+Tab shift+Tab shift+Tab shift+Tab space
}

# The window of a root process started by the user's instance: "WINDOW PID".
root_window() {
  local w pid
  for w in $(visible "$title_re"); do
    pid=$(xdotool getwindowpid "$w" 2>/dev/null) || continue
    [ "$(ps -o uid=,ruid=,ppid= -p "$pid" | xargs)" = "0 0 $user_pid" ] || continue
    echo "$w $pid"
    return 0
  done
  return 1
}

user_instance_ends_with_0() {
  wait_until 30 ended "$runuser_pid" || fail "the user's instance did not end"
  wait "$runuser_pid"
  local status=$?
  runuser_pid="" user_pid=""
  [ "$status" -eq 0 ] || fail "the user's instance ended with status $status"
  ! grep -q "dead parents" "$work/user.log" || fail "pkexec saw its parent gone"
}

echo "# authorized: the root window opens"
wait_until 30 rule_answers 0 ||
  fail "polkitd does not apply the yes rule (pkcheck: $answer, $(cat "$work/pkcheck.log"))"
start_user_instance
press_run_as_admin
wait_until 30 root_window >/dev/null ||
  fail "no window of a root process opened (did the key presses reach \"Run as Admin\"?)"
read -r root_win root_pid < <(root_window)
[ "$(ps -o comm= -p "$root_pid")" = dudirid ] || fail "the root window is not the program's"
! shows "$title_re" "$user_win" || fail "the user's window did not hide"
close_window "$root_win"
wait_until 30 ended "$root_pid" || fail "the root instance did not close"
root_pid=""
user_instance_ends_with_0

echo "# refused: the user's window comes back"
write_rule NO
wait_until 30 rule_answers 1 ||
  fail "polkitd does not apply the no rule (pkcheck: $answer, $(cat "$work/pkcheck.log"))"
start_user_instance
press_run_as_admin
wait_until 30 one_visible '^Escalation failed$' || fail "no \"Escalation failed\" dialog"
shows "$title_re" "$user_win" || fail "the user's window did not come back"
! root_window >/dev/null || fail "a root instance started"
[ -z "$(ps -o pid= --ppid "$user_pid")" ] || fail "pkexec is still running or unreaped"
grep -q "Not authorized" "$work/user.log" || fail "pkexec did not report the refusal"
close_window "$(visible '^Escalation failed$')"
wait_until 30 no_dialog || fail "the dialog did not close"
close_window "$user_win"
user_instance_ends_with_0
echo "PASS"
