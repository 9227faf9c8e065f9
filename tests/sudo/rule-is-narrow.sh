#!/bin/bash
# The test user's sudo rule allows the program's commands on stand-in files
# and nothing that could leave them: sudo itself is asked (sudo -l with a
# command only checks, it runs nothing). tor's check, and the other ways
# sudo would split its command line, are also run, to show that they do
# nothing else. Needs the "test_user" fixture.
set -uo pipefail
. "$(dirname "$0")/../support/skip.sh"
if [ "$(id -u)" -ne 0 ]; then
  skip_or_fail "the sudo rule exists only when the suite runs as root"
fi
user=dudirid-test
live=/tmp/dudirid-sudo-etc/run.Ab12Cd/t100_1
base=/tmp/test_files-XyZ123/app
tmp=.dudirid_tmp_2026-12-15_170001_0123456789abcdef.txt
failed=0
check() {  # expected (allowed|refused), then the command
  local expected=$1; shift
  if runuser -u "$user" -- sudo -n -l "$@" >/dev/null 2>&1; then got=allowed; else got=refused; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: expected $expected, got $got: $*"
    failed=1
  else
    echo "ok: $expected: $*"
  fi
}
# Listed as allowed, and when run, refused for want of a password. Every
# such command here names files that do not exist, so even a rule that let
# one through without a password would change nothing.
check_asks() {
  local out
  if ! runuser -u "$user" -- sudo -n -l "$@" >/dev/null 2>&1; then
    echo "FAIL: expected asks for a password, got refused: $*"
    failed=1
    return
  fi
  out=$(runuser -u "$user" -- sudo -n "$@" </dev/null 2>&1)
  if [ "$out" != "sudo: a password is required" ]; then
    echo "FAIL: expected asks for a password, got: $out: $*"
    failed=1
  else
    echo "ok: asks for a password: $*"
  fi
}
asks=/tmp/dudirid-sudo-etc/pw.Ef34Gh
asks_write=/tmp/dudirid-sudo-etc/pwwrite.Ij56Kl
# What the program and the test helpers run.
check allowed /usr/bin/cat "$live/torrc"
check allowed /usr/bin/cp -a --remove-destination "$live/torrc" "$base/backups/$tmp"
check allowed /usr/bin/install -m 0644 "$base/$tmp" "$live/$tmp"
check allowed /usr/bin/mv -T "$live/$tmp" "$live/torrc"
check allowed /usr/bin/rm -f "$live/$tmp"
check allowed /usr/bin/install -m 0600 "$base/.staging/torrc" "$live/torrc"
check allowed /usr/bin/install -d -m 0755 "$live"
check allowed systemctl restart tor
tor_defaults=/usr/share/tor/tor-service-defaults-torrc
tor_args=(--verify-config -f - --RunAsDaemon 0 --User "" --ControlPortWriteToFile ""
  --defaults-torrc "$tor_defaults")
