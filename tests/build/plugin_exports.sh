#!/usr/bin/env bash
# Fails unless the plug-in file has the expected name and defines exactly the
# expected dynamic symbols.
# Usage: plugin_exports.sh <plugin path> <expected file name> <symbol>...
set -euo pipefail
plugin=$1
name=$2
shift 2
[[ "$(basename "$plugin")" == "$name" ]] || { echo "plug-in file is $(basename "$plugin"), expected $name"; exit 1; }
actual=$(nm -D --defined-only "$plugin" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols of $plugin:"; echo "$actual"
  echo "expected:"; echo "$expected"
  exit 1
fi
