#!/usr/bin/env bash
# The window carries the program's icon for X11 task bars: every size the program embeds, drawn
# in the palette's accent on an opaque tile.
# Usage: bash window_icon.sh <build-dir>   (starts an Xvfb of its own)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: window_icon.sh <build-dir>}" && pwd)
program=$build/brisklane
closer=$build/brisklane_close_window
# shellcheck source=window_lib.bash
source "$here/window_lib.bash"
require "$program" "$closer"
begin_work
start_own_display

"$program" >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
window=$(find_window "$pid") || { echo "FAIL: no Brisklane window within 60 s" >&2; exit 1; }

# _NET_WM_ICON is a list of images, each its width, its height and then width x height pixels as
# 0xAARRGGBB. Prints "WxH" for each image, and for each the pixel a tenth of the way down the
# middle column (on the tile, above the dial) as "a r g b".
xprop -id "$window" -f _NET_WM_ICON 32c _NET_WM_ICON | sed 's/^[^=]*= *//' | tr -d ' ' | tr ',' '\n' \
  | awk 'NF { v[n++] = $1 }
    END {
      i = 0
      while (i + 2 <= n) {
        w = v[i]; h = v[i + 1]
        p = v[i + 2 + int(h / 10) * w + int(w / 2)]
        printf "%dx%d %d %d %d %d\n", w, h, int(p / 16777216) % 256, int(p / 65536) % 256, int(p / 256) % 256, p % 256
        i += 2 + w * h
      }
    }' >"$work/icons"

"$closer" "$window" >/dev/null 2>&1 || true
wait_for_exit "$pid" 30 || true

for size in 16 32 48 64 128; do
  if ! read -r _ a r g b < <(grep "^${size}x${size} " "$work/icons"); then
    failed "$size" "the window icon has no ${size} x ${size} image (it has: $(cut -d' ' -f1 "$work/icons" | tr '\n' ' '))"
  elif [ "$a" -lt 250 ] || [ "$b" -le "$r" ] || [ "$b" -lt 120 ]; then
    failed "$size" "the icon shows no accent tile at its top (argb $a $r $g $b)"
  fi
done
end_checks "window icon"
