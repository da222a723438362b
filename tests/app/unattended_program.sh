#!/usr/bin/env bash
# The real program left alone for a night, in a virtual X server with a fresh
# HOME:
#   - cameras on a named pipe without a writer, a UDP port without a sender
#     and a missing file: TW_GUI_SMOKE_EXIT=1 still ends it with status 0
#     within 15 s of its first frame, the log ending with the clean-exit line;
#   - SIGTERM and SIGINT while a meteor waits in the camera's pending window,
#     and SIGTERM while one that ended 3 s before is still held by the
#     camera's detector: the same orderly shutdown as closing the window, so
#     the meteor is saved and the log ends with the clean-exit line.
# The moving-dot camera and the scripted detector (build/test_plugins) stand
# in for a sky; the program loads plug-ins from its own folder, so it runs
# from a hard link in a folder beside those plug-ins.
# Usage: unattended_program.sh <tarnwatch> <test plug-in folder>
set -uo pipefail
program=$(realpath "$1")
test_plugins=$(realpath "$2")
# Beside the build (a hard link needs the same file system), never inside
# build/bin, whose sub-folders other tests load plug-ins from.
work=$(mktemp -d "$PWD/unattended.XXXXXX")
trap 'rm -rf "$work"' EXIT
launcher="$(dirname "$0")/../support/keep_gl_driver.sh"
xvfb=(xvfb-run -a -s "-screen 0 1280x800x24")

fail() {
  echo "unattended_program: $1"
  for log in "$work"/*/tw/tw_log.txt; do
    [[ -f $log ]] && { echo "--- $log"; tail -n 30 "$log"; }
  done
  exit 1
}

clean_exit_is_last() {
  tail -n 1 "$1" | grep -q "Tarnwatch stopped cleanly; the shutdown took"
}

# 1. Sources that never answer, closed by the smoke frame.
home=$work/smoke
mkdir -p "$home/tw/configs"
mkfifo "$home/camera.fifo"
# A UDP port nobody sends to.
port=$(( 20000 + RANDOM % 20000 ))
write_camera() {  # name device home type [detector type] [detector options as JSON text]
  local options=${6:-'"{}"'}
  local file="$3/tw/configs/$1.config"
  printf '{"camera":{"name":"%s","type":"%s","device":"%s","fps":25,"daytime_detect":true,' \
    "$1" "$4" "$2" >"$file"
  printf '"detector_type":"%s","detector_options":%s}}\n' "${5:-}" "$options" >>"$file"
}
write_camera Pipe "$home/camera.fifo" "$home" LIBAV
write_camera Udp "udp://127.0.0.1:$port" "$home" LIBAV
write_camera Gone "$home/gone.ts" "$home" LIBAV
HOME=$home TW_GUI_SMOKE_EXIT=1 timeout 60 "${xvfb[@]}" "$launcher" "$program" >"$home/out.txt" 2>&1
status=$?
log=$home/tw/tw_log.txt
[[ $status -eq 0 ]] || fail "smoke run with cameras that never open: exit status $status"
smoke_at=$(grep "GUI smoke frame rendered" "$log" | sed -E 's/^\[([^]]*)\].*/\1/')
[[ -n $smoke_at ]] || fail "no smoke frame line"
stopped_at=$(tail -n 1 "$log" | sed -E 's/^\[([^]]*)\].*/\1/')
clean_exit_is_last "$log" || fail "the log does not end with the clean-exit line"
took=$(( $(date -d "$stopped_at" +%s%3N) - $(date -d "$smoke_at" +%s%3N) ))
(( took < 15000 )) || fail "the shutdown after the smoke frame took $took ms"
echo "smoke frame to clean exit: $took ms"

# 2. Stop signals while a meteor waits. The scripted detector finds one on
# the second frame; it ends ten minutes from now, so it stays in the
# camera's pending window until the shutdown flushes it into the queue. Or
# the detector still holds one that ended 3 s ago, as a detector holds a
# meteor until its track has been idle for seconds, and gives it only at
# the end of its stream.
bin=$work/bin
mkdir -p "$bin"
ln "$program" "$bin/tarnwatch" 2>/dev/null || cp "$program" "$bin/tarnwatch"
ln -s "$test_plugins/cam_dot.so" "$test_plugins/det_scripted.so" "$bin/"

run_with_signal() {  # signal, where the meteor waits (window or detector)
  local signal=$1 where=$2 home=$work/$1-$2
  mkdir -p "$home/tw/configs"
  local when=$(( $(date +%s) + 600 ))
  [[ $where == detector ]] && when=$(( $(date +%s) - 3 ))
  local frame='{"width":64,"height":48}'
  local meteor='{"begin_x":10,"begin_y":10,"end_x":40,"end_y":30,"time":'$when',"duration":0.4,'
  meteor+='"speed":50,"length":36,"left":8,"top":8,"right":42,"bottom":32,"fps":25,'
  meteor+='"track":[{"x":10,"y":10,"time":'$when'}],"frames":['$frame','$frame']}'
  local detector='{"record_path":"'$home/detector.jsonl'","script":[[],['$meteor']]}'
  [[ $where == detector ]] &&
    detector='{"record_path":"'$home/detector.jsonl'","finish":['$meteor']}'
  # The camera's detector options are a JSON text inside the JSON document.
  local options="\"${detector//\"/\\\"}\""
  write_camera Sky "frames=100000;fps=25" "$home" DOT SCRIPTED "$options"
  HOME=$home "${xvfb[@]}" sh -c 'echo $$ >"$0"; exec "$1" "$2"' "$home/pid" "$launcher" \
    "$bin/tarnwatch" >"$home/out.txt" 2>&1 &
  local runner=$!
  # The detector has returned the meteor once it was called a third time.
  local waited=0
  until [[ -f $home/detector.jsonl && $(grep -c '"next_frame"' "$home/detector.jsonl") -ge 3 ]]; do
    sleep 0.1
    waited=$(( waited + 1 ))
    (( waited < 300 )) || { kill "$(cat "$home/pid")"; fail "$signal: the camera never ran"; }
  done
  kill "-$signal" "$(cat "$home/pid")"
  local began=$SECONDS
  wait "$runner"
  local status=$?
  local log=$home/tw/tw_log.txt
  [[ $status -eq 0 ]] || fail "$signal: exit status $status"
  (( SECONDS - began < 15 )) || fail "$signal: the shutdown took $(( SECONDS - began )) s"
  grep -q "$signal received; shutting down cleanly" "$log" || fail "$signal: not announced"
  clean_exit_is_last "$log" || fail "$signal: the log does not end with the clean-exit line"
  local saved
  saved=$(sqlite3 "$home/tw/tw.db" "select count(*) from meteor;")
  [[ $saved -eq 1 ]] || fail "$signal, $where: $saved meteors saved instead of the one waiting"
  echo "$signal: clean exit, the meteor waiting in the $where saved"
}
run_with_signal TERM window
run_with_signal INT window
run_with_signal TERM detector
exit 0
