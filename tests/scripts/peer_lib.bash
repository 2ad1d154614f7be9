# Starting the project's own speed-test peer from a script; sourced, not run.

# Starts <build-dir>/brisklane-server on a free port of 127.0.0.1 with the further arguments
# given (such as --max-rate 50); sets `server_pid` and `server_base` (http://127.0.0.1:PORT).
# Returns 1 when it has not printed its URLs within 10 s. A `server_launcher` array, when set, goes
# before the program (such as taskset -c 0).
start_brisklane_server() {
  local program=$1/brisklane-server out deadline=$((SECONDS + 10))
  shift
  [ -n "${server_launcher+set}" ] || local server_launcher=()
  out=$(mktemp)
  "${server_launcher[@]}" "$program" --listen 127.0.0.1:0 "$@" >"$out" 2>&1 &
  server_pid=$!
  server_base=
  while [ $SECONDS -lt $deadline ] && kill -0 "$server_pid" 2>/dev/null; do
    server_base=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*' "$out" || true)
    [ -n "$server_base" ] && break
    sleep 0.05
  done
  [ -n "$server_base" ] || echo "brisklane-server did not start: $(head -c 500 "$out")" >&2
  rm -f "$out"
  [ -n "$server_base" ]
}
