#!/bin/bash
# The test user's sudo rule allows the program's commands on stand-in files
# and nothing that could leave them: sudo itself is asked (sudo -l with a
# command only checks, it runs nothing). Needs the "test_user" fixture.
set -uo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the sudo rule exists only when the suite runs as root"
  exit 77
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
# What the program and the test helpers run.
check allowed /usr/bin/cat "$live/torrc"
check allowed /usr/bin/cp -a --remove-destination "$live/torrc" "$base/backups/$tmp"
check allowed /usr/bin/install -m 0644 "$base/$tmp" "$live/$tmp"
check allowed /usr/bin/mv -T "$live/$tmp" "$live/torrc"
check allowed /usr/bin/rm -f "$live/$tmp"
check allowed /usr/bin/install -m 0600 "$base/.staging/torrc" "$live/torrc"
check allowed /usr/bin/install -d -m 0755 "$live"
check allowed systemctl restart tor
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
check refused systemctl stop tor
check refused /bin/sh
# The restart reaches the stand-in, not the machine's systemctl.
out=$(runuser -u "$user" -- sudo -n -l systemctl restart tor 2>&1)
case $out in
  /run/dudirid-test/bin/systemctl*) echo "ok: restart resolves to the stand-in" ;;
  *) echo "FAIL: restart resolves to: $out"; failed=1 ;;
esac
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
