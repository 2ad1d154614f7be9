#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build directory of their own and runs each for a
# short while (FUZZ_SECONDS, 20 by default), all at once. A crash or a broken invariant fails the script.
# FUZZ_BUILD_ONLY=1 builds them and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
build=build/fuzz

# Warnings are the ordinary builds' business; this build only hunts for crashes. A unity build
# compiles the libraries the fuzzers link in under two thirds of the time, and line tables are all
# the debug information a crash's stack trace reads.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBRISKLANE_FUZZ=ON -DBRISKLANE_WERROR=OFF -DBRISKLANE_GUI=OFF -DBRISKLANE_TESTS=OFF -DBRISKLANE_BENCH=OFF \
  >/dev/null
targets=(server_timing retry_after request_url proxy_header)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
# Lets a caller build the fuzzers beside other work and run them later.
[ -z "${FUZZ_BUILD_ONLY:-}" ] || exit 0

# The fuzzers run side by side: each still has its own time, and none waits for another's.
declare -A runs
for name in "${targets[@]}"; do
  work=$(mktemp -d)
  cp fuzz/corpus/"$name"/* "$work"/
  (
    status=0
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$build/" \
      "$work" >"$work.log" 2>&1 || status=$?
    rm -rf "$work"
    exit "$status"
  ) &
  runs[$name]="$! $work.log"
done
failed=0
for name in "${targets[@]}"; do
  read -r pid log <<<"${runs[$name]}"
  status=0
  wait "$pid" || status=$?
  echo "== fuzz_$name for ${seconds}s"
  tail -n 3 "$log"
  rm -f "$log"
  [ "$status" -eq 0 ] || { echo "FAIL: fuzz_$name (exit status $status)" >&2; failed=1; }
done
exit "$failed"
