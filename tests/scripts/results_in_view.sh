#!/usr/bin/env bash
# At the window's initial size of 750 x 500, a run against a local speed-test server ends with
# its whole results card in view: the screen scrolled by itself. The window then idles without
# using the processor, and the wheel still scrolls the screen back up, where it stays. The
# screenshot of the finished run stays in the build directory as results-in-view.png.
# Usage: bash results_in_view.sh <build-dir>   (starts an Xvfb of its own)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: results_in_view.sh <build-dir>}" && pwd)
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

panel=245,247,250
card_border=220,228,235
accent_strong=28,98,130
idle_badge=236,239,242
shot=$build/results-in-view.png
fill_in_urls "$window" "$peer_url/__down" "$peer_url/__up" "$work/filled.png" \
  || { echo "FAIL: no Start button on screen" >&2; exit 1; }
# Back to the initial size; the idle screen fits it, so Start has not moved.
xdotool windowsize --sync "$window" 750 500
click_start "$window" || { echo "FAIL: Start did not start a run" >&2; exit 1; }

# The results card is the lowest card and spans the width. While the run goes it runs past the
# bottom edge, so card outline reaches the last rows of the window. Once it is in view, its bottom
# outline, and the tip line and margin below it, end well above the edge, the last rows are bare
# panel, and its three values are drawn in the lower half.
# Prints, for image $1: the row below the lowest card outline, the value pixels in the lower half,
# and the image's width and height.
lower_part() {
  local h y width height
  read -r width height < <(identify -format '%w %h\n' "$1")
  read -r _ h _ y < <(color_box "$1" "$card_border")
  echo "$((y + h)) $(count_color "$1" "$accent_strong" "${width}x$((height / 2))+0+$((height / 2))") $width $height"
}
deadline=$((SECONDS + 120))
in_view=false
while [ $SECONDS -lt $deadline ]; do
  sleep 1
  capture "$window" "$shot" || continue
  read -r card_bottom values width height < <(lower_part "$shot")
  if [ "$card_bottom" -lt $((height - 30)) ] && [ "$values" -ge 100 ] \
    && [ "$(pixel "$shot" 8 $((height - 4)))" = "$panel" ] && [ "$(pixel "$shot" $((width / 2)) $((height - 4)))" = "$panel" ]; then
    in_view=true
    break
  fi
done
$in_view || failed "results" "the results card was not whole in view within 120 s (lowest card outline at row $card_bottom of $height, $values value pixels); see $shot"
[ "$height" -eq 500 ] || failed "size" "the window is $height pixels tall, expected 500"
# The header scrolled away to make room: the Idle badge is out of view.
[ "$(count_color "$shot" "$idle_badge" "${width}x80+0+0")" -eq 0 ] \
  || failed "scroll" "the header's Idle badge is still in view, so the screen did not scroll; see $shot"

# An idle window sleeps: a scroll that kept asking for frames would show here.
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
sleep 3
used=$(($(ticks) - before))
[ "$used" -le 10 ] || failed "idle" "the idle window used $used clock ticks in 3 s"
echo "idle after the run: $used clock ticks in 3 s"

# The wheel scrolls the screen back up to its header, and it stays there.
xdotool mousemove --window "$window" 375 250
for _ in $(seq 10); do
  xdotool click --window "$window" 4
  sleep 0.05
done
xdotool mousemove --window "$window" 5 5
badge=0
deadline=$((SECONDS + 10))
while [ $SECONDS -lt $deadline ]; do
  sleep 0.5
  capture "$window" "$work/up.png" || continue
  badge=$(count_color "$work/up.png" "$idle_badge" "${width}x80+0+0")
  [ "$badge" -eq 0 ] || break
done
[ "$badge" -gt 0 ] || failed "wheel" "the header did not come back into view after the wheel"
sleep 1
capture "$window" "$work/later.png"
[ "$(count_color "$work/later.png" "$idle_badge" "${width}x80+0+0")" -gt 0 ] \
  || failed "wheel" "the screen went back down after the user scrolled up"
[ -z "$(cat "$work/err")" ] || failed "stderr" "$(cat "$work/err")"

end_checks results-in-view
