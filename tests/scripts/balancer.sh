#!/usr/bin/env bash
# Two brisklane-server instances behind HAProxy on loopback, sharing one history file. Through the
# balancer, a page run (its test and its result stick to one instance, as the page's result is
# taken only where its test ran) and a probe's reports (round robin: each resend may reach the
# other instance) are each stored once; either instance's /history lists every run; the address
# kept is the client's, from X-Forwarded-For or a PROXY v2 header that the balancer, a trusted
# proxy, sends; a client's own forged X-Forwarded-For, through the balancer or straight to an
# instance, changes nothing.
# Usage: bash balancer.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: balancer.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
server=$build/brisklane-server
require "$server" curl sqlite3 python3 ss
have_tools haproxy || exit 0

begin_work
# The balancer reaches the instances from 127.0.0.2, the only address they trust; the clients are
# 127.0.0.3 (the page), 127.0.0.4 (the page through the PROXY frontend) and 127.0.0.5 (a probe).
history=$work/history.sqlite3
probe_token=$("$server" token add attic --history "$history" 2>/dev/null)
read_token=$("$server" token add reader --read --history "$history" 2>/dev/null)
instances=()
for _ in 1 2; do
  start_brisklane_server "$server" --history "$history" --keep-addresses --trusted-proxy 127.0.0.2/32 \
    --metrics-from 127.0.0.1
  pids+=("$server_pid")
  instances+=("${server_base#http://}")
done

# HAProxy needs its ports in its configuration: each attempt takes two random ports and, when one
# is taken, HAProxy fails to bind and the next attempt takes others.
start_haproxy() {
  local attempt
  for attempt in $(seq 20); do
    http_port=$(shuf -i 20000-32000 -n 1)
    proxy_port=$((http_port + 1))
    cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 200
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend forwarded
  bind 127.0.0.1:$http_port
  default_backend instances
frontend proxied
  bind 127.0.0.1:$proxy_port
  default_backend instances_proxy_protocol
backend instances
  balance roundrobin
  option forwardfor
  source 127.0.0.2
  # A client without a token sticks to one instance; a probe's reports, with theirs, go anywhere.
  stick-table type ip size 100k expire 30m
  stick on src if !{ req.hdr(authorization) -m found }
  server one ${instances[0]}
  server two ${instances[1]}
backend instances_proxy_protocol
  balance roundrobin
  source 127.0.0.2
  stick-table type ip size 100k expire 30m
  stick on src if !{ req.hdr(authorization) -m found }
  server one ${instances[0]} send-proxy-v2
  server two ${instances[1]} send-proxy-v2
CONF
    haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    haproxy_pid=$!
    if wait_for_port "$http_port" "$haproxy_pid" && wait_for_port "$proxy_port" "$haproxy_pid"; then
      pids+=("$haproxy_pid")
      return 0
    fi
    kill "$haproxy_pid" 2>/dev/null || true
    wait "$haproxy_pid" 2>/dev/null || true
  done
  echo "HAProxy did not start: $(tail -n 5 "$work/haproxy.log")" >&2
  return 1
}
start_haproxy

status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
run_json() {
  echo '{"run_id":"'"$1"'","status":"done","probe":"'"$2"'","latency_ms":20,"download_mbps":90,"upload_mbps":18}'
}
# Posts run $1 of probe $2 from address $3 to base $4 (further arguments go to curl); the status.
post_run() {
  local id=$1 probe=$2 from=$3 base=$4
  shift 4
  status_of --interface "$from" -X POST -H 'content-type: application/json' --data-binary "$(run_json "$id" "$probe")" \
    "$@" "$base/__results"
}

echo "-- a page run through the balancer, with a forged X-Forwarded-For"
balancer=http://127.0.0.1:$http_port
curl -sS -o /dev/null --interface 127.0.0.3 "$balancer/__down?bytes=100000"
[ "$(post_run 101 phone 127.0.0.3 "$balancer" -H 'X-Forwarded-For: 198.51.100.7')" = 201 ] \
  || failed "page" "the page's result through the balancer was not stored"
[ "$(post_run 101 phone 127.0.0.3 "$balancer")" = 200 ] || failed "page" "the resent page result was not 'already stored'"

echo "-- a page run through the PROXY protocol frontend"
proxied=http://127.0.0.1:$proxy_port
curl -sS -o /dev/null --interface 127.0.0.4 "$proxied/__down?bytes=100000"
[ "$(post_run 102 tablet 127.0.0.4 "$proxied")" = 201 ] || failed "proxy protocol" "the result was not stored"

echo "-- a probe's reports, round robin, each sent twice"
for id in 201 202 203 204; do
  [ "$(post_run "$id" attic 127.0.0.5 "$balancer" -H "Authorization: Bearer $probe_token")" = 201 ] \
    || failed "probe" "run $id was not stored"
done
for id in 201 202 203 204; do
  [ "$(post_run "$id" attic 127.0.0.5 "$balancer" -H "Authorization: Bearer $probe_token")" = 200 ] \
    || failed "probe" "the resent run $id was not 'already stored'"
done

echo "-- straight to an instance, a forged X-Forwarded-For is ignored"
curl -sS -o /dev/null --interface 127.0.0.6 "http://${instances[0]}/__down?bytes=1000"
[ "$(post_run 301 laptop 127.0.0.6 "http://${instances[0]}" -H 'X-Forwarded-For: 127.0.0.3')" = 201 ] \
  || failed "direct" "the direct result was not stored"
# The forged header named a client that ran a test through the balancer; another address's post,
# forged or not, does not pass the gate as that client.
[ "$(post_run 302 laptop 127.0.0.7 "http://${instances[1]}" -H 'X-Forwarded-For: 127.0.0.3')" = 403 ] \
  || failed "direct" "a forged X-Forwarded-For passed the page's gate"

echo "-- one store: every run once, each with its client's address"
expected="101 127.0.0.3
102 127.0.0.4
201 127.0.0.5
202 127.0.0.5
203 127.0.0.5
204 127.0.0.5
301 127.0.0.6"
stored=$(sqlite3 "$history" "SELECT run_id || ' ' || coalesce(client_address, '-') FROM runs ORDER BY run_id")
[ "$stored" = "$expected" ] || failed "store" "the runs stored are
$stored
not
$expected"
for instance in "${instances[@]}"; do
  listed=$(curl -sS -H "Authorization: Bearer $read_token" "http://$instance/history/export.jsonl" \
    | python3 -c 'import json, sys; print(" ".join(sorted(json.loads(line)["run_id"] for line in sys.stdin)))')
  [ "$listed" = "101 102 201 202 203 204 301" ] || failed "history" "$instance lists runs '$listed'"
done

echo "-- both instances took reports"
for instance in "${instances[@]}"; do
  stored_here=$(curl -sS "http://$instance/metrics" | awk '$1 == "brisklane_server_results_stored_total" {print $2}')
  [ "${stored_here:-0}" -ge 1 ] || failed "balance" "$instance stored no run"
done

kill "$haproxy_pid"
wait_for_exit "$haproxy_pid" 30 || failed "haproxy" "did not stop within 30 s"
end_checks "balancer"
