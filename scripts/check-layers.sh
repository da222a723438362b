#!/usr/bin/env bash
# Fails when an include reaches a folder that the layer table of DEVELOPERS.md
# (the table under "## Layers") does not allow, naming the file, the line and
# the rule it breaks.
# Usage: scripts/check-layers.sh [tree root]   (default: this checkout)
#
# The table has one row per folder: `folder/` and the folders it may include
# directly; it may also include everything those may include, so a row names
# only the layers right below it. `name/*/` stands for each sub-folder of name
# (each is a folder of its own, which may not include its siblings), a more
# specific row wins over it, and `*` means anything. A file's own folder is
# always allowed.
#
# An include is checked where the compiler finds it: a quoted name beside the
# including file first, then from the top of the tree; a name in angle
# brackets from the top of the tree when the tree has that file (otherwise it
# is a library's, such as <astrometry/sip.h>). "." and ".." are resolved, so
# "camera/../app/x.h" counts as app/. An include whose path starts in no
# folder of the table (a library stand-in's own include root) is not checked
# here; scripts/check-format.sh checks that those exist.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
if [[ ! -f DEVELOPERS.md ]]; then
  echo "check-layers: no DEVELOPERS.md in $root" >&2
  exit 2
fi

# The tree's sources: in a checkout the checked-in ones and those not yet
# added (but not the ignored ones, such as the build folder); every file
# otherwise.
list() {
  if [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$(pwd -P)" ]]; then
    git ls-files --cached --others --exclude-standard \
      '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.inc' | sort -u | while IFS= read -r file; do
      [[ ! -f $file ]] || printf '%s\n' "$file"
    done
  else
    find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
      -o -name '*.cpp' -o -name '*.inc' \) | sed 's|^\./||' | sort
  fi
}
sources=$(mktemp)
trap 'rm -f "$sources"' EXIT
list >"$sources"

