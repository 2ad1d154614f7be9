#!/usr/bin/env bash
# brisklane-server over https: a missing, unreadable or mismatched certificate and key stop the
# start with one "Error: " line and status 1; brisklane-cli, trusting only a test authority,
# completes a run against it, and the responsiveness stage with the endpoints its discovery
# document names; SIGHUP gives new connections a new certificate and leaves open ones served,
# while a bad pair at SIGHUP is reported and the old one stays in use.
# Usage: bash server_tls.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: server_tls.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
server=$build/brisklane-server
cli=$build/brisklane-cli
require "$server" "$cli" openssl unshare

begin_work
make_test_ca
tls=$work/tls

# A second server pair from the same authority, for the reload, and a key of no certificate.
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$tls/next.key" -out "$tls/next.csr" 2>/dev/null
openssl x509 -req -days 2 -in "$tls/next.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
  -extfile "$tls/ext" -out "$tls/next.crt" 2>/dev/null
openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out "$tls/stray.key" 2>/dev/null
touch "$tls/unreadable.key"
chmod 000 "$tls/unreadable.key"

echo "-- a bad pair stops the start"
# "case|certificate|key|text the error line holds"
while IFS='|' read -r name cert key text; do
  status=0
  "$server" --listen 127.0.0.1:0 --tls-cert "$tls/$cert" --tls-key "$tls/$key" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || failed "$name" "status $status, not 1"
  [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "^Error: .*$text" "$work/err" \
    || failed "$name" "standard error is not one Error line naming '$text': $(cat "$work/err")"
  [ ! -s "$work/out" ] || failed "$name" "printed: $(cat "$work/out")"
done <<'CASES'
missing certificate|absent.crt|server.key|absent.crt: No such file
missing key|server.crt|absent.key|absent.key: No such file
key of another pair|server.crt|stray.key|does not belong to the certificate
certificate file that is a key|server.key|server.key|server.key holds no PEM certificate
CASES
# Root reads any file whatever its mode.
if [ "$(id -u)" -ne 0 ]; then
  status=0
  "$server" --listen 127.0.0.1:0 --tls-cert "$tls/server.crt" --tls-key "$tls/unreadable.key" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] && grep -q "^Error: cannot read the TLS key .*Permission denied" "$work/err" \
    || failed "unreadable key" "status $status: $(cat "$work/err")"
fi

# The certificate that a new connection to port $1 is shown, as its fingerprint.
served_fingerprint() {
  openssl s_client -connect "127.0.0.1:$1" -servername 127.0.0.1 </dev/null 2>/dev/null \
    | openssl x509 -noout -fingerprint -sha256
}
fingerprint() { openssl x509 -noout -fingerprint -sha256 -in "$1"; }

echo "-- a run over https"
cp "$tls/server.crt" "$tls/live.crt"
cp "$tls/server.key" "$tls/live.key"
"$server" --listen 127.0.0.1:0 --tls-cert "$tls/live.crt" --tls-key "$tls/live.key" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
port=
for _ in $(seq 200); do
  port=$(grep -o -m1 'https://127\.0\.0\.1:[0-9]*' "$work/server.out" | sed 's/.*://' || true)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { echo "FAIL: brisklane-server did not start: $(cat "$work/server.err")" >&2; exit 1; }
base=https://127.0.0.1:$port

