#!/usr/bin/env bash
# The include-layer check on small fixture trees: a clean tree passes, and
# each way of breaking the table fails with the file, the line and the rule.
# Usage: layer_check_test.sh <path of scripts/check-layers.sh>
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# top/ over middle/, over each low/<name>/ (low/b/ over low/a/); base/ at the
# bottom.
make_tree() {
  local root=$1
  rm -rf "$root"
  mkdir -p "$root"/{top,middle,low/a,low/b,low/c,base}
  cat >"$root/DEVELOPERS.md" <<'EOF'
# Fixture

## Layers

| Folder | May include |
| --- | --- |
| `top/` | `middle/` |
| `middle/` | `low/*/` |
| `low/*/` | `base/` |
| `low/a/` | `base/` |
| `low/b/` | `low/a/` (the one sibling it builds on) |
| `base/` | nothing |

## After the table
| `low/a/` | `top/` |
EOF
  printf '#pragma once\n// top\n#include "middle/m.h"\n#include "base/z.h"\n#include "t2.h"\n' >"$root/top/t.h"
  printf '#pragma once\n// top, second file\n' >"$root/top/t2.h"
  printf '#pragma once\n// middle\n#include "low/b/b.h"\n#include "low/c/c.h"\n' >"$root/middle/m.h"
  printf '#pragma once\n// low a\n#include "base/z.h"\n#include <Lib/lib.h>\n' >"$root/low/a/a.h"
  printf '#pragma once\n// low b\n#include "low/a/a.h"\n' >"$root/low/b/b.h"
  printf '#pragma once\n// low c\n#include "base/z.h"\n' >"$root/low/c/c.h"
  printf '// base\n#include "Lib/own.h"\nint z;\n' >"$root/base/z.cpp"
  printf '#pragma once\n// base\n' >"$root/base/z.h"
}

# name, change to the clean tree, and the text the check must print (empty:
# it must pass).
run_case() {
  local name=$1 change=$2 expected=$3
  local root=$work/$name
  make_tree "$root"
  (cd "$root" && eval "$change")
  local output status=0
  output=$("$check" "$root" 2>&1) || status=$?
  if [[ -z $expected ]]; then
    if [[ $status -ne 0 ]]; then
      echo "FAIL $name: expected to pass, got status $status:"
      echo "$output"
      failures=$((failures + 1))
    fi
    return
  fi
  if [[ $status -ne 1 || $output != *"$expected"* ]]; then
    echo "FAIL $name: expected status 1 and"
    echo "  $expected"
    echo "got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
}

run_case clean_tree_passes ':' ''
run_case an_include_reaching_up_fails \
  'printf "#pragma once\n// low a\n\n#include \"top/t.h\"\n" >low/a/a.h' \
  'low/a/a.h:4: "top/t.h": low/a/ may not include top/ (rule: low/a/ may include base/ and everything those may include)'
run_case a_sibling_under_a_pattern_fails \
  'printf "#pragma once\n#include \"low/b/b.h\"\n" >low/c/c.h' \
  'low/c/c.h:2: "low/b/b.h": low/c/ may not include low/b/'
run_case the_sibling_a_row_names_the_other_way_fails \
  'printf "#pragma once\n#include \"low/b/b.h\"\n" >low/a/a.h' \
  'low/a/a.h:2: "low/b/b.h": low/a/ may not include low/b/ (rule: low/a/ may include base/'
run_case reaching_two_layers_down_passes \
  'printf "// top\n#include \"low/a/a.h\"\n#include \"base/z.h\"\n" >top/t.cpp' ''
run_case a_folder_without_a_row_fails \
  'mkdir extra && printf "int x;\n" >extra/x.cpp' \
  'extra/x.cpp: its folder has no row in the layer table'
run_case a_cycle_in_the_table_fails \
  'sed -i "s/| \`base\/\` | nothing |/| \`base\/\` | \`top\/\` |/" DEVELOPERS.md' \
  'the layer table has a cycle through base/'
run_case a_name_without_a_row_fails \
  'sed -i "s/| \`top\/\` | \`middle\/\` |/| \`top\/\` | \`midle\/\` |/" DEVELOPERS.md' \
  'top/ names midle/, which has no row'
run_case an_include_in_angle_brackets_reaching_up_fails \
  'printf "#pragma once\n// low a\n#include <top/t.h>\n" >low/a/a.h' \
  'low/a/a.h:3: <top/t.h>: low/a/ may not include top/ (rule: low/a/ may include base/'
run_case a_library_header_under_a_folders_name_passes \
  'printf "#pragma once\n// low a\n#include <top/not_in_the_tree.h>\n" >low/a/a.h' ''
run_case a_path_through_dot_dot_reaching_up_fails \
  'printf "#pragma once\n// low a\n#include \"low/../top/t.h\"\n" >low/a/a.h' \
  'low/a/a.h:3: "low/../top/t.h": low/a/ may not include top/'
run_case a_path_from_beside_the_file_reaching_up_fails \
  'printf "#pragma once\n// low a\n#include \"../../top/t.h\"\n" >low/a/a.h' \
  'low/a/a.h:3: "../../top/t.h": low/a/ may not include top/'
run_case a_sub_folder_reached_from_beside_the_file_passes \
  'mkdir top/inner && printf "// inner\n" >top/inner/i.h && printf "// top\n#include \"inner/i.h\"\n" >top/t3.cpp' \
  ''
run_case a_file_not_yet_added_to_git_is_read \
  'git init -q . && git add -A && printf "// low a, new\n#include \"top/t.h\"\n" >low/a/new.cpp' \
  'low/a/new.cpp:2: "top/t.h": low/a/ may not include top/'
run_case a_file_git_ignores_is_not_read \
  'git init -q . && printf "scratch/\n" >.gitignore && mkdir scratch && printf "#include \"top/t.h\"\n" >scratch/x.cpp && git add -A' \
  ''

if [[ $failures -ne 0 ]]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all layer-check cases pass"
