#!/usr/bin/env bash
# Runs a program that opens an OpenGL window. In an AddressSanitizer build the
# software GL driver is loaded ahead, behind the sanitizer's runtime, so that
# it stays mapped when the window closes: the driver keeps memory in its own
# globals, which the leak check at exit would otherwise report as lost, with
# no module left to name. Any other build runs the program as it is.
# Usage: keep_gl_driver.sh <program> [arguments...]
set -uo pipefail
program=$1
asan_runtime=$(ldd "$program" | awk '/libasan\.so/ { print $3 }')
gl_driver=$(compgen -G '/usr/lib/*/dri/swrast_dri.so' | head -n 1)
if [[ -n "$asan_runtime" && -n "$gl_driver" ]]; then
  exec env "LD_PRELOAD=$asan_runtime $gl_driver" "$@"
fi
exec "$@"
