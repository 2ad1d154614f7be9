#!/usr/bin/env bash
# brisklane-server beside nginx (serving the same sizes from files, with sendfile) on loopback, in
# the same run, each server pinned to one CPU and its clients to another:
#   - one client at a time (the curl tool, and our transfer layer through bench/http_bench):
#     download and upload GB/s, and the server's CPU seconds per GB moved.
#     Goal: at least nginx's throughput with no more CPU per GB.
#   - wrk with 1,000 concurrent keep-alive connections fetching /__down?bytes=1000000 for 10 s:
#     requests per second, errors, and the server's peak resident memory.
#     Goal: at least nginx's requests per second and no more CPU per GB, zero errors, and a peak
#     resident memory no more than 2 MB over nginx's.
# Both servers run side by side; each measurement is taken of one and then the other.
# Both answer an upload only after its last byte. nginx has no way to read a body to its end
# without keeping it, so it writes each upload to a temporary file in memory (/dev/shm) and
# answers once the body is in; answering at once instead makes libcurl stop sending.
#   bash bench/server_bench.sh [build-dir]     (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
http_bench=$build/bench/http_bench
nginx=$(command -v nginx || echo /usr/sbin/nginx)
# shellcheck source=../tests/scripts/script_lib.bash
source "$root/tests/scripts/script_lib.bash"
require "$build/brisklane-server" "$http_bench" "$nginx" wrk curl taskset ss

# Server on the first CPU, clients on the last; one CPU shares it.
last_cpu=$(($(nproc) - 1))
server_cpu=0
client_cpu=$last_cpu
single_gb=2
single_bytes=$((single_gb * 1000000000))
wrk_bytes=1000000

begin_work
at_exit 'rm -rf "${body_dir:-}"'

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
per_gb() { awk -v a="$1" -v b="$2" -v hz="$hz" -v gb="$3" 'BEGIN { if (gb > 0) printf "%.3f", (b - a) / hz / gb; else print "n/a" }'; }

# nginx needs a port named in its configuration: one below the ephemeral range that no socket uses.
free_port() {
  local port
  while :; do
    port=$(shuf -i 20000-32000 -n 1)
    [ -z "$(ss -Htan "sport = :$port")" ] && { echo "$port"; return; }
  done
}

# An upload body that reads as zeros from memory, so the disk plays no part. Read once before: the
# first read of a sparse file fills the page cache, and would slow whichever server came first.
truncate -s "$single_bytes" "$work/upload.bin"
cat "$work/upload.bin" >/dev/null

# Each measurement appends "key value" lines to $work/<server>.txt.
curl_download() { # name base pid
  local before after result
  before=$(cpu_ticks "$3")
  result=$(taskset -c "$client_cpu" curl -sS -o /dev/null -w '%{speed_download}' "$2/__down?bytes=$single_bytes")
  after=$(cpu_ticks "$3")
  echo "curl_down_gbps $(awk -v r="$result" 'BEGIN { printf "%.2f", r / 1e9 }')" >>"$work/$1.txt"
  echo "curl_down_cpu $(per_gb "$before" "$after" "$single_gb")" >>"$work/$1.txt"
}

upload() {
  taskset -c "$client_cpu" curl -sS -o /dev/null -w '%{speed_upload}' -X POST -H 'Expect:' \
    -H 'content-type: application/octet-stream' -T "$work/upload.bin" "$1/__up"
}

# One upload before the measured one: nginx keeps each body in a fresh temporary file, and the
# first time a virtual machine hands out that much memory it is several times slower.
curl_upload() { # name base pid
  local before after result
  upload "$2" >/dev/null
  before=$(cpu_ticks "$3")
  result=$(upload "$2")
  after=$(cpu_ticks "$3")
  echo "curl_up_gbps $(awk -v r="$result" 'BEGIN { printf "%.2f", r / 1e9 }')" >>"$work/$1.txt"
  echo "curl_up_cpu $(per_gb "$before" "$after" "$single_gb")" >>"$work/$1.txt"
}

# Our transfer layer: three 1 GB transfers one way.
layer() { # name base pid Download|Upload
  local before after result
  before=$(cpu_ticks "$3")
  BRISKLANE_BENCH_BASE_URL=$2 taskset -c "$client_cpu" "$http_bench" --benchmark_filter="BM_Layer$4/" \
    --benchmark_format=json >"$work/layer.json" 2>/dev/null
  after=$(cpu_ticks "$3")
  result=$(grep -o '"bytes_per_second": [0-9.e+]*' "$work/layer.json" | head -n1 | awk '{print $2}')
  echo "layer_${4,,}_gbps $(awk -v r="$result" 'BEGIN { printf "%.2f", r / 1e9 }')" >>"$work/$1.txt"
  echo "layer_${4,,}_cpu $(per_gb "$before" "$after" 3)" >>"$work/$1.txt"
}
layer_download() { layer "$@" Download; }
layer_upload() { layer "$@" Upload; }

