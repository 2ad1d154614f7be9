#!/usr/bin/env bash
# The window opens with each renderer, prints nothing and exits 0 when closed; with no display at
# all it prints one "Error: " line and exits 1.
# Usage: bash window.sh <build-dir>   (starts an Xvfb of its own)
set -euo pipefail

build=$(cd "${1:?usage: window.sh <build-dir>}" && pwd)
program=$build/brisklane
closer=$build/brisklane_close_window
# shellcheck source=window_lib.bash
source "$(dirname "$0")/window_lib.bash"
require "$program" "$closer"
begin_work
start_own_display

# Waits until window $1 shows more than a handful of colours (text and frames, not a cleared
# background), for at most $2 seconds; true when it does.
wait_for_drawing() {
  local window=$1 deadline=$((SECONDS + $2)) colours
  while [ $SECONDS -lt $deadline ]; do
    colours=$(import -window "$window" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 16 ] && return 0
    sleep 0.2
  done
  return 1
}

# Which graphics driver the process has loaded: a Vulkan ICD or a Mesa/GL DRI driver.
renderer_of() {
  local maps=/proc/$1/maps
  if grep -qE '/libvulkan_[a-z_]+\.so' "$maps"; then
    echo vulkan
  elif grep -qE '_dri\.so|/libGLX_[a-z]+\.so' "$maps"; then
    echo opengl
  else
    echo none
  fi
}

# Starts the program in the background the given way; sets `pid`.
launch() {
  case $1 in
    plain) "$program" >"$work/out" 2>"$work/err" & ;;
    no-driver)
      VK_ICD_FILENAMES=$work/none.json VK_DRIVER_FILES=$work/none.json "$program" >"$work/out" 2>"$work/err" & ;;
    no-loader)
      # The loader file is hidden in a private mount namespace, as if it was never installed.
      unshare -m sh -c 'mount --bind /dev/null "$1" && exec "$2"' sh "$vulkan_loader" "$program" \
        >"$work/out" 2>"$work/err" & ;;
  esac
  pid=$!
  pids+=("$pid")
}

# name | expected renderer | how to start the program
cases=(
  "vulkan available|vulkan|plain"
  "vulkan without a driver|opengl|no-driver"
)
# Hiding the Vulkan loader needs a private mount namespace, which only root gets (as in CI).
vulkan_loader=$(ldconfig -p | awk '/libvulkan\.so\.1 / && !found { found = $NF } END { print found }')
if [ "$(id -u)" -eq 0 ] && [ -n "$vulkan_loader" ] && unshare -m true 2>/dev/null; then
  cases+=("no vulkan loader installed|opengl|no-loader")
else
  skip_or_fail "the no-loader case: it needs root and a Vulkan loader to hide"
fi

if ldd "$program" | grep libvulkan >/dev/null; then
  failed "linkage" "the program links the Vulkan loader; it must look it up at run time"
fi

for row in "${cases[@]}"; do
  IFS='|' read -r name expected how <<<"$row"
  launch "$how"

  # The window is mapped only once its renderer works, so a visible window is the one that runs.
  # Searched again and again rather than in one waiting search: the failed Vulkan attempt's window
  # is destroyed while a search may be walking the window tree, and the X error ends that search.
  if ! window=$(find_window "$pid") || [ -z "$window" ]; then
    failed "$name" "no visible window named Brisklane within 60 s"
    kill "$pid" 2>/dev/null || true
    continue
  fi

  # A renderer that presents nothing leaves a blank window: wait until the screen shows up.
  if ! wait_for_drawing "$window" 30; then
    failed "$name" "the window shows no drawn screen within 30 s"
  fi

  renderer=$(renderer_of "$pid")
  [ "$renderer" = "$expected" ] || failed "$name" "drew with $renderer, expected $expected"

  "$closer" "$window" || failed "$name" "could not send the close request"
  if ! wait_for_exit "$pid" 30; then
    failed "$name" "still running 30 s after the close request"
    kill "$pid" 2>/dev/null || true
    continue
  fi
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || failed "$name" "exit status $status, expected 0"
  [ ! -s "$work/out" ] || failed "$name" "printed on stdout: $(head -c 500 "$work/out")"
  [ ! -s "$work/err" ] || failed "$name" "printed on stderr: $(head -c 500 "$work/err")"
done

# No display at all: one line, "Error: " and a description, and status 1.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$program" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || failed "no display" "exit status $status, expected 1"
[ ! -s "$work/out" ] || failed "no display" "printed on stdout: $(head -c 500 "$work/out")"
[ "$(wc -l <"$work/err")" -eq 1 ] || failed "no display" "stderr is not one line: $(head -c 500 "$work/err")"
grep -qE '^Error: .{10,}$' "$work/err" || failed "no display" "stderr is not an Error line with a description: $(head -c 500 "$work/err")"

end_checks window
