# Helpers shared by the test and benchmark scripts; sourced, not run.

failures=0

# Sets up a script's scratch folder $work and the list `pids` of processes to stop. On exit every
# process in `pids` is stopped, then each step given to `at_exit` runs, and the folder is removed.
begin_work() {
  work=$(mktemp -d)
  pids=()
  exit_steps=()
  trap run_exit_steps EXIT
}

# Adds a clean-up step to those `begin_work` runs on exit: one command line, such as taking a
# network path down.
at_exit() {
  exit_steps+=("$1")
}

run_exit_steps() {
  local pid step
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for step in "${exit_steps[@]}"; do eval "$step" || true; done
  rm -rf "$work"
}

# Ends the script with status 1, saying what is missing, unless each argument is an executable
# file or a command on PATH. The programs a script checks are part of the build: without one the
# script fails, it does not skip.
require() {
  local tool
  for tool in "$@"; do
    [ -x "$tool" ] || command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

# Records that check $2 of case $1 failed.
failed() {
  echo "FAIL [$1]: $2" >&2
  failures=$((failures + 1))
}

# Ends the script with status 1 after any failed check; $1 names what was checked.
end_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1 check(s) failed" >&2
    exit 1
  fi
  echo "$1 checks passed"
}

# Says that a check cannot run here for want of a tool, a program or a right. CI (where `CI` is
# set) must run every check, so there it is a failure and ends the script.
skip_or_fail() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL: cannot run $1" >&2
    exit 1
  fi
  echo "skipped: $1"
}

# True when every tool named is on PATH. Otherwise says which are missing and, under CI (where
# every tool must be installed), fails the whole script; a developer's run skips the check.
have_tools() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -n "${CI:-}" ]; then
    echo "FAIL: missing ${missing[*]} (scripts/install-deps.sh installs them)" >&2
    exit 1
  fi
  echo "skipping: missing ${missing[*]} (scripts/install-deps.sh installs them)"
  return 1
}

# Waits until process $1 has exited, for at most $2 seconds; true when it did. Looks often, as
# the close tests time the exit.
wait_for_exit() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.01
  done
}

# Waits until port $1 of 127.0.0.1 accepts a connection, for at most 5 seconds; true when it
# does. With a pid as $2, gives up as soon as that process has ended.
wait_for_port() {
  local port=$1 pid=${2:-}
  for _ in $(seq 100); do
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts a private Xvfb when there is no display, and adds its pid to the caller's `pids` so that
# the caller's clean-up stops it. Xvfb picks a free display number itself and writes it once it
# accepts clients; a number chosen here could belong to another server. Without -noreset the
# server resets when its last client leaves, and a program started in that moment (the next one a
# test opens after closing one) cannot open the display. Without -r a key the scripts hold down
# repeats once the machine is too busy to send its release within the repeat delay, and a repeated
# Tab puts the next text in the wrong field.
start_display_if_missing() {
  [ -z "${DISPLAY:-}" ] || return 0
  local number_file number=
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset -r 3>"$number_file" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    number=$(head -n1 "$number_file")
    [ -z "$number" ] || break
    sleep 0.1
  done
  rm -f "$number_file"
  [ -n "$number" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=:$number
}

# Starts the speed-test peer program $1 (such as <build-dir>/brisklane-server) on a free port with
# the further arguments given (such as --max-rate 50); sets `server_pid` and `server_base`
# (http://ADDRESS:PORT, https:// when it serves TLS). Returns 1 when it has not printed its URLs
# within 10 s. It listens on `server_address` when that is set, else on 127.0.0.1. A `server_launcher` array, when set, goes
# before the program (such as taskset -c 0, or a command that runs it in a network namespace).
start_brisklane_server() {
  local program=$1 address=${server_address:-127.0.0.1} out deadline=$((SECONDS + 10))
  shift
  [ -n "${server_launcher+set}" ] || local server_launcher=()
  out=$(mktemp)
  "${server_launcher[@]}" "$program" --listen "$address:0" "$@" >"$out" 2>&1 &
  server_pid=$!
  server_base=
  while [ $SECONDS -lt $deadline ] && kill -0 "$server_pid" 2>/dev/null; do
    server_base=$(grep -o -m1 -E "https?://${address//./\\.}:[0-9]*" "$out" || true)
    [ -n "$server_base" ] && break
    sleep 0.05
  done
  [ -n "$server_base" ] || echo "$(basename "$program") did not start: $(head -c 500 "$out")" >&2
  rm -f "$out"
  [ -n "$server_base" ]
}

# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 signed by it, in
# $work/tls (ca.crt, server.crt, server.key).
make_test_ca() {
  local dir=$work/tls
  [ -s "$dir/server.crt" ] && return 0
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=Brisklane-test-CA \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
  openssl x509 -req -days 2 -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -extfile "$dir/ext" -out "$dir/server.crt" 2>/dev/null
}

# Runs a command in a private mount namespace where the system's certificate bundle holds only the
# test authority of `make_test_ca`, so the program trusts the https peer through its ordinary
# checks. Root gets a plain mount namespace; anyone else one inside a user namespace. It replaces
# the shell it runs in: start it in the background (`trusting_test_ca program &`), and $! is the
# program's pid.
trusting_test_ca() {
  local as_user=()
  [ "$(id -u)" -eq 0 ] || as_user=(-r)
  exec unshare "${as_user[@]}" -m sh -c 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' \
    sh "$work/tls/ca.crt" "$@"
}

# Makes a PostgreSQL cluster of the script's own in $work/pg and starts it, reachable only through a
# Unix socket there, with a superuser "brisklane" that needs no password; it stops at exit. Sets
# `pg_bin` (PostgreSQL's programs) and `pg_url` (its "postgres" database). `pg_ctl` runs the
# cluster's pg_ctl as its owner: PostgreSQL refuses to run as root, so as root the cluster belongs
# to nobody. Returns 1 (or ends the script under CI) when PostgreSQL is not installed.
start_test_postgres() {
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  if [ ! -x "$pg_bin/initdb" ]; then
    skip_or_fail "the PostgreSQL checks: no initdb (scripts/install-deps.sh installs postgresql)"
    return 1
  fi
  pg_owner=()
  if [ "$(id -u)" -eq 0 ]; then
    pg_owner=(runuser -u nobody --)
    chmod 711 "$work"
  fi
  pg=$work/pg
  mkdir -p "$pg/socket"
  [ ${#pg_owner[@]} -eq 0 ] || chown -R nobody "$pg"
  "${pg_owner[@]}" "$pg_bin/initdb" -D "$pg/data" -U brisklane --auth=trust -E UTF8 --no-sync \
    >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
  start_test_database
  at_exit "pg_ctl -m immediate -w stop >/dev/null 2>&1"
  pg_url="postgresql:///postgres?host=$pg/socket&user=brisklane"
}

pg_ctl() { "${pg_owner[@]}" "$pg_bin/pg_ctl" -D "$pg/data" "$@"; }

# Starts the cluster of `start_test_postgres` (again); -w waits until it accepts connections.
start_test_database() {
  pg_ctl -w -t 60 -l "$pg/log" -o "-k $pg/socket -c listen_addresses='' -c fsync=off" start >/dev/null \
    || { echo "PostgreSQL did not start: $(tail -n 5 "$pg/log")" >&2; exit 1; }
}
