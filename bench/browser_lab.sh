#!/usr/bin/env bash
# The server's browser page beside brisklane-cli on a shaped path: headless chromium and the
# command line take turns on the client side against one brisklane-server, and each run's
# download, upload and latency are printed with the page's difference from the command line's
# median (goal: rates within 3%, latency within 1 ms), and the server's CPU and peak memory while
# the page ran.
#
# Needs root (namespaces, tc), chromium, chromium-driver and python3-selenium. Only one lab can be
# up on a machine at a time.
#   bash bench/browser_lab.sh LAB-PROGRAM [build-dir] [runs] [lab options...]
#   default: build/release, 3 runs, --down 100mbit --up 50mbit --delay 20 --queue 50
set -euo pipefail
cd "$(dirname "$0")/.."
lab=${1:?usage: browser_lab.sh LAB-PROGRAM [build-dir] [runs] [lab options...]}
build=$(cd "${2:-build/release}" && pwd)
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
shape=("$@")
[ ${#shape[@]} -gt 0 ] || shape=(--down 100mbit --up 50mbit --delay 20 --queue 50)
cli=$build/brisklane-cli
server=$build/brisklane-server
# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
require "$lab" "$cli" "$server" /usr/bin/chromium /usr/bin/chromedriver
duration=10
begin_work
at_exit '"$lab" down'

"$lab" up "${shape[@]}"
server_launcher=("$lab" srv)
server_address=10.231.9.1
start_brisklane_server "$server"
pids+=("$server_pid")
base=$server_base

cat >"$work/page.py" <<'PY'
import json, sys, tempfile, time
base, seconds = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from headless_chromium import chromium
with tempfile.TemporaryDirectory() as profile:
    driver = chromium(profile)
    try:
        driver.get(base + "/")
        driver.execute_script("const d = document.getElementById('duration'); d.value = arguments[0];"
                              "d.dispatchEvent(new Event('input'));", seconds)
        print("page loaded", file=sys.stderr, flush=True)
        driver.find_element("id", "start").click()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            status = driver.execute_script("return document.getElementById('status').textContent;")
            if status == "Done" or status.startswith("Error"):
                break
            time.sleep(0.1)
        print(json.dumps({"status": status, "results": driver.execute_script("return document.body.dataset.results;")}))
    finally:
        driver.quit()
PY

# The server's CPU seconds so far and its peak resident memory in kB.
server_cpu() { awk '{ printf "%.2f\n", ($14 + $15) / 100 }' "/proc/$server_pid/stat"; }
server_peak() { awk '/VmHWM/ { print $2 }' "/proc/$server_pid/status"; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); path: ${shape[*]}"
for run in $(seq "$runs"); do
  "$lab" cli "$cli" --download-url "$base/__down" --upload-url "$base/__up" --duration "$duration" --json \
    >"$work/cli$run.json"
  before=$(server_cpu)
  "$lab" cli env HOME="$work" /usr/bin/python3 "$work/page.py" "$base" "$duration" "$PWD/tests/scripts" 2>/dev/null \
    | tail -n1 >"$work/page$run.json"
  echo "$before $(server_cpu) $(server_peak)" >"$work/server$run.txt"
done

python3 - "$work" "$runs" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
cli, page, server = [], [], []
for i in range(1, runs + 1):
    cli.append(json.load(open(f"{work}/cli{i}.json")))
    answer = json.load(open(f"{work}/page{i}.json"))
    if answer["status"] != "Done":
        print(f"page run {i}: {answer['status']}")
        continue
    page.append(json.loads(answer["results"]))
    server.append(open(f"{work}/server{i}.txt").read().split())
print(f"{'':10} {'download Mbps':>14} {'upload Mbps':>12} {'latency ms':>11} {'jitter ms':>10}")
for i, r in enumerate(cli, 1):
    print(f"cli  {i:<5} {r['download_mbps']:14.2f} {r['upload_mbps']:12.2f} {r['latency_ms']:11.2f} {r['jitter_ms']:10.2f}")
for i, r in enumerate(page, 1):
    print(f"page {i:<5} {r['download']:14.2f} {r['upload']:12.2f} {r['latency']:11.2f} {r['jitter']:10.2f}")
if page:
    for ours, theirs, name in (("download", "download_mbps", "download"), ("upload", "upload_mbps", "upload")):
        p = statistics.median(r[ours] for r in page)
        c = statistics.median(r[theirs] for r in cli)
        print(f"median {name:8}  page {p:8.2f}  cli {c:8.2f}  difference {(p - c) / c * 100:+.2f}% (goal within 3%)")
    p = statistics.median(r["latency"] for r in page)
    c = statistics.median(r["latency_ms"] for r in cli)
    print(f"median latency   page {p:8.2f}  cli {c:8.2f}  difference {p - c:+.2f} ms (goal within 1 ms)")
    for i, (before, after, peak) in enumerate(server, 1):
        print(f"server during page run {i}: {float(after) - float(before):.2f} CPU s, peak RSS {int(peak) / 1024:.1f} MB")
PY
