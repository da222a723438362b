#!/usr/bin/env bash
# Fails unless a plug-in file exports exactly the expected symbols and looks
# for its libraries beside itself and in a lib folder below it.
# Usage: plugin_file_check.sh <exports script> <plugin path> <file name> <symbol>...
set -euo pipefail
exports_script=$1
plugin=$2
shift 2
"$exports_script" "$plugin" "$@"
runpath=$(readelf -d "$plugin" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
if [[ "$runpath" != '$ORIGIN:$ORIGIN/lib' ]]; then
  echo "run-time search path of $plugin is '$runpath', expected '\$ORIGIN:\$ORIGIN/lib'"
  exit 1
fi
