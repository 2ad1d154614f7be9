#!/usr/bin/env bash
# The server's page in both browser engines (headless chromium and firefox-esr) beside
# brisklane-cli, down and up: on loopback against a server paced at each rate given (default 50,
# 200 and 1000 Mbit/s), or with --lab on a shaped path of linklab, with the server across its
# router. The clients take turns, `runs` times each; printed are every run, the medians and each
# engine's difference from the command line's (goal within 3%), and, beside each page's upload,
# the upload as the page's own clock times it, from each send on: Firefox reads a large body in
# before any of it goes out, and that figure shows what the wait would cost.
#
#   bash bench/browser_engines.sh [build-dir] [runs] [rates...]
#   bash bench/browser_engines.sh --lab LAB-PROGRAM [build-dir] [runs] [lab options...]
#   default: build/release, 3 runs; the lab at --down 100mbit --up 50mbit --delay 20 --queue 50
# The lab needs root (namespaces, tc); only one lab can be up on a machine at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
lab=
if [ "${1:-}" = --lab ]; then
  lab=${2:?usage: browser_engines.sh --lab LAB-PROGRAM [build-dir] [runs] [lab options...]}
  shift 2
fi
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
require "$build/brisklane-cli" "$build/brisklane-server" /usr/bin/chromium /usr/bin/chromedriver /usr/bin/firefox-esr
duration=10
engines=(chromium firefox)
begin_work

client=()
bases=()
names=()
if [ -n "$lab" ]; then
  shape=("$@")
  [ ${#shape[@]} -gt 0 ] || shape=(--down 100mbit --up 50mbit --delay 20 --queue 50)
  at_exit '"$lab" down'
  "$lab" up "${shape[@]}"
  server_launcher=("$lab" srv)
  server_address=10.231.9.1
  client=("$lab" cli)
  start_brisklane_server "$build/brisklane-server"
  pids+=("$server_pid")
  bases+=("$server_base")
  names+=("lab ${shape[*]}")
else
  rates=("$@")
  [ ${#rates[@]} -gt 0 ] || rates=(50 200 1000)
  for rate in "${rates[@]}"; do
    start_brisklane_server "$build/brisklane-server" --max-rate "$rate"
    pids+=("$server_pid")
    bases+=("$server_base")
    names+=("paced $rate Mbit/s")
  done
fi

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $duration s phases, $runs runs"
for i in "${!bases[@]}"; do
  for run in $(seq "$runs"); do
    "${client[@]}" "$build/brisklane-cli" --download-url "${bases[i]}/__down" --upload-url "${bases[i]}/__up" \
      --duration "$duration" --json >"$work/$i.cli.$run.json" || true
    for engine in "${engines[@]}"; do
      "${client[@]}" env HOME="$work" /usr/bin/python3 bench/page_run.py "$engine" "${bases[i]}" "$duration" \
        "$PWD/tests/scripts" 2>/dev/null | tail -n1 >"$work/$i.$engine.$run.json" || true
    done
  done
done

/usr/bin/python3 - "$work" "$runs" "${names[@]}" <<'PY'
import json, statistics, sys
work, runs, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def load(path):
    try:
        return json.load(open(path))
    except (OSError, ValueError):
        return None
def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None
def cell(value, cli):
    if value is None: return f"{'-':>18}"
    if not cli: return f"{value:10.2f}        "
    return f"{value:10.2f} ({(value - cli) / cli * 100:+5.1f}%)"
print(f"{'path':24} {'client':9} {'down Mbps':>18} {'up Mbps':>18} {'up, timed from send':>20}")
for i, name in enumerate(names):
    cli = [load(f"{work}/{i}.cli.{r}.json") for r in range(1, runs + 1)]
    down = median(c and c.get("download_mbps") for c in cli)
    up = median(c and c.get("upload_mbps") for c in cli)
    print(f"{name:24} {'cli':9} {cell(down, None)} {cell(up, None)} "
          f"  runs: " + " ".join(f"{c['download_mbps']:.1f}/{c['upload_mbps']:.1f}" for c in cli if c))
    for engine in ("chromium", "firefox"):
        pages = [load(f"{work}/{i}.{engine}.{r}.json") for r in range(1, runs + 1)]
        done = [p for p in pages if p and p["status"] == "Done"]
        failed = [p["status"] if p else "no answer" for p in pages if not p or p["status"] != "Done"]
        d = median(p["results"]["download"] for p in done)
        u = median(p["results"]["upload"] for p in done)
        s = median(p["upload_from_send"] for p in done)
        print(f"{'':24} {engine:9} {cell(d, down)} {cell(u, up)} {cell(s, up)}"
              + ("  runs: " + " ".join(f"{p['results']['download']:.1f}/{p['results']['upload']:.1f}" for p in done))
              + (f"  failed: {failed}" if failed else ""))
PY
