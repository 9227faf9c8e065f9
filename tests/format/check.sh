#!/bin/bash
# Fails when clang-format (with the committed .clang-format) would change a
# C++ source file of the project.
set -uo pipefail
. "$(dirname "$0")/../support/skip.sh"
src=$1
command -v clang-format >/dev/null || skip_or_fail "clang-format is not installed"
cd "$src" || exit 1
if [ -d .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
else
  mapfile -t files < <(find app ui system tabs tests bench tools -name '*.[ch]pp')
fi
if clang-format --dry-run -Werror "${files[@]}"; then
  echo "${#files[@]} files formatted"
  echo "1 passed, 0 failed"
else
  echo "Run: clang-format -i on the files above"
  echo "0 passed, 1 failed"
  exit 1
fi
