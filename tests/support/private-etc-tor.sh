#!/bin/bash
# Runs a test of the real program with a private /etc/tor, so that nothing of
# the machine's /etc/tor is read or changed. In a mount namespace of its own
# (private propagation) a throw-away tmpfs lies over /etc/tor with a stand-in
# torrc that names no port (the status line reaches no tor of the machine and
# sends it nothing), a stand-in torsocks.conf and the marker file the tests
# check for. The tmpfs ends with the namespace: nothing is left behind, also
# when CTest kills the test at its time limit.
# As root: a mount namespace. Not root: a user namespace that maps root for
# the mount, then the user's own ids again for the test, so the program still
# runs as that user; the stand-in is read-only there, as /etc/tor is to users.
# Usage: private-etc-tor.sh COMMAND [ARG...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/skip.sh"
command -v unshare >/dev/null || skip_or_fail "unshare (util-linux) is not installed"
[ -d /etc/tor ] || skip_or_fail "/etc/tor is missing (tor is not installed)"

if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare --mount --propagation private)
else
  ns=(unshare --user --map-root-user --mount --propagation private)
fi
# A namespace and a mount at all: else the test would reach the real files.
if ! err=$("${ns[@]}" -- mount -t tmpfs -o size=4k dudirid-probe /etc/tor 2>&1); then
  skip_or_fail "cannot make a private /etc/tor here (a mount namespace with a tmpfs):" \
    "$err"
fi

# Run inside the namespace, as its root; then the test in place of this shell.
# shellcheck disable=SC2016
setup='
set -e
mount -t tmpfs -o mode=0755,size=1m dudirid-test-etc-tor /etc/tor
printf "%s\n" "# Stand-in for the Dudirid tests: no port, so no tor of the machine is reached." \
  "SocksPort 0" >/etc/tor/torrc
printf "%s\n" "TorAddress 127.0.0.1" "TorPort 9050" >/etc/tor/torsocks.conf
echo "A private /etc/tor of the Dudirid tests (tests/support/private-etc-tor.sh)" \
  >/etc/tor/dudirid-test-stand-in
if [ -n "$as_user" ]; then
  mount -o remount,bind,ro /etc/tor
  exec unshare --user --map-user="${as_user%:*}" --map-group="${as_user#*:}" -- "$@"
fi
exec "$@"'
as_user=
[ "$(id -u)" -eq 0 ] || as_user="$(id -u):$(id -g)"
export as_user
exec "${ns[@]}" -- bash -c "$setup" _ "$@"
