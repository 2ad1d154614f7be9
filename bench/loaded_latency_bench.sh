#!/usr/bin/env bash
# Loaded latency on a shaped path with a queue, judged by curl on a third connection.
#
# The path: two network namespaces, tbf at 100 Mbit/s each way with a 50 ms queue, 20 ms of delay,
# made by the lab program given as the first argument (it takes `up`, `srv`, `cli` and `down`).
# brisklane-server listens on the server side; everything else runs on the client side.
#
#   1. Accuracy: while brisklane-cli runs (probes on), a curl loop asks for bodies of no size,
#      a new connection each time, and records each answer's time from the request going out to
#      the first byte (time_starttransfer - time_pretransfer). Per phase, the curl samples that
#      fall inside the phase (after its first 400 ms) give a median beside the run's own loaded
#      latency. Goal: within 2 ms of each other. ping is no judge here: the lab applies its delay
#      after the interface, where ping stamps its replies.
#   2. Cost: runs with probes on and off, alternated, without the curl loop. Goal: the medians of
#      the download and upload rates within 0.5% of each other.
#
# Needs root (namespaces, tc). Only one lab can be up on a machine at a time.
#   bash bench/loaded_latency_bench.sh LAB-PROGRAM [build-dir] [pairs]   (default: build/release, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
lab=${1:?usage: loaded_latency_bench.sh LAB-PROGRAM [build-dir] [pairs]}
build=$(cd "${2:-build/release}" && pwd)
pairs=${3:-3}
cli=$build/brisklane-cli
server=$build/brisklane-server
# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
require "$lab" "$cli" "$server" curl python3

duration=10
begin_work
# The probe loop ends once its flag is gone.
at_exit 'rm -f "$work/looping"'
at_exit '"$lab" down'

"$lab" up --down 100mbit --up 100mbit --delay 20 --queue 50
# On the server side of the lab.
server_launcher=("$lab" srv)
server_address=10.231.9.1
start_brisklane_server "$server"
pids+=("$server_pid")
base=$server_base

# Every line of standard input with the wall clock in front.
stamp() {
  while IFS= read -r line; do
    printf '%s %s\n' "$(date +%s.%N)" "$line"
  done
}

# One command-line run; its JSON result in $1.json and its stamped progress lines in $1.progress.
run_cli() {
  local name=$1
  shift
  "$lab" cli "$cli" --download-url "$base/__down" --upload-url "$base/__up" --duration "$duration" \
    --json --progress-json "$@" >"$work/$name.json" 2> >(stamp >"$work/$name.progress")
  sleep 0.5 # lets the stamping finish its last line
}

# A probe every 200 ms on a fresh connection each time, bounded in count, until the flag goes.
curl_loop() {
  local out=$1
  for _ in $(seq 600); do
    [ -e "$work/looping" ] || break
    printf '%s %s\n' "$(date +%s.%N)" "$("$lab" cli curl -s -o /dev/null \
      -w '%{time_pretransfer} %{time_starttransfer}' "$base/__down?bytes=0&cb=$RANDOM$RANDOM")" >>"$out"
    sleep 0.2
  done
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== accuracy: loaded latency beside curl's time to first byte in the same phase"
for run in 1 2; do
  touch "$work/looping"
  curl_loop "$work/curl$run.txt" &
  loop_pid=$!
  run_cli "accuracy$run"
  rm -f "$work/looping"
  wait "$loop_pid"
  python3 - "$work/accuracy$run.json" "$work/accuracy$run.progress" "$work/curl$run.txt" "$run" <<'EOF'
import json, statistics, sys
result = json.load(open(sys.argv[1]))
phases = {}
for line in open(sys.argv[2]):
    at, text = line.split(" ", 1)
    report = json.loads(text)
    start = float(at) - report["elapsed_secs"]
    window = phases.setdefault(report["phase"], [start, float(at)])
    window[1] = float(at)
samples = []
for line in open(sys.argv[3]):
    parts = line.split()
    if len(parts) == 3:
        at, sent, answered = map(float, parts)
        samples.append((at, (answered - sent) * 1000.0, at + answered))
for phase, key in (("Download", "download"), ("Upload", "upload")):
    start, end = phases[phase]
    inside = [ms for at, ms, done in samples if at >= start + 0.4 and done <= end]
    ours = result.get(key + "_loaded_latency_ms")
    jitter = result.get(key + "_loaded_jitter_ms")
    rate = result[key + "_mbps"]
    if ours is None or not inside:
        print(f"run {sys.argv[4]} {phase:8}  brisklane {ours}  curl samples {len(inside)}: no comparison")
        continue
    theirs = statistics.median(inside)
    print(f"run {sys.argv[4]} {phase:8}  brisklane {ours:6.2f} ms (jitter {jitter:5.2f})  "
          f"curl median {theirs:6.2f} ms of {len(inside):2d}  difference {ours - theirs:+5.2f} ms  "
          f"({rate:.1f} Mbps; idle latency {result['latency_ms']:.2f} ms)")
EOF
done

echo
echo "== cost: rates with probes on and off, $pairs pairs alternated"
for pair in $(seq "$pairs"); do
  run_cli "on$pair"
  run_cli "off$pair" --no-loaded-latency
done
python3 - "$work" "$pairs" <<'EOF'
import json, statistics, sys
work, pairs = sys.argv[1], int(sys.argv[2])
runs = {mode: [json.load(open(f"{work}/{mode}{i}.json")) for i in range(1, pairs + 1)] for mode in ("on", "off")}
for mode in ("on", "off"):
    for i, r in enumerate(runs[mode], 1):
        print(f"probes {mode:3} run {i}  download {r['download_mbps']:7.2f} Mbps  upload {r['upload_mbps']:7.2f} Mbps"
              f"  loaded {r['download_loaded_latency_ms']} / {r['upload_loaded_latency_ms']} ms")
for key in ("download_mbps", "upload_mbps"):
    on = statistics.median(r[key] for r in runs["on"])
    off = statistics.median(r[key] for r in runs["off"])
    change = (on - off) / off * 100.0
    print(f"median {key:13}  on {on:7.2f}  off {off:7.2f}  change {change:+.2f}% (goal within 0.5%)")
EOF
