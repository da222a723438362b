#!/usr/bin/env bash
# Fails when a quoted include reaches a folder that the layer table of
# DEVELOPERS.md (the table under "## Layers") does not allow, naming the
# file, the line and the rule it breaks.
# Usage: scripts/check-layers.sh [tree root]   (default: this checkout)
#
# The table has one row per folder: `folder/` and the folders it may include
# directly; it may also include everything those may include, so a row names
# only the layers right below it. `name/*/` stands for each sub-folder of name
# (each is a folder of its own, which may not include its siblings), a more
# specific row wins over it, and `*` means anything. A file's own folder is
# always allowed. An include whose path starts in no folder of the table
# (a library stand-in's own include root) is not checked here, nor are bare
# neighbours; scripts/check-format.sh checks that those exist.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
if [[ ! -f DEVELOPERS.md ]]; then
  echo "check-layers: no DEVELOPERS.md in $root" >&2
  exit 2
fi

# The tree's sources: the checked-in ones in a checkout, every file otherwise.
list() {
  if [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$(pwd -P)" ]]; then
    git ls-files '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.inc'
  else
    find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
      -o -name '*.cpp' -o -name '*.inc' \) | sed 's|^\./||' | sort
  fi
}

# file, line and quoted name of every quoted include, and each file once with
# line 0 and no name, so that a file without includes is placed too
includes=$(list | tr '\n' '\0' | xargs -0 -r awk 'FNR == 1 { print FILENAME "\t0\t" }
  match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
  name = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", name); sub(/"$/, "", name)
  print FILENAME "\t" FNR "\t" name }')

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
$1 != "" { if (!closed) Close(); Check($1, $2, $3) }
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

function Check(file, line, name,    from, from_key, to, to_key) {
  from = FolderOf(file)
  from_key = found_key
  if (from == "") {
    if (!(file in unknown)) Problem(file ": its folder has no row in the layer table")
    unknown[file] = 1
    return
  }
  if (name == "" || name !~ /\//) return
  to = FolderOf(name)
  to_key = found_key
  if (to == "" || to == from || rule[from_key] ~ /(^| )\*( |$)/) return
  if ((from_key, to_key) in reach) return
  Problem(file ":" line ": \"" name "\": " from "/ may not include " to "/ (rule: " from_key \
          "/ may include" Listed(from_key) ")")
}

function Listed(key,    m, item, j, text) {
  m = split(rule[key], item, " ")
  if (m == 0) return " nothing of the tree"
  for (j = 1; j <= m; ++j) text = text (j == 1 ? " " : ", ") item[j] (item[j] == "*" ? "" : "/")
  return text " and everything those may include"
}
' DEVELOPERS.md - <<<"$includes"
