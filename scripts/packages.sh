# Sourced by run.sh and test.sh: installs the Debian packages that are missing,
# through sudo when not root. Never asks anything (works without a terminal).
install_missing_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    echo "Installing missing packages: ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

BUILD_PACKAGES=(cmake g++ make qt6-base-dev libxcb1-dev libssl-dev libqrencode-dev pkg-config)
# What scripts/package.sh needs besides the build packages.
PACKAGE_PACKAGES=(debhelper dpkg-dev)
