#!/bin/bash
# "Run as Admin" for real: the installed program, started as the unprivileged
# test user without a terminal (as from the desktop menu), relaunches itself
# through the real pkexec, polkitd and system bus. A test-only polkit rule
# answers for the test user and the program's action alone:
#  - yes: a window of a root process opens while the user's window stays
#    hidden; closing the root window ends the user's instance with status 0;
#  - no: no root process starts, and the user's window comes back with
#    "Escalation failed" and pkexec's refusal;
#  - a password (no agent can ask for it here): the same dialog says that no
#    authentication agent runs;
#  - yes on a Wayland session (weston, headless, with Xwayland): the root
#    window opens on Xwayland, the local root user's access to it is taken
#    back when it closes, also when the user's instance was ended first or
#    an ended instance left it behind, and access that was there before
#    stays; the user's window comes back where it was; without
#    the Wayland session's variables nothing is granted and the dialog says
#    that the root instance could not open the display, and why.
#
# The test runs in namespaces of its own: a private mount namespace, in which
# the machine's polkit actions, polkit rules, system bus folder, /etc/tor and
# /tmp are replaced by private folders; a PID namespace whose first process
# is this script, so that every process the test starts ends with it, also
# when it is killed at its time limit; and a network namespace without a
# network. Nothing outside changes: its own system bus and polkitd serve the
# test, and whatever it writes is gone with the namespace.
# Root only; skips (exit 77) otherwise, and fails instead under CI=true.
# Usage: run-as-admin.sh CMAKE_COMMAND BUILD_DIR
set -uo pipefail

# Missing parts skip the test; under CI, where the test command has
# installed them, that is a failure.
missing() {
  echo "SKIP: $1"
  [ "${CI:-}" = true ] && { echo "FAIL: missing under CI"; exit 1; }
  exit 77
}

if [ "${1:-}" != --in-namespace ]; then
  [ "$(id -u)" -eq 0 ] ||
    missing "needs root to start polkitd and the program as the unprivileged test user 'dudirid-test'"
  for tool in pkexec pkaction pkcheck dbus-daemon dbus-send dbus-run-session Xvfb xdotool \
    runuser useradd setsid unshare mount; do
    command -v "$tool" >/dev/null || missing "$tool is not installed"
  done
  [ -x /usr/lib/polkit-1/polkitd ] || missing "/usr/lib/polkit-1/polkitd is not installed"
  [ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] ||
    missing "the accessibility bus (at-spi2-core) is not installed"
  { [ -x /usr/bin/python3 ] &&
    /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null; } ||
    missing "the AT-SPI client for Python (python3-gi, gir1.2-atspi-2.0) is not installed"
  [ -u "$(command -v pkexec)" ] || missing "pkexec is not setuid root"
  for folder in /usr/share/polkit-1/actions /etc/polkit-1/rules.d; do
    [ -d "$folder" ] || missing "$folder is missing"
  done
  namespaces=(--mount --propagation private --pid --fork --kill-child --mount-proc --net)
  unshare "${namespaces[@]}" true 2>/dev/null ||
    missing "cannot make private mount, PID and network namespaces here"
  # unshare ends this script's copy in the namespace with SIGKILL when it is
  # killed itself, and the kernel then ends every process in the namespace.
  exec unshare "${namespaces[@]}" -- bash "$0" --in-namespace "$@"
fi
shift
[ $$ -eq 1 ] || { echo "FAIL: --in-namespace is for the script's own start in its namespaces"; exit 1; }

cmake=$1
build=$(cd "$2" && pwd -P) || { echo "FAIL: no build folder $2"; exit 1; }
source_dir=$(cd "$(dirname "$0")/../.." && pwd -P)
xclient=$source_dir/tests/polkit/xclient.py
dialog_text=$source_dir/tests/polkit/dialog_text.py
user=dudirid-test
action=org.dudirid.run-as-root
title_re='^Dudirid — Zirerazez v1\.0\.0$'
dialog_re='^Escalation failed$'
export LANG=C.UTF-8 LC_ALL=C.UTF-8
umask 022