if (trusting_test_ca true) 2>/dev/null; then
  status=0
  (trusting_test_ca "$cli" -d "$base/__down" -u "$base/__up" -t 5 --json) >"$work/run.json" 2>"$work/run.err" || status=$?
  [ "$status" -eq 0 ] || failed "https run" "status $status: $(tail -n 5 "$work/run.err")"
  for field in download_mbps upload_mbps latency_ms; do
    grep -qE "\"$field\": *[0-9.]*[1-9]" "$work/run.json" || failed "https run" "no $field above 0: $(cat "$work/run.json")"
  done
  # Without the test authority the same client refuses the server.
  status=0
  "$cli" -d "$base/__down" -u "$base/__up" -t 5 >/dev/null 2>"$work/untrusted.err" || status=$?
  [ "$status" -ne 0 ] || failed "untrusted run" "completed against a certificate no one trusts"

  echo "-- the responsiveness stage over https, from the discovery document"
  # The document names https:// URLs: an http:// one would send the stage's load past TLS.
  curl -sk "$base/.well-known/nq" >"$work/nq.json" || failed "discovery" "could not fetch $base/.well-known/nq"
  for field in large_download_url small_download_url upload_url; do
    grep -q "\"$field\": *\"$base/" "$work/nq.json" || failed "discovery" "$field is not on $base: $(cat "$work/nq.json")"
  done
  status=0
  (trusting_test_ca "$cli" --config-url "$base/.well-known/nq" --responsiveness-only --responsiveness-time 2 --json) \
    >"$work/rpm.json" 2>"$work/rpm.err" || status=$?
  [ "$status" -eq 0 ] || failed "https stage" "status $status: $(tail -n 5 "$work/rpm.err")"
  for field in download_url upload_url; do
    grep -q "\"$field\": *\"$base/" "$work/rpm.json" || failed "https stage" "$field is not on $base: $(cat "$work/rpm.json")"
  done
  for field in download_capacity_mbps upload_capacity_mbps download_rpm upload_rpm; do
    grep -qE "\"$field\": *[0-9.]*[1-9]" "$work/rpm.json" || failed "https stage" "no $field above 0: $(cat "$work/rpm.json")"
  done
  # The stage's own connections verify the server as the run's do.
  status=0
  "$cli" -d "$base/__down" -u "$base/__up" --responsiveness-only --responsiveness-time 2 >/dev/null \
    2>"$work/untrusted-stage.err" || status=$?
  [ "$status" -ne 0 ] && grep -q "certificate" "$work/untrusted-stage.err" \
    || failed "untrusted stage" "status $status against a certificate no one trusts: $(cat "$work/untrusted-stage.err")"
else
  skip_or_fail "the https run: no private mount namespace can be made here"
fi

echo "-- the page over https"
# Its URLs are the scheme the page came by; an http:// URL there would send a user's program past TLS.
curl -sk "$base/" >"$work/page.html" || failed "page" "could not fetch $base/"
grep -q "<code>$base/__down</code>" "$work/page.html" || failed "page" "does not name $base/__down"
! grep -q "http://127" "$work/page.html" || failed "page" "names an http:// URL"

echo "-- SIGHUP"
[ "$(served_fingerprint "$port")" = "$(fingerprint "$tls/server.crt")" ] || failed "before reload" "not the first certificate"
# A connection open across the reload goes on with the pair it began with.
coproc early { openssl s_client -connect "127.0.0.1:$port" -servername 127.0.0.1 -quiet 2>/dev/null; }
pids+=("$early_PID")
# Sends a request for no bytes on the early connection and reads its status line; the head left
# unread before it ends in an empty line, so the next status line starts a line of its own.
early_status() {
  local line=
  printf 'GET /__down?bytes=0 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n' >&"${early[1]}"
  while read -t 10 -r line <&"${early[0]}"; do
    case $line in HTTP/1.1\ *) echo "${line%$'\r'}"; return 0 ;; esac
  done
  echo "no answer"
}
[ "$(early_status)" = "HTTP/1.1 200 OK" ] || failed "early connection" "no answer before the reload"
cp "$tls/next.crt" "$tls/live.crt"
cp "$tls/next.key" "$tls/live.key"
kill -HUP "$server_pid"
deadline=$((SECONDS + 10))
until [ "$(served_fingerprint "$port")" = "$(fingerprint "$tls/next.crt")" ]; do
  [ $SECONDS -lt $deadline ] || { failed "reload" "new connections still get the old certificate"; break; }
  sleep 0.1
done
grep -q "Read the certificate and key again" "$work/server.out" || failed "reload" "no line says so"
[ "$(early_status)" = "HTTP/1.1 200 OK" ] || failed "early connection" "no answer after the reload"

# A bad pair at SIGHUP: an error line, the server goes on with the pair it has.
cp "$tls/stray.key" "$tls/live.key"
kill -HUP "$server_pid"
deadline=$((SECONDS + 10))
until grep -q "^Error: .*does not belong to the certificate.*the certificate in use stays" "$work/server.err"; do
  [ $SECONDS -lt $deadline ] || { failed "bad reload" "no error line: $(cat "$work/server.err")"; break; }
  sleep 0.1
done
kill -0 "$server_pid" 2>/dev/null || failed "bad reload" "the server ended"
[ "$(served_fingerprint "$port")" = "$(fingerprint "$tls/next.crt")" ] || failed "bad reload" "the pair in use changed"

kill "$server_pid"
status=0
wait "$server_pid" || status=$?
[ "$status" -eq 0 ] || failed "stop" "status $status after SIGTERM"

end_checks "https server"
