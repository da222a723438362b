#!/usr/bin/env bash
# Fails, naming the files, when a C or C++ source is not formatted as
# .clang-format says, or breaks one of the house rules below that no formatter
# can fix. Fix the formatting with: scripts/check-format.sh --fix
#
# House rules checked:
#  - a header of another folder is included by its path from the top of the
#    tree ("camera/cam.h"); only a file's own neighbours are included bare.
#    Inside a library stand-in (compat/<name>/ with an include/ folder) the
#    library's own include root counts as well;
#  - every header opens with a comment, its purpose paragraph (directly
#    before or after #pragma once);
#  - no header in astrometry/ takes a name that libastrometry's headers use:
#    the top of the tree is on the include path, so it would hide
#    <astrometry/name.h>;
#  - no file refers to the design documents' numbering;
#  - an include goes only down the layer table of DEVELOPERS.md
#    (scripts/check-layers.sh, which reports file, line and rule itself).
set -euo pipefail
cd "$(dirname "$0")/.."
list() { git ls-files -z '*.h' '*.hpp' '*.c' '*.cc' '*.cpp'; }
if [[ ${1:-} == --fix ]]; then
  list | xargs -0 -r -P "$(nproc)" -n 16 clang-format -i
  exit 0
fi
failed=0
report() {
  echo "$1"
  sed 's/^/  /' <<<"$2"
  failed=1
}

unformatted=$(list | xargs -0 -r -P "$(nproc)" -n 16 clang-format --dry-run 2>&1 \
  | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: \(error\|warning\): code should be clang-formatted.*/\1/p' \
  | sort -u)
[[ -z $unformatted ]] || report "Not formatted (run scripts/check-format.sh --fix):" "$unformatted"

# file, line and quoted name of every quoted include
includes=$(list | xargs -0 -r awk 'match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
  name = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", name); sub(/"$/, "", name)
  print FILENAME "\t" FNR "\t" name }')
bad_includes=$(while IFS=$'\t' read -r file line name; do
  [[ -n $file ]] || continue
  dir=${file%/*}
  [[ $file == */* ]] || dir=.
  if [[ $name != */* ]]; then
    [[ -f $dir/$name ]] && continue
  else
    [[ -f $name ]] && continue
    if [[ $file =~ ^(compat/[^/]+)/ ]] && [[ -f ${BASH_REMATCH[1]}/include/$name ]]; then
      continue
    fi
  fi
  echo "$file:$line: \"$name\""
done <<<"$includes")
[[ -z $bad_includes ]] ||
  report "Includes that are neither a neighbour nor a path from the top of the tree:" \
    "$bad_includes"

headless=$(git ls-files -z '*.h' '*.hpp' | xargs -0 -r awk '
  FNR == 1 { checked = 0 }
  checked || /^[ \t]*$/ || /^#pragma once/ { next }
  { checked = 1; if ($0 !~ /^[ \t]*(\/\/|\/\*)/) print FILENAME }')
[[ -z $headless ]] || report "Headers without a purpose paragraph at the top:" "$headless"

if [[ -d /usr/include/astrometry ]]; then
  shadowing=$(git ls-files 'astrometry/*.h' | while read -r header; do
    [[ ! -e /usr/include/astrometry/${header#astrometry/} ]] || echo "$header"
  done)
  [[ -z $shadowing ]] || report "Headers that hide libastrometry's own:" "$shadowing"
fi

# The pattern is split so that this file does not match itself.
section=$'\xc2\xa7'
numbering=$(git grep -nIiE "sub""system[ -]?[0-9]|\bpart [0-9]+\.[0-9]+|piece-[0-9]|$section" || true)
[[ -z $numbering ]] || report "Design-document numbering:" "$numbering"

scripts/check-layers.sh || failed=1

exit $failed
