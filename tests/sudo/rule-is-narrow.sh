#!/bin/bash
# The test user's sudo rule allows the program's commands on stand-in files
# and nothing that could leave them: sudo itself is asked (sudo -l with a
# command only checks, it runs nothing). Needs the "test_user" fixture.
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
check allowed tor --verify-config --defaults-torrc "$tor_defaults" -f "$base/$tmp" --RunAsDaemon 0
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
# tor checks only the program's temporary files, and does nothing else.
tor_check() {  # expected, then what follows -f
  check "$1" tor --verify-config --defaults-torrc "$tor_defaults" -f "${@:2}"
}
tor_check refused /etc/shadow --RunAsDaemon 0
tor_check refused "$base/../../../etc/$tmp" --RunAsDaemon 0
tor_check refused "$live/torrc" --RunAsDaemon 0
tor_check refused "$base/backups/$tmp" --RunAsDaemon 0
tor_check refused "$base/$tmp" --RunAsDaemon 1
tor_check refused "$base/$tmp" --RunAsDaemon 0 --User root
tor_check refused "$base/$tmp"
check refused tor --verify-config --defaults-torrc /etc/shadow -f "$base/$tmp" --RunAsDaemon 0
check refused tor --verify-config -f "$base/$tmp" --RunAsDaemon 0
check refused tor --defaults-torrc "$tor_defaults" -f "$base/$tmp" --RunAsDaemon 0
check refused tor --hash-password x
check refused tor -f /etc/tor/torrc
check refused tor
# The rule names the stand-in (tor-standin.sh), not the real tor it runs.
check refused /usr/sbin/tor --verify-config --defaults-torrc "$tor_defaults" -f "$base/$tmp" \
  --RunAsDaemon 0
# sudo matches the arguments joined by blanks, so these are let through:
# run, tor refuses each at once (--verify-config comes first for that; see
# system/tor_check.cpp).
check_tor_refuses() {
  local out
  check allowed "$@"
  out=$(runuser -u "$user" -- timeout 30 sudo -n "$@" </dev/null 2>&1)
  case $out in
    *"[err] Reading config failed"*) echo "ok: tor refuses: $*" ;;
    *) echo "FAIL: expected tor to refuse, got: $out: $*"; failed=1 ;;
  esac
}
check_tor_refuses tor --verify-config --defaults-torrc "$tor_defaults" -f "$base/$tmp --RunAsDaemon" 0
check_tor_refuses tor "--verify-config --defaults-torrc" "$tor_defaults" -f "$base/$tmp" --RunAsDaemon 0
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
resolves /run/dudirid-test/bin/tor tor --verify-config --defaults-torrc "$tor_defaults" \
  -f "$base/$tmp" --RunAsDaemon 0
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
