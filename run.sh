#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts Tarnwatch.
# It builds the same type as test.sh (optimised, with debug information), so
# switching between the two commands never recompiles what is already built.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build RelWithDebInfo
exec build/bin/tarnwatch
