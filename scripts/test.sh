#!/bin/bash
# Installs the test packages this machine lacks, then builds and runs the
# whole suite twice through CTest: once as a warnings-as-errors build, once
# with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing_packages "${BUILD_PACKAGES[@]}" \
    tor torsocks python3-stem sudo passwd util-linux xvfb dbus dbus-bin at-spi2-core \
    python3-gi gir1.2-atspi-2.0 tzdata desktop-file-utils

jobs=$(nproc)
run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUDIRID_WERROR=ON "$@"
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
}
run_suite build-tests
run_suite build-asan -DDUDIRID_SANITIZE=ON
echo "All tests passed."
