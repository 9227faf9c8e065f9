#!/bin/bash
# Takes away everything tests/sudo/setup-test-user.sh and the tests of the
# sudo and polkit routes installed (CTest fixture cleanup: runs also when a
# test failed). Does nothing when not root.
set -uo pipefail
[ "$(id -u)" -eq 0 ] || exit 0
user=dudirid-test
rm -f /etc/sudoers.d/dudirid-test /etc/polkit-1/rules.d/49-dudirid-test.rules \
  /etc/polkit-1/rules.d/.49-dudirid-test.rules.new
rm -rf /tmp/dudirid-sudo-etc /run/dudirid-test /tmp/dudirid-user-run.*
if id "$user" >/dev/null 2>&1; then
  pkill -KILL -u "$user" 2>/dev/null
  userdel "$user" 2>/dev/null || userdel -f "$user"
fi
left=$(ls /etc/sudoers.d/dudirid-test /etc/polkit-1/rules.d/*dudirid* 2>/dev/null)
if [ -n "$left" ] || id "$user" >/dev/null 2>&1; then
  echo "remove-test-user: left behind: $left $(id "$user" 2>/dev/null)" >&2
  exit 1
fi
echo "Removed the test user '$user', its sudo rule and the stand-in files."
