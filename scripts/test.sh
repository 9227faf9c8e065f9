#!/bin/bash
# Installs the test packages this machine lacks, builds the program twice and
# runs the tests through CTest: the whole suite once, on a warnings-as-errors
# build with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer;
# the install and smoke tests also on the plain release build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing_packages "${BUILD_PACKAGES[@]}" \
    tor torsocks python3-stem sudo passwd util-linux xvfb dbus dbus-bin at-spi2-core \
    python3-gi gir1.2-atspi-2.0 tzdata desktop-file-utils pkexec polkitd xdotool acl clang-format \
    obfs4proxy snowflake-client weston xwayland procps curl python3 tor-geoipdb \
    "${PACKAGE_PACKAGES[@]}" lintian appstream

jobs=$(nproc)
cmake -S . -B build-asan -DDUDIRID_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUDIRID_SANITIZE=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure -j"$jobs")
cmake -S . -B build-release -DDUDIRID_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build-release -j"$jobs" --target dudirid test_install test_smoke
(cd build-release && ctest --output-on-failure -j"$jobs" -R '^test_(install|smoke)$')
echo "All tests passed."
