#!/usr/bin/env bash
# Fails, naming the files, when a C or C++ source is not formatted as
# .clang-format says. Fix with: scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
list() { git ls-files -z '*.h' '*.hpp' '*.c' '*.cc' '*.cpp'; }
if [[ ${1:-} == --fix ]]; then
  list | xargs -0 -r -P "$(nproc)" -n 16 clang-format -i
  exit 0
fi
unformatted=$(list | xargs -0 -r -P "$(nproc)" -n 16 clang-format --dry-run 2>&1 \
  | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: \(error\|warning\): code should be clang-formatted.*/\1/p' \
  | sort -u)
if [[ -n $unformatted ]]; then
  echo "Not formatted (run scripts/check-format.sh --fix):"
  sed 's/^/  /' <<<"$unformatted"
  exit 1
fi
