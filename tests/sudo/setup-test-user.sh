#!/bin/bash
# Creates the unprivileged user the tests run as to exercise the sudo route,
# with a narrow NOPASSWD rule: only the commands the program runs, only on
# stand-in live files below /tmp/dudirid-sudo-etc. Idempotent; root only.
set -euo pipefail
user=dudirid-test
[ "$(id -u)" -eq 0 ] || { echo "setup-test-user: needs root" >&2; exit 1; }
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
install -d -m 0755 -o root -g root /tmp/dudirid-sudo-etc
rule=$(mktemp)
cat > "$rule" <<RULE
# Test-only rule for the Dudirid test suite.
Defaults:$user !lecture, !requiretty
$user ALL=(root) NOPASSWD: /usr/bin/cat /tmp/dudirid-sudo-etc/*, \\
  /usr/bin/cp -a /tmp/dudirid-sudo-etc/* /tmp/*, \\
  /usr/bin/install -m 0644 /tmp/* /tmp/dudirid-sudo-etc/*, \\
  /usr/bin/install -m 0600 /tmp/* /tmp/dudirid-sudo-etc/*, \\
  /usr/bin/install -d -m 0755 /tmp/dudirid-sudo-etc/*, \\
  /usr/bin/systemctl restart tor
RULE
visudo -cqf "$rule"
install -m 0440 -o root -g root "$rule" /etc/sudoers.d/dudirid-test
rm -f "$rule"
