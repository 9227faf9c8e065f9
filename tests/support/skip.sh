# shellcheck shell=bash
# Sourced by the test scripts: what a test does when it cannot get what it
# needs (a tool, root, a mount, a namespace). Off CI it is reported as
# skipped (exit 77, the scripts' SKIP_RETURN_CODE); under CI=true, where the
# test command has installed everything and runs as root, it fails.

in_ci() {
  [ "${CI:-}" = true ]
}

# skip_or_fail REASON...
skip_or_fail() {
  echo "SKIP: $*"
  if in_ci; then
    echo "FAIL: missing under CI (CI=true): $*"
    exit 1
  fi
  exit 77
}
