#!/usr/bin/env bash
# The server's browser page beside brisklane-cli on a shaped path: headless chromium and the
# command line take turns on the client side against one brisklane-server, and each run's
# download, upload and latency are printed with the page's difference from the command line's
# median (goal: rates within 3%, latency within 1 ms), the server's CPU and peak memory while
# the page ran, and the CPU time of the client side of each run (the command line, or chromium's
# processes by kind), since on a small machine a client's own CPU shares the cores that move the
# packets.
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

# The CPU time of every process in the client's network namespace, by pid, kept up to date in a
# file: whatever a run starts there and ends before the next is that run's client.
cat >"$work/client_cpu.py" <<'PY'
import json, os, sys, time
namespace, out = os.stat(sys.argv[1]).st_ino, sys.argv[2]
ticks = os.sysconf("SC_CLK_TCK")
seen = {}
def kind(pid):
    args = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    text = b" ".join(args).decode(errors="replace")
    if "brisklane-cli" in text: return "cli"
    # chromium's helpers rewrite their command line into one string: its first word is the program.
    if not text.split(" ")[0].endswith("/chromium"): return "driver"
    if "--type=renderer" in text: return "renderer"
    if "NetworkService" in text: return "network"
    return "chromium" if "--type=" in text else "browser"
while True:
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}/ns/net").st_ino != namespace: continue
            stat = open(f"/proc/{pid}/stat").read()
            fields = stat[stat.rfind(")") + 2:].split()
            seen[pid] = [kind(pid), (int(fields[11]) + int(fields[12])) / ticks]
        except (OSError, IndexError):
            continue
    with open(out + ".new", "w") as f: json.dump(seen, f)
    os.replace(out + ".new", out)
    time.sleep(0.2)
PY
/usr/bin/python3 "$work/client_cpu.py" /run/netns/ll-cli "$work/client_cpu.json" &
pids+=($!)
# The client processes that appeared since the pids in file $1 was written, by kind, in CPU seconds.
client_since() {
  /usr/bin/python3 - "$1" "$work/client_cpu.json" <<'PY'
import json, sys
before = json.load(open(sys.argv[1]))
now = json.load(open(sys.argv[2]))
total = {}
for pid, (kind, cpu) in now.items():
    if pid not in before: total[kind] = total.get(kind, 0) + cpu
print(json.dumps(total))
PY
}
settle() { sleep 0.5; cp "$work/client_cpu.json" "$1"; }

# The server's CPU seconds so far and its peak resident memory in kB.
server_cpu() { awk '{ printf "%.2f\n", ($14 + $15) / 100 }' "/proc/$server_pid/stat"; }
server_peak() { awk '/VmHWM/ { print $2 }' "/proc/$server_pid/status"; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); path: ${shape[*]}"
for run in $(seq "$runs"); do
  settle "$work/before.json"
  "$lab" cli "$cli" --download-url "$base/__down" --upload-url "$base/__up" --duration "$duration" --json \
    >"$work/cli$run.json"
  settle "$work/after.json"
  client_since "$work/before.json" >"$work/cli_cpu$run.json"
  before=$(server_cpu)
  "$lab" cli env HOME="$work" /usr/bin/python3 "$work/page.py" "$base" "$duration" "$PWD/tests/scripts" 2>/dev/null \
    | tail -n1 >"$work/page$run.json"
  echo "$before $(server_cpu) $(server_peak)" >"$work/server$run.txt"
  settle "$work/before2.json"
  client_since "$work/after.json" >"$work/page_cpu$run.json"
done

python3 - "$work" "$runs" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
cli, page, server, cli_cpu, page_cpu = [], [], [], [], []
for i in range(1, runs + 1):
    cli.append(json.load(open(f"{work}/cli{i}.json")))
    cli_cpu.append(json.load(open(f"{work}/cli_cpu{i}.json")))
    answer = json.load(open(f"{work}/page{i}.json"))
    if answer["status"] != "Done":
        print(f"page run {i}: {answer['status']}")
        continue
    page.append(json.loads(answer["results"]))
    page_cpu.append(json.load(open(f"{work}/page_cpu{i}.json")))
    server.append(open(f"{work}/server{i}.txt").read().split())
def cpu(kinds):
    chromium = sum(v for k, v in kinds.items() if k not in ("cli", "driver"))
    if "cli" in kinds: return f"{kinds['cli']:.2f}"
    parts = ", ".join(f"{k} {kinds.get(k, 0):.2f}" for k in ("network", "renderer", "browser"))
    return f"{chromium:.2f} ({parts})"
print(f"{'':10} {'download Mbps':>14} {'upload Mbps':>12} {'latency ms':>11} {'jitter ms':>10}  client CPU s")
for i, (r, c) in enumerate(zip(cli, cli_cpu), 1):
    print(f"cli  {i:<5} {r['download_mbps']:14.2f} {r['upload_mbps']:12.2f} {r['latency_ms']:11.2f} {r['jitter_ms']:10.2f}  {cpu(c)}")
for i, (r, c) in enumerate(zip(page, page_cpu), 1):
    print(f"page {i:<5} {r['download']:14.2f} {r['upload']:12.2f} {r['latency']:11.2f} {r['jitter']:10.2f}  {cpu(c)}")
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