work="" weston_log=""
fail() {
  echo "FAIL: $*"
  for log in "$work/user.log" "$work/polkitd.log" "$weston_log"; do
    [ -s "$log" ] && { echo "--- ${log##*/}"; cat "$log"; }
  done
  exit 1
}

# This script is the namespace's first process: whatever it started, also
# through daemons that detach, ends when it does. Ended here already, so that
# nothing outlives the test by a moment.
cleanup() {
  kill -TERM -1 2>/dev/null
  sleep 0.5
  kill -KILL -1 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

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

# --- the namespace's private folders -----------------------------------------
# /tmp: the test's folder, the X servers' sockets and the root instance's
# runtime folder. Source and build trees under /tmp are bound back in from
# the /tmp this namespace started with.
exec 8</tmp
mount -t tmpfs -o mode=1777 dudirid-test /tmp || fail "could not mount a private /tmp"
for tree in "$source_dir" "$build"; do
  [[ $tree == /tmp/* && ! -d $tree ]] || continue
  { mkdir -p "$tree" && mount --bind --no-canonicalize "/proc/self/fd/8/${tree#/tmp/}" "$tree"; } ||
    fail "could not bind $tree back"
done
exec 8<&-
mkdir -m 1777 /tmp/.X11-unix
work=$(mktemp -d /tmp/dudirid-polkit.XXXXXX)
chmod 0755 "$work"
cd "$work" || fail "no test folder"

private() {  # private FOLDER: the test's folder of that name in its place
  { mkdir -p "$work/private$1" && mount --bind "$work/private$1" "$1"; } ||
    fail "could not put a private folder over $1"
}
# The machine's actions stay known (pkexec's own among them); the program's
# is added below.
mkdir -p "$work/private/usr/share/polkit-1/actions"
cp /usr/share/polkit-1/actions/*.policy "$work/private/usr/share/polkit-1/actions/" 2>/dev/null
private /usr/share/polkit-1/actions
private /etc/polkit-1/rules.d
[ ! -d /etc/tor ] || private /etc/tor
if [ -d /run/dbus ]; then
  private /run/dbus
else
  { mount -t tmpfs -o mode=0755 dudirid-test /run && mkdir /run/dbus; } ||
    fail "could not make a private /run/dbus"
fi

# --- the program, installed where the test user can read it -------------------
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
# The checkout may be private to root (a clone in a mktemp folder), so the
# user's helper scripts run from copies of their own.
install -m 0644 "$xclient" "$work/xclient.py"
install -m 0644 "$dialog_text" "$work/dialog_text.py"
xclient=$work/xclient.py dialog_text=$work/dialog_text.py
policy=$work/prefix/share/polkit-1/actions/$action.policy
grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">$program</annotate>" "$policy" ||
  fail "the installed action does not name $program"
install -m 0644 "$policy" /usr/share/polkit-1/actions/

# --- polkit: the rule, the system bus and polkitd ------------------------------
rule=/etc/polkit-1/rules.d/49-dudirid-test.rules
# polkitd rereads its rules as soon as a file there changes, and may read a
# file still being written, and then nothing more. The rule is therefore
# written beside it under a name polkitd skips and renamed into place.
write_rule() {  # write_rule YES|NO|AUTH_ADMIN
  local tmp=/etc/polkit-1/rules.d/.49-dudirid-test.rules.new
  cat >"$tmp" <<RULE
// Test-only rule of the Dudirid test suite.
polkit.addRule(function(action, subject) {
    if (action.id == "$action" && subject.user == "$user")
        return polkit.Result.$1;
});
RULE
  chmod 0644 "$tmp" && mv -f "$tmp" "$rule"
}
write_rule YES

system_bus() {
  timeout 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus "$@" 2>/dev/null
}
bus_answers() { system_bus org.freedesktop.DBus.GetId >/dev/null; }
polkit_answers() {
  system_bus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 |
    grep -q 'boolean true'
}
dbus-daemon --system --fork >/dev/null || fail "the system bus did not start"
wait_until 30 bus_answers || fail "the system bus does not answer"
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 </dev/null &
wait_until 30 polkit_answers || fail "polkitd did not take its name on the system bus"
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
set_rule() {  # set_rule YES|NO|AUTH_ADMIN
  local code
  case $1 in YES) code=0 ;; NO) code=1 ;; AUTH_ADMIN) code=2 ;; esac
  write_rule "$1"
  wait_until 30 rule_answers "$code" ||
    fail "polkitd does not apply the rule $1 (pkcheck: $answer, $(cat "$work/pkcheck.log"))"
}

# --- the display and the user's instance ---------------------------------------
# X clients of the test run as the test user: Xwayland lets no one else in.
as_user() {
  runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    DISPLAY="$DISPLAY" "$@"
}
visible() { as_user xdotool search --onlyvisible --name "$1" 2>/dev/null; }
shows() { visible "$1" | grep -qx "$2"; }
one_visible() { [ "$(visible "$1" | wc -l)" -eq 1 ]; }
no_dialog() { [ -z "$(visible "$dialog_re")" ]; }
close_window() { as_user /usr/bin/python3 "$xclient" close "$1"; }

# The user's instance, started as from the menu: no terminal (setsid), no
# standard input. Its environment besides the display: $session_env. Its
# session bus runs the accessibility bus, through which the test reads the
# texts of its dialogs; the bus's address is written to $work/runtime/bus.
session_env=()
user_win="" user_pid="" runuser_pid=""
start_user_instance() {
  # shellcheck disable=SC2016 # for the session's shell
  runuser -u "$user" -- env -i DISPLAY="$DISPLAY" PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "${session_env[@]}" \
    setsid -w dbus-run-session -- sh -c '
      printf %s "$DBUS_SESSION_BUS_ADDRESS" >"$XDG_RUNTIME_DIR/bus"
      # Asking the bus for its address starts it; Qt only joins a running one.
      dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress >/dev/null
      exec "$0"' "$program" </dev/null >"$work/user.log" 2>&1 &
  runuser_pid=$!
  wait_until 30 one_visible "$title_re" || fail "the user's window did not open"
  user_win=$(visible "$title_re")
  user_pid=$(as_user xdotool getwindowpid "$user_win") || fail "the user's window names no process"
  [ "$(ps -o uid= -p "$user_pid" | tr -d ' ')" = "$(id -u "$user")" ] ||
    fail "the window does not belong to the test user's instance"
}

# Key presses for a window. Xvfb gives the window the keyboard when asked;
# under Xwayland only the compositor could, so the keys are sent to the
# window itself there.
keys_to() {  # keys_to WINDOW KEY...
  local window=$1
  shift
  # xdotool's notes about the X server's focus say nothing here.
  if [ "$server" = xvfb ]; then
    as_user timeout 10 xdotool windowfocus --sync "$window" key --delay 100 "$@" 2>/dev/null
  else
    as_user xdotool key --window "$window" --delay 100 "$@" 2>/dev/null
  fi
}

press_run_as_admin() {
  # The window opens with "Check tor/torsocks" focused; Shift+Tab goes back
  # through the main log, the tab bar and "Refresh Status" to "Run as Admin"
  # (the order the keyboard tests hold).
  keys_to "$user_win" shift+Tab shift+Tab shift+Tab shift+Tab space
}

# The window of a root process started by the user's instance: "WINDOW PID".
root_window() {
  local w pid
  for w in $(visible "$title_re"); do
    pid=$(as_user xdotool getwindowpid "$w" 2>/dev/null) || continue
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
  [ "$status" -eq 0 ] || fail "the user's instance ended with status $status"
  ! grep -q "dead parents" "$work/user.log" || fail "pkexec saw its parent gone"
}

# The root window opens, the user's stays hidden; closing the root window
# ends both instances. $1: what holds while the root window is open.
relaunch_opens_the_root_window() {
  local check=$1 root_win root_pid
  press_run_as_admin
  wait_until 30 root_window >/dev/null ||
    fail "no window of a root process opened (did the key presses reach \"Run as Admin\"?)"
  read -r root_win root_pid < <(root_window)
  [ "$(ps -o comm= -p "$root_pid")" = dudirid ] || fail "the root window is not the program's"
  ! shows "$title_re" "$user_win" || fail "the user's window did not hide"
  $check
  close_window "$root_win"
  wait_until 30 ended "$root_pid" || fail "the root instance did not close"
  user_instance_ends_with_0
}

# What the dialog says, as the accessibility bus gives it: in $text, once
# its text has reached the bus.
text=""
dialog_read() {
  text=$(as_user env DBUS_SESSION_BUS_ADDRESS="$(cat "$work/runtime/bus")" \
    /usr/bin/python3 "$dialog_text" "Escalation failed" 2>&1) &&
    [[ $text == *"Could not relaunch as root:"* ]]
}

# The relaunch fails: the user's window comes back with "Escalation failed",
# whose text holds each of "$@".
relaunch_fails_with() {
  local expected
  press_run_as_admin
  wait_until 30 one_visible "$dialog_re" || fail "no \"Escalation failed\" dialog"
  shows "$title_re" "$user_win" || fail "the user's window did not come back"
  ! root_window >/dev/null || fail "a root instance started"
  [ -z "$(ps -o pid= --ppid "$user_pid")" ] || fail "pkexec is still running or unreaped"
  wait_until 10 dialog_read || fail "could not read the dialog: $text"
  for expected in "$@"; do
    [[ $text == *"$expected"* ]] || fail "the dialog does not say \"$expected\": $text"
  done
  $on_return
  close_window "$(visible "$dialog_re")"
  wait_until 30 no_dialog || fail "the dialog did not close"
  close_window "$user_win"
  user_instance_ends_with_0
}

nothing_more() { :; }
on_return=nothing_more

# --- on a plain X server ----------------------------------------------------------
mkfifo "$work/display"
Xvfb -displayfd 3 -ac -noreset -nolisten tcp -screen 0 1400x900x24 \
  3>"$work/display" 2>"$work/xvfb.log" &
read -r -t 20 display <"$work/display" || fail "Xvfb did not start"
export DISPLAY=:$display
server=xvfb

echo "# authorized: the root window opens"
set_rule YES
start_user_instance
relaunch_opens_the_root_window nothing_more

echo "# refused: the user's window comes back"
set_rule NO
start_user_instance
relaunch_fails_with "Could not relaunch as root:" "Authentication was refused or cancelled."
grep -q "Not authorized" "$work/user.log" || fail "pkexec's refusal did not reach standard error"

echo "# a password is needed and no agent can ask for it"
set_rule AUTH_ADMIN
start_user_instance
relaunch_fails_with "Could not relaunch as root:" "No polkit authentication agent is running in \
this session, so the password cannot be asked for. Log in to a desktop session that has one, or \
start the program with sudo from a terminal."
grep -q "authentication agent" "$work/user.log" || fail "pkexec's reason did not reach standard error"

# --- on a Wayland session ---------------------------------------------------------
if ! command -v weston >/dev/null || ! command -v Xwayland >/dev/null; then
  # Under CI the test command has installed them.
  [ "${CI:-}" = true ] && fail "weston or Xwayland is not installed"
  echo "SKIP: the Wayland rounds: weston or Xwayland is not installed"
  exit 77
fi
set_rule YES
weston_log=$work/home/weston.log  # the test user's to write
runuser -u "$user" -- env -i XDG_RUNTIME_DIR="$work/runtime" PATH=/usr/bin:/bin \
  weston --backend=headless-backend.so --xwayland --socket=wayland-dudirid --idle-time=0 \
  --no-config --log="$weston_log" </dev/null >/dev/null 2>&1 &
xwayland_display() { sed -n 's/.*xserver listening on display :\([0-9]*\).*/\1/p' "$weston_log"; }
weston_ready() { [ -n "$(xwayland_display)" ]; }
wait_until 30 weston_ready || fail "weston did not start with Xwayland"
DISPLAY=:$(xwayland_display) server=xwayland
# Xwayland starts with its first client; it lets in its own user only.
as_user xdotool getdisplaygeometry >/dev/null || fail "Xwayland does not answer"
xwayland_pid=$(ps -o pid= -C Xwayland | xargs)
[ -n "$xwayland_pid" ] || fail "Xwayland is not running"
root_entry() { as_user /usr/bin/python3 "$xclient" root-entry; }
root_entry && fail "Xwayland lets root in from the start"
# Qt would draw the user's window through Wayland itself where it can: the
# test's X tools see it only through Xwayland.
wayland_env=(WAYLAND_DISPLAY=wayland-dudirid QT_QPA_PLATFORM=xcb)

echo "# Wayland session's variables missing: the root instance cannot open the display"
session_env=(QT_QPA_PLATFORM=xcb)
start_user_instance
relaunch_fails_with "Could not relaunch as root:" \
  "The root instance could not open this display." "could not connect to display"
! root_entry || fail "access was granted without a Wayland session"

echo "# Wayland: root may use the display while the root window is open, not after"
session_env=("${wayland_env[@]}")
entry_present() { root_entry || fail "root was not let in while the root instance ran"; }
start_user_instance
relaunch_opens_the_root_window entry_present
! root_entry || fail "root's access was not taken back"
[ "$(ps -o pid= -C Xwayland | xargs)" = "$xwayland_pid" ] ||
  fail "Xwayland restarted: the host list was not kept"

# The root instance's window and process, once it is open: $root_win, $root_pid.
root_win="" root_pid=""
root_opens() {
  press_run_as_admin
  wait_until 30 root_window >/dev/null || fail "no window of a root process opened"
  read -r root_win root_pid < <(root_window)
  root_entry || fail "root was not let in while the root instance ran"
}

echo "# Wayland: the user's instance ended while the root one runs: the root one takes access back"
start_user_instance
root_opens
kill -TERM "$user_pid"
wait_until 30 ended "$runuser_pid" || fail "the user's instance did not end"
wait "$runuser_pid"
close_window "$root_win"
wait_until 30 ended "$root_pid" || fail "the root instance did not close"
! root_entry || fail "root's access outlived the root window"

echo "# Wayland: access the program left behind is its own on the next start"
start_user_instance
root_opens
kill -KILL "$root_pid" "$user_pid"
wait_until 30 ended "$runuser_pid" || fail "the user's instance did not end"
wait "$runuser_pid"
root_entry || fail "the killed instances took root's access back"
start_user_instance
root_opens
kill -KILL "$root_pid"
wait_until 30 one_visible "$dialog_re" || fail "no \"Escalation failed\" dialog"
! root_entry || fail "the access left behind was kept as the user's own"
close_window "$(visible "$dialog_re")"
wait_until 30 no_dialog || fail "the dialog did not close"
close_window "$user_win"
user_instance_ends_with_0

echo "# Wayland: root's access given before stays"
as_user /usr/bin/python3 "$xclient" add-root-entry
root_entry || fail "could not give root access beforehand"
start_user_instance
relaunch_opens_the_root_window nothing_more
root_entry || fail "root's access given before was taken away"
echo "# Wayland: the window comes back where it was"
set_rule NO
where() { as_user xdotool getwindowgeometry "$user_win" | sed -n 's/^ *Position: //p'; }
start_user_instance
placed=$(where)
back_in_place() { [ "$(where)" = "$placed" ]; }
same_place() { wait_until 5 back_in_place || fail "the window moved from $placed to $(where)"; }
on_return=same_place
relaunch_fails_with "Authentication was refused or cancelled."
on_return=nothing_more
set_rule YES

echo "PASS"
