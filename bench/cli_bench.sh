#!/usr/bin/env bash
# A 5-second brisklane-cli run against a fast local server: peak resident memory (goal: under
# 15 MB), CPU seconds per gigabyte moved, and the measured download rate beside curl's on the
# same server in the same run.
#   bash bench/cli_bench.sh [build-dir]     (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cli=$build/brisklane-cli
server=$build/brisklane-server
# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
require "$cli" "$server" /usr/bin/time curl
begin_work

start_brisklane_server "$server"
pids+=("$server_pid")
base=$server_base

/usr/bin/time -v "$cli" --download-url "$base/__down" --upload-url "$base/__up" --duration 5 --json \
  >"$work/result.json" 2>"$work/time.txt"

field() { grep -o "\"$1\":[0-9.e+-]*" "$work/result.json" | head -n1 | cut -d: -f2; }
time_field() { grep -F "$1" "$work/time.txt" | awk -F': ' '{print $2}'; }

download_mbps=$(field download_mbps)
upload_mbps=$(field upload_mbps)
download_bytes=$(field download_bytes)
upload_bytes=$(field upload_bytes)
rss_kb=$(time_field "Maximum resident set size")
user_secs=$(time_field "User time (seconds)")
sys_secs=$(time_field "System time (seconds)")
wall=$(time_field "Elapsed (wall clock) time")

# curl fetches the same kind of body from the same server, just after the run.
curl_bytes_per_sec=$(curl -s -o /dev/null -w '%{speed_download}' "$base/__down?bytes=2000000000")

awk -v rss="$rss_kb" -v user="$user_secs" -v sys="$sys_secs" -v down="$download_bytes" \
  -v up="$upload_bytes" -v dmbps="$download_mbps" -v umbps="$upload_mbps" -v curl="$curl_bytes_per_sec" \
  -v wall="$wall" 'BEGIN {
  gb = (down + up) / 1e9
  printf "wall time                  %s\n", wall
  printf "peak RSS                   %.1f MB (%d KiB; goal under 15 MB)\n", rss / 1024, rss
  printf "CPU (user + sys)           %.2f s\n", user + sys
  printf "data moved                 %.2f GB (down %.2f, up %.2f)\n", gb, down / 1e9, up / 1e9
  per_gb = gb > 0 ? (user + sys) / gb : 0
  printf "CPU seconds per GB         %.3f\n", per_gb
  printf "download rate (brisklane)  %.1f Mbps\n", dmbps
  printf "download rate (curl)       %.1f Mbps\n", curl * 8 / 1e6
  printf "upload rate (brisklane)    %.1f Mbps\n", umbps
  if (rss > 15 * 1024) { print "peak RSS above the 15 MB goal"; exit 1 }
}'