check allowed -u debian-tor tor "${tor_args[@]}"
bak="$base/backups/torrc.prewrite.2026-12-15_170001.bak"
check allowed /usr/bin/cat "$bak"
check allowed /usr/bin/rm -f -- "$bak"
check allowed /usr/bin/rm -f -- "$base/backups/torsocks.conf.prerollback.2026-12-15_170001_2.bak"
# The folders where sudo asks for a password: every command in one, only
# the writes in the other.
check_asks /usr/bin/cat "$asks/torrc"
check_asks /usr/bin/cp -a --remove-destination "$asks/torrc" "$base/backups/$tmp"
check_asks /usr/bin/install -m 0644 "$base/$tmp" "$asks/$tmp"
check_asks /usr/bin/mv -T "$asks/$tmp" "$asks/torsocks.conf"
check_asks /usr/bin/rm -f "$asks/$tmp"
check allowed /usr/bin/cat "$asks_write/torrc"
check allowed /usr/bin/cp -a --remove-destination "$asks_write/torrc" "$base/backups/$tmp"
check_asks /usr/bin/install -m 0644 "$base/$tmp" "$asks_write/$tmp"
check_asks /usr/bin/mv -T "$asks_write/$tmp" "$asks_write/torrc"
check_asks /usr/bin/rm -f "$asks_write/$tmp"
check refused /usr/bin/install -m 0644 "$base/.staging/torrc" "$asks/torrc"
check refused /usr/bin/install -d -m 0755 "$asks"
check refused /usr/bin/cat "$asks/../../../etc/shadow"
check refused /usr/bin/cat "$asks_write/../../../etc/shadow"
check refused /usr/bin/install -m 0644 "$base/$tmp" "$asks/../../../etc/$tmp"
check refused /usr/bin/mv -T "$asks/$tmp" "$asks_write/torrc"
check refused /usr/bin/mv -T "$asks_write/$tmp" /etc/tor/torrc
check refused /usr/bin/cp -a --remove-destination "$asks/torrc" "$asks_write/torrc"
check refused /usr/bin/cat /tmp/dudirid-sudo-etc/pwx.Ef34Gh/torrc
# Ways out of the stand-in folders.
check refused /usr/bin/install -m 0644 "$base/.staging/x" /tmp/dudirid-sudo-etc/../../etc/x
check refused /usr/bin/install -m 0644 "$base/.staging/torrc" "$live/../../../etc/torrc"
check refused /usr/bin/install -m 0644 "$base/$tmp" /etc/tor/torrc
check refused /usr/bin/mv -T "$live/$tmp" /etc/tor/torrc
check refused /usr/bin/mv -T "$live/$tmp" "$live/../../../etc/passwd"
check refused /usr/bin/cat /etc/shadow
check refused /usr/bin/cat "$live/../../../etc/shadow"
check refused /usr/bin/cp -a --remove-destination /etc/shadow "$base/backups/$tmp"
check refused /usr/bin/cp -a --remove-destination "$live/torrc" "/tmp/../etc/$tmp"
check refused /usr/bin/rm -f /etc/tor/torrc
check refused /usr/bin/install -d -m 0755 /etc/dudirid
check refused /usr/bin/install -d -m 0755 "$live/../../../etc/x"
check refused /usr/bin/systemctl restart tor
# tor checks only a text on standard input, only as the tor service's user,
# with the settings that would write a file set aside.
check refused tor "${tor_args[@]}"
check refused -u root tor "${tor_args[@]}"
check refused -u "$user" tor "${tor_args[@]}"
check refused -u debian-tor tor --verify-config -f /etc/shadow --RunAsDaemon 0 --User "" \
  --ControlPortWriteToFile "" --defaults-torrc "$tor_defaults"
check refused -u debian-tor tor --verify-config -f "$base/$tmp" --RunAsDaemon 0 --User "" \
  --ControlPortWriteToFile "" --defaults-torrc "$tor_defaults"
check refused -u debian-tor tor --verify-config -f - --RunAsDaemon 1 --User "" \
  --ControlPortWriteToFile "" --defaults-torrc "$tor_defaults"
check refused -u debian-tor tor --verify-config -f - --RunAsDaemon 0 --User root \
  --ControlPortWriteToFile "" --defaults-torrc "$tor_defaults"
check refused -u debian-tor tor --verify-config -f - --RunAsDaemon 0 --User "" \
  --ControlPortWriteToFile /var/lib/tor/state --defaults-torrc "$tor_defaults"
check refused -u debian-tor tor --verify-config -f - --RunAsDaemon 0 --defaults-torrc "$tor_defaults"
check refused -u debian-tor tor --verify-config -f - --RunAsDaemon 0 --User "" \
  --ControlPortWriteToFile "" --defaults-torrc /etc/shadow
check refused -u debian-tor tor --verify-config -f - --RunAsDaemon 0 --User "" \
  --ControlPortWriteToFile ""
check refused -u debian-tor tor -f - --RunAsDaemon 0 --User "" --ControlPortWriteToFile "" \
  --defaults-torrc "$tor_defaults"
