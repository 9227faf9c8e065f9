#!/bin/bash
# The Debian package, built from this source tree into a temporary folder
# with scripts/package.sh, and checked without changing the machine:
#  - its file list (dpkg-deb -c) is the layout the program and Debian
#    expect, and nothing else;
#  - lintian finds no error and no warning;
#  - the metainfo and the menu entry pass their validators;
#  - inside a throw-away root (a private mount and PID namespace, an overlay
#    over / whose changes lie in a tmpfs), `apt-get install ./dudirid_….deb`
#    pulls in its dependencies and puts the menu entry and polkit action in
#    place; the program, started from /usr/bin by an ordinary user on Xvfb,
#    opens its window and makes its data folder in the user's
#    ~/.local/share/dudirid; `apt-get remove` leaves none of its files.
# The build takes most of the time (a release build of the program, a few
# minutes on two cores); the rest takes under a minute when the recommended
# packages are already installed, as the test command installs them.
# Root only; skips (exit 77) otherwise, and fails instead under CI=true.
# Usage: package-test.sh
set -uo pipefail

missing() {
  echo "SKIP: $1"
  [ "${CI:-}" = true ] && { echo "FAIL: missing under CI"; exit 1; }
  exit 77
}

namespaces=(--mount --propagation private --pid --fork --kill-child --mount-proc)
if [ "${1:-}" != --in-namespace ]; then
  [ "$(id -u)" -eq 0 ] || missing "needs root to install the package into a throw-away root"
  for tool in dpkg-buildpackage dh dpkg-deb lintian appstreamcli desktop-file-validate apt-get \
    unshare mount chroot Xvfb xdotool useradd runuser; do
    command -v "$tool" >/dev/null || missing "$tool is not installed"
  done
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
    missing "the kernel has no overlay file system"
  unshare "${namespaces[@]}" true 2>/dev/null || missing "cannot make private mount and PID namespaces here"
  exec unshare "${namespaces[@]}" -- bash "$0" --in-namespace
fi
[ $$ -eq 1 ] || { echo "FAIL: --in-namespace is for the script's own start in its namespaces"; exit 1; }

source_dir=$(cd "$(dirname "$0")/../.." && pwd -P)
export LANG=C.UTF-8 LC_ALL=C.UTF-8
umask 022

# Everything the test writes lies in a tmpfs of this namespace, gone with it
# also when the test is killed at its time limit.
work=$(mktemp -d "${TMPDIR:-/tmp}/dudirid-package-test.XXXXXX") || { echo "FAIL: no folder"; exit 1; }
mount -t tmpfs dudirid-package-test "$work" || { echo "FAIL: could not mount a tmpfs"; exit 1; }
cleanup() {
  kill -TERM -1 2>/dev/null
  sleep 0.5
  kill -KILL -1 2>/dev/null
  wait 2>/dev/null
  umount -R "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 60 "$log"; }
  done
  exit 1
}

wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# --- the build ----------------------------------------------------------------
echo "Building the package (scripts/package.sh)…"
DEB_BUILD_OPTIONS=parallel=2 TMPDIR=$work bash "$source_dir/scripts/package.sh" "$work/out" >"$work/build.log" 2>&1 ||
  fail "scripts/package.sh failed"
