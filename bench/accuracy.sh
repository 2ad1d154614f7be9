#!/usr/bin/env bash
# Accuracy over shaped links. For each link profile (down/up rate, added round trip) a linklab
# path is built and, on the same path in the same run:
#   - curl measures the reference: a large GET body, a large POST body (each sized to take about
#     8 s and timed from the request to the end of the answer), and the time to first byte of a
#     warm connection less the server's reported processing time (median of 20);
#   - every brisklane-cli given on the command line runs RUNS whole measurements, each on a fresh
#     path.
# The table shows each figure beside the payload limit: TCP/IP and Ethernet headers take 66 of
# every 1514 bytes on the wire, so a full-size segment carries at most 95.6% of the shaped rate as
# payload. A rate above the limit counted bytes that never crossed the link.
#
#   bash bench/accuracy.sh LAB-PROGRAM [brisklane-cli ...]
#       (default: build/release/brisklane-cli; needs root for the network namespaces)
# LAB-PROGRAM makes the shaped path from two network namespaces (it takes `up`, `srv`, `cli` and
# `down`).
#
# Environment: DURATION (phase budget, default 10), PROFILES (default: all five, e.g.
# PROFILES="10mbit/2mbit/60"), RUNS (runs of each brisklane-cli per profile, default 2), QUEUE (the
# bottleneck's queue in ms, default: the lab's), BURST (bytes the router's shaper may pass at line
# speed after an idle spell, e.g. 1514 for one packet; default: the lab's), SERVER (the peer,
# default: build/release/brisklane-server), LAB_LOCK (default /tmp/linklab.lock).
# Only one lab can exist on a machine at a time: every path is built and taken down while holding
# an flock on LAB_LOCK, so runs on a shared machine take turns path by path.
set -euo pipefail
cd "$(dirname "$0")/.."