# file, line, the tree path an include resolves to ("" outside the tree or for
# a library's header) and the include as written; and each file once with
# line 0 and no name, so that a file without includes is placed too
includes=$(awk -v sources="$sources" '
BEGIN {
  while ((getline file < sources) > 0) { known[file] = 1; files[++count] = file }
  close(sources)
  for (f = 1; f <= count; ++f) {
    file = files[f]
    print file "\t0\t\t"
    dir = file
    if (!sub(/\/[^\/]*$/, "", dir)) dir = ""
    line = 0
    while ((getline text < file) > 0) {
      ++line
      if (!match(text, /^[ \t]*#[ \t]*include[ \t]*("[^"]+"|<[^>]+>)/)) continue
      written = substr(text, RSTART, RLENGTH)
      sub(/^[^"<]*/, "", written)
      name = substr(written, 2, length(written) - 2)
      print file "\t" line "\t" Resolve(dir, name, substr(written, 1, 1) == "<") "\t" written
    }
    close(file)
  }
}

# "a/./b/../c" -> "a/c"; "" when the path leaves the top of the tree.
function Normal(path,    n, part, i, depth, kept, out) {
  n = split(path, part, "/")
  depth = 0
  for (i = 1; i <= n; ++i) {
    if (part[i] == "" || part[i] == ".") continue
    if (part[i] == "..") { if (depth == 0) return ""; --depth; continue }
    kept[++depth] = part[i]
  }
  out = ""
  for (i = 1; i <= depth; ++i) out = out (i == 1 ? "" : "/") kept[i]
  return out
}

function Resolve(dir, name, angled,    beside, top) {
  top = Normal(name)
  if (angled) return (top in known) ? top : ""
  beside = Normal(dir == "" ? name : dir "/" name)
  if (beside in known) return beside
  if (top in known) return top
  # A file the tree does not have (yet): a name that starts with "." or ".."
  # means beside the file, any other the top of the tree.
  return name ~ /^\.\.?\// ? beside : top
}
')

awk -F'\t' '
# The rows of the table under "## Layers": key -> the names it lists.
FILENAME == ARGV[1] {
  if ($0 ~ /^## /) { in_section = ($0 ~ /^## Layers[ \t]*$/); next }
  if (!in_section || $0 !~ /^\|/) next
  n = split($0, cell, "|")
  if (n < 4) next
  key = Clean(cell[2])
  if (key == "" || cell[2] !~ /`/) next
  if (key in rule) Problem("DEVELOPERS.md: the layer table lists " key "/ twice")
  rule[key] = ""
  # Only the names in backticks count; "nothing" or a remark may stand beside.
  m = split(cell[3], item, ",")
  for (i = 1; i <= m; ++i) {
    if (item[i] !~ /`[^`]+`/) continue
    name = item[i]
    sub(/^[^`]*`/, "", name)
    sub(/`.*$/, "", name)
    name = Clean(name)
    if (name != "") rule[key] = rule[key] " " name
  }
  keys[++nkeys] = key
  next
}
$1 != "" { if (!closed) Close(); Check($1, $2, $3, $4) }
END {
  if (!closed) Close()
  exit failed
}

function Clean(text) {
  gsub(/[` \t]/, "", text)
  sub(/\/$/, "", text)
  return text
}

function Problem(text) {
  if (!failed) print "Includes against the layer table of DEVELOPERS.md (## Layers):"
  print "  " text
  failed = 1
}

# Every row reaches what its names reach; a row that reaches itself is a
# cycle, a name without a row an error of the table.
function Close(    i, j, k, changed, key, m, item, name) {
  closed = 1
  if (nkeys == 0) { Problem("DEVELOPERS.md: no layer table under ## Layers"); return }
  for (i = 1; i <= nkeys; ++i) {
    key = keys[i]
    m = split(rule[key], item, " ")
    for (j = 1; j <= m; ++j) {
      if (item[j] != "*" && !(item[j] in rule))
        Problem("DEVELOPERS.md: " key "/ names " item[j] "/, which has no row")
      reach[key, item[j]] = 1
      # A pattern reaches the rows of its own sub-folders too.
      if (item[j] ~ /\/\*$/)
        for (k = 1; k <= nkeys; ++k)
          if (UnderPattern(keys[k], item[j])) reach[key, keys[k]] = 1
    }
  }
  do {
    changed = 0
    for (i = 1; i <= nkeys; ++i)
      for (j = 1; j <= nkeys; ++j) {
        if (!((keys[i], keys[j]) in reach)) continue
        for (k = 1; k <= nkeys; ++k)
          if (((keys[j], keys[k]) in reach) && !((keys[i], keys[k]) in reach)) {
            reach[keys[i], keys[k]] = 1
            changed = 1
          }
      }
  } while (changed)
  for (i = 1; i <= nkeys; ++i)
    if ((keys[i], keys[i]) in reach)
      Problem("DEVELOPERS.md: the layer table has a cycle through " keys[i] "/")
}

# Whether `key` names one sub-folder of the pattern `pattern` ("name/*").
function UnderPattern(key, pattern,    parent) {
  parent = substr(pattern, 1, length(pattern) - 1)
  return index(key, parent) == 1 && substr(key, length(parent) + 1) !~ /\//
}

# The folder a path lies in (the longest one the table knows; "" for none)
# and, in found_key, the row that rules it.
function FolderOf(path,    n, part, k, prefix, parent, i) {
  n = split(path, part, "/")
  for (k = n - 1; k >= 1; --k) {
    prefix = part[1]
    for (i = 2; i <= k; ++i) prefix = prefix "/" part[i]
    if (prefix in rule) { found_key = prefix; return prefix }
    parent = ""
    for (i = 1; i < k; ++i) parent = parent part[i] "/"
    if ((parent "*") in rule) { found_key = parent "*"; return prefix }
  }
  found_key = ""
  return ""
}

function Check(file, line, name, written,    from, from_key, to, to_key) {
  from = FolderOf(file)
  from_key = found_key
  if (from == "") {
    if (!(file in unknown)) Problem(file ": its folder has no row in the layer table")
    unknown[file] = 1
    return
  }
  if (name == "") return
  to = FolderOf(name)
  to_key = found_key
  if (to == "" || to == from || rule[from_key] ~ /(^| )\*( |$)/) return
  if ((from_key, to_key) in reach) return
  Problem(file ":" line ": " written ": " from "/ may not include " to "/ (rule: " from_key \
          "/ may include" Listed(from_key) ")")
}

function Listed(key,    m, item, j, text) {
  m = split(rule[key], item, " ")
  if (m == 0) return " nothing of the tree"
  for (j = 1; j <= m; ++j) text = text (j == 1 ? " " : ", ") item[j] (item[j] == "*" ? "" : "/")
  return text " and everything those may include"
}
' DEVELOPERS.md - <<<"$includes"
