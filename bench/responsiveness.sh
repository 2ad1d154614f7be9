#!/usr/bin/env bash
# The working-conditions stage (capacity over several connections and responsiveness) on shaped
# paths, each figure beside an independent one measured on the same path in the same lab session:
#   - capacity per direction, and the connections it took, beside iperf3 with as many parallel
#     streams (its receiver's payload rate, the first 2 s left out) and beside the run's own
#     single-connection rate; goal: at least 95% of the payload limit;
#   - working latency per direction beside the ground truth: while as many parallel curl transfers
#     as the stage opened load that direction, fresh-connection curl probes each give their
#     connect time and their time to first byte (from the request going out), one round trip
#     each; the truth is the mean of the two kinds, each averaged over its lowest 95% as the stage
#     does, so both stand for one round trip under load; goal: within 15%;
#   - upload RPM on the bloated path against the lean one (the first two profiles); goal: at least
#     2x apart;
#   - the run's six results (latency, jitter, rates, bytes) without the stage and with it (it
#     runs after them); goal: medians within 1%.
# The payload limit: TCP/IP and Ethernet headers take 66 of every 1514 bytes on the wire, so a
# full-size segment carries at most 95.6% of the shaped rate as payload.
#
#   bash bench/responsiveness.sh LAB-PROGRAM [build-dir]   (default: build/release; needs root)
# LAB-PROGRAM makes the shaped path from two network namespaces (it takes `up`, `srv`, `cli` and
# `down`).
#
# Environment: PROFILES (down/up/delay/queue, queue empty for the lab's default; default: the four
# below), RUNS (runs without and with the stage per profile, alternated; default 2), STAGE_SECS
# (the stage's limit per direction, default: the program's), RAW (a folder that keeps every raw
# output), LAB_LOCK (default /tmp/linklab.lock). Each profile holds the lab (an flock on LAB_LOCK)
# for its whole session, about four minutes with the defaults, and takes it down at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

linklab=${1:?usage: responsiveness.sh LAB-PROGRAM [build-dir]}
build=$(cd "${2:-build/release}" && pwd)
cli=$build/brisklane-cli
server_program=$build/brisklane-server
read -r -a profiles <<<"${PROFILES:-100mbit/20mbit/20/200 100mbit/20mbit/20/5 1000mbit/1000mbit/10/ 10mbit/2mbit/60/}"
runs=${RUNS:-2}
stage_secs=${STAGE_SECS:-}
raw=${RAW:-}
lab_lock=${LAB_LOCK:-/tmp/linklab.lock}
# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
require "$linklab" "$cli" "$server_program" curl iperf3 /usr/bin/python3 truncate flock

server_address=10.231.9.1 # the lab's server side
payload_share=0.9564 # 1448 payload bytes per 1514-byte frame (TCP timestamps on)
# The ground truth probes the loads at the age at which the stage takes its figures: its last four
# intervals, once its last connection opened. A bloated queue's level drifts as the loads age:
# after 15 s or so it often falls to a fraction for good (the router's counters show it), so a
# later or longer window measures another load than the stage's.
warm_secs=1 # load after the last connection opened and before the first ground-truth probe
probe_secs=6 # ground-truth probing under load
probe_loops=3 # probers at once, each one curl
iperf_secs=10

begin_work
server_pid= iperf_pid= sampler_pid= loads=()
stop_peers() {
  local pid
  for pid in "${loads[@]}" $sampler_pid $server_pid $iperf_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  loads=() server_pid= iperf_pid= sampler_pid=
}
at_exit stop_peers
# The lab is only ours to take down while we hold the lock: otherwise it may be someone else's.
lab_is_ours=
at_exit '[ -z "$lab_is_ours" ] || "$linklab" down >/dev/null 2>&1'
exec {lock_fd}>"$lab_lock"

# Twice a second, the router's counters of both directions: "time down-sent down-backlog up-sent
# up-backlog", bytes. They show whether a load filled the link and how long its queue was (the
# lab's router namespace and devices by their names).
sample_router() {
  while :; do
    printf '%s' "$(date +%s.%N)"
    for device in ll-rc0 ll-rs0; do
      tc -s -n ll-rtr qdisc show dev "$device" | awk '/Sent/ { s = $2 } /backlog/ { b = $2 + 0 } END { printf " %s %s", s, b }'
    done
    echo
    sleep 0.5
  done
}

path_up() {
  flock "$lock_fd"
  lab_is_ours=1
  "$linklab" up --down "$down" --up "$up" --delay "$delay" ${queue:+--queue "$queue"} >/dev/null
  server_launcher=("$linklab" srv)
  start_brisklane_server "$server_program" || exit 1
  base=$server_base
  "$linklab" srv iperf3 -s -B "$server_address" >/dev/null 2>&1 &
  iperf_pid=$!
  sample_router >"$dir/router" 2>/dev/null &
  sampler_pid=$!
}
path_down() {
  stop_peers
  "$linklab" down >/dev/null
  lab_is_ours=
  flock -u "$lock_fd"
}

# A program's cut uploads keep the uplink's queue full for a while after it has gone (about a
# second on the bloated path); the next measurement starts on an empty one.
settle() { sleep 3; }

json_field() { grep -o "\"$1\":[0-9.e+-]*" "$2" | head -n1 | cut -d: -f2; }

run_cli() {
  local out=$1
  shift
  "$linklab" cli "$cli" --download-url "$base/__down" --upload-url "$base/__up" --json "$@" \
    >"$out" 2>"$out.log" || { echo "brisklane-cli failed on $profile: $(cat "$out.log")" >&2; exit 1; }
}