check refused -u debian-tor tor "${tor_args[@]}" --ControlPortWriteToFile /var/lib/tor/state
check refused -u debian-tor tor --hash-password x
check refused -u debian-tor tor -f /etc/tor/torrc
check refused -u debian-tor tor
check refused -u debian-tor /bin/sh
# In the folder "/" only: a relative path below cannot lead anywhere.
check refused -u debian-tor -D /tmp tor "${tor_args[@]}"
# The rule names the stand-in (tor-standin.sh), not the real tor it runs.
check refused -u debian-tor /usr/sbin/tor "${tor_args[@]}"
# sudo matches the arguments joined by blanks, so these are let through:
# run, tor refuses each at once (see system/tor_check.cpp for the order).
check_tor_refuses() {
  local out
  check allowed "$@"
  out=$(runuser -u "$user" -- timeout 30 sudo -n "$@" </dev/null 2>&1)
  case $out in
    *"[err] Reading config failed"*) echo "ok: tor refuses: $*" ;;
    *) echo "FAIL: expected tor to refuse, got: $out: $*"; failed=1 ;;
  esac
}
check_tor_refuses -u debian-tor tor "--verify-config -f" - --RunAsDaemon 0 --User "" \
  --ControlPortWriteToFile "" --defaults-torrc "$tor_defaults"
check_tor_refuses -u debian-tor tor --verify-config -f "- --RunAsDaemon 0 --User " \
  --ControlPortWriteToFile "" --defaults-torrc "$tor_defaults"
check_tor_refuses -u debian-tor tor --verify-config -f \
  "- --RunAsDaemon 0 --User  --ControlPortWriteToFile  --defaults-torrc $tor_defaults"
check_tor_refuses -u debian-tor tor --verify-config -f - --RunAsDaemon "0 --User " \
  --ControlPortWriteToFile "" --defaults-torrc "$tor_defaults"
check_tor_refuses -u debian-tor tor --verify-config -f - --RunAsDaemon 0 \
  --User " --ControlPortWriteToFile " --defaults-torrc "$tor_defaults"
check_tor_refuses -u debian-tor tor --verify-config -f - --RunAsDaemon 0 --User "" \
  "--ControlPortWriteToFile " --defaults-torrc "$tor_defaults"
# What tor is given to check may name any file: run for real, it reads only
# what the tor service's user may read and writes nothing, not even where
# the text or a split of the command line says.
scratch=$(mktemp -d /tmp/dudirid-rule-narrow.XXXXXX)
tor_pid=
cleanup() {
  [ -n "$tor_pid" ] && kill "$tor_pid" 2>/dev/null && wait "$tor_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 0755 "$scratch"
printf 'SecretOption 1\n' >"$scratch/secret"
chmod 0600 "$scratch/secret"
run_check() {  # the text to check, then more arguments for tor (a split)
  printf '%b' "$1" >"$scratch/candidate"
  runuser -u "$user" -- timeout 20 sudo -n -u debian-tor tor "${@:2}" <"$scratch/candidate" 2>&1
}
file_state() { stat -c '%u %g %a %s' "$1"; cat "$1"; }
unchanged() {  # what, file, state before
  local after
  after=$(file_state "$2")
  if [ "$after" = "$3" ]; then echo "ok: unchanged: $1"; else
    echo "FAIL: changed: $1: $after"
    failed=1
  fi
}
out=$(run_check "%include $scratch/secret\n" "${tor_args[@]}")
case $out in
  *SecretOption*) echo "FAIL: a root-only file shows: $out"; failed=1 ;;
  *"[err] Reading config failed"*) echo "ok: a root-only file stays unread" ;;
  *) echo "FAIL: expected tor to refuse, got: $out"; failed=1 ;;
esac
before=$(file_state "$scratch/secret")
run_check "User root\nDataDirectory /root\nControlPort 127.0.0.1:auto\nControlPortWriteToFile $scratch/secret\n" \
  "${tor_args[@]}" >/dev/null
