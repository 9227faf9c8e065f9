#!/bin/bash
# Stand-in tor for the Dudirid test suite: copied first onto the PATH of the
# window tests as root, and /run/dudirid-test/bin/tor on the test user's sudo
# path (tests/sudo/setup-test-user.sh). tor's check of a torrc
# (--verify-config) passes without tor while DUDIRID_ACCEPT_ANY_TORRC is set
# (the test user's sudo keeps it), so the tests of the writes keep their
# arbitrary texts; the text arrives on standard input and is read all the
# same. Anything else is the real tor with the same arguments.
if [ "${1-}" = --verify-config ] && [ -n "${DUDIRID_ACCEPT_ANY_TORRC-}" ]; then
  cat >/dev/null
  exit 0
fi
exec /usr/sbin/tor "$@"
