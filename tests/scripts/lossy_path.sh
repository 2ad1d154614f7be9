#!/usr/bin/env bash
# The responsiveness stage over a bloated path that drops at its full queues, as a home router
# does, both ways: no second of the stage reads more than the link carries, and each direction's
# capacity reads what the link carries. A drop holds back what each end counts first for a round
# trip of the queue, the acknowledgement point at the sender and the bytes in order at the
# receiver, while the rest arrives behind the hole; a count of those alone reads such seconds low
# and the next ones high, well past the link's rate.
# Three network namespaces this script makes: client, router, server; the router's token buckets
# are the bottleneck, as on a real link (on the sending host the queue would stay short).
# Usage: bash lossy_path.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: lossy_path.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
server=$build/brisklane-server
cli=$build/brisklane-cli
require "$server" "$cli" /usr/bin/python3

rate_mbit=20
# Payload share of a full frame: 1448 bytes of data in 1514 on the wire (TCP time stamps on).
payload_limit=$(/usr/bin/python3 -c "print(round($rate_mbit * 1448 / 1514, 2))")

begin_work
have_tools ip tc || exit 0
[ "$(id -u)" -eq 0 ] || { skip_or_fail "the lossy path: making network namespaces needs root"; exit 0; }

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
  ip netns exec "$far" sysctl -qw net.ipv4.tcp_congestion_control=reno
  # A 600 ms tail-drop queue each way.
  tc -n "$router" qdisc add dev toserver root tbf rate "${rate_mbit}mbit" burst 16kb latency 600ms
  tc -n "$router" qdisc add dev toclient root tbf rate "${rate_mbit}mbit" burst 16kb latency 600ms
  # A step above may have failed unnoticed (errexit does not hold in a condition): the path is
  # whole only with both queues and both senders in place.
  [ "$(ip netns exec "$client" sysctl -n net.ipv4.tcp_congestion_control)" = reno ] \
    && [ "$(ip netns exec "$far" sysctl -n net.ipv4.tcp_congestion_control)" = reno ] \
    && tc -n "$router" qdisc show dev toserver | grep -q tbf && tc -n "$router" qdisc show dev toclient | grep -q tbf
}
if ! make_path 2>"$work/path-err"; then
  skip_or_fail "the lossy path: the network namespaces could not be made: $(head -c 300 "$work/path-err")"
  exit 0
fi

server_launcher=(ip netns exec "$far")
server_address=10.77.2.1
start_brisklane_server "$server" || exit 1
pids+=("$server_pid")

echo "-- both directions over a bloated, dropping path of $rate_mbit Mbit/s"
status=0
ip netns exec "$client" "$cli" --download-url "$server_base/__down" --upload-url "$server_base/__up" \
  --responsiveness-only --responsiveness-time 10 --json --progress-json >"$work/out" 2>"$work/progress" \
  || status=$?
[ "$status" -eq 0 ] || { echo "brisklane-cli ended with $status: $(head -c 500 "$work/progress")" >&2; exit 1; }

# Every second of each direction against the link, and the capacity it reported; the first
# seconds fill the queue and read low, so only an upper bound holds for them all.
report=$(/usr/bin/python3 - "$work/progress" "$work/out" "$payload_limit" <<'PY'
import json, sys
progress, out, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
lines = [json.loads(l) for l in open(progress) if l.startswith("{")]
results = json.load(open(out))
for direction in ("Download", "Upload"):
    seconds = [l for l in lines if l.get("phase") == "Responsiveness" and l.get("direction") == direction]
    capacity = results[direction.lower() + "_capacity_mbps"]
    print(f"{direction}: seconds", " ".join(f"{l['interval_mbps']:.1f}" for l in seconds),
          f"capacity {capacity:.2f}")
    if len(seconds) < 4:
        print(f"PROBLEM {direction}: only {len(seconds)} seconds")
    for l in seconds:
        if l["interval_mbps"] > 1.15 * limit:
            print(f"PROBLEM {direction}: second {l['elapsed_secs']} read {l['interval_mbps']:.1f} Mbit/s")
    if not 0.8 * limit <= capacity <= 1.05 * limit:
        print(f"PROBLEM {direction}: capacity {capacity:.2f} Mbit/s")
PY
)
echo "$report"
while read -r problem; do
  failed "lossy path" "$problem, over a link that carries $payload_limit Mbit/s of payload"
done < <(grep '^PROBLEM' <<<"$report" | sed 's/^PROBLEM //')

# Without drops at the router the counts were never put to the test.
for device in toclient toserver; do
  dropped=$(tc -s -n "$router" qdisc show dev "$device" | grep -o 'dropped [0-9]*' | head -n1 | cut -d' ' -f2)
  echo "the router dropped ${dropped:-no} packets towards the ${device#to}"
  [ "${dropped:-0}" -gt 0 ] || failed "lossy path" "nothing dropped towards the ${device#to}: the path did not test the count"
done

end_checks "lossy path"
