#!/usr/bin/env bash
# The real window, drawn once through Vulkan (Mesa's software driver) and once through OpenGL with
# Vulkan made unavailable, shows the palette's colours where they belong: the panel, the cards'
# fill and outline, the Idle badge and the Start button. The screenshots stay in the build
# directory as screenshot-<renderer>.png.
# Usage: bash screenshot.sh <build-dir>   (starts an Xvfb of its own)
set -euo pipefail

build=$(cd "${1:?usage: screenshot.sh <build-dir>}" && pwd)
program=$build/brisklane
# shellcheck source=window_lib.bash
source "$(dirname "$0")/window_lib.bash"
require "$program"
begin_work
start_own_display

check() { # name, actual, expected
  [ "$2" = "$3" ] || failed "$renderer" "$1 is $2, expected $3"
}
check_true() { # name, command...
  local name=$1
  shift
  "$@" || failed "$renderer" "$name"
}

panel=245,247,250
card_fill=255,255,255
card_border=220,228,235
idle_badge=236,239,242
start_fill=224,241,247

# A box "w h x y" at least $2 wide and $3 tall, lying within x range [$4, $5).
box_fits() {
  local w h x y
  read -r w h x y <<<"$1"
  [ "$w" -ge "$2" ] && [ "$h" -ge "$3" ] && [ "$x" -ge "$4" ] && [ $((x + w)) -le "$5" ]
}

# renderer | environment for the program
cases=(
  "vulkan|"
  "opengl|VK_ICD_FILENAMES=$work/none.json VK_DRIVER_FILES=$work/none.json"
)

for row in "${cases[@]}"; do
  IFS='|' read -r renderer environment <<<"$row"
  # shellcheck disable=SC2086 # the environment column is a list of assignments
  env $environment "$program" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  if ! window=$(find_window "$pid"); then
    failed "$renderer" "no window"
    kill "$pid" 2>/dev/null || true
    continue
  fi
  shot=$build/screenshot-$renderer.png

  # The first frames may still be blank; wait for the panel's colour in the margin.
  deadline=$((SECONDS + 30))
  while :; do
    capture "$window" "$shot" && [ "$(pixel "$shot" 4 4)" = "$panel" ] && break
    [ $SECONDS -lt $deadline ] || break
    sleep 0.2
  done
  read -r width height < <(identify -format '%w %h\n' "$shot")
  half=$((width / 2))

  check "panel fill" "$(pixel "$shot" 4 4)" "$panel"
  check "panel fill, lower right" "$(pixel "$shot" $((width - 4)) $((height - 4)))" "$panel"
  # The endpoint card fills the left column: its outline runs down the panel's left margin, and
  # its fill starts right inside it.
  read -r _ _ _ card_top < <(color_box "$shot" "$card_border" "$((half - 16))x$((height - 80))+16+80")
  card_top=$((card_top + 80))
  check "card outline" "$(pixel "$shot" 16 $((card_top + 30)))" "$card_border"
  check "card fill" "$(pixel "$shot" 20 $((card_top + 30)))" "$card_fill"
  # The Idle pill sits against the right margin in the header.
  check_true "Idle badge fill in the header's right end" \
    box_fits "$(color_box "$shot" "$idle_badge" "${width}x80+0+0")" 24 12 $((width - 140)) $((width - 16))
  # Start is at least 140 x 46 and stands in the right column.
  check_true "Start button fill in the right column" \
    box_fits "$(color_box "$shot" "$start_fill")" 138 44 "$half" "$width"
  check "stderr" "$(cat "$work/err")" ""

  kill "$pid" 2>/dev/null || true
  wait_for_exit "$pid" 10 || kill -9 "$pid" 2>/dev/null || true
  echo "ok [$renderer]: $shot"
done

[ "$failures" -eq 0 ] || exit 1
