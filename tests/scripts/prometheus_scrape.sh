#!/usr/bin/env bash
# The package's Prometheus files and /metrics with a real Prometheus: the alert rules pass
# `promtool check rules` and their unit tests (the history's 3-of-5 rule opening and closing, a
# probe that stopped, a server refusing), the scrape example passes `promtool check config`;
# /metrics answers an address of --metrics-from without a token, a read token from anywhere, and
# nobody else; and a Prometheus started here scrapes the server with a read token, after which its
# HTTP API returns the server's counters and a probe's last result in base units.
# Usage: bash prometheus_scrape.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: prometheus_scrape.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
server=$build/brisklane-server
require "$server" curl python3
have_tools prometheus promtool || exit 0

begin_work
rules=$root/packaging/prometheus/brisklane-rules.yml

echo "-- promtool"
promtool check rules "$rules" >"$work/promtool.txt" 2>&1 || failed "rules" "$(cat "$work/promtool.txt")"
promtool test rules "$root/tests/prometheus/rules_test.yml" >"$work/promtool.txt" 2>&1 \
  || failed "rule tests" "$(cat "$work/promtool.txt")"
# The example names the rules where the package puts them; here they are in the source tree.
sed "s|/usr/share/brisklane/prometheus/brisklane-rules.yml|$rules|" \
  "$root/packaging/prometheus/scrape-example.yml" >"$work/example.yml"
echo token >"$work/token"
sed -i "s|/etc/prometheus/brisklane-read-token|$work/token|" "$work/example.yml"
promtool check config "$work/example.yml" >"$work/promtool.txt" 2>&1 || failed "scrape example" "$(cat "$work/promtool.txt")"

echo "-- who may read /metrics"
history=$work/history.sqlite3
read_token=$("$server" token add prometheus --read --history "$history" 2>/dev/null)
probe_token=$("$server" token add kitchen --history "$history" 2>/dev/null)
start_brisklane_server "$server" --history "$history" --metrics-from 127.0.0.2/32 --plan-down 100
pids+=("$server_pid")
status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
[ "$(status_of "$server_base/metrics")" = 401 ] || failed "access" "no token from 127.0.0.1 was not refused 401"
[ "$(status_of -H "Authorization: Bearer $probe_token" "$server_base/metrics")" = 401 ] \
  || failed "access" "a probe token read the metrics"
[ "$(status_of --interface 127.0.0.2 "$server_base/metrics")" = 200 ] \
  || failed "access" "an address of --metrics-from could not read the metrics"
[ "$(status_of -H "X-Forwarded-For: 127.0.0.2" "$server_base/metrics")" = 401 ] \
  || failed "access" "a forged X-Forwarded-For read the metrics"
[ "$(status_of -H "Authorization: Bearer $read_token" "$server_base/metrics")" = 200 ] \
  || failed "access" "a read token could not read the metrics"

echo "-- a probe's result and a download"
ended=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
result='{"run_id":"4242","status":"done","ended":"'"$ended"'","latency_ms":12.345,"jitter_ms":1.5,
  "download_mbps":41.25,"upload_mbps":18.5,"download_url":"http://192.0.2.9/__down","upload_url":"http://192.0.2.9/__up"}'
[ "$(status_of -X POST -H "Authorization: Bearer $probe_token" -H 'content-type: application/json' \
  --data-binary "$result" "$server_base/__results")" = 201 ] || failed "result" "the probe's result was not stored"
curl -sS -o /dev/null "$server_base/__down?bytes=1000000"

echo "-- Prometheus scrapes it"
printf '%s' "$read_token" >"$work/read-token"
cat >"$work/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: brisklane
    authorization:
      type: Bearer
      credentials_file: $work/read-token
    static_configs:
      - targets: ["${server_base#http://}"]
CONF
# Port 0: Prometheus takes a free port itself and names it in its log.
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:0 >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!
pids+=("$prometheus_pid")
api=
for _ in $(seq 300); do
  api=$(grep -o 'msg="Listening on" address=127\.0\.0\.1:[0-9]*' "$work/prometheus.log" | grep -o '[0-9]*$' || true)
  [ -n "$api" ] && break
  kill -0 "$prometheus_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$api" ] || { echo "Prometheus did not start: $(tail -n 5 "$work/prometheus.log")" >&2; exit 1; }
api=http://127.0.0.1:$api/api/v1

# The value of the first series a query returns, once there is one (for at most 30 s).
query() {
  local value
  for _ in $(seq 300); do
    value=$(curl -sS --get --data-urlencode "query=$1" "$api/query" | python3 -c '
import json, sys
result = json.load(sys.stdin)["data"]["result"]
print(result[0]["value"][1] if result else "")')
    [ -n "$value" ] && { echo "$value"; return; }
    sleep 0.1
  done
}

while read -r expression expected; do
  value=$(query "$expression")
  [ "$value" = "$expected" ] || failed "api" "$expression is '$value', not $expected"
done <<'QUERIES'
up{job="brisklane"} 1
brisklane_last_result_download_bits_per_second{probe="kitchen",target="http://192.0.2.9/__down"} 41250000
brisklane_last_result_latency_seconds{probe="kitchen"} 0.012345
brisklane_last_result_success{probe="kitchen"} 1
brisklane_run_verdict{probe="kitchen",verdict="bad"} 1
brisklane_server_transferred_bytes_total{direction="download"} 1000000
brisklane_server_results_stored_total 1
count(brisklane_server_refused_total) 7
QUERIES
[ -n "$(query 'brisklane_last_result_timestamp_seconds{probe="kitchen"}')" ] || failed "api" "no time of the last result"
# The run was bad (41 Mbps against a 100 Mbps plan): one such run opens no incident.
[ -z "$(curl -sS "$api/alerts" | grep -o BrisklaneIncident || true)" ] || failed "api" "one bad run opened an incident"

kill "$prometheus_pid"
wait_for_exit "$prometheus_pid" 30 || failed "prometheus" "did not stop within 30 s"
end_checks "Prometheus"
