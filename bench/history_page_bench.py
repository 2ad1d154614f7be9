"""The history page's first draw of 100,000 runs in headless chromium, from the performance marks the
page sets: the whole time from asking for the page to the drawn charts, heatmap and table, the
time the runs' answer took to arrive, and the page's own part after it (reading the JSON and
drawing). Goal: the first draw under 1 s. The runs come from the test's stand-in, whose answer is
the server's shape; the page's files from a running brisklane-server.

Usage: python3 bench/history_page_bench.py <server-base> [runs] [loads]
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scripts"))

from headless_chromium import chromium  # noqa: E402
from history_stub_server import HistoryStub, generated_runs  # noqa: E402

DAY_MS = 86400000
PROBES = ["kitchen-pi", "office", "Firefox on Android"]

MARKS = """
const at = (name) => performance.getEntriesByName(name)[0].startTime;
const runs = performance.getEntriesByType('resource').find((e) => e.name.includes('/history/runs'));
return { asked: at('history-asked'), arrived: runs.responseEnd, data: at('history-data'), drawn: at('history-drawn'),
  bytes: runs.encodedBodySize };
"""


def main():
    base = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    loads = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    now_ms = int(time.time() * 1000)
    stub = HistoryStub(base, PROBES, generated_runs(count, now_ms - 7 * DAY_MS + 60000, now_ms - 60000, PROBES))
    rows = []
    with tempfile.TemporaryDirectory() as profile:
        driver = chromium(profile)
        try:
            driver.set_window_size(1280, 900)
            for _ in range(loads + 1):
                driver.get(stub.base + "/history")
                deadline = time.monotonic() + 60
                while not driver.execute_script("return performance.getEntriesByName('history-drawn').length > 0;"):
                    if time.monotonic() > deadline:
                        sys.exit("the page never drew the runs")
                    time.sleep(0.05)
                rows.append(driver.execute_script(MARKS))
        finally:
            driver.quit()
            stub.close()
    rows = rows[1:]  # the first load fills the browser's caches of the page's files
    median = lambda key: statistics.median(key(row) for row in rows)
    print(f"{count} runs ({rows[0]['bytes'] / 1e6:.1f} MB of JSON), median of {loads} loads:")
    print(f"  first draw after asking for the page  {median(lambda r: r['drawn']):7.0f} ms (goal: under 1000 ms)")
    print(f"  the runs' answer (the stand-in's)     {median(lambda r: r['arrived'] - r['asked']):7.0f} ms")
    print(f"  the page's own work after it arrived  {median(lambda r: r['drawn'] - r['arrived']):7.0f} ms")
    print(f"    of which drawing (after the read)   {median(lambda r: r['drawn'] - r['data']):7.0f} ms")


main()