linklab=${1:?usage: accuracy.sh LAB-PROGRAM [brisklane-cli ...]}
shift
server_program=${SERVER:-build/release/brisklane-server}
duration=${DURATION:-10}
read -r -a profiles <<<"${PROFILES:-10mbit/2mbit/60 20mbit/1mbit/40 100mbit/20mbit/20 100mbit/50mbit/20 1000mbit/1000mbit/10}"
runs=${RUNS:-2}
queue=${QUEUE:-}
burst=${BURST:-}
lab_lock=${LAB_LOCK:-/tmp/linklab.lock}
clis=("$@")
[ ${#clis[@]} -gt 0 ] || clis=(build/release/brisklane-cli)
# shellcheck source=../tests/scripts/script_lib.bash
source tests/scripts/script_lib.bash
require "$linklab" "$server_program" "${clis[@]}" curl awk truncate flock tc

server_address=10.231.9.1 # the lab's server side; start_brisklane_server listens there
payload_share=0.9564 # 1448 payload bytes per 1514-byte frame (TCP timestamps on)
reference_secs=8

begin_work
server_pid=
stop_peer() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
at_exit stop_peer
# The lab is only ours to take down while we hold the lock: otherwise it may be someone else's.
lab_is_ours=
at_exit '[ -z "$lab_is_ours" ] || "$linklab" down >/dev/null 2>&1'
exec {lock_fd}>"$lab_lock"

# The peer on the server side of the lab; sets `base` to its URL. The one place that knows which
# server program the benchmark talks to.
server_launcher=("$linklab" srv)
start_peer() {
  start_brisklane_server "$server_program" || exit 1
  base=$server_base
}

mbit() { echo "${1%mbit}"; }

# Median warm time to first byte in ms, less the first "dur=" the server reported.
curl_latency_ms() {
  local urls=()
  for i in $(seq 0 20); do urls+=("$base/__down?bytes=0&cb=$i"); done
  "$linklab" cli curl -s -o /dev/null -w '%{time_starttransfer} %header{server-timing}\n' "${urls[@]}" \
    | tail -n +2 | awk '{
        ms = $1 * 1000
        if (match($0, /dur=[0-9.]+/)) ms -= substr($0, RSTART + 4, RLENGTH - 4)
        print ms
      }' | sort -g | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'
}

# Rate in Mbit/s from "bytes pretransfer total [code]", timed from the request to the answer's end.
curl_rate() { awk '{ printf "%.2f", $1 * 8 / (($3 - $2) * 1e6) }'; }

curl_download_mbps() {
  local bytes=$(($1 * 1000000 * reference_secs / 8))
  "$linklab" cli curl -s -o /dev/null --max-time 60 \
    -w '%{size_download} %{time_pretransfer} %{time_total}\n' "$base/__down?bytes=$bytes" | curl_rate
}

curl_upload_mbps() {
  local bytes=$(($1 * 1000000 * reference_secs / 8))
  # A sparse file: curl streams it without the disk or the memory of its size.
  truncate -s "$bytes" "$work/body"
  "$linklab" cli curl -s -o /dev/null --max-time 60 -X POST -T "$work/body" -H 'Expect:' \
    -H 'content-type: application/octet-stream' \
    -w '%{size_upload} %{time_pretransfer} %{time_total}\n' "$base/__up" | curl_rate
  rm -f "$work/body"
}

json_field() { grep -o "\"$1\":[0-9.e+-]*" "$2" | head -n1 | cut -d: -f2; }

# One row: label, limit, curl's figure, then each cli's; a figure above the limit is flagged with
# "!", one below 95% of it with "<".
row() {
  local label=$1 limit=$2
  shift 2
  printf '  %-9s %9s' "$label" "$limit"
  for value in "$@"; do
    local mark=" "
    if [ "$limit" != "-" ] && awk -v v="$value" -v l="$limit" 'BEGIN { exit !(v > l) }'; then mark="!"; fi
    if [ "$limit" != "-" ] && awk -v v="$value" -v l="$limit" 'BEGIN { exit !(v < 0.95 * l) }'; then
      mark="<"
    fi
    printf ' %10s%s' "$value" "$mark"
  done
  printf '\n'
}

report=$work/report
{
  echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "Accuracy over linklab (Mbit/s of payload; latency in ms; ! above the payload limit, < below 95% of it)"
  echo "queue (ms): ${queue:-lab default}; shaper burst (bytes): ${burst:-lab default}; $runs run(s) per program"
  printf '  %-9s %9s %11s' "" "limit" "curl"
  for cli in "${clis[@]}"; do
    for run in $(seq "$runs"); do
      printf ' %11s' "$(basename "$(dirname "$(readlink -f "$cli")")")#$run"
    done
  done
  printf '\n'
} >"$report"
for index in "${!clis[@]}"; do echo "  program $((index + 1)): ${clis[$index]}" >>"$work/legend"; done

# Every measurer gets a path of its own: a body cut at the end of a phase keeps the uplink busy
# for a while after its program has gone, which would otherwise slow the next one's start.
path_up() {
  flock "$lock_fd"
  lab_is_ours=1
  "$linklab" up --down "$down" --up "$up" --delay "$delay" ${queue:+--queue "$queue"} >/dev/null
  [ -z "$burst" ] || set_burst
  start_peer
}
path_down() {
  stop_peer
  "$linklab" down >/dev/null
  lab_is_ours=
  flock -u "$lock_fd"
}

# The lab's shaper passes a whole bucket at line speed after an idle spell, as cable and DSL
# modems do; a bucket of one packet shapes strictly, for figures that no burst can lift. The
# router's namespace and its two egress devices are the lab's own names.
set_burst() {
  local device rate
  for device in ll-rc0:"$down" ll-rs0:"$up"; do
    rate=${device#*:} device=${device%%:*}
    tc -n ll-rtr qdisc change dev "$device" root handle 1: tbf rate "$rate" burst "$burst" \
      latency "${queue:-50}ms"
  done
}

to_2dp() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }

for profile in "${profiles[@]}"; do
  IFS=/ read -r down up delay <<<"$profile"
  down_limit=$(awk -v r="$(mbit "$down")" -v s=$payload_share 'BEGIN { printf "%.2f", r * s }')
  up_limit=$(awk -v r="$(mbit "$up")" -v s=$payload_share 'BEGIN { printf "%.2f", r * s }')

  path_up
  curl_latency=$(to_2dp "$(curl_latency_ms)")
  curl_down=$(curl_download_mbps "$(mbit "$down")")
  curl_up=$(curl_upload_mbps "$(mbit "$up")")
  path_down

  cli_down=() cli_up=() cli_latency=()
  for cli in "${clis[@]}"; do
    for _ in $(seq "$runs"); do
      path_up
      "$linklab" cli "$cli" --download-url "$base/__down" --upload-url "$base/__up" \
        --duration "$duration" --json >"$work/result.json" 2>"$work/cli.log" \
        || { echo "$cli failed on $profile: $(cat "$work/cli.log")" >&2; exit 1; }
      path_down
      cli_down+=("$(to_2dp "$(json_field download_mbps "$work/result.json")")")
      cli_up+=("$(to_2dp "$(json_field upload_mbps "$work/result.json")")")
      cli_latency+=("$(to_2dp "$(json_field latency_ms "$work/result.json")")")
    done
  done

  {
    echo "${down%mbit}/${up%mbit} Mbit/s +${delay} ms"
    row download "$down_limit" "$curl_down" "${cli_down[@]}"
    row upload "$up_limit" "$curl_up" "${cli_up[@]}"
    row latency - "$curl_latency" "${cli_latency[@]}"
  } >>"$report"
  cat "$report" | tail -n 4 >&2
done

cat "$report" "$work/legend"
