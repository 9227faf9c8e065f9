#!/bin/bash
# Adds Dudirid to your application menu (per user, no root needed):
#   bash scripts/install-menu-entry.sh DIR
# where DIR is the folder given to `cmake --install build --prefix DIR`.
set -euo pipefail
dir=${1:?usage: install-menu-entry.sh DIR (the install prefix)}
data=${XDG_DATA_HOME:-$HOME/.local/share}
install -D -m 0644 "$dir/share/applications/dudirid.desktop" "$data/applications/dudirid.desktop"
install -D -m 0644 "$dir/share/icons/hicolor/scalable/apps/dudirid.svg" \
    "$data/icons/hicolor/scalable/apps/dudirid.svg"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
echo "Menu entry installed: $data/applications/dudirid.desktop"
