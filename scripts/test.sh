#!/usr/bin/env bash
# Builds and runs every test: the release build with the window and script tests under Xvfb, its
# Debian package (lintian, the file list, a real install and removal), a Release build with the
# default options (warnings are not errors there), an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the unit tests, a ThreadSanitizer build of the unit tests (nearly all of them cross
# threads), and the format check. Fails when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# Window tests need an X server; CI has none running, so start one that lives as long as we do.
# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
begin_work
start_display_if_missing

echo "== format check"
bash scripts/check-format.sh

echo "== release build and tests"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== Debian package"
cmake --build --preset release --target package
bash scripts/check-package.sh build/release

echo "== a plain Release build with the default options, as a user makes it"
cmake -S . -B build/plain-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/plain-release -j "$jobs"

echo "== address and undefined-behaviour sanitizers"
cmake --preset asan
cmake --build --preset asan -j "$jobs" --target brisklane_tests
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs" -LE script

echo "== thread sanitizer (threaded tests)"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target brisklane_tests
ctest --preset tsan -j "$jobs"

if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke run"
  bash scripts/fuzz-smoke.sh
fi

echo "== all tests passed"
