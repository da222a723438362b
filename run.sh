#!/usr/bin/env bash
# Installs what is missing, builds Release into build/ and starts Tarnwatch.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build Release
exec build/bin/tarnwatch
