#!/usr/bin/env bash
# The window's own costs, measured on the real program under an X display (Xvfb is started when
# DISPLAY is unset) against a local speed-test server:
#   - CPU seconds used over 10 s of idling (goal: near zero, no busy redraw);
#   - frames per second during a run (goal: about 20);
#   - time from a Stop click to the frame that shows the Idle badge, in the latency step, the
#     download and the upload phase (goal: under 150 ms each). The pointer leaves the window
#     after each click, so that only the run asks for frames.
#   bash bench/ui_bench.sh [build-dir]     (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
program=$build/brisklane
# shellcheck source=../tests/scripts/window_lib.bash
source "$root/tests/scripts/window_lib.bash"
require "$program"
begin_work
start_display_if_missing

cc -O2 -shared -fPIC -o "$work/frame_counter.so" "$root/bench/glfw_frame_counter.c" -ldl

# Paced, so that each phase runs its full 10 seconds.
start_brisklane_server "$build/brisklane-server" --max-rate 50
pids+=("$server_pid")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
frames_between() { awk -v a="$2" -v b="$3" '$1 >= a && $1 < b' "$1" | wc -l; }

mono() { date +%s.%N; } # the clock the frame counter writes

BRISKLANE_FRAME_LOG=$work/frames LD_PRELOAD=$work/frame_counter.so "$program" >/dev/null 2>&1 &
app=$!
pids+=($app)
window=$(find_window "$app")
xdotool windowsize --sync "$window" 750 760 || true
sleep 2

# Idle: no input, nothing running.
ticks_before=$(cpu_ticks "$app")
t0=$(mono)
sleep 10
t1=$(mono)
ticks_after=$(cpu_ticks "$app")
hz=$(getconf CLK_TCK)
idle_cpu=$(awk -v a="$ticks_before" -v b="$ticks_after" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
idle_frames=$(frames_between "$work/frames" "$t0" "$t1")
echo "idle: ${idle_cpu} CPU s over 10 s, ${idle_frames} frames"

# Point the fields at the local server.
xdotool mousemove --window "$window" 300 20
xdotool windowfocus --sync "$window" 2>/dev/null || true
replace_in_next_field "$window" "$server_base/__down"
replace_in_next_field "$window" "$server_base/__up"
press_key "$window" Return
sleep 0.5
capture "$window" "$work/idle.png"
read -r sw sh sx sy < <(color_box "$work/idle.png" 224,241,247)
read -r bw bh bx by < <(color_box "$work/idle.png" 236,239,242 "750x80+0+0")
stop_x=$((sx + sw + 12 + 70))
badge_x=$((bx + bw - 4))
badge_y=$((by + bh / 2))

# One run per stage: Start, wait until the stage is under way, Stop, and read the time of the last
# frame drawn after the click. The frame that applies the run's end draws the Idle badge and asks
# for no further frame, so with no input the last frame is the first Idle one; a screenshot
# afterwards confirms the badge.
for stage in "latency:1.3" "download:5" "upload:14"; do
  name=${stage%%:*}
  after=${stage##*:}
  xdotool mousemove --window "$window" $((sx + sw / 2)) $((sy + sh / 2)) click 1
  xdotool mousemove --window "$window" 5 5
  sleep "$after"
  xdotool mousemove --window "$window" "$stop_x" $((sy + sh / 2))
  sleep 0.3
  clicked=$(mono)
  # Frames while only the run asks for them: the last second before the pointer moved.
  fps=$(frames_between "$work/frames" "$(awk -v t="$clicked" 'BEGIN { printf "%.6f", t - 1.3 }')" \
    "$(awk -v t="$clicked" 'BEGIN { printf "%.6f", t - 0.3 }')")
  # The pointer stays still from here on: any input would draw more frames.
  xdotool click 1
  sleep 2
  last=$(tail -n1 "$work/frames")
  capture "$window" "$work/after.png"
  if [ "$(pixel "$work/after.png" "$badge_x" "$badge_y")" = 236,239,242 ]; then
    result=$(awk -v a="$clicked" -v b="$last" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')
  else
    result="the badge did not return to Idle"
  fi
  echo "$name stage: ${fps} frames in the last second before Stop; Stop to Idle: $result"
done
