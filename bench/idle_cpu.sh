#!/usr/bin/env bash
# CPU time the window uses while it sits idle: starts it (under its own Xvfb when there is no
# DISPLAY), lets it settle, then reads user + system time from /proc/<pid>/stat across an idle
# period, once per renderer.
# Usage: bash bench/idle_cpu.sh <build-dir> [idle seconds, default 10]
set -euo pipefail

build=$(cd "${1:?usage: idle_cpu.sh <build-dir> [seconds]}" && pwd)
idle_secs=${2:-10}
program=$build/brisklane
closer=$build/brisklane_close_window
# shellcheck source=../tests/scripts/script_lib.bash
source "$(dirname "$0")/../tests/scripts/script_lib.bash"
begin_work
start_display_if_missing

ticks_per_sec=$(getconf CLK_TCK)
# utime + stime in clock ticks; fields counted after the parenthesised command name.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

for row in "vulkan|" "opengl|VK_ICD_FILENAMES=$work/none.json VK_DRIVER_FILES=$work/none.json"; do
  IFS='|' read -r name environment <<<"$row"
  # shellcheck disable=SC2086 # the environment column is a list of assignments
  env $environment "$program" &
  pid=$!
  pids+=("$pid")
  window=$(timeout 60 xdotool search --sync --all --onlyvisible --pid "$pid" --name '^Brisklane$' | head -n 1)
  # Start-up and the first frames are not idle time.
  sleep 2
  before=$(cpu_ticks "$pid")
  sleep "$idle_secs"
  after=$(cpu_ticks "$pid")
  used_ms=$(((after - before) * 1000 / ticks_per_sec))
  echo "idle_cpu/$name: ${used_ms} ms CPU in ${idle_secs} s idle" \
    "($(awk -v ms="$used_ms" -v s="$idle_secs" 'BEGIN { printf "%.2f", ms / (s * 10) }') % of one core)"
  "$closer" "$window"
  wait "$pid"
done
