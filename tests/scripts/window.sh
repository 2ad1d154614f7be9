#!/usr/bin/env bash
# The window opens with each renderer, prints nothing and exits 0 when closed; with no display at
# all it prints one "Error: " line and exits 1.
# Usage: bash window.sh <build-dir>   (needs DISPLAY pointing at an X server, e.g. Xvfb)
set -euo pipefail

build=$(cd "${1:?usage: window.sh <build-dir>}" && pwd)
program=$build/brisklane
closer=$build/brisklane_close_window
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
failed() {
  echo "FAIL [$1]: $2" >&2
  failures=$((failures + 1))
}

[ -n "${DISPLAY:-}" ] || { echo "window.sh needs an X display (DISPLAY is unset)" >&2; exit 1; }
[ -x "$program" ] && [ -x "$closer" ] || { echo "missing $program or $closer" >&2; exit 1; }

# Waits until process $1 has exited, for at most $2 seconds; true when it did.
wait_for_exit() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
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

# name | expected renderer | environment for the program
cases=(
  "vulkan available|vulkan|"
  "vulkan without a driver|opengl|VK_ICD_FILENAMES=$work/none.json VK_DRIVER_FILES=$work/none.json"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name expected environment <<<"$row"
  # shellcheck disable=SC2086 # the environment column is a list of assignments
  env $environment "$program" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")

  # The window is mapped only once its renderer works, so a visible window is the one that runs.
  if ! window=$(timeout 60 xdotool search --sync --all --onlyvisible --pid "$pid" --name '^Brisklane$' | head -n 1) \
    || [ -z "$window" ]; then
    failed "$name" "no visible window named Brisklane within 60 s"
    kill "$pid" 2>/dev/null || true
    continue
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

if [ "$failures" -ne 0 ]; then
  echo "$failures window check(s) failed" >&2
  exit 1
fi
echo "window checks passed"
