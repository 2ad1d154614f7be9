#!/usr/bin/env bash
# The responsiveness stage's upload over a bloated uplink that drops at its full queue, as a home
# router's does: no second of the stage reads more than the link carries, and its capacity reads
# what the link carries. After a drop the server's acknowledgement point stands still for a round
# trip of the queue while it reports the rest selectively; a count from the acknowledgement point
# alone reads those seconds low and the next ones high, well past the link's rate.
# Three network namespaces this script makes: client, router, server; the router's token bucket
# is the bottleneck, as on a real link (on the sending host the queue would stay short).
# Usage: bash lossy_uplink.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: lossy_uplink.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
server=$build/brisklane-server
cli=$build/brisklane-cli
require "$server" "$cli" /usr/bin/python3

up_mbit=20
# Payload share of a full frame: 1448 bytes of data in 1514 on the wire (TCP time stamps on).
payload_limit=$(/usr/bin/python3 -c "print(round($up_mbit * 1448 / 1514, 2))")

begin_work
have_tools ip tc || exit 0
[ "$(id -u)" -eq 0 ] || { skip_or_fail "the lossy uplink: making network namespaces needs root"; exit 0; }

# Names of this run's own, so that runs side by side do not meet.
client=bl-cli-$$ router=bl-rtr-$$ far=bl-srv-$$
at_exit "ip netns del $client 2>/dev/null; ip netns del $router 2>/dev/null; ip netns del $far 2>/dev/null"
make_path() {
  local ns
  for ns in "$client" "$router" "$far"; do ip netns add "$ns" && ip -n "$ns" link set lo up; done
  ip -n "$client" link add eth0 type veth peer name toclient netns "$router"
  ip -n "$far" link add eth0 type veth peer name toserver netns "$router"
  ip -n "$client" addr add 10.77.1.2/24 dev eth0
  ip -n "$client" link set eth0 up
  ip -n "$client" route add default via 10.77.1.1
  ip -n "$far" addr add 10.77.2.1/24 dev eth0
  ip -n "$far" link set eth0 up
  ip -n "$far" route add default via 10.77.2.2
  ip -n "$router" addr add 10.77.1.1/24 dev toclient
  ip -n "$router" addr add 10.77.2.2/24 dev toserver
  ip -n "$router" link set toclient up
  ip -n "$router" link set toserver up
  ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
  # Loss-based congestion control, as most senders run, fills the queue until it drops; one that
  # paces itself (a system's default may be such) would seldom fill it. Reno is the one every
  # namespace may choose.
  ip netns exec "$client" sysctl -qw net.ipv4.tcp_congestion_control=reno
  # Up: a 600 ms tail-drop queue. Down: a lean queue, so that the download direction is quick.
  tc -n "$router" qdisc add dev toserver root tbf rate "${up_mbit}mbit" burst 16kb latency 600ms
  tc -n "$router" qdisc add dev toclient root tbf rate 40mbit burst 16kb latency 5ms
}
if ! make_path 2>"$work/path-err"; then
  skip_or_fail "the lossy uplink: the network namespaces could not be made: $(head -c 300 "$work/path-err")"
  exit 0
fi

server_launcher=(ip netns exec "$far")
server_address=10.77.2.1
start_brisklane_server "$server" || exit 1
pids+=("$server_pid")

echo "-- the upload over a bloated, dropping uplink of $up_mbit Mbit/s"
status=0
ip netns exec "$client" "$cli" --download-url "$server_base/__down" --upload-url "$server_base/__up" \
  --responsiveness-only --responsiveness-time 10 --json --progress-json >"$work/out" 2>"$work/progress" \
  || status=$?
[ "$status" -eq 0 ] || { echo "brisklane-cli ended with $status: $(head -c 500 "$work/progress")" >&2; exit 1; }

# Every second of the upload against the link, and the capacity it reported; the first seconds
# fill the queue and read low, so only an upper bound holds for them all.
report=$(/usr/bin/python3 - "$work/progress" "$work/out" "$payload_limit" <<'PY'
import json, sys
progress, out, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
lines = [json.loads(l) for l in open(progress) if l.startswith("{")]
upload = [l for l in lines if l.get("phase") == "Responsiveness" and l.get("direction") == "Upload"]
capacity = json.load(open(out))["upload_capacity_mbps"]
print("seconds:", " ".join(f"{l['interval_mbps']:.1f}" for l in upload), f"capacity: {capacity:.2f}",
      f"limit: {limit:.2f}")
problems = []
if len(upload) < 4:
    problems.append(f"only {len(upload)} seconds of upload")
for l in upload:
    if l["interval_mbps"] > 1.15 * limit:
        problems.append(f"second {l['elapsed_secs']} read {l['interval_mbps']:.1f} Mbit/s")
if not 0.8 * limit <= capacity <= 1.05 * limit:
    problems.append(f"capacity {capacity:.2f} Mbit/s")
for p in problems:
    print("PROBLEM", p)
PY
)
echo "$report"
while read -r problem; do
  failed "lossy uplink" "$problem, over a link that carries $payload_limit Mbit/s of payload"
done < <(grep '^PROBLEM' <<<"$report" | sed 's/^PROBLEM //')

# Without drops at the router the count was never put to the test.
dropped=$(tc -s -n "$router" qdisc show dev toserver | grep -o 'dropped [0-9]*' | head -n1 | cut -d' ' -f2)
echo "the router dropped ${dropped:-no} packets"
[ "${dropped:-0}" -gt 0 ] || failed "lossy uplink" "the router dropped nothing: the path did not test the count"

end_checks "lossy uplink"
