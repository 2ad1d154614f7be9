#!/usr/bin/env bash
# Builds and runs every test: the format check; the release build (a Release build, as a user
# makes it, with warnings as errors) with the window and script tests, each window test on an Xvfb
# of its own; its Debian package (lintian, the file list, a real install and removal); an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the unit tests and a ThreadSanitizer build
# of them (nearly all of them cross threads); and a short run of each fuzzer. Fails when any step
# fails, and says how long each step took, in seconds and in processor seconds.
#
# The sanitizer builds start at once, at the lowest priority, so that they take whatever the release
# build and the tests leave idle without slowing them. They are unity builds (their presets say so),
# which parse each header once per batch of sources rather than once per source; the release build
# stays one source at a time, as a user builds it, so that a missing include still fails here.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# The unit tests mostly wait on timers, on the network and on the programs they drive, and each
# holds on a starved machine, so two run on each core. The release build's scripts each draw a
# window or a page on the processor as well, so one more than the cores runs there.
test_jobs=$((jobs * 2))

# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
begin_work

# Runs the command given and writes to file $1 how long it took: the seconds that passed, and the
# processor seconds that it and the processes it waited for used. On a machine shared with other
# work the second is the step's own cost. Call it in a shell of its own (in parentheses, or with
# &), whose children are only the step's.
timed() {
  local file=$1 began=$SECONDS status=0
  shift
  "$@" || status=$?
  # In this shell: a command substitution or a pipeline would ask a shell of its own, without children.
  times >"$file.times"
  echo "$((SECONDS - began)) s, processor $(processor_seconds "$file.times") s" >"$file"
  return "$status"
}

# The processor seconds (user and system) of a shell's children in file $1, which holds what
# `times` printed there; its second line is theirs ("1m2.345s 0m6.789s").
processor_seconds() {
  tail -n 1 "$1" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t + 0.5 }'
}

# Each step started beside the others leads a process group of its own, so that a run that ends
# early (a failed step) ends the builds and tests under it too.
set -m
declare -A side_pid
# Starts step $1 (the command after it) beside the others, its output kept for `join`.
beside() {
  local name=$1
  shift
  timed "$work/$name.took" "$@" >"$work/$name.log" 2>&1 &
  side_pid[$name]=$!
  at_exit "kill -- -$! 2>/dev/null"
}

# Waits for step $1 started by `beside`, prints what it printed and how long it took, and ends the
# whole run when it failed.
join() {
  local name=$1 status=0
  wait "${side_pid[$name]}" || status=$?
  echo "== $name"
  cat "$work/$name.log"
  echo "-- $name: $(cat "$work/$name.took")"
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $name (exit status $status)" >&2
    exit 1
  fi
}

# Runs step $1 (the command after it) in the foreground and says how long it took.
step() {
  local name=$1
  shift
  echo "== $name"
  (timed "$work/$name.took" "$@")
  echo "-- $name: $(cat "$work/$name.took")"
}

# Each step's commands are joined with &&: `timed` runs a step where a failed command does not end
# the shell.
release_build() {
  cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs"
}

package_check() {
  cmake --build --preset release --target package && bash scripts/check-package.sh build/release
}

# Only the test program and the programs it runs are built with a sanitizer; the window and the
# benchmarks add nothing that the tests reach.
sanitizer_build() {
  cmake --preset "$1" >/dev/null && nice -n 19 cmake --build --preset "$1" -j "$jobs" --target brisklane_tests
}

# Runs step $1 (the command after it) in the background of a chain, its output and its time kept
# under its name for `report`.
chain_start=()
in_background() {
  local name=$1
  shift
  chain_start+=("$name")
  timed "$work/$name.took" "$@" >"$work/$name.log" 2>&1 &
  chain_pid[$name]=$!
}
declare -A chain_pid

# Waits for step $1 of the chain, prints what it printed and how long it took; returns its status.
report() {
  local name=$1 status=0
  wait "${chain_pid[$name]}" || status=$?
  echo "== $name"
  cat "$work/$name.log"
  echo "-- $name: $(cat "$work/$name.took")"
  [ "$status" -eq 0 ] || echo "FAIL: $name (exit status $status)" >&2
  return "$status"
}

# The builds take both cores in turn at the lowest priority, and each build's tests start as soon
# as it is done, beside the next build: the tests mostly wait on timers and on the programs they
# drive, so none of them waits for a build it does not need.
sanitizer_builds_and_tests() {
  local status=0
  chained_build "address sanitizer build" sanitizer_build asan || return 1
  in_background "address and undefined-behaviour sanitizers" \
    env ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$test_jobs" -LE script
  chained_build "thread sanitizer build" sanitizer_build tsan || return 1
  in_background "thread sanitizer" ctest --preset tsan -j "$test_jobs"
  chained_build "fuzzer build" env FUZZ_BUILD_ONLY=1 nice -n 19 bash scripts/fuzz-smoke.sh || return 1
  in_background "fuzz smoke run" nice -n 19 bash scripts/fuzz-smoke.sh
  for name in "${chain_start[@]}"; do
    report "$name" || status=1
  done
  return "$status"
}

# Runs build step $1 (the command after it) of the chain and says how long it took. A build that
# fails ends the chain, and the tests it started beside go with it.
chained_build() {
  local name=$1 status=0
  shift
  (timed "$work/$name.took" "$@") || status=$?
  echo "-- $name: $(cat "$work/$name.took")"
  [ "$status" -ne 0 ] || return 0
  echo "FAIL: $name (exit status $status)" >&2
  for pid in "${chain_pid[@]}"; do
    pkill -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  return 1
}

start=$SECONDS
step "format check" bash scripts/check-format.sh
beside "sanitizer builds and their tests, fuzzers" sanitizer_builds_and_tests
step "release build" release_build

beside "release tests" ctest --preset release -j "$((jobs + 1))"
beside "Debian package" package_check
join "Debian package"
join "release tests"
join "sanitizer builds and their tests, fuzzers"

times >"$work/times"
echo "== all tests passed in $((SECONDS - start)) s, processor $(processor_seconds "$work/times") s"
