#!/usr/bin/env bash
# Builds and runs every test: the format check; the release build (a Release build, as a user
# makes it, with warnings as errors) with the window and script tests, each window test on an Xvfb
# of its own; its Debian package (lintian, the file list, a real install and removal); an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the unit tests and a ThreadSanitizer build
# of them (nearly all of them cross threads); and a short run of each fuzzer. Fails when any step
# fails, and says how long each step took.
#
# The tests mostly wait on timers and on the programs they drive, so the sanitizer builds run beside
# them at the lowest priority, where they take what the tests leave idle without slowing them.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
begin_work

declare -A side_pid side_start
# Starts step $1 (the command after it) beside the others, its output kept for `join`.
beside() {
  local name=$1
  shift
  side_start[$name]=$SECONDS
  "$@" >"$work/$name.log" 2>&1 &
  side_pid[$name]=$!
  pids+=($!)
}

# Waits for step $1 started by `beside`, prints what it printed and how long it took, and ends the
# whole run when it failed.
join() {
  local name=$1 status=0
  wait "${side_pid[$name]}" || status=$?
  echo "== $name"
  cat "$work/$name.log"
  echo "-- $name: $((SECONDS - side_start[$name])) s"
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $name (exit status $status)" >&2
    exit 1
  fi
}

# Runs step $1 (the command after it) in the foreground and says how long it took.
step() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "-- $name: $((SECONDS - start)) s"
}

release_build() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
}

package_check() {
  cmake --build --preset release --target package
  bash scripts/check-package.sh build/release
}

# Only the test program and the programs it runs are built with a sanitizer; the window and the
# benchmarks add nothing that the tests reach.
sanitizer_build() {
  cmake --preset "$1" >/dev/null
  nice -n 19 cmake --build --preset "$1" -j "$jobs" --target brisklane_tests
}

# The address sanitizer's tests start as soon as their build is done and run while the thread
# sanitizer's build takes the idle time; their output follows the builds'.
sanitizer_builds_and_asan_tests() {
  local asan_tests status=0 start
  sanitizer_build asan
  start=$SECONDS
  ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs" -LE script >"$work/asan-tests.log" 2>&1 &
  asan_tests=$!
  sanitizer_build tsan
  FUZZ_BUILD_ONLY=1 nice -n 19 bash scripts/fuzz-smoke.sh
  wait "$asan_tests" || status=$?
  echo "== address and undefined-behaviour sanitizers"
  cat "$work/asan-tests.log"
  echo "-- address and undefined-behaviour sanitizers: $((SECONDS - start)) s"
  return "$status"
}

start=$SECONDS
step "format check" bash scripts/check-format.sh
step "release build" release_build

beside "release tests" ctest --preset release -j "$((jobs + 1))"
beside "Debian package" package_check
beside "sanitizer and fuzzer builds" sanitizer_builds_and_asan_tests
join "Debian package"
join "release tests"
join "sanitizer and fuzzer builds"

# The thread sanitizer's tests wait on timers as the others do, and the fuzzers take what is left.
beside "thread sanitizer" ctest --preset tsan -j "$jobs"
beside "fuzz smoke run" nice -n 19 bash scripts/fuzz-smoke.sh
join "thread sanitizer"
join "fuzz smoke run"

echo "== all tests passed in $((SECONDS - start)) s"
