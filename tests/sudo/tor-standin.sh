#!/bin/bash
# Stand-in tor for the Dudirid test suite: first on the PATH of the window
# tests as root, and /run/dudirid-test/bin/tor on the test user's sudo path
# (tests/sudo/setup-test-user.sh). tor's check of a torrc (--verify-config)
# passes without tor when the checked file's folder holds a file named
# accept-any-torrc, so the tests of the writes keep their arbitrary texts.
# Anything else is the real tor with the same arguments.
if [ "${1-}" = --verify-config ]; then
  file=
  prev=
  for arg in "$@"; do
    [ "$prev" = -f ] && file=$arg
    prev=$arg
  done
  if [ -n "$file" ] && [ -e "${file%/*}/accept-any-torrc" ]; then
    exit 0
  fi
fi
exec /usr/sbin/tor "$@"
