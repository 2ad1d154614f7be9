# Helpers shared by the window's script tests; sourced, not run. They need Xvfb and ImageMagick,
# and put their files in $work (see `begin_work`).

# shellcheck source=script_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/script_lib.bash"

# Stop's fill while it is enabled, that is while a run can be stopped.
stop_fill=252,232,226

# Starts an X server for this script alone and points DISPLAY at it (call after `begin_work`, which
# stops it on exit). Each window script has its own screen, so that they run side by side without
# one's clicks and key presses reaching another's window.
start_own_display() {
  unset DISPLAY
  start_display_if_missing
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

# Starts the local speed-test peer of build folder $1 and sets `peer_url` to its base URL; its
# processes join the caller's `pids`. $2 is http or https, $3 the pace of the client in Mbit/s (0:
# as fast as it can). For https a TLS front with a certificate of `make_test_ca` stands before the
# plain server; only a program started through `trusting_test_ca` accepts it.
start_peer() {
  local build_dir=$1 scheme=$2 mbps=$3 pacing=()
  [ "$mbps" = 0 ] || pacing=(--max-rate "$mbps")
  start_brisklane_server "$build_dir/brisklane-server" "${pacing[@]}" || return 1
  pids+=("$server_pid")
  if [ "$scheme" = http ]; then
    peer_url=$server_base
    return 0
  fi
  make_test_ca
  start_tls_front "${server_base##*:}" || return 1
  peer_url=https://127.0.0.1:$tls_port
}

# Puts a TLS front (socat) before the plain server on port $1, on a port of 127.0.0.1 that socat
# takes itself and names in its log; sets `tls_port`. A port found free here and handed to socat
# could be taken by another test in between.
start_tls_front() {
  local backend=$1 log=$work/tls-front.log deadline=$((SECONDS + 10)) front
  socat -d -d "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,cert=$work/tls/server.crt,key=$work/tls/server.key,verify=0" \
    "TCP:127.0.0.1:$backend" 2>"$log" &
  front=$!
  pids+=("$front")
  tls_port=
  while [ $SECONDS -lt $deadline ] && kill -0 "$front" 2>/dev/null; do
    tls_port=$(grep -o -m1 -E 'listening on .*127\.0\.0\.1:[0-9]+' "$log" | sed 's/.*://' || true)
    [ -z "$tls_port" ] || return 0
    sleep 0.05
  done
  echo "the TLS front did not start: $(head -c 300 "$log")" >&2
  return 1
}

# Enlarges window $1 so that the whole screen fits, and types the download URL $2 and the upload
# URL $3 into their fields. The screenshot taken afterwards stays in $4; the Start button's box is
# left in `start_w start_h start_x start_y`. Fails when no Start is on screen within 30 seconds.
fill_in_urls() {
  local window=$1 shot=$4
  local deadline=$((SECONDS + 30))
  xdotool windowsize --sync "$window" 750 760 || true
  # The pointer is the screen's, not the window's: where an earlier window's Start was left
  # hovered, this window's Start would never show its resting fill.
  xdotool mousemove --window "$window" 300 20
  # A window is mapped before its first frame is drawn.
  until capture "$window" "$shot" && [ "$(count_color "$shot" "224,241,247")" -gt 0 ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  # Tab moves the keyboard focus into the download field, then into the upload field.
  replace_in_next_field "$window" "$2"
  replace_in_next_field "$window" "$3"
  press_key "$window" Return
  # Start is the area with the idle Start fill.
  capture "$window" "$shot"
  read -r start_w start_h start_x start_y < <(color_box "$shot" "224,241,247")
  [ "$start_w" -gt 0 ]
}

# Clicks the middle of the Start button that `fill_in_urls` found in window $1, waits until the
# run is going (Stop is enabled: its soft danger fill shows), and then takes the pointer away, so
# that Start shows its resting fill again once it is enabled. The pointer stays on Start until then
# because ImGui's GLFW backend reads its position when it draws the next frame: moved away at once,
# on a loaded machine the click can land beside the button. Clicks again if no run has started
# after 10 seconds; fails after three clicks.
click_start() {
  local window=$1 shot=$work/start-check.png deadline
  for _ in 1 2 3; do
    xdotool mousemove --window "$window" $((start_x + start_w / 2)) $((start_y + start_h / 2)) click 1
    deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ]; do
      if capture "$window" "$shot" && [ "$(count_color "$shot" "$stop_fill")" -gt 0 ]; then
        xdotool mousemove --window "$window" 5 5
        return 0
      fi
      sleep 0.2
    done
  done
  return 1
}

# Waits, at most $3 seconds, until the run in window $1 is over: Stop goes back to its disabled
# look. The last capture stays in $2. Fails when the run still goes on at the deadline.
wait_for_run_end() {
  local window=$1 shot=$2 deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    sleep 1
    capture "$window" "$shot" || continue
    [ "$(count_color "$shot" "$stop_fill")" -ne 0 ] || return 0
  done
  return 1
}

# The threads of process $1 that the window itself did not start: named after the program, and
# not among the tasks listed in $2 (taken before Start). That is the run's worker.
worker_threads() {
  local t
  for t in /proc/"$1"/task/*; do
    t=${t##*/}
    [[ " $2 " == *" $t "* ]] || [ "$(cat "/proc/$1/task/$t/comm" 2>/dev/null)" != brisklane ] || echo "$t"
  done
  return 0
}

# Watches process $1 end; true when its threads $2... ended while the process was still running,
# so that they were out of the libraries before the exit-time clean-up began. Looks often: the
# window's teardown between the two takes only a few dozen milliseconds.
workers_ended_first() {
  local pid=$1 t left state deadline=$((SECONDS + 30))
  shift
  while [ $SECONDS -lt $deadline ]; do
    left=0
    for t in "$@"; do [ ! -d "/proc/$pid/task/$t" ] || left=1; done
    if [ $left -eq 0 ]; then
      read -r _ _ state _ 2>/dev/null <"/proc/$pid/stat" || return 1
      [ "$state" != Z ]
      return
    fi
    sleep 0.005
  done
  return 1
}
