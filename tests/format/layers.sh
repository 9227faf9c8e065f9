#!/bin/bash
# Fails when an include points up the layers system/ <- ui/ <- tabs/ <- app/:
# system/ includes none of the others, ui/ neither tabs/ nor app/, and
# tabs/ not app/.
set -uo pipefail
cd "$1" || exit 1
found=0
check() {
  local folder=$1 above=$2 hits
  [ -d "$folder" ] || return 0
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($above)/" "$folder" \
    --include='*.cpp' --include='*.hpp')
  if [ -n "$hits" ]; then
    echo "$folder/ includes from a layer above it:"
    echo "$hits"
    found=1
  fi
}
check system 'ui|tabs|app'
check ui 'tabs|app'
check tabs 'app'
if [ $found = 0 ]; then
  echo "every include points down"
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
  exit 1
fi
