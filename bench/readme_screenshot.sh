#!/usr/bin/env bash
# Makes the README's picture of the window: a finished run with "Measure responsiveness" ticked,
# at the window's initial width and as tall as the screen's content, so that nothing is scrolled
# out of view. The picture is reduced to the colours it uses, without dithering, and written
# losslessly, so the text stays crisp.
#
# Usage: bash bench/readme_screenshot.sh <build-dir> [out.png]   (default: docs/screenshot.png)
# Starts an Xvfb of its own. The peer is a local brisklane-server paced to MAX_RATE Mbit/s per
# connection (default 100). With LAB set to the shaped-path lab program (it takes `up`, `srv`, `cli`
# and `down`) the run goes over its path instead: PATH_SPEC down/up/delay-ms/queue-ms (default
# 100mbit/50mbit/20/, the queue empty for the lab's default), the server unpaced. The lab is held
# (an flock on LAB_LOCK, default /tmp/linklab.lock) for the run, about a minute, and taken down.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: readme_screenshot.sh <build-dir> [out.png]}" && pwd)
out=${2:-$source_dir/docs/screenshot.png}
program=$build/brisklane
# shellcheck source=../tests/scripts/window_lib.bash
source "$source_dir/tests/scripts/window_lib.bash"
require "$program" "$build/brisklane-server" Xvfb xdotool import convert
begin_work
start_own_display

accent=36,123,160

launcher=()
if [ -n "${LAB:-}" ]; then
  require "$LAB" flock
  IFS=/ read -r down up delay queue <<<"${PATH_SPEC:-100mbit/50mbit/20/}"
  # The lab is only ours to take down while we hold the lock: otherwise it may be someone else's.
  lab_is_ours=
  at_exit '[ -z "$lab_is_ours" ] || "$LAB" down >/dev/null 2>&1'
  exec {lock_fd}>"${LAB_LOCK:-/tmp/linklab.lock}"
  flock "$lock_fd"
  lab_is_ours=1
  "$LAB" up --down "$down" --up "$up" --delay "$delay" ${queue:+--queue "$queue"} >/dev/null
  server_address=10.231.9.1 # the lab's server side
  server_launcher=("$LAB" srv)
  launcher=("$LAB" cli)
  start_peer "$build" http 0 || { echo "FAIL: the server did not start" >&2; exit 1; }
else
  # The server paces each connection; the run's transfers go one at a time, so its figures come
  # out near the pace, as over a link of that rate.
  start_peer "$build" http "${MAX_RATE:-100}" || { echo "FAIL: the local server did not start" >&2; exit 1; }
fi

"${launcher[@]}" "$program" >"$work/out" 2>"$work/err" &
pid=$!
pids+=("$pid")
window=$(find_window "$pid") || { echo "FAIL: no window" >&2; exit 1; }
fill_in_urls "$window" "$peer_url/__down" "$peer_url/__up" "$work/filled.png" \
  || { echo "FAIL: could not fill in the URLs" >&2; exit 1; }

# The checkbox stands on the test card's title line and ends where the Stop button ends.
option="200x40+$((start_x + 92))+$((start_y - 146))"
xdotool mousemove --window "$window" $((start_x + 292 - 60)) $((start_y - 126)) click 1
sleep 0.3
xdotool mousemove --window "$window" 5 5
ticked=false
deadline=$((SECONDS + 10))
while [ $SECONDS -lt $deadline ]; do
  if capture "$window" "$work/ticked.png" && [ "$(count_color "$work/ticked.png" "$accent" "$option")" -ge 10 ]; then
    ticked=true
    break
  fi
  sleep 0.2
done
$ticked || { echo "FAIL: could not tick \"Measure responsiveness\"" >&2; exit 1; }

click_start "$window" || { echo "FAIL: Start did not start a run" >&2; exit 1; }
# The run takes about 21 s, the responsiveness stage at most 12 s a direction; Stop goes back to
# its disabled look when both are over.
shot=$work/shot.png
wait_for_run_end "$window" "$shot" 150 || { echo "FAIL: the run did not end within 150 s" >&2; exit 1; }
sleep 1
capture "$window" "$shot"
[ ! -s "$work/err" ] || { echo "FAIL: the window printed: $(head -c 500 "$work/err")" >&2; exit 1; }
# The content's box within the bare panel; the window is made to end below it by the same margin
# as the one on its left, and drawn again at that height.
read -r _ content_h content_x content_y < <(convert "$shot" -trim -format '%w %h %X %Y\n' info: | tr -d +)
height=$((content_y + content_h + content_x))
xdotool windowsize --sync "$window" 750 "$height"
deadline=$((SECONDS + 10))
until capture "$window" "$shot" && [ "$(identify -format '%h' "$shot")" -eq "$height" ]; do
  [ $SECONDS -lt $deadline ] || { echo "FAIL: the window did not take the height $height" >&2; exit 1; }
  sleep 0.2
done
sleep 1
capture "$window" "$shot"

# The screen uses a small palette plus the text's anti-aliasing shades; 64 colours keep both, and
# a palette PNG at the strongest compression is a fraction of the size of a true-colour one.
# Dithering would speckle the flat fills.
convert "$shot" -strip +dither -colors 64 -define png:compression-level=9 -define png:compression-filter=5 \
  "PNG8:$out"
identify -format '%f: %w x %h, %b\n' "$out"
