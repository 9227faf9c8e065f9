#!/bin/bash
# Builds the Debian package from this checkout with Debian's own tooling
# (debian/, debhelper) and installs the build packages it lacks first:
#   bash scripts/package.sh [OUT_DIR]
# The package lands in OUT_DIR (default: dist/ in the checkout). The build
# runs in a temporary copy of the sources, since dpkg-buildpackage writes
# beside the source folder, and that copy is removed on every path.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

out=${1:-dist}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/dudirid-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/dudirid-$version"
tar -c --exclude-vcs --exclude='./build*' --exclude=./dist --exclude=./.cache . |
    tar -x -C "$work/dudirid-$version"
(cd "$work/dudirid-$version" &&
    DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc)
deb=dudirid_${version}_${arch}.deb
mv "$work/$deb" "$out/"
echo "Package built: $out/$deb"
