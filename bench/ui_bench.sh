#!/usr/bin/env bash
# The window's own costs, measured on the real program under an X display (Xvfb is started when
# DISPLAY is unset) against a local speed-test server:
#   - CPU seconds used over 10 s of idling (goal: near zero, no busy redraw);
#   - frames per second during a run (goal: about 20);
#   - time from a Stop click to the Idle badge, in the latency step, the download and the upload
#     phase (goal: under 150 ms each). Screenshots are taken back to back after the click; the
#     figure is the time of the first one showing Idle, so it carries the capture interval.
#   bash bench/ui_bench.sh [build-dir]     (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
program=$build/brisklane
[ -x "$program" ] || { echo "missing: $program" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:$((200 + RANDOM % 100))
  Xvfb "$DISPLAY" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
# shellcheck source=../tests/scripts/window_lib.bash
source "$root/tests/scripts/window_lib.bash"

cc -O2 -shared -fPIC -o "$work/frame_counter.so" "$root/bench/glfw_frame_counter.c" -ldl

python3 "$root/tests/scripts/speed_server.py" >"$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")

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
for url in "http://127.0.0.1:$port/__down" "http://127.0.0.1:$port/__up"; do
  xdotool key --window "$window" Tab
  sleep 0.2
  xdotool key --window "$window" ctrl+a BackSpace
  xdotool type --window "$window" --delay 10 "$url"
done
xdotool key --window "$window" Escape
sleep 0.5
capture "$window" "$work/idle.png"
read -r sw sh sx sy < <(color_box "$work/idle.png" 224,241,247)
read -r bw bh bx by < <(color_box "$work/idle.png" 236,239,242 "750x80+0+0")
stop_x=$((sx + sw + 12 + 70))
badge_x=$((bx + bw - 4))
badge_y=$((by + bh / 2))

# One run per stage: Start, wait until the stage is under way, Stop, then capture until Idle.
for stage in "latency:0.4" "download:4" "upload:15"; do
  name=${stage%%:*}
  after=${stage##*:}
  xdotool mousemove --window "$window" $((sx + sw / 2)) $((sy + sh / 2)) click 1
  run_start=$(mono)
  sleep "$after"
  xdotool mousemove --window "$window" "$stop_x" $((sy + sh / 2))
  rm -f "$work"/shot-*.ppm
  clicked=$(mono)
  xdotool click 1
  for i in $(seq -w 0 29); do
    import -window "$window" "$work/shot-$i.ppm" 2>/dev/null
    echo "$(mono)" >"$work/shot-$i.time"
  done
  if [ "$name" = download ]; then
    fps=$(awk -v n="$(frames_between "$work/frames" "$run_start" "$clicked")" -v t="$(awk -v a="$run_start" -v b="$clicked" 'BEGIN{print b-a}')" 'BEGIN { printf "%.1f", n / t }')
    echo "during a run: ${fps} frames per second"
  fi
  result="not within 30 captures"
  for f in "$work"/shot-*.ppm; do
    if [ "$(pixel "$f" "$badge_x" "$badge_y")" = 236,239,242 ]; then
      result=$(awk -v a="$clicked" -v b="$(cat "${f%.ppm}.time")" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')
      break
    fi
  done
  echo "stop to Idle in the $name stage: $result"
  sleep 1
done
