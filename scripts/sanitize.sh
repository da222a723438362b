#!/usr/bin/env bash
# Builds the project with sanitizers into its own folder and runs ctest there.
# Usage: scripts/sanitize.sh address,undefined|thread [ctest arguments...]
#   e.g. scripts/sanitize.sh address,undefined -L detector
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizers=$1
shift
build_dir=build-$(tr ',' '-' <<<"$sanitizers")
scripts/install-deps.sh
scripts/build.sh "$build_dir" RelWithDebInfo -DTW_SANITIZE="$sanitizers"
ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure "$@"
