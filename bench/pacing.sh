#!/usr/bin/env bash
# brisklane-server's --max-rate as its clients see it, on loopback:
#   - curl's own rate (from the request's start to the body's last byte, or to our answer for an
#     upload) for one download and one upload of each size from 10 kB to 1 GB, at --max-rate 200;
#   - an upload's bytes as the sending client counts them (what our kernel has acknowledged, which
#     our command line counts when a deadline cuts an upload) against the pace at every moment,
#     at --max-rate 20 and 200: the most they led the pace, in percent, after the first 50 ms;
#   - full brisklane-cli runs at --max-rate 20, 200 and 1000: the download and upload figures.
# Goal: no figure above its cap by more than 2%, and the command line's within 3% of it.
#   bash bench/pacing.sh [build-dir]      (default: build/release)
# SIZES (bytes, space-separated) and RATES (megabits per second) replace the lists below; the
# largest sizes take 40 s each way at 200 Mbit/s.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
# shellcheck source=../tests/scripts/script_lib.bash
source "$root/tests/scripts/script_lib.bash"
require "$build/brisklane-server" "$build/brisklane-cli" curl python3

sizes=(${SIZES:-10000 100000 1000000 10000000 100000000 1000000000})
rates=(${RATES:-20 200 1000})
curl_rate=200

begin_work

# A figure in Mbit/s and how far it is over the cap, in percent (negative when under).
row() {
  awk -v what="$1" -v mbps="$2" -v cap="$3" \
    'BEGIN { printf "%-22s %10.2f Mbit/s  %+7.2f%%\n", what, mbps, (mbps / cap - 1) * 100 }'
}

start_brisklane_server "$build/brisklane-server" --max-rate "$curl_rate"
pids+=("$server_pid")
echo "curl against --max-rate $curl_rate"
for size in "${sizes[@]}"; do
  # Zeros read from a sparse file: the disk plays no part.
  truncate -s "$size" "$work/upload.bin"
  down=$(curl -sS -o /dev/null -w '%{speed_download}' "$server_base/__down?bytes=$size")
  up=$(curl -sS -o /dev/null -w '%{speed_upload}' -H 'content-type: application/octet-stream' \
    --data-binary "@$work/upload.bin" "$server_base/__up")
  row "download $size" "$(awk -v b="$down" 'BEGIN { print b * 8 / 1e6 }')" "$curl_rate"
  row "upload $size" "$(awk -v b="$up" 'BEGIN { print b * 8 / 1e6 }')" "$curl_rate"
done
rm -f "$work/upload.bin"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true

# The client's count: bytes written less those its kernel still holds unacknowledged (SIOCOUTQ).
cat >"$work/acknowledged.py" <<'EOF'
import fcntl, socket, struct, sys, time
port, rate, size = int(sys.argv[1]), float(sys.argv[2]) * 1e6 / 8, int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"POST /__up HTTP/1.1\r\nHost: x\r\ncontent-length: {size}\r\n\r\n".encode())
started = time.monotonic()
s.setblocking(False)
written, lead, lead_at, chunk = 0, float("-inf"), 0.0, b"u" * 65536
while True:
    if written < size:
        try:
            written += s.send(chunk[: min(len(chunk), size - written)])
        except BlockingIOError:
            pass
    unacknowledged = struct.unpack("i", fcntl.ioctl(s.fileno(), 0x5411, b"\0" * 4))[0]
    acknowledged, now = written - unacknowledged, time.monotonic() - started
    if now > 0.05 and acknowledged / (rate * now) - 1 > lead:
        lead, lead_at = acknowledged / (rate * now) - 1, now
    if acknowledged >= size:
        break
    time.sleep(0.0005)
print(f"upload {size} at {sys.argv[2]}: at most {lead * 100:+.2f}% of the pace ({lead_at * 1000:.0f} ms in)")
EOF
for rate in 20 200; do
  start_brisklane_server "$build/brisklane-server" --max-rate "$rate"
  pids+=("$server_pid")
  python3 "$work/acknowledged.py" "${server_base##*:}" "$rate" $((rate * 250000))
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
done

for rate in "${rates[@]}"; do
  start_brisklane_server "$build/brisklane-server" --max-rate "$rate"
  pids+=("$server_pid")
  "$build/brisklane-cli" --json --download-url "$server_base/__down" --upload-url "$server_base/__up" \
    >"$work/run.json"
  echo "brisklane-cli against --max-rate $rate"
  for figure in download upload; do
    row "$figure" "$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['${figure}_mbps'])" \
      "$work/run.json")" "$rate"
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
done
