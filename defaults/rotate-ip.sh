#!/bin/bash
# Dudirid IP rotation plugin (plain bash): asks the local tor for a new
# identity with SIGNAL NEWNYM, then again every interval until stopped.
# Talks to the control port through bash's /dev/tcp.
#
# Dudirid writes the control password onto the data line just below. The
# script reads that line back from this file as plain text and never runs
# it, so any password is safe there. Leave the line as it is.
# dudirid-password: lmfo-uvjwqxqm

say() { printf '%s\n' "$*"; }
fail() { printf 'Error: %s\n' "$*" >&2; exit 1; }

# Being stopped is the normal way to end: leave quietly.
sleeper=
trap '[[ -n $sleeper ]] && kill "$sleeper" 2>/dev/null; exit 0' TERM INT
# Report a closed connection as an error instead of dying silently.
trap '' PIPE

host=${DUDIRID_CONTROL_HOST:-127.0.0.1}
port=${DUDIRID_CONTROL_PORT:-9051}
[[ $port =~ ^[0-9]+$ ]] || fail "DUDIRID_CONTROL_PORT is not a port number: $port"
# tor grants at most one new identity per 10 seconds.
interval=${DUDIRID_ROTATE_INTERVAL:-10}
[[ $interval =~ ^[0-9]{1,6}$ ]] && ((10#$interval >= 10)) && interval=$((10#$interval)) || interval=10

marker='# dudirid-password: '
found=
while IFS= read -r line; do
    if [[ $line == "$marker"* ]]; then
        password=${line#"$marker"} found=1
        break
    fi
done <"${BASH_SOURCE[0]}"
[[ -n $found ]] || fail "no password line found in ${BASH_SOURCE[0]}"
password=${password%$'\r'}

# Sends one command and leaves tor's final reply line (e.g. "250 OK") in $reply.
request() {
    printf '%s\r\n' "$1" >&3 2>/dev/null || fail "lost the connection to tor"
    while IFS= read -r -t 30 -u 3 reply; do
        reply=${reply%$'\r'}
        [[ $reply == [0-9][0-9][0-9]" "* ]] && return 0
    done
    fail "lost the connection to tor"
}

say "Connecting to tor control port $host:$port..."
{ exec 3<>"/dev/tcp/$host/$port"; } 2>/dev/null ||
    fail "cannot connect to tor control port $host:$port: connection refused or host unreachable"
say "Connected."

# Sent as hex of the UTF-8 bytes, which tor accepts and which needs no quoting.
hex=$(printf '%s' "$password" | od -An -v -tx1 | tr -d ' \n')
request "AUTHENTICATE $hex"
[[ $reply == 250" "* ]] || fail "tor refused the password: $reply"
say "Authenticated: tor accepted the control password ($reply)."

while :; do
    request "SIGNAL NEWNYM"
    [[ $reply == 250" "* ]] || fail "tor refused the new identity request: $reply"
    say "New identity requested: tor accepted NEWNYM ($reply)."
    say "Next rotation in $interval s."
    sleep "$interval" </dev/null >/dev/null 2>&1 3>&- &
    sleeper=$!
    wait "$sleeper"
    sleeper=
done
