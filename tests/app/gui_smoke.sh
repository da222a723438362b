#!/usr/bin/env bash
# Starts the program in a virtual X server with a fresh HOME and asks it to
# close after its first frame; passes only on a clean exit within 60 s.
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home TW_GUI_SMOKE_EXIT=1 timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "$program" >"$home/out.txt" 2>&1 || {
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