debs=("$work"/out/dudirid_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single package in $work/out"
deb=${debs[0]}
[[ ${deb##*/} == dudirid_1.0.0_$(dpkg --print-architecture).deb ]] || fail "package named ${deb##*/}"

# --- the file list ------------------------------------------------------------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sed 's| \./| /|' | sort >"$work/files"
cat >"$work/expected" <<LIST
-rw-r--r-- /usr/share/applications/dudirid.desktop
-rw-r--r-- /usr/share/doc/dudirid/changelog.gz
-rw-r--r-- /usr/share/doc/dudirid/copyright
-rw-r--r-- /usr/share/dudirid/defaults/rotate-ip.py
-rw-r--r-- /usr/share/dudirid/defaults/rotate-ip.sh
-rw-r--r-- /usr/share/dudirid/defaults/torrc
-rw-r--r-- /usr/share/dudirid/defaults/torsocks.conf
-rw-r--r-- /usr/share/icons/hicolor/scalable/apps/dudirid.svg
-rw-r--r-- /usr/share/lintian/overrides/dudirid
-rw-r--r-- /usr/share/man/man1/dudirid.1.gz
-rw-r--r-- /usr/share/metainfo/org.dudirid.dudirid.metainfo.xml
-rw-r--r-- /usr/share/polkit-1/actions/org.dudirid.run-as-root.policy
-rwxr-xr-x /usr/bin/dudirid
LIST
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/files" >"$work/files.log" || fail "the package's files differ from the layout"
dpkg-deb -f "$deb" Recommends Suggests >"$work/relations"
grep -qx 'Recommends: tor, torsocks, python3-stem, sudo, pkexec' "$work/relations" &&
  grep -qx 'Suggests: obfs4proxy, snowflake-client, tor-geoipdb' "$work/relations" ||
  fail "relations: $(cat "$work/relations")"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "no shared-library dependencies"
for script in preinst postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "./$script" && fail "a maintainer script: $script"
done

# --- lintian and the validators -----------------------------------------------
# Its tags on standard output; on standard error it only warns of root.
lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$work/lintian.log" 2>"$work/lintian-errors.log" ||
  fail "lintian"
[ -s "$work/lintian.log" ] && fail "lintian said: $(cat "$work/lintian.log")"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
# No network: the metainfo names no address to check.
appstreamcli validate --no-net --pedantic \
  "$work/unpacked/usr/share/metainfo/org.dudirid.dudirid.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli validate"
out=$(desktop-file-validate "$work/unpacked/usr/share/applications/dudirid.desktop" 2>&1)
[ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'Exec="/usr/bin/dudirid"' "$work/unpacked/usr/share/applications/dudirid.desktop" ||
  fail "the menu entry does not start /usr/bin/dudirid"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/dudirid</annotate>' \
  "$work/unpacked/usr/share/polkit-1/actions/org.dudirid.run-as-root.policy" ||
  fail "the polkit action's exec.path is not /usr/bin/dudirid"

# --- the throw-away root ------------------------------------------------------
# The machine's root file system, read-only below an overlay whose changes
# go to this namespace's tmpfs; the kernel's file systems bound in.
root=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root" ||
  fail "could not lay an overlay over /"
mount --rbind /dev "$root/dev" && mount --rbind /sys "$root/sys" && mount -t proc proc "$root/proc" ||
  fail "could not bind /dev, /sys and /proc"
mount -t tmpfs -o mode=1777 tmp "$root/tmp" && mount -t tmpfs -o mode=0755 run "$root/run" ||
  fail "could not mount /tmp and /run"
mkdir -p "$root/run/lock" "$root/tmp/.X11-unix"
chmod 1777 "$root/tmp/.X11-unix"
# Files that containers bind over the root file system's own.
for f in /etc/resolv.conf /etc/hosts; do
  [ -f "$f" ] && { rm -f "$root$f"; cat "$f" >"$root$f"; }
done
# Nothing the install pulls in starts a service.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

in_root dpkg-query -W -f='${db:Status-Status}' dudirid 2>/dev/null | grep -qx installed &&
  fail "dudirid is already installed on this machine"
ls "$root"/var/lib/apt/lists/*_Packages* >/dev/null 2>&1 ||
  in_root apt-get update -q >"$work/apt-update.log" 2>&1 || fail "apt-get update"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/${deb##*/}" \
  >"$work/apt-install.log" 2>&1 </dev/null || fail "apt-get install ./${deb##*/}"
for pkg in dudirid tor torsocks python3-stem sudo pkexec; do
  in_root dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed ||
    fail "$pkg is not installed after apt-get install"
done
for f in /usr/bin/dudirid /usr/share/applications/dudirid.desktop \
  /usr/share/polkit-1/actions/org.dudirid.run-as-root.policy; do
  [ -f "$root$f" ] || fail "$f is missing after the install"
done

# An ordinary user starts the program from /usr/bin on Xvfb.
in_root useradd -m -s /bin/bash dudirid-pkg-user >"$work/useradd.log" 2>&1 || fail "useradd"
home=$root/home/dudirid-pkg-user
user_uid=$(in_root id -u dudirid-pkg-user) || fail "no uid for the test's user"
# Xvfb picks a free display: the X servers' abstract sockets are shared
# with the machine's other tests.
in_root Xvfb -displayfd 3 -ac -noreset -nolisten tcp -screen 0 1280x800x24 \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
wait_until 20 test -s "$work/display" || fail "Xvfb did not start"
display=:$(head -n 1 "$work/display")
in_root runuser -u dudirid-pkg-user -- env HOME=/home/dudirid-pkg-user DISPLAY="$display" \
  /usr/bin/dudirid >"$work/dudirid.log" 2>&1 &
app=$!
found_window() { in_root env DISPLAY="$display" xdotool search --name '^Dudirid — Zirerazez' >/dev/null 2>&1; }
wait_until 30 found_window || fail "the program opened no window"
kill -0 "$app" 2>/dev/null || fail "the program ended"
data=$home/.local/share/dudirid
for d in "$data/backups" "$data/plugins"; do
  [ -d "$d" ] || fail "${d#"$root"} was not made"
  [ "$(stat -c %u "$d")" = "$user_uid" ] || fail "${d#"$root"} is not the user's"
done
[ "$(stat -c %a "$data")" = 700 ] || fail "the data folder's mode is $(stat -c %a "$data"), not 700"
for d in plugins backups; do
  [ -e "$root/usr/bin/$d" ] && fail "/usr/bin/$d was made"
done
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null

# Removed, nothing of the package's files stays.
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q dudirid \
  >"$work/apt-remove.log" 2>&1 </dev/null || fail "apt-get remove dudirid"
left=$(while read -r _ f; do [ -e "$root$f" ] && echo "$f"; done <"$work/expected")
[ -z "$left" ] || fail "left after apt-get remove: $left"
status=$(in_root dpkg-query -W -f='${db:Status-Status}' dudirid 2>/dev/null)
[ "$status" = not-installed ] || [ -z "$status" ] || fail "dpkg still knows dudirid as $status"
echo "PASS: the package builds, is lintian-clean, installs, starts and goes again"
exit 0