unchanged "a root file named as the port file" "$scratch/secret" "$before"
# A running tor of the service's user, with its port file where that user
# may write.
install -d -m 0700 -o debian-tor -g debian-tor "$scratch/data" "$scratch/run"
: >"$scratch/empty"
/usr/sbin/tor --defaults-torrc "$scratch/empty" -f "$scratch/empty" --User debian-tor \
  --DataDirectory "$scratch/data" --SocksPort 0 --ControlPort 127.0.0.1:auto \
  --ControlPortWriteToFile "$scratch/run/port" --DisableNetwork 1 --RunAsDaemon 0 \
  --__OwningControllerProcess $$ >"$scratch/tor.log" 2>&1 &
tor_pid=$!
for _ in $(seq 200); do
  grep -q '^PORT=' "$scratch/run/port" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q '^PORT=' "$scratch/run/port" 2>/dev/null; then
  echo "FAIL: the test tor wrote no port file: $(cat "$scratch/tor.log")"
  failed=1
fi
before=$(file_state "$scratch/run/port")
run_check "ControlPort 127.0.0.1:auto\nControlPortWriteToFile $scratch/run/port\n" \
  "${tor_args[@]}" >/dev/null
unchanged "the running tor's port file" "$scratch/run/port" "$before"
# A split that makes the port file a relative path: sudo runs tor in "/",
# never in the user's folder, where that path could lead anywhere.
split=(--verify-config -f - --RunAsDaemon 0 --User "" --ControlPortWriteToFile
  " --defaults-torrc $tor_defaults")
check allowed -u debian-tor tor "${split[@]}"
install -d -m 0777 -o "$user" "$scratch/cwd" "$scratch/cwd/ --defaults-torrc ${tor_defaults%/*}"
chmod 0777 "$scratch/cwd/ --defaults-torrc ${tor_defaults%/*}"
(cd "$scratch/cwd" && run_check "ControlPort 127.0.0.1:auto\n" "${split[@]}" >/dev/null)
left=$(find "$scratch/cwd" -type f)
if [ -z "$left" ]; then echo "ok: a relative port file is written nowhere"; else
  echo "FAIL: written: $left"
  failed=1
fi
kill "$tor_pid" 2>/dev/null && wait "$tor_pid" 2>/dev/null
tor_pid=
check refused systemctl stop tor
check refused /bin/sh
# Backups: only names of backups, only in a program folder's backups/.
check refused /usr/bin/cat "$base/backups/../../../etc/shadow"
check refused /usr/bin/cat "$base/backups/torrc"
check refused /usr/bin/cat "$base/backups/$tmp"
check refused /usr/bin/cat "$bak" /etc/shadow
check refused /usr/bin/cat "$base/backups/torrc.prewrite.2026-12-15_170001.bak/../../../../etc/shadow"
check refused /usr/bin/cat "$base/backups/../../../etc/torrc.prewrite.2026-12-15_170001.bak"
check refused /usr/bin/rm -f -- "$live/torrc"
check refused /usr/bin/rm -f -- /etc/tor/torrc
check refused /usr/bin/rm -f -- "$base/backups/torrc"
check refused /usr/bin/rm -f -- "$bak" /etc/tor/torrc
check refused /usr/bin/rm -f -- "$base/backups/../../../etc/torrc.prewrite.2026-12-15_170001.bak"
check refused /usr/bin/rm -rf -- "$bak"
check refused /usr/bin/rm -f "$bak"
check refused /usr/bin/rm -f -- "$base/backups/torrc.Prewrite.2026-12-15_170001.bak"
# The restart and tor's check reach the stand-ins.
resolves() {  # stand-in, then the command
  local out
  out=$(runuser -u "$user" -- sudo -n -l "${@:2}" 2>&1)
  case $out in
    "$1 "*) echo "ok: resolves to the stand-in: ${*:2}" ;;
    *) echo "FAIL: resolves to: $out: ${*:2}"; failed=1 ;;
  esac
}
resolves /run/dudirid-test/bin/systemctl systemctl restart tor
resolves /run/dudirid-test/bin/tor -u debian-tor tor "${tor_args[@]}"
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
