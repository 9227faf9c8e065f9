#!/bin/bash
# Set up once per test run (CTest fixture "test_user"; remove-test-user.sh
# takes it all away again, also when a test fails): the unprivileged user the
# tests run as to exercise the sudo route, stand-ins for systemctl and tor
# first on that user's sudo path, and a narrow NOPASSWD rule: only the
# commands the program runs, only on stand-in live files below
# /tmp/dudirid-sudo-etc and on backups in a test's program folder, every
# argument matched exactly or by a pattern that cannot leave those folders;
# the same commands on other stand-in folders ask for a password, the user's
# own: a random one, kept for the tests in a file only root may read
# (/run/dudirid-test/password) and never printed.
# Does nothing (and says so) when not root: the user tests then skip, or
# under CI, where the suite runs as root, it fails.
set -euo pipefail
. "$(dirname "$0")/../support/skip.sh"
user=dudirid-test
if [ "$(id -u)" -ne 0 ]; then
  in_ci && { echo "FAIL: setup-test-user: not root under CI (CI=true)"; exit 1; }
  echo "setup-test-user: not root, so no test user; the tests of the sudo route skip"
  exit 0
fi
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
# Made fresh: a folder someone else planted at these names is not ours.
rm -rf /tmp/dudirid-sudo-etc /run/dudirid-test
install -d -m 0755 -o root -g root /tmp/dudirid-sudo-etc /run/dudirid-test /run/dudirid-test/bin

# The password goes from the random source through pipes into chpasswd and
# the file, never into an argument or the environment.
# Letters and digits only, which a test can type on any keyboard layout.
umask 077
head -c 96 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | cut -c1-24 >/run/dudirid-test/password
umask 022
grep -qxE '[A-Za-z0-9]{24}' /run/dudirid-test/password ||
  { echo "setup-test-user: no password made" >&2; exit 1; }
{ printf '%s:' "$user"; cat /run/dudirid-test/password; } | chpasswd

# No test restarts the machine's own tor: sudo finds this systemctl first.
# It does what a successful restart does: print nothing, exit 0.
cat > /run/dudirid-test/bin/systemctl <<'STANDIN'
#!/bin/sh
# Stand-in for the Dudirid test suite: never touches a real service.
exit 0
STANDIN
chmod 0755 /run/dudirid-test/bin/systemctl
# sudo finds this tor first too: it runs the real tor with the same
# arguments, except tor's check while DUDIRID_ACCEPT_ANY_TORRC is set, which
# it passes (see tor-standin.sh).
install -m 0755 -o root -g root "$(dirname "$0")/tor-standin.sh" /run/dudirid-test/bin/tor

# Regular expressions (sudo 1.9.10 and later) for the program's own commands:
# sudoers wildcards match "/" and "..", these cannot. No part may begin with
# a full stop except the program's temporary names, so no ".." gets in.
name='[A-Za-z0-9_][A-Za-z0-9_.-]*'
# LiveFiles' folders, and one folder below them (a live file's folder that
# is missing).
live_dir="/tmp/dudirid-sudo-etc/run\\.[A-Za-z0-9]{6}/t[0-9]+_[0-9]+(/$name)?"
base_dir="/tmp/$name/app"  # TempTree
tmp='\.dudirid_tmp_[0-9_-]+_[0-9a-f]{16}\.txt'
# tor's check of a candidate torrc on standard input, as the tor service's
# user, with the two settings that would make it write a file set aside
# (each empty: two blanks in a row) and in the folder "/": sudo matches the
# arguments joined by blanks, and no other split of this line makes tor do
# more than check (see rule-is-narrow.sh and system/tor_check.cpp). The rule
# names the stand-in that sudo's path finds.
tor_defaults=/usr/share/tor/tor-service-defaults-torrc
tor_check="--verify-config -f - --RunAsDaemon 0 --User {2}--ControlPortWriteToFile {2}--defaults-torrc $tor_defaults"
# A backup's name: the live file, a label, the stamp, a serial.
backup='(torrc|torsocks\.conf)\.[a-z]+\.[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}(_[1-9][0-9]*)?\.bak'
# Stand-in live folders where sudo asks for a password (through the
# program's password dialog, which the tests answer): every command in the
# first kind, only the writes in the other, whose reads and backups go
# through.
asks_dir='/tmp/dudirid-sudo-etc/pw\.[A-Za-z0-9]{6}'
asks_write_dir='/tmp/dudirid-sudo-etc/pwwrite\.[A-Za-z0-9]{6}'

rule=$(mktemp)
cat > "$rule" <<RULE
# Test-only rule for the Dudirid test suite.
# A password asked for in vain mails nobody.
Defaults:$user !lecture, !requiretty, !mail_badpass
Defaults:$user secure_path="/run/dudirid-test/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The switch of the stand-in tor (tor-standin.sh); the real tor ignores it.
Defaults:$user env_keep += "DUDIRID_ACCEPT_ANY_TORRC"
$user ALL=(root) NOPASSWD: /usr/bin/cat ^$live_dir/$name\$, \\
  /usr/bin/cp ^-a --remove-destination $live_dir/$name $base_dir/backups/$tmp\$, \\
  /usr/bin/install ^-m 0644 $base_dir/$tmp $live_dir/$tmp\$, \\
  /usr/bin/mv ^-T $live_dir/$tmp $live_dir/$name\$, \\
  /usr/bin/rm ^-f $live_dir/$tmp\$, \\
  /usr/bin/install ^-m 06(00|44) $base_dir/\.staging/$name $live_dir/$name\$, \\
  /usr/bin/install ^-d -m 0755 $live_dir\$, \\
  /usr/bin/cat ^$base_dir/backups/$backup\$, \\
  /usr/bin/rm ^-f -- $base_dir/backups/$backup\$, \\
  /run/dudirid-test/bin/systemctl restart tor, \\
  /usr/bin/cat ^$asks_write_dir/$name\$, \\
  /usr/bin/cp ^-a --remove-destination $asks_write_dir/$name $base_dir/backups/$tmp\$
$user ALL=(debian-tor) CWD=/ NOPASSWD: /run/dudirid-test/bin/tor ^$tor_check\$
$user ALL=(root) PASSWD: /usr/bin/cat ^$asks_dir/$name\$, \\
  /usr/bin/cp ^-a --remove-destination $asks_dir/$name $base_dir/backups/$tmp\$, \\
  /usr/bin/install ^-m 0644 $base_dir/$tmp $asks_dir/$tmp\$, \\
  /usr/bin/mv ^-T $asks_dir/$tmp $asks_dir/$name\$, \\
  /usr/bin/rm ^-f $asks_dir/$tmp\$, \\
  /usr/bin/install ^-m 0644 $base_dir/$tmp $asks_write_dir/$tmp\$, \\
  /usr/bin/mv ^-T $asks_write_dir/$tmp $asks_write_dir/$name\$, \\
  /usr/bin/rm ^-f $asks_write_dir/$tmp\$
RULE
visudo -cqf "$rule"
install -m 0440 -o root -g root "$rule" /etc/sudoers.d/dudirid-test
rm -f "$rule"
