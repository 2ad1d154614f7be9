#!/usr/bin/env bash
# What one probe's result post costs brisklane-server with its history in an SQLite file and in a
# PostgreSQL database on the same machine (a cluster of the bench's own, through a Unix socket):
# the time from request to answer (median and 99th percentile) and the CPU the server and the
# database spend per post, first over one keep-alive connection, then over 4 at once. Each post is a
# new run, stored (201).
# Usage: bash bench/history_post_bench.sh <build-dir> [POSTS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: history_post_bench.sh <build-dir> [POSTS]}" && pwd)
posts=${2:-2000}
# shellcheck source=../tests/scripts/script_lib.bash
source "$here/../tests/scripts/script_lib.bash"
server=$build/brisklane-server
require "$server" python3
begin_work
start_test_postgres || exit 1

# The CPU seconds process $1 and its children have used so far.
cpu_of() {
  python3 - "$@" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
def cpu(pid):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick
    except OSError:
        return 0.0
total = 0.0
for root in sys.argv[1:]:
    total += cpu(root)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1] == root:
                    total += cpu(entry)
            except OSError:
                pass
print(total)
PY
}

# $1 label, $2 the history; the rest of the line's figures for 1 and 4 connections.
measure() {
  local label=$1 history=$2 token postmaster=
  token=$("$server" token add bench --history "$history" 2>/dev/null)
  start_brisklane_server "$server" --history "$history"
  pids+=("$server_pid")
  [ "$label" != PostgreSQL ] || postmaster=$(head -n1 "$pg/data/postmaster.pid")
  for connections in 1 4; do
    local before_server before_db
    before_server=$(cpu_of "$server_pid")
    before_db=$( [ -z "$postmaster" ] && echo 0 || cpu_of "$postmaster")
    local timing
    timing=$(python3 - "$server_base" "$token" "$posts" "$connections" "$label$connections" <<'PY'
import http.client, json, statistics, sys, threading, time, urllib.parse
base, token, posts, connections, tag = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
where = urllib.parse.urlsplit(base)
times, failures = [], []
first_id = int(time.time() * 1000) * 1000
def send(index):
    connection = http.client.HTTPConnection(where.hostname, where.port)
    for i in range(index, posts, connections):
        body = json.dumps({"run_id": str(first_id + i), "status": "done", "download_mbps": 93.25,
                           "upload_mbps": 18.5, "latency_ms": 11.75, "jitter_ms": 0.5,
                           "download_url": "http://127.0.0.1/__down", "upload_url": "http://127.0.0.1/__up"})
        start = time.perf_counter()
        connection.request("POST", "/__results", body, {"authorization": "Bearer " + token,
                                                         "content-type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        times.append(time.perf_counter() - start)
        if answer.status != 201:
            failures.append(answer.status)
start = time.perf_counter()
threads = [threading.Thread(target=send, args=(c,)) for c in range(connections)]
for t in threads: t.start()
for t in threads: t.join()
wall = time.perf_counter() - start
times.sort()
print(f"{statistics.median(times) * 1e3:.2f} {times[int(len(times) * 0.99)] * 1e3:.2f} {posts / wall:.0f} {len(failures)}")
PY
)
    local after_server after_db
    after_server=$(cpu_of "$server_pid")
    after_db=$( [ -z "$postmaster" ] && echo 0 || cpu_of "$postmaster")
    read -r median p99 rate refused <<<"$timing"
    printf '%-11s %11s %10s %8s %9s %14s %14s %7s\n' "$label" "$connections" "$median" "$p99" "$rate" \
      "$(python3 -c "print(f'{($after_server - $before_server) / $posts * 1e6:.0f}')")" \
      "$(python3 -c "print(f'{($after_db - $before_db) / $posts * 1e6:.0f}')")" "$refused"
  done
  kill "$server_pid"
  wait_for_exit "$server_pid" 10 || true
}

printf '%-11s %11s %10s %8s %9s %14s %14s %7s\n' store connections "median ms" "p99 ms" "posts/s" \
  "server us/post" "database us/p" "not 201"
measure SQLite "$work/history.sqlite3"
measure PostgreSQL "$pg_url"
