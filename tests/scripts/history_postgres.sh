#!/usr/bin/env bash
# Two servers keep one history in a PostgreSQL cluster of the test's own (initdb in its scratch
# folder, run by an unprivileged user, reachable only through a Unix socket there): both start at
# once on the empty database and migrate it once, under the advisory lock; a probe's runs sent to
# either are kept once and read from both; tokens made against the database are honoured by both;
# with the database stopped a result is answered 503 (which a probe's queue keeps) and, once it is
# back, the same result is stored without restarting anything; a restart between two posts costs
# neither a failure.
# Usage: bash history_postgres.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: history_postgres.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
server=$build/brisklane-server
require "$server"
have_tools curl python3 || exit 0
begin_work
start_test_postgres || exit 0
url=$pg_url
psql() { "$pg_bin/psql" -X -q -A -t "$url" -c "$1"; }

# Both servers start together on the empty database: without the lock, the second's CREATE TABLE
# would meet the first's half-made schema and one of them would fail to start.
outs=()
bases=()
server_pids=()
for name in a b; do
  "$server" --listen 127.0.0.1:0 --history "$url" --history-connections 2 >"$work/$name.out" 2>&1 &
  server_pids+=($!)
  pids+=($!)
  outs+=("$work/$name.out")
done
for i in 0 1; do
  base=
  deadline=$((SECONDS + 30))
  while [ -z "$base" ] && [ $SECONDS -lt $deadline ] && kill -0 "${server_pids[$i]}" 2>/dev/null; do
    base=$(grep -o -m1 -E 'http://127\.0\.0\.1:[0-9]+' "${outs[$i]}" || true)
    [ -n "$base" ] || sleep 0.05
  done
  [ -n "$base" ] || { echo "server $i did not start: $(head -c 500 "${outs[$i]}")" >&2; exit 1; }
  bases+=("$base")
done
grep -q "Keeping the history in postgresql:///postgres" "${outs[0]}" \
  || failed "announce" "the server does not say which database keeps the history: $(cat "${outs[0]}")"
[ "$(psql "SELECT count(*) || ' ' || max(version) FROM brisklane_schema")" = "1 4" ] \
  || failed "migrate" "the schema's version is not kept once at 4: $(psql 'SELECT * FROM brisklane_schema')"

# Tokens made against the database, with either server running.
probe_token=$("$server" token add attic --history "$url" 2>/dev/null)
read_token=$("$server" token add reader --read --history "$url" 2>/dev/null)
"$server" token add gone --history "$url" >"$work/gone.token" 2>/dev/null
gone_token=$(cat "$work/gone.token")
"$server" token revoke gone --history "$url" >/dev/null
"$server" token list --history "$url" | grep -q "^attic *probe" || failed "tokens" "token list lacks attic"

# $1 base, $2 token, $3 run id; prints the status.
post_run() {
  curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $2" -H 'content-type: application/json' \
    --data "{\"run_id\":\"$3\",\"status\":\"done\",\"download_mbps\":9$3.5,\"latency_ms\":12.25}" \
    "$1/__results" || true
}
expect_status() { # case, expected, actual
  [ "$3" = "$2" ] || failed "$1" "answered $3, not $2"
}
expect_status "post to a" 201 "$(post_run "${bases[0]}" "$probe_token" 1)"
expect_status "post to b" 201 "$(post_run "${bases[1]}" "$probe_token" 2)"
expect_status "resend to b" 200 "$(post_run "${bases[1]}" "$probe_token" 1)"
expect_status "revoked token" 401 "$(post_run "${bases[0]}" "$gone_token" 3)"
expect_status "read token" 401 "$(post_run "${bases[0]}" "$read_token" 3)"
expect_status "wrong token" 401 "$(post_run "${bases[0]}" "x$probe_token" 3)"

# $1 base; prints the run ids' figures the server's chart reads, sorted, or its status.
downloads() {
  curl -s -H "authorization: Bearer $read_token" "$1/history/runs" | python3 -c '
import json, sys
columns = json.load(sys.stdin)
print(" ".join(str(v) for v in sorted(columns["runs"]["download_mbps"])), ",".join(columns["probes"]))'
}
for i in 0 1; do
  seen=$(downloads "${bases[$i]}")
  [ "$seen" = "91.5 92.5 attic" ] || failed "read from server $i" "runs read: $seen"
done
[ "$(psql 'SELECT count(*) FROM runs')" = "2" ] || failed "once" "the database keeps $(psql 'SELECT count(*) FROM runs') runs"
# Each server's metrics give the probe's last result, read from the database the other wrote to.
metrics=$(curl -s -H "authorization: Bearer $read_token" "${bases[0]}/metrics")
grep -q '^brisklane_last_result_download_bits_per_second{.*probe="attic".*} 92500000$' <<<"$metrics" \
  || failed "metrics" "no last download of 92.5 Mbit/s for attic: $(grep download_bits <<<"$metrics")"

# The database goes away: the result is refused with 503, which a probe's queue keeps, and
# reading says the history is unavailable, with no hang.
pg_ctl -m fast -w stop >/dev/null
expect_status "database stopped" 503 "$(post_run "${bases[0]}" "$probe_token" 3)"
expect_status "database stopped, read" 503 \
  "$(curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $read_token" "${bases[1]}/history/runs")"
start_test_database
# The server reconnects on its own, after its back-off: the same result is taken once it has.
status=
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  status=$(post_run "${bases[0]}" "$probe_token" 3)
  [ "$status" = 503 ] || break
  sleep 0.1
done
expect_status "database back" 201 "$status"
# The other server learnt of the outage by its read and waits out its own back-off.
deadline=$((SECONDS + 60))
while seen=$(downloads "${bases[1]}" 2>/dev/null) || true; [ "$seen" != "91.5 92.5 93.5 attic" ]; do
  [ $SECONDS -lt $deadline ] || break
  sleep 0.1
done
[ "$seen" = "91.5 92.5 93.5 attic" ] || failed "read after recovery" "runs read: $seen"
# A restart between two posts is not seen at all: the connections it cut are made again at once.
pg_ctl -m fast -w -l "$pg/log" restart >/dev/null
expect_status "after a restart, a" 201 "$(post_run "${bases[0]}" "$probe_token" 4)"
expect_status "after a restart, b" 201 "$(post_run "${bases[1]}" "$probe_token" 5)"
for i in 0 1; do
  kill -0 "${server_pids[$i]}" 2>/dev/null || failed "servers" "server $i ended"
done
end_checks "PostgreSQL history"
