#!/usr/bin/env bash
# Fails, naming the files, when a C or C++ source is not formatted as
# .clang-format says, or breaks one of the house rules below that no formatter
# can fix. Fix the formatting with: scripts/check-format.sh --fix
#
# House rules checked:
#  - a header of another folder is included by its path from the top of the
#    tree ("camera/cam.h", never through "." or ".."); only a file's own
#    neighbours are included bare.
#    Inside a library stand-in (compat/<name>/ with an include/ folder) the
#    library's own include root counts as well;
#  - every header opens with a comment, its purpose paragraph (directly
#    before or after #pragma once);
#  - no header in astrometry/ takes a name that libastrometry's headers use:
#    the top of the tree is on the include path, so it would hide
#    <astrometry/name.h>;
#  - an include goes only down the layer table of DEVELOPERS.md
#    (scripts/check-layers.sh, which reports file, line and rule itself).
set -euo pipefail
cd "$(dirname "$0")/.."
# The sources given by the patterns (default: every C and C++ source), checked
# in or not yet added; the ignored ones (the build folder) are left out.
list() {
  (($#)) || set -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp'
  git ls-files -z --cached --others --exclude-standard "$@" | sort -zu |
    while IFS= read -r -d '' file; do
      if [[ -f $file ]]; then printf '%s\0' "$file"; fi
    done
}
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
# Whether the include `name` of `file` is a neighbour or a path from the top.
# "." and ".." never are: they hide which folder an include reaches.
well_placed() {
  local file=$1 name=$2 dir=.
  [[ /$name/ != */./* && /$name/ != */../* ]] || return 1
  [[ $file != */* ]] || dir=${file%/*}
  [[ $name == */* ]] || { [[ -f $dir/$name ]]; return; }
  [[ -f $name ]] && return
  [[ $file =~ ^(compat/[^/]+)/ ]] && [[ -f ${BASH_REMATCH[1]}/include/$name ]]
}
bad_includes=$(while IFS=$'\t' read -r file line name; do
  [[ -z $file ]] || well_placed "$file" "$name" || echo "$file:$line: \"$name\""
done <<<"$includes")
[[ -z $bad_includes ]] ||
  report "Includes that are neither a neighbour nor a path from the top of the tree:" \
    "$bad_includes"

headless=$(list '*.h' '*.hpp' | xargs -0 -r awk '
  FNR == 1 { checked = 0 }
  checked || /^[ \t]*$/ || /^#pragma once/ { next }
  { checked = 1; if ($0 !~ /^[ \t]*(\/\/|\/\*)/) print FILENAME }')
[[ -z $headless ]] || report "Headers without a purpose paragraph at the top:" "$headless"

if [[ -d /usr/include/astrometry ]]; then
  shadowing=$(list 'astrometry/*.h' | tr '\0' '\n' | while read -r header; do
    [[ ! -e /usr/include/astrometry/${header#astrometry/} ]] || echo "$header"
  done)
  [[ -z $shadowing ]] || report "Headers that hide libastrometry's own:" "$shadowing"
fi

scripts/check-layers.sh || failed=1

exit $failed
