"""One run of the server's page in a headless browser, for the benches: prints the run's status and
results, and the upload's rate as the page's own clock would give it (from each send to the
answer's head), beside the page's figure, which the browser's network side times.

Usage: page_run.py <chromium|firefox> <server-base> <seconds> <tests/scripts folder>
"""

import json
import sys
import time

sys.path.insert(0, sys.argv[4])
from page_browsers import browser  # noqa: E402

# Every upload's send() and the browser's timing entry of it, for the send-timed figure.
WATCH_UPLOADS = r"""
window.benchUploads = { sends: [], entries: [] };
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) if (new URL(e.name).pathname === '/__up') window.benchUploads.entries.push(e.toJSON());
}).observe({ type: 'resource' });
const send = XMLHttpRequest.prototype.send;
XMLHttpRequest.prototype.send = function (body) {
  window.benchUploads.sends.push({ at: performance.now(), size: body ? body.size : 0 });
  return send.call(this, body);
};
"""


def percentile(values, share):
    values = sorted(values)
    if not values:
        return None
    at = (len(values) - 1) * share
    low = int(at)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (at - low)


def send_timed_rate(uploads):
    """The uploads' rate timed from send() to the answer's head, as the page timed them before, with
    the page's other rules: samples under 10 ms left out, and those of requests ten times smaller
    than the largest counted at most at the rate the larger ones sustained."""
    samples = []
    for sent in uploads["sends"]:
        later = [e for e in uploads["entries"] if e["startTime"] >= sent["at"] - 1 and e["responseStart"] > 0]
        if not later:
            continue
        ms = min(later, key=lambda e: e["startTime"])["responseStart"] - sent["at"]
        if ms >= 10:
            samples.append((sent["size"], ms))
    if not samples:
        return None
    largest = max(size for size, _ in samples)
    large = [(size, ms) for size, ms in samples if size * 10 > largest]
    sustained = sum(size for size, _ in large) * 8 / (sum(ms for _, ms in large) * 1000)
    rates = [size * 8 / (ms * 1000) for size, ms in samples]
    rates = [rate if size * 10 > largest else min(rate, sustained) for rate, (size, _) in zip(rates, samples)]
    return percentile(rates, 0.9)


def main():
    engine, base, seconds = sys.argv[1], sys.argv[2], sys.argv[3]
    with browser(engine) as driver:
        driver.get(base + "/")
        driver.execute_script(WATCH_UPLOADS)
        driver.execute_script("const d = document.getElementById('duration'); d.value = arguments[0];"
                              "d.dispatchEvent(new Event('input'));", seconds)
        driver.find_element("id", "start").click()
        deadline = time.monotonic() + 60 + 3 * int(seconds)
        status = ""
        while time.monotonic() < deadline:
            status = driver.execute_script("return document.getElementById('status').textContent;")
            if status == "Done" or status.startswith("Error"):
                break
            time.sleep(0.2)
        results = driver.execute_script("return document.body.dataset.results;")
        uploads = driver.execute_script("return window.benchUploads;")
        print(json.dumps({"status": status, "results": json.loads(results) if results else None,
                          "upload_from_send": send_timed_rate(uploads)}))


main()
