#!/usr/bin/env bash
# Closing the window while a run is in its download phase, over http and over https, four times
# each: the program stops the run, exits 0 and prints nothing, every time. Prints how long each
# close took from the close request to the process's end, and how often the worker ended first.
# Usage: bash close_mid_run.sh <build-dir> [http|https]   (starts an Xvfb of its own; both schemes
# when none is named)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: close_mid_run.sh <build-dir>}" && pwd)
program=$build/brisklane
closer=$build/brisklane_close_window
# A close that does not stop the run never sees its worker end first, in any round, so four rounds
# a scheme show it; CLOSE_ROUNDS asks for more when hunting a fault that shows now and then.
rounds=${CLOSE_ROUNDS:-4}
# shellcheck source=window_lib.bash
source "$here/window_lib.bash"
require "$program" "$closer" "$build/brisklane-server"
begin_work
start_own_display

for tool in openssl socat; do
  command -v "$tool" >/dev/null || { skip_or_fail "the close checks: $tool is missing" && exit 0; }
done
only=${2:-}
case $only in
  "" | http | https) ;;
  *) echo "unknown scheme: $only" >&2 && exit 2 ;;
esac
schemes=()
[ "$only" = https ] || schemes+=(http)
# The https peer is trusted only inside a private mount namespace.
if [ "$only" != http ]; then
  make_test_ca
  if (trusting_test_ca true) 2>/dev/null; then
    schemes+=(https)
  else
    skip_or_fail "the https rounds: no private mount namespace can be made here"
  fi
fi

# The accent fill of the progress bar, which stands below Start only once the download phase
# has reported.
accent=36,123,160
# A failed round ends its program, so that the next round starts alone; a program that is gone
# already has its status and standard error told.
give_up() {
  local status=0
  if kill -0 "$3" 2>/dev/null; then
    kill "$3" 2>/dev/null || true
    failed "$1" "$2"
    return
  fi
  wait "$3" || status=$?
  failed "$1" "$2; the program had ended with status $status: $(head -c 500 "$work/err")"
}

# One round: start a run against $peer_url, close the window during the download phase, check
# the exit. Appends the close-to-exit time in milliseconds to $work/times.
close_during_download() {
  local name=$1 shot=$work/shot.png pid window status started ended took drawn=0 deadline tasks workers
  if [ "${peer_url%%:*}" = https ]; then
    trusting_test_ca "$program" >"$work/out" 2>"$work/err" &
  else
    "$program" >"$work/out" 2>"$work/err" &
  fi
  pid=$!
  pids+=("$pid")
  window=$(find_window "$pid") || { give_up "$name" "no window" "$pid"; return; }
  fill_in_urls "$window" "$peer_url/__down" "$peer_url/__up" "$shot" \
    || { give_up "$name" "no Start button on screen" "$pid"; return; }
  # Taken after the resize, which may start threads of the graphics driver.
  tasks=$(ls "/proc/$pid/task" 2>/dev/null || true)
  if ! click_start "$window"; then
    cp "$work/start-check.png" "$build/close-mid-run-start-failure.png" 2>/dev/null || true
    give_up "$name" "Start did not start a run (screen in $build/close-mid-run-start-failure.png)" "$pid"
    return
  fi
  # A few points below Start's fill, clear of its outline, which has the accent colour on hover.
  local progress_area="$((750 - start_x))x150+$start_x+$((start_y + start_h + 6))"
  # The latency step takes about a second; the download phase then lasts ten.
  deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    capture "$window" "$shot" || true
    drawn=$(count_color "$shot" "$accent" "$progress_area" 2>/dev/null || echo 0)
    [ "$drawn" -lt 20 ] || break
    sleep 0.2
  done
  [ "$drawn" -ge 20 ] || { give_up "$name" "no download progress within 60 s" "$pid"; return; }

  mapfile -t workers < <(worker_threads "$pid" "$(echo $tasks)")
  if [ "${#workers[@]}" -eq 0 ]; then
    cp "$shot" "$build/close-mid-run-failure.png"
    give_up "$name" "no worker thread to be seen (screen in $build/close-mid-run-failure.png)" "$pid"
    return
  fi

  started=$(date +%s%N)
  "$closer" "$window" || { give_up "$name" "could not send the close request" "$pid"; return; }
  workers_ended_first "$pid" "${workers[@]}" && worker_first=$((worker_first + 1))
  wait_for_exit "$pid" 30 || { give_up "$name" "still running 30 s after the close request" "$pid"; return; }
  ended=$(date +%s%N)
  status=0
  wait "$pid" || status=$?
  took=$(((ended - started) / 1000000))
  echo "$took" >>"$work/times"
  [ "$status" -eq 0 ] || failed "$name" "exit status $status, expected 0"
  [ ! -s "$work/out" ] || failed "$name" "printed on stdout: $(head -c 500 "$work/out")"
  [ ! -s "$work/err" ] || failed "$name" "printed on stderr: $(head -c 500 "$work/err")"
}

for scheme in "${schemes[@]}"; do
  # Paced, so that the download phase takes its whole ten seconds and every close falls into a
  # body that is still arriving.
  start_peer "$build" "$scheme" 40 || { failed "$scheme" "the local peer did not start"; continue; }
  : >"$work/times"
  clean=0
  worker_first=0
  for round in $(seq "$rounds"); do
    before=$failures
    close_during_download "$scheme round $round"
    [ "$failures" -ne "$before" ] || clean=$((clean + 1))
  done
  echo "$scheme: $clean/$rounds clean closes; close to exit in ms: $(sort -n "$work/times" | tr '\n' ' ')"
  echo "$scheme: the run's worker ended before the process in $worker_first/$rounds closes"
  # Without the stop on close the worker never ends first. On a loaded machine it may now and then
  # be scheduled too late to, or the program's wait may run out, so only never is a failure.
  [ "$worker_first" -gt 0 ] || failed "$scheme" "the run's worker never ended before the process"
done

end_checks close
