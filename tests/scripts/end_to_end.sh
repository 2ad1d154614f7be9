#!/usr/bin/env bash
# The real window against a local speed-test server: the two URLs are typed into the fields,
# Start is clicked, and the run ends with result values shown in the results card.
# Usage: bash end_to_end.sh <build-dir>   (starts an Xvfb of its own)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: end_to_end.sh <build-dir>}" && pwd)
program=$build/brisklane
# shellcheck source=window_lib.bash
source "$here/window_lib.bash"
require "$program" "$build/brisklane-server"
begin_work
start_own_display

start_peer "$build" http 0 || { echo "FAIL: the local server did not start" >&2; exit 1; }

"$program" >"$work/out" 2>"$work/err" &
pid=$!
pids+=("$pid")
window=$(find_window "$pid") || { echo "FAIL: no window" >&2; exit 1; }

accent_strong=28,98,130
start_fill=224,241,247
shot=$build/end-to-end.png
fill_in_urls "$window" "$peer_url/__down" "$peer_url/__up" "$shot" \
  || { echo "FAIL: no Start button on screen" >&2; exit 1; }
click_start "$window" || { echo "FAIL: Start did not start a run" >&2; exit 1; }
read -r width height < <(identify -format '%w %h\n' "$shot")

# The results card stands below the progress section, so well below the Start button; its values
# are the only accent_strong text there. The run takes the latency step and two 10-second phases.
results_top=$((start_y + start_h + 150))
results_area="${width}x$((height - results_top - 40))+0+$results_top"
deadline=$((SECONDS + 120))
values=0
while [ $SECONDS -lt $deadline ]; do
  sleep 1
  capture "$window" "$shot"
  # Start enabled again: the run is over.
  [ "$(count_color "$shot" "$start_fill")" -gt 0 ] || continue
  values=$(count_color "$shot" "$accent_strong" "$results_area")
  [ "$values" -lt 100 ] || break
done
if [ "$values" -lt 100 ]; then
  echo "FAIL: no result values in the results card within 120 s; see $shot" >&2
  exit 1
fi
[ -z "$(cat "$work/err")" ] || { echo "FAIL: stderr: $(cat "$work/err")" >&2; exit 1; }
echo "ok: results shown ($values accent pixels), $shot"
