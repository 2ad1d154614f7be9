# Helpers shared by the window's script tests; sourced, not run. They need an X display and
# ImageMagick, and put their files in $work.

# Starts a private Xvfb when there is no display, and adds its pid to the caller's `pids` so that
# the caller's clean-up stops it; waits until it answers.
start_display_if_missing() {
  [ -z "${DISPLAY:-}" ] || return 0
  export DISPLAY=:$((200 + RANDOM % 100))
  Xvfb "$DISPLAY" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
}

# Waits until process $1 has exited, for at most $2 seconds; true when it did.
wait_for_exit() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Prints the id of the window of process $1 once it is mapped, waiting at most 60 seconds. Other
# programs' windows of the same name (another test on the same display) are not taken.
find_window() {
  local pid=$1 deadline=$((SECONDS + 60)) id
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    id=$(timeout 10 xdotool search --onlyvisible --pid "$pid" --name '^Brisklane$' 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# The colour of pixel ($2, $3) of image $1 as "r,g,b".
pixel() {
  convert "$1" -format "%[fx:int(255*u.p{$2,$3}.r+0.5)],%[fx:int(255*u.p{$2,$3}.g+0.5)],%[fx:int(255*u.p{$2,$3}.b+0.5)]" info:
}

# The bounding box "width height x y" of all pixels of colour $2 ("r,g,b") in image $1, optionally
# only inside the region $3 ("WxH+X+Y"); "0 0 0 0" when there are none.
color_box() {
  local image=$1 color=$2 region=${3:-}
  local crop=()
  [ -n "$region" ] && crop=(-crop "$region" +repage)
  local box
  box=$(convert "$image" "${crop[@]}" -alpha off -fill black +opaque "rgb($color)" -fill white -opaque "rgb($color)" \
    -format '%@' info: 2>/dev/null || true)
  # %@ is the trim box "WxH+X+Y"; a black image gives an empty or 0x0 box.
  if [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] && [ "$(count_color "$image" "$color" "$region")" -gt 0 ]; then
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
  else
    echo "0 0 0 0"
  fi
}

# How many pixels of image $1 have exactly colour $2, optionally inside region $3.
count_color() {
  local image=$1 color=$2 region=${3:-}
  local crop=()
  [ -n "$region" ] && crop=(-crop "$region" +repage)
  convert "$image" "${crop[@]}" -alpha off -fill black +opaque "rgb($color)" -fill white -opaque "rgb($color)" \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}

# Captures window $1 into $2.
capture() {
  timeout 20 import -window "$1" "$2" 2>/dev/null
}

# Presses key (combination) $2 in window $1 and holds it for a moment: this ImGui reads the keys'
# state once per frame, so a press and release that both fall between two frames would be missed.
press_key() {
  xdotool keydown --window "$1" "$2"
  sleep 0.15
  xdotool keyup --window "$1" "$2"
  sleep 0.15
}

# Moves the keyboard focus to the next text field of window $1 and replaces its text with $2.
replace_in_next_field() {
  press_key "$1" Tab
  press_key "$1" ctrl+a
  press_key "$1" BackSpace
  xdotool type --window "$1" --delay 20 "$2"
}
