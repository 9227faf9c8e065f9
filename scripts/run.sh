#!/bin/bash
# Installs the build packages this machine lacks, builds Dudirid in build/ and
# starts it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDUDIRID_TESTS=OFF
cmake --build build -j"$(nproc)"
exec ./build/dudirid "$@"
