#!/usr/bin/env bash
# Runs the program in a virtual X server with a fresh HOME:
#   - TW_GUI_SMOKE_EXIT=1 closes it after its first frame: it must exit 0 and
#     leave the data folder, the database, the output folder and the log
#     file, which holds the lines of the start before the window opened (the
#     language, the display scale, an index built);
#   - any other value ("true") renders normally until the program is killed;
#   - with HOME unset and no ./tw folder the database cannot be opened: a
#     clear message and exit status 255 (-1), without a window.
set -uo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# Keeps the GL driver mapped until exit in sanitizer builds.
launcher="$(dirname "$0")/../support/keep_gl_driver.sh"

fail() {
  cat "$home/out.txt" 2>/dev/null
  echo "gui_smoke: $1"
  exit 1
}

HOME=$home TW_GUI_SMOKE_EXIT=1 timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "$launcher" "$program" \
  >"$home/out.txt" 2>&1
status=$?
[[ $status -eq 0 ]] || fail "exit status $status"
[[ -f $home/tw/tw.db ]] || fail "no tw.db in the data folder"
[[ -d $home/tw/data ]] || fail "no data folder"
[[ $(grep -c "GUI smoke frame rendered; shutting down cleanly" "$home/tw/tw_log.txt") -eq 1 ]] ||
  fail "the smoke frame line is not in tw_log.txt once"
# The lines of the start before the window opens are in the log file too.
for line in "UI language: " "Display scale: monitor="; do
  grep -q "$line" "$home/tw/tw_log.txt" || fail "'$line' is not in tw_log.txt"
done
sqlite3 "$home/tw/tw.db" "DROP INDEX meteor_camera_time;" || fail "no index to drop"
HOME=$home TW_GUI_SMOKE_EXIT=1 timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "$launcher" "$program" \
  >"$home/out.txt" 2>&1 || fail "the second smoke run failed"
grep -q "Database: building the index meteor_camera_time" "$home/tw/tw_log.txt" ||
  fail "the index building line is not in tw_log.txt"

HOME=$home TW_GUI_SMOKE_EXIT=true timeout 4 xvfb-run -a -s "-screen 0 1280x800x24" "$launcher" "$program" \
  >"$home/out.txt" 2>&1
status=$?
[[ $status -eq 124 ]] || fail "TW_GUI_SMOKE_EXIT=true should keep running, exit status $status"

mkdir "$home/empty"
(cd "$home/empty" && env -u HOME "$program") >"$home/out.txt" 2>&1
status=$?
[[ $status -eq 255 ]] || fail "an unopenable database should end with 255, got $status"
grep -q "cannot open its database" "$home/out.txt" || fail "no message for the unopenable database"
[[ ! -e $home/empty/tw ]] || fail "the relative data folder was created"
exit 0
