"""The history page's first draw of 100,000 runs in headless chromium, from the performance marks the
page sets: the whole time from asking for the page to the drawn charts, heatmap and table, the time
the server took to answer the runs, and the page's own part after the answer (reading the JSON and
drawing). Goal: the first draw under 1 s. The runs are imported into a fresh history with
brisklane-cli and served by brisklane-server --history-public.

Usage: python3 bench/history_page_bench.py <build-dir> [runs] [loads]
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scripts"))

from history_stub_server import PROBES, export_line, generated_runs  # noqa: E402
from page_browsers import browser  # noqa: E402

DAY_MS = 86400000

MARKS = """
const at = (name) => performance.getEntriesByName(name)[0].startTime;
const runs = performance.getEntriesByType('resource').find((e) => e.name.includes('/history/runs'));
return { asked: at('history-asked'), first: runs.responseStart, arrived: runs.responseEnd, data: at('history-data'),
  drawn: at('history-drawn'), bytes: runs.encodedBodySize };
"""


def serve_history(build, folder, count):
    """A server on 127.0.0.1 with `count` runs of the last week; its process and base URL."""
    now_ms = int(time.time() * 1000)
    lines = os.path.join(folder, "runs.jsonl")
    with open(lines, "w") as out:
        for number, run in enumerate(generated_runs(count, now_ms - 7 * DAY_MS + 60000, now_ms - 60000, PROBES), 1):
            out.write(export_line(run, PROBES, number) + "\n")
    history = os.path.join(folder, "history.sqlite3")
    subprocess.run([os.path.join(build, "brisklane-cli"), "history", "--history", history, "import", lines],
                   check=True, stdout=subprocess.DEVNULL)
    server = subprocess.Popen([os.path.join(build, "brisklane-server"), "--listen", "127.0.0.1:0", "--history",
                               history, "--history-public"], stdout=subprocess.PIPE, text=True)
    for line in server.stdout:
        found = re.search(r"http://127\.0\.0\.1:[0-9]+", line)
        if found:
            return server, found.group(0)
    sys.exit("brisklane-server did not start")


def first_draws(base, loads):
    rows = []
    with browser("chromium") as driver:
        driver.set_window_size(1280, 900)
        for _ in range(loads + 1):
            driver.get(base + "/history")
            deadline = time.monotonic() + 60
            while not driver.execute_script("return performance.getEntriesByName('history-drawn').length > 0;"):
                if time.monotonic() > deadline:
                    sys.exit("the page never drew the runs")
                time.sleep(0.05)
            rows.append(driver.execute_script(MARKS))
    return rows[1:]  # the first load fills the browser's caches of the page's files


def main():
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    loads = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as folder:
        server, base = serve_history(build, folder, count)
        try:
            rows = first_draws(base, loads)
        finally:
            server.terminate()
            server.wait()
    median = lambda key: statistics.median(key(row) for row in rows)
    print(f"{count} runs ({rows[0]['bytes'] / 1e6:.1f} MB of JSON), median of {loads} loads:")
    print(f"  first draw after asking for the page  {median(lambda r: r['drawn']):7.0f} ms (goal: under 1000 ms)")
    print(f"  the page's modules, until it asks     {median(lambda r: r['asked']):7.0f} ms")
    print(f"  the server, until the answer's head   {median(lambda r: r['first'] - r['asked']):7.0f} ms")
    print(f"  the answer's body                     {median(lambda r: r['arrived'] - r['first']):7.0f} ms")
    print(f"  the page's own work after it arrived  {median(lambda r: r['drawn'] - r['arrived']):7.0f} ms")
    print(f"    of which drawing (after the read)   {median(lambda r: r['drawn'] - r['data']):7.0f} ms")


main()
