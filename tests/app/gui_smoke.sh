#!/usr/bin/env bash
# Starts the program in a virtual X server with a fresh HOME and asks it to
# close after its first frame; passes only on a clean exit within 60 s.
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# In an AddressSanitizer build the GL driver is loaded ahead, behind the
# sanitizer's runtime, so that it stays mapped when the window closes: the
# driver keeps memory in its own globals, which the leak check at exit would
# otherwise report as lost, with no module left to name.
launcher=()
asan_runtime=$(ldd "$program" | awk '/libasan\.so/ { print $3 }')
gl_driver=$(compgen -G '/usr/lib/*/dri/swrast_dri.so' | head -n 1 || true)
if [[ -n "$asan_runtime" && -n "$gl_driver" ]]; then
  launcher=(env "LD_PRELOAD=$asan_runtime $gl_driver")
fi

HOME=$home TW_GUI_SMOKE_EXIT=1 timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "${launcher[@]}" "$program" >"$home/out.txt" 2>&1 || {
  status=$?
  cat "$home/out.txt"
  echo "gui_smoke: exit status $status"
  exit 1
}
grep -q "GUI smoke frame rendered; shutting down cleanly" "$home/out.txt" || {
  cat "$home/out.txt"
  echo "gui_smoke: the smoke frame was never rendered"
  exit 1
}
