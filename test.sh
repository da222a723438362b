#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds into build/ and
# runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/check-format.sh
scripts/build.sh build RelWithDebInfo
ctest --test-dir build -j "$(nproc)" --output-on-failure
