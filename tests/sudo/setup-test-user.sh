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

# Regular expressions (sudo 1.9.10 and later) for the program's own commands:
# sudoers wildcards match "/" and "..", these cannot. No part may begin with
# a full stop except the program's temporary names, so no ".." gets in.
name='[A-Za-z0-9_][A-Za-z0-9_.-]*'
# LiveFiles' folders, and one folder below them (a live file's folder that
# is missing).
live_dir="/tmp/dudirid-sudo-etc/run\\.[A-Za-z0-9]{6}/t[0-9]+_[0-9]+(/$name)?"
base_dir="/tmp/$name/app"  # TempTree
tmp='\.dudirid_tmp_[0-9_-]+_[0-9a-f]{16}\.txt'

rule=$(mktemp)
cat > "$rule" <<RULE
# Test-only rule for the Dudirid test suite.
Defaults:$user !lecture, !requiretty
$user ALL=(root) NOPASSWD: /usr/bin/cat /tmp/dudirid-sudo-etc/*, \\
  /usr/bin/cp ^-a --remove-destination $live_dir/$name $base_dir/backups/$tmp\$, \\
  /usr/bin/install ^-m 0644 $base_dir/$tmp $live_dir/$tmp\$, \\
  /usr/bin/mv ^-T $live_dir/$tmp $live_dir/$name\$, \\
  /usr/bin/rm ^-f $live_dir/$tmp\$, \\
  /usr/bin/install ^-m 06(00|44) $base_dir/\.staging/$name $live_dir/$name\$, \\
  /usr/bin/install -d -m 0755 /tmp/dudirid-sudo-etc/*, \\
  /usr/bin/systemctl restart tor
RULE
visudo -cqf "$rule"
install -m 0440 -o root -g root "$rule" /etc/sudoers.d/dudirid-test
rm -f "$rule"
