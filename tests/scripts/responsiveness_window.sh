#!/usr/bin/env bash
# The real window with "Measure responsiveness" ticked, against a local speed-test server. Once the
# run's six results are on screen the stage runs while the window still shows its Stop button;
# closing the window then ends the program with status 0 and nothing printed; the time it took,
# and whether the run's worker ended before the process, are printed. A second run goes to its
# end at the initial size of 750 x 500: the results card, now with the stage's row under the run's
# figures, is whole in view and the window idles.
# The screenshot of that run stays in the build directory as responsiveness-window.png.
# Usage: bash responsiveness_window.sh <build-dir>   (starts an Xvfb of its own)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: responsiveness_window.sh <build-dir>}" && pwd)
program=$build/brisklane
closer=$build/brisklane_close_window
# shellcheck source=window_lib.bash
source "$here/window_lib.bash"
require "$program" "$closer" "$build/brisklane-server"
begin_work
start_own_display

panel=245,247,250
card_border=220,228,235
accent=36,123,160
accent_strong=28,98,130

# Paced per connection, so that every load connection of the stage adds to what it measures and the
# machine is not flooded.
start_peer "$build" http 20 || { echo "FAIL: the local server did not start" >&2; exit 1; }

# Starts the window, types the peer's URLs and ticks the checkbox, which stands on the test card's
# title line and ends where the Stop button ends; sets `pid`, `window` and the Start box. The
# window is left at $1 x $2.
open_with_the_option() {
  "$program" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  window=$(find_window "$pid") || return 1
  fill_in_urls "$window" "$peer_url/__down" "$peer_url/__up" "$work/filled.png" || return 1
  xdotool windowsize --sync "$window" "$1" "$2"
  local stop_right=$((start_x + 292)) title_y=$((start_y - 126)) option="200x40+$((start_x + 92))+$((start_y - 146))"
  capture "$window" "$work/before.png"
  [ "$(count_color "$work/before.png" "$accent" "$option")" -eq 0 ] || return 1
  xdotool mousemove --window "$window" $((stop_right - 60)) "$title_y" click 1
  sleep 0.3
  xdotool mousemove --window "$window" 5 5
  local deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ]; do
    capture "$window" "$work/ticked.png" && [ "$(count_color "$work/ticked.png" "$accent" "$option")" -ge 10 ] \
      && return 0
    sleep 0.2
  done
  return 1
}

# Round 1: close the window while the stage runs.
open_with_the_option 750 760 || { echo "FAIL: could not tick the option; see $work" >&2; exit 1; }
tasks=$(cd "/proc/$pid/task" && echo *)
click_start "$window" || { echo "FAIL: Start did not start a run" >&2; exit 1; }
# The results card stands below the progress section; its values appear when the run's six
# results are in, and with Stop still enabled the stage is what runs.
results_area="750x300+0+$((start_y + start_h + 150))"
in_stage=false
deadline=$((SECONDS + 90))
while [ $SECONDS -lt $deadline ]; do
  sleep 0.5
  capture "$window" "$work/stage.png" || continue
  if [ "$(count_color "$work/stage.png" "$accent_strong" "$results_area")" -ge 100 ] \
    && [ "$(count_color "$work/stage.png" "$stop_fill")" -gt 0 ]; then
    in_stage=true
    break
  fi
done
$in_stage || { cp "$work/stage.png" "$build/responsiveness-window-failure.png"; echo "FAIL: no stage after the run's results within 90 s" >&2; exit 1; }
# Into the stage by a second, so that its load connections are busy.
sleep 1
mapfile -t workers < <(worker_threads "$pid" "$tasks")
[ "${#workers[@]}" -gt 0 ] || failed "close" "no worker thread to be seen"
started=$(date +%s%N)
"$closer" "$window" || failed "close" "could not send the close request"
worker_first=false
workers_ended_first "$pid" "${workers[@]}" && worker_first=true
wait_for_exit "$pid" 30 || failed "close" "still running 30 s after the close request"
took=$((($(date +%s%N) - started) / 1000000))
status=0
wait "$pid" || status=$?
echo "closed in the stage: exit after $took ms, worker ended first: $worker_first"
[ "$status" -eq 0 ] || failed "close" "exit status $status, expected 0"
[ ! -s "$work/out" ] || failed "close" "printed on stdout: $(head -c 500 "$work/out")"
[ ! -s "$work/err" ] || failed "close" "printed on stderr: $(head -c 500 "$work/err")"
# Whether the worker's thread was gone before the process depends on scheduling, as the close
# tests say; the program's own wait for it is under a second, so the time shows a stage that
# did not stop.

# Round 2: the whole run and its stage at the initial size.
open_with_the_option 750 500 || { echo "FAIL: could not tick the option; see $work" >&2; exit 1; }
click_start "$window" || { echo "FAIL: Start did not start a run" >&2; exit 1; }
shot=$build/responsiveness-window.png
# The run takes about 21 s, the stage at most 12 s a direction.
wait_for_run_end "$window" "$shot" 150 || failed "run" "the run and its stage did not end within 150 s; see $shot"
sleep 1
capture "$window" "$shot"
read -r _ height < <(identify -format '%w %h\n' "$shot")
# The lowest card is the results card, brought into view: its outline ends well above the bottom
# edge, and its lower part, the stage's row, holds values.
read -r _ h _ y < <(color_box "$shot" "$card_border")
card_bottom=$((y + h))
[ "$card_bottom" -lt $((height - 30)) ] || failed "results" "the results card runs to row $card_bottom of $height; see $shot"
[ "$(pixel "$shot" 8 $((height - 4)))" = "$panel" ] || failed "results" "the bottom edge is not bare panel; see $shot"
row_values=$(count_color "$shot" "$accent_strong" "700x70+16+$((card_bottom - 110))")
[ "$row_values" -ge 50 ] || failed "results" "no values in the stage's row ($row_values pixels); see $shot"

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
sleep 3
used=$(($(ticks) - before))
[ "$used" -le 10 ] || failed "idle" "the idle window used $used clock ticks in 3 s"
[ ! -s "$work/err" ] || failed "stderr" "$(cat "$work/err")"
echo "ok: $shot"

end_checks responsiveness-window
