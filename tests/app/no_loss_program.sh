#!/usr/bin/env bash
# The real program in a virtual X server with a fresh HOME, where nothing
# detected may be lost:
#   - a second copy started beside a running one, five times, while the
#     first saves a meteor a second: each second copy names the first and
#     exits with a failure status, the first keeps saving, and when it stops
#     every event it saved is whole (rows, picture, sidecar) and no note of a
#     save in progress is left;
#   - a start on a full data disk (a small tmpfs as HOME, filled to the last
#     byte; skipped where none can be mounted): the window opens and the
#     program says the database cannot be written.
# The moving-dot camera and the scripted detector (build/test_plugins) stand
# in for a sky; the program loads plug-ins from its own folder, so it runs
# from a hard link in a folder beside those plug-ins.
# Usage: no_loss_program.sh <tarnwatch> <test plug-in folder>
set -uo pipefail
program=$(realpath "$1")
test_plugins=$(realpath "$2")
# Beside the build (a hard link needs the same file system), never inside
# build/bin, whose sub-folders other tests load plug-ins from.
work=$(mktemp -d "$PWD/no_loss.XXXXXX")
mounted=""
first=""
cleanup() {
  [[ -n $first ]] && kill "$first" 2>/dev/null
  [[ -n $mounted ]] && umount -l "$mounted" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
launcher="$(dirname "$0")/../support/keep_gl_driver.sh"
xvfb=(xvfb-run -a -s "-screen 0 1280x800x24")

fail() {
  echo "no_loss_program: $1"
  for out in "$work"/*.txt "$work"/*/tw/tw_log.txt; do
    [[ -f $out ]] && { echo "--- $out"; tail -n 30 "$out"; }
  done
  exit 1
}

bin=$work/bin
mkdir -p "$bin"
ln "$program" "$bin/tarnwatch" 2>/dev/null || cp "$program" "$bin/tarnwatch"
ln -s "$test_plugins/cam_dot.so" "$test_plugins/det_scripted.so" "$bin/"

rows() {  # database
  sqlite3 -cmd ".timeout 5000" "$1" "select count(*) from meteor;"
}

# 1. A second copy beside a running one. The scripted detector finds a
# meteor on every 25th frame for two minutes, each ten seconds after the
# last and long past, so that each is saved at once as its own event.
home=$work/first
mkdir -p "$home/tw/configs"
now=$(date +%s)
frame='{"width":64,"height":48}'
script=""
for (( call = 0; call < 3000; ++call )); do
  entry="[]"
  if (( call % 25 == 24 )); then
    when=$(( now - 100000 + call * 10 ))
    entry='[{"begin_x":10,"begin_y":10,"end_x":40,"end_y":30,"time":'$when',"duration":0.4,'
    entry+='"speed":50,"length":36,"left":8,"top":8,"right":42,"bottom":32,"fps":25,'
    entry+='"track":[{"x":10,"y":10,"time":'$when'}],"frames":['$frame','$frame']}]'
  fi
  script+=${script:+,}$entry
done
detector='{"script":['$script']}'
# The camera's detector options are a JSON text inside the JSON document.
options="\"${detector//\"/\\\"}\""
printf '{"camera":{"name":"Sky","type":"DOT","device":"frames=100000;fps=25","fps":25,' \
  >"$home/tw/configs/Sky.config"
printf '"daytime_detect":true,"detector_type":"SCRIPTED","detector_options":%s}}\n' "$options" \
  >>"$home/tw/configs/Sky.config"
HOME=$home "${xvfb[@]}" sh -c 'echo $$ >"$0"; exec "$1" "$2"' "$home/pid" "$launcher" \
  "$bin/tarnwatch" >"$work/first.txt" 2>&1 &
runner=$!
waited=0
until [[ -f $home/tw/tw.db && $(rows "$home/tw/tw.db" 2>/dev/null || echo 0) -ge 2 ]]; do
  sleep 0.2
  waited=$(( waited + 1 ))
  (( waited < 300 )) || fail "the first copy saved no events"
done
first=$(cat "$home/pid")
log=$home/tw/tw_log.txt
for attempt in 1 2 3 4 5; do
  HOME=$home timeout 30 "$bin/tarnwatch" >"$work/second.txt" 2>&1
  status=$?
  (( status != 0 && status != 124 )) || fail "second copy $attempt: exit status $status"
  expected="Tarnwatch is already running on the data folder '$home/tw' (process $first)"
  grep -qF "$expected" "$work/second.txt" || fail "second copy $attempt: no holder named"
done
[[ $(grep -c "UI language" "$log") -eq 1 ]] || fail "a second copy wrote into the log"
[[ ! -e $home/tw/tw_log.1.txt ]] || fail "a second copy rotated the log"
before=$(rows "$home/tw/tw.db")
waited=0
until [[ $(rows "$home/tw/tw.db") -ge $(( before + 2 )) ]]; do
  sleep 0.2
  waited=$(( waited + 1 ))
  (( waited < 150 )) || fail "the first copy stopped saving after the second copies"
done
kill -TERM "$first"
wait "$runner"
status=$?
first=""
[[ $status -eq 0 ]] || fail "the first copy ended with status $status"
tail -n 1 "$log" | grep -q "Tarnwatch stopped cleanly" || fail "the first copy did not stop cleanly"
saved=$(rows "$home/tw/tw.db")
(( saved >= before + 2 )) || fail "only $saved events"
broken=0
while IFS='|' read -r id picture; do
  stem=${picture%.png}
  [[ -s $picture && -s $stem.json ]] || { echo "event $id is not whole: $picture"; broken=$(( broken + 1 )); }
done < <(sqlite3 "$home/tw/tw.db" "select id, picture from meteor;")
(( broken == 0 )) || fail "$broken of $saved events are not whole"
sidecars=$(find "$home/tw/data" -name '*.json' | wc -l)
(( sidecars == saved )) || fail "$sidecars sidecars for $saved rows"
notes=$(find "$home/tw/saving" -maxdepth 1 -name 'event-*.json' 2>/dev/null | wc -l)
(( notes == 0 )) || fail "$notes notes of saves in progress left"
echo "second copies refused 5 of 5; the first saved $before events before, $saved in all, every one whole"

# 2. A start on a full data disk.
full=$work/full
mkdir -p "$full"
if ! mount -t tmpfs -o size=2m tmpfs "$full" 2>/dev/null; then
  echo "no tmpfs can be mounted here (needs root): the full-disk start is skipped"
  exit 0
fi
mounted=$full
HOME=$full TW_GUI_SMOKE_EXIT=1 timeout 60 "${xvfb[@]}" "$launcher" "$bin/tarnwatch" \
  >"$work/empty_disk.txt" 2>&1 || fail "the first start on the small disk failed"
head -c 4M /dev/zero >"$full/filler" 2>/dev/null
HOME=$full TW_GUI_SMOKE_EXIT=1 timeout 60 "${xvfb[@]}" "$launcher" "$bin/tarnwatch" \
  >"$work/full_disk.txt" 2>&1
status=$?
[[ $status -eq 0 ]] || fail "a start on a full data disk ended with status $status"
grep -q "GUI smoke frame rendered" "$work/full_disk.txt" || fail "no window on a full data disk"
grep -q "cannot be written (database or disk is full" "$work/full_disk.txt" ||
  fail "a full data disk is not said"
echo "a start on a full data disk opens the window"
exit 0
