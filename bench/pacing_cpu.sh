#!/usr/bin/env bash
# What pacing costs the server: many slow connections at once on loopback, each downloading (or
# uploading) at a tiny pace, and the server's CPU share over a few seconds once all run.
# Goal: the CPU follows the bytes moved, not the number of connections (a few percent here).
#   bash bench/pacing_cpu.sh [build-dir]      (default: build/release)
# CONNECTIONS (500), RATE (0.01 Mbit/s), DIRECTION (down or up) and SECONDS_MEASURED (10) change
# the load.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
# shellcheck source=../tests/scripts/script_lib.bash
source "$root/tests/scripts/script_lib.bash"
require "$build/brisklane-server" python3

connections=${CONNECTIONS:-500}
rate=${RATE:-0.01}
direction=${DIRECTION:-down}
seconds=${SECONDS_MEASURED:-10}

begin_work
# Every connection comes from one address, and the cap is a client's: each connection's share of
# RATE times their number is RATE.
client_rate=$(awk -v rate="$rate" -v count="$connections" 'BEGIN { print rate * count }')
start_brisklane_server "$build/brisklane-server" --max-rate "$client_rate" --max-per-client "$connections"
pids+=("$server_pid")
port=${server_base##*:}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# The clients: one thread, every socket in one selector. Each asks for far more than it gets in
# the time, then reads (or writes) whatever the server lets through. Prints the bytes moved
# between its two marks on standard output and "ready" on standard error when all are running.
cat >"$work/load.py" <<'EOF'
import selectors, socket, sys, time
port, count, direction, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
huge = 10**9
selector = selectors.DefaultSelector()
chunk = b"u" * 65536
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if direction == "down":
        s.sendall(f"GET /__down?bytes={huge} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        selector.register(s, selectors.EVENT_READ)
    else:
        s.sendall(f"POST /__up HTTP/1.1\r\nHost: x\r\ncontent-length: {huge}\r\n\r\n".encode())
        selector.register(s, selectors.EVENT_WRITE)
    s.setblocking(False)
moved = 0
def pump(until):
    global moved
    while time.monotonic() < until:
        for key, _ in selector.select(timeout=0.2):
            try:
                if direction == "down":
                    moved += len(key.fileobj.recv(65536))
                else:
                    moved += key.fileobj.send(chunk)
            except BlockingIOError:
                pass
pump(time.monotonic() + 2)
print("ready", file=sys.stderr, flush=True)
moved = 0
pump(time.monotonic() + seconds)
print(moved)
EOF

python3 "$work/load.py" "$port" "$connections" "$direction" "$seconds" >"$work/moved" 2>"$work/ready" &
load_pid=$!
pids+=("$load_pid")
until grep -q ready "$work/ready" 2>/dev/null; do
  kill -0 "$load_pid" 2>/dev/null || { cat "$work/ready" >&2; exit 1; }
  sleep 0.05
done
before=$(cpu_ticks "$server_pid")
wait "$load_pid"
after=$(cpu_ticks "$server_pid")
awk -v a="$before" -v b="$after" -v hz="$hz" -v s="$seconds" -v moved="$(cat "$work/moved")" \
  -v n="$connections" -v r="$rate" -v d="$direction" \
  'BEGIN { printf "%d connections %s at --max-rate %s: server CPU %.1f%%, %.0f kB/s in all\n",
           n, d, r, (b - a) / hz / s * 100, moved / s / 1000 }'
