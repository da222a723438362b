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

# Leaks of third-party libraries that no code of ours can free; the file says
# which and why.
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# This compiler's leak check misreads the dynamic thread-local blocks of
# libraries loaded with dlopen under this C library and crashes ("Tracer
# caught signal 11") in processes that load plug-ins. Those blocks stay
# reachable through the C library's own tables, which the check scans anyway.
export ASAN_OPTIONS="intercept_tls_get_addr=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Races that only the uninstrumented FFmpeg libraries appear to have.
export TSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure "$@"