# iperf3 with $2 parallel streams in direction $1 (download: the server sends).
iperf_run() {
  local direction=$1 streams=$2 reverse=()
  [ "$direction" = up ] || reverse=(-R)
  "$linklab" cli iperf3 -c "$server_address" -P "$streams" -t "$iperf_secs" -O 2 -J "${reverse[@]}" \
    >"$dir/iperf_$direction.json" 2>&1 || true
}

# Ground truth in direction $1 under $2 parallel curl transfers: one line per fresh-connection
# probe, "seconds-since-the-last-load-started connect-ms first-byte-ms", in $dir/truth_$1.txt
# (idle: no load). The loads start one a second, as the stage adds its connections, so that the
# queue builds the way it builds under the stage: transfers started together overshoot, lose a
# burst of packets and leave the queue half empty for seconds while they grow back.
ground_truth() {
  local direction=$1 streams=$2 bytes
  bytes=$(awk -v r="$rate_mbit" -v s=$((streams + warm_secs + probe_secs + 20)) \
    'BEGIN { printf "%d", r * 1e6 / 8 * s }')
  loads=()
  # A sparse file: curl streams it without the disk or the memory of its size.
  [ "$direction" != up ] || truncate -s "$bytes" "$work/body"
  for i in $(seq "$streams"); do
    [ "$direction" != idle ] || break
    if [ "$direction" = up ]; then
      "$linklab" cli curl -s -o /dev/null -X POST -T "$work/body" -H 'Expect:' \
        -H 'content-type: application/octet-stream' "$base/__up?cb=$i" &
    else
      "$linklab" cli curl -s -o /dev/null "$base/__down?bytes=$bytes&cb=$i" &
    fi
    loads+=($!)
    [ "$i" -eq "$streams" ] || sleep 1
  done
  local loaded_at probe_for=$probe_secs probers=() urls=()
  loaded_at=$(date +%s.%N)
  [ "$direction" = idle ] && probe_for=4 || sleep "$warm_secs"
  # Each prober is one curl that asks on a fresh connection every time (the server closes each),
  # at most five times a second and one probe at a time; a few of them give enough samples where
  # a probe takes two round trips of a bloated queue.
  for i in $(seq $((probe_for * 5))); do urls+=("$base/__down?bytes=0&cb=$i"); done
  for i in $(seq "$probe_loops"); do
    "$linklab" cli timeout "$probe_for" stdbuf -oL curl -s -H 'Connection: close' --rate 5/s --max-time 10 \
      -w '%{time_namelookup} %{time_connect} %{time_pretransfer} %{time_starttransfer}\n' "${urls[@]}" \
      | while read -r lookup connect pretransfer first_byte; do
        awk -v at="$(date +%s.%N)" -v from="$loaded_at" -v l="$lookup" -v c="$connect" -v p="$pretransfer" \
          -v f="$first_byte" 'BEGIN { if (f > 0) printf "%.1f %.3f %.3f\n", at - from, (c - l) * 1000, (f - p) * 1000 }'
      done >"$dir/truth_$direction.$i" &
    probers+=($!)
    sleep 0.07
  done
  local pid
  for pid in "${probers[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "$(awk -v t="$loaded_at" -v w="$warm_secs" 'BEGIN { printf "%.2f", t + w }') $(date +%s.%N)" \
    >"$dir/window_$direction"
  sort -g "$dir/truth_$direction".? >"$dir/truth_$direction.txt"
  for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  loads=()
  rm -f "$work/body"
  # Lets a cut upload's queue drain before the next measurement.
  sleep 1
}

echo "machine: $(nproc) cores; $(uptime | sed 's/.*load/load/')"
for profile in "${profiles[@]}"; do
  IFS=/ read -r down up delay queue <<<"$profile"
  dir=$work/${down}_${up}_${delay}_${queue:-default}
  mkdir -p "$dir"
  echo "${down%mbit}/${up%mbit} Mbit/s +${delay} ms, queue ${queue:-lab default} ms" >"$dir/title"
  stage_options=()
  [ -z "$stage_secs" ] || stage_options=(--responsiveness-time "$stage_secs")

  path_up
  echo "$(uptime | sed 's/.*load/load/') at the start" >"$dir/load"
  for run in $(seq "$runs"); do
    run_cli "$dir/without$run.json"
    settle
    run_cli "$dir/with$run.json" --responsiveness "${stage_options[@]}"
    settle
  done
  down_streams=$(json_field download_connections "$dir/with$runs.json")
  up_streams=$(json_field upload_connections "$dir/with$runs.json")
  iperf_run down "${down_streams:-1}"
  iperf_run up "${up_streams:-1}"
  rate_mbit=0
  ground_truth idle 0
  rate_mbit=${down%mbit}
  ground_truth down "${down_streams:-1}"
  rate_mbit=${up%mbit}
  ground_truth up "${up_streams:-1}"
  echo "$(uptime | sed 's/.*load/load/') at the end" >>"$dir/load"
  path_down

  down_limit=$(awk -v r="${down%mbit}" -v s=$payload_share 'BEGIN { printf "%.2f", r * s }')
  up_limit=$(awk -v r="${up%mbit}" -v s=$payload_share 'BEGIN { printf "%.2f", r * s }')
  /usr/bin/python3 bench/responsiveness_report.py "$dir" "$runs" "$down_limit" "$up_limit" "${down%mbit}" "${up%mbit}" \
    | tee "$dir/table"
  [ -z "$raw" ] || { mkdir -p "$raw" && cp -r "$dir" "$raw/"; }
done

# Upload RPM bloated against lean: each profile with queue 200 against the one with queue 5 and
# the same rates and delay.
for bloated in "$work"/*_200; do
  lean=${bloated%_200}_5
  [ -d "$bloated" ] && [ -d "$lean" ] || continue
  /usr/bin/python3 bench/responsiveness_report.py --compare "$bloated" "$lean" "$runs"
done
