"""The tables of bench/responsiveness.sh from the raw outputs of one profile's lab session.

    responsiveness_report.py DIR RUNS DOWN-LIMIT UP-LIMIT
    responsiveness_report.py --compare BLOATED-DIR LEAN-DIR RUNS
"""
import json
import statistics
import sys


def trimmed_mean(samples):
    """The stage's own aggregation: the mean of the lowest 95%."""
    kept = sorted(samples)[: len(samples) - len(samples) * 5 // 100]
    return statistics.fmean(kept) if kept else None


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def iperf_mbps(path):
    result = load(path)
    try:
        return result["end"]["sum_received"]["bits_per_second"] / 1e6
    except (KeyError, TypeError):
        return None


def truth(path):
    """(connect TM, first byte TM, per round trip, probes) of the fresh-connection probes."""
    connect, first_byte = [], []
    try:
        with open(path) as f:
            for line in f:
                c, t = map(float, line.split()[-2:])
                connect.append(c)
                first_byte.append(t)
    except OSError:
        pass
    if not connect:
        return None
    c, t = trimmed_mean(connect), trimmed_mean(first_byte)
    return c, t, (c + t) / 2, len(connect)


def router_window(directory, direction, rate_mbit):
    """(link use in %, mean queue in ms) of the bottleneck in `direction` during its ground truth."""
    try:
        with open(f"{directory}/window_{direction}") as f:
            start, end = map(float, f.read().split())
        rows = []
        with open(f"{directory}/router") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 5:
                    rows.append(tuple(map(float, parts)))
    except (OSError, ValueError):
        return None
    sent, backlog = (1, 2) if direction == "down" else (3, 4)
    inside = [r for r in rows if start <= r[0] <= end]
    if len(inside) < 2:
        return None
    seconds = inside[-1][0] - inside[0][0]
    use = (inside[-1][sent] - inside[0][sent]) * 8 / seconds / (rate_mbit * 1e6) * 100
    queue = statistics.fmean(r[backlog] for r in inside) * 8 / (rate_mbit * 1e6) * 1000
    return use, queue


def fmt(value, digits=1):
    return "n/a" if value is None else f"{value:.{digits}f}"


def mark(value, goal_ok):
    return "" if value is None else (" ok" if goal_ok else " MISS")


def report(directory, runs, limits, rates):
    with open(f"{directory}/title") as f:
        print(f.read().strip())
    with open(f"{directory}/load") as f:
        print("  " + f.read().strip().replace("\n", "; "))
    without = [load(f"{directory}/without{i}.json") for i in range(1, runs + 1)]
    with_stage = [load(f"{directory}/with{i}.json") for i in range(1, runs + 1)]

    print("  capacity, Mbit/s of payload (connections)   goal: >= 95% of the limit")
    print(f"    {'':5} {'limit':>7}  {'stage, each run':<28} {'iperf3 -P n':>13}  {'single connection, each run'}")
    for key, limit in zip(("download", "upload"), limits):
        stage = [(r.get(f"{key}_capacity_mbps"), r.get(f"{key}_connections")) for r in with_stage]
        stage_text = ", ".join(f"{fmt(c)} ({n})" + ("" if c is None or c >= 0.95 * limit else "<")
                               for c, n in stage)
        iperf = iperf_mbps(f"{directory}/iperf_{'down' if key == 'download' else 'up'}.json")
        streams = stage[-1][1]
        single = ", ".join(fmt(r.get(f"{key}_mbps"), 2) for r in without + with_stage)
        print(f"    {key[:4]:5} {limit:7.2f}  {stage_text:<28} {fmt(iperf) + f' ({streams})':>13}  {single}")

    print("  working latency, ms per round trip   goal: within 15% of the ground truth")
    idle = truth(f"{directory}/truth_idle.txt")
    if idle:
        print(f"    idle: curl connect {idle[0]:.1f}, first byte {idle[1]:.1f} (of {idle[3]}); "
              f"the run's latency {', '.join(fmt(r.get('latency_ms'), 1) for r in without)}")
    for key, short in (("download", "down"), ("upload", "up")):
        gt = truth(f"{directory}/truth_{short}.txt")
        stage = [r.get(f"{key}_working_latency_ms") for r in with_stage]
        if gt is None:
            print(f"    {short:5} no ground truth; stage {', '.join(fmt(s) for s in stage)}")
            continue
        parts = []
        for s in stage:
            if s is None:
                parts.append("n/a")
                continue
            off = (s - gt[2]) / gt[2] * 100
            parts.append(f"{s:.1f} ({off:+.0f}%{'' if abs(off) <= 15 else ' MISS'})")
        rpm = [fmt(r.get(f"{key}_rpm"), 0) + " " + str(r.get(f"{key}_rpm_confidence", "")) for r in with_stage]
        print(f"    {short:5} truth {gt[2]:6.1f} (connect {gt[0]:.1f}, first byte {gt[1]:.1f}, "
              f"{gt[3]} probes)  stage {', '.join(parts)}  RPM {', '.join(rpm)}")
        router = router_window(directory, short, rates[0 if short == "down" else 1])
        if router:
            print(f"          while the truth was probed the loads used {router[0]:.0f}% of the shaped rate;"
                  f" mean queue {router[1]:.0f} ms")

    print("  the run's six results without the stage / with it (each run; change of the medians)   goal: within 1%")
    for key in ("latency_ms", "jitter_ms", "download_mbps", "upload_mbps", "download_bytes", "upload_bytes"):
        a = [r[key] for r in without if r.get(key) is not None]
        b = [r[key] for r in with_stage if r.get(key) is not None]
        if not a or not b:
            print(f"    {key:15} missing")
            continue
        ma, mb = statistics.median(a), statistics.median(b)
        change = (mb - ma) / ma * 100 if ma else 0.0
        # Run to run on the same side, for scale: the stage runs after the six, so only the
        # path's and the machine's own spread can move them.
        spread = max((max(v) - min(v)) / statistics.median(v) * 100 if statistics.median(v) else 0.0
                     for v in (a, b))
        big = key.endswith("bytes")
        text = lambda values: ", ".join(f"{v / 1e6:.1f}M" if big else f"{v:.2f}" for v in values)
        print(f"    {key:15} {text(a):>22} / {text(b):<22} {change:+6.2f}%  (spread within a side {spread:.1f}%)")
    print()


def compare(bloated, lean, runs):
    def rpms(directory):
        return [load(f"{directory}/with{i}.json").get("upload_rpm") for i in range(1, runs + 1)]

    b, l = [v for v in rpms(bloated) if v], [v for v in rpms(lean) if v]
    if not b or not l:
        print("upload RPM bloated against lean: missing")
        return
    ratio = statistics.median(l) / statistics.median(b)
    print(f"upload RPM, bloated {', '.join(f'{v:.0f}' for v in b)} against lean {', '.join(f'{v:.0f}' for v in l)}:"
          f" {ratio:.2f}x apart (goal: at least 2x){'' if ratio >= 2 else ' MISS'}")


if __name__ == "__main__":
    if sys.argv[1] == "--compare":
        compare(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        report(sys.argv[1], int(sys.argv[2]), (float(sys.argv[3]), float(sys.argv[4])),
               (float(sys.argv[5]), float(sys.argv[6])))