# Many clients: sample the server's memory while wrk runs.
many_clients() { # name base pid
  local before after requests wrk_pid peak=0 rss out=$work/$1.txt
  before=$(cpu_ticks "$3")
  taskset -c "$client_cpu" wrk -t1 -c1000 -d10s --timeout 30s "$2/__down?bytes=$wrk_bytes" >"$work/wrk.txt" 2>&1 &
  wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$3/status")
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.2
  done
  wait "$wrk_pid" || true
  after=$(cpu_ticks "$3")
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  echo "wrk_cpu $(per_gb "$before" "$after" "$(awk -v n="${requests:-0}" -v b="$wrk_bytes" 'BEGIN { print n * b / 1e9 }')")" >>"$out"
  echo "wrk_rps $(awk '/^Requests\/sec/ {printf "%.0f", $2}' "$work/wrk.txt")" >>"$out"
  echo "wrk_errors $(awk '/Socket errors/ {gsub(",", ""); e += $4 + $6 + $8 + $10} /Non-2xx/ {e += $NF} END {print e + 0}' "$work/wrk.txt")" >>"$out"
  grep -E 'Socket errors|Non-2xx' "$work/wrk.txt" | sed "s/^/$1 wrk: /" >&2 || true
  echo "rss_mb $(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" >>"$out"
}

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start (shared machine)"

# nginx serves the same bytes from files, which a server of ours that is not measured writes.
mkdir -p "$work/nginx/html" "$work/nginx/tmp"
body_dir=$(mktemp -d /dev/shm/brisklane-bench.XXXXXX)
# The static module answers POST with 405 once the mirror has read the whole body; that becomes 200.
touch "$work/nginx/html/__up"
start_brisklane_server "$build/brisklane-server" >/dev/null
pids+=("$server_pid")
for size in "$wrk_bytes" 1000000000 "$single_bytes"; do
  curl -sS -o "$work/nginx/html/down-$size" "$server_base/__down?bytes=$size"
done
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true

# brisklane-server, pinned; it serves with one thread per CPU it may use.
server_launcher=(taskset -c "$server_cpu")
# wrk's thousand connections all come from one address.
start_brisklane_server "$build/brisklane-server" --max-per-client 1000
pids+=("$server_pid")
server_launcher=()
brisklane_base=$server_base
brisklane_pid=$server_pid

# nginx, one worker process doing everything, pinned the same way.
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $body_dir;
  client_max_body_size 0;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location = /__down { default_type application/octet-stream; try_files /down-\$arg_bytes =404; }
    location = /__up { mirror /__mirror; mirror_request_body on; error_page 405 =200 @received; }
    location = /__mirror { internal; return 204; }
    location @received { return 200 "ok\n"; }
  }
}
CONF
taskset -c "$server_cpu" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for_port "$nginx_port" "$nginx_pid" || true
# Warm the page cache, as a server that has served these files before would have it.
cat "$work"/nginx/html/* >/dev/null
: >"$work/brisklane.txt"
: >"$work/nginx.txt"

# Each measurement runs on both servers back to back, which goes first taking turns from a first
# drawn by lot, so that over several runs neither is always measured first: a shared machine's
# load changes within minutes, and a comparison is fair only between runs that close.
first=brisklane
[ $((RANDOM % 2)) = 0 ] || first=nginx
for step in curl_download curl_upload layer_download layer_upload many_clients; do
  if [ "$first" = brisklane ]; then order=(brisklane nginx); first=nginx; else order=(nginx brisklane); first=brisklane; fi
  for name in "${order[@]}"; do
    if [ "$name" = brisklane ]; then
      "$step" brisklane "$brisklane_base" "$brisklane_pid"
    else
      "$step" nginx "http://127.0.0.1:$nginx_port" "$nginx_pid"
    fi
  done
done

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
printf '%-34s %16s %10s\n' "" brisklane-server nginx
while read -r key label; do
  printf '%-34s %16s %10s\n' "$label" "$(awk -v k="$key" '$1 == k {print $2}' "$work/brisklane.txt")" \
    "$(awk -v k="$key" '$1 == k {print $2}' "$work/nginx.txt")"
done <<'ROWS'
curl_down_gbps curl download GB/s
curl_down_cpu curl download server CPU s/GB
curl_up_gbps curl upload GB/s
curl_up_cpu curl upload server CPU s/GB
layer_download_gbps http_bench download GB/s
layer_download_cpu http_bench download server CPU s/GB
layer_upload_gbps http_bench upload GB/s
layer_upload_cpu http_bench upload server CPU s/GB
wrk_rps wrk 1000 connections requests/s
wrk_errors wrk errors
wrk_cpu wrk server CPU s/GB
rss_mb server peak RSS MB (wrk)
ROWS
