#!/usr/bin/env bash
# Configures (when needed) and builds one build folder.
# Usage: scripts/build.sh <build dir> <build type> [extra cmake -D options...]
# TW_JOBS limits the parallel compile jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
build_type=$2
shift 2

# ccache keys on paths relative to the checkout, so clones elsewhere share hits.
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=1

configured_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
if [[ ! -f "$build_dir/build.ninja" || "$configured_type" != "$build_type" || $# -gt 0 ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@"
fi
cmake --build "$build_dir" -j "${TW_JOBS:-$(nproc)}"
