"""Drives the server's speed-test page in headless chromium; run by browser_page.sh.

Usage: browser_page.py <server-base> <server-to-lose-base> <pid-of-that-server> <artefact-dir>
                       <https-server-base or -> <a home without the test authority>
"""

import os
import re
import signal
import sys
import tempfile
import time

from selenium.common.exceptions import InsecureCertificateException

from headless_chromium import chromium

RATE = r"(0|[1-9][0-9]*)\.[0-9]{2} Mbps"
LATENCY = r"(0|[1-9][0-9]*) ms"
BYTES = r"(0|[1-9][0-9]*)\.[0-9] MB|(0|[1-9][0-9]*)\.[0-9]{2} GB"
SUMMARY = rf"Jitter: (0|[1-9][0-9]*)\.[0-9] ms  \u00b7  Data moved: ({BYTES}) down / ({BYTES}) up"

failures = []


def check(case, ok, what):
    if not ok:
        failures.append(f"[{case}] {what}")
        print(f"FAIL [{case}]: {what}", file=sys.stderr)


def text(driver, element_id):
    return driver.execute_script(f"return document.getElementById('{element_id}').textContent;")


def wait_for(driver, condition, seconds):
    """Polls `condition(driver)` until it is true or `seconds` have passed; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition(driver)
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def start_run(driver, base, seconds):
    driver.get(base + "/")
    driver.execute_script(
        "const d = document.getElementById('duration'); d.value = arguments[0];"
        "d.dispatchEvent(new Event('input'));", str(seconds))
    check("page", text(driver, "duration-value") == str(seconds), "the duration control did not take the value")
    driver.find_element("id", "start").click()


def status_is_final(driver):
    status = text(driver, "status")
    return status if status in ("Done", "Cancelled") or status.startswith("Error: ") else None


def full_run(driver, base, seconds, case):
    start_run(driver, base, seconds)
    # Latency takes over a second, and each phase its budget at most; the rest is margin.
    status = wait_for(driver, status_is_final, 1 + 2 * seconds + 60)
    check(case, status == "Done", f"status at the end is {status!r}")
    values = {name: text(driver, name) for name in ("latency", "download", "upload", "summary", "rate", "detail")}
    print(case, values)
    check(case, re.fullmatch(LATENCY, values["latency"]), f"latency {values['latency']!r}")
    check(case, re.fullmatch(RATE, values["download"]), f"download {values['download']!r}")
    check(case, re.fullmatch(RATE, values["upload"]), f"upload {values['upload']!r}")
    check(case, re.fullmatch(SUMMARY, values["summary"]), f"summary {values['summary']!r}")
    check(case, values["download"] != "0.00 Mbps" and values["upload"] != "0.00 Mbps", "a rate of zero")
    check(case, text(driver, "phase") == "Upload phase", f"phase line {text(driver, 'phase')!r}")
    check(case, re.fullmatch(rf"({BYTES}) in [0-9]+\.[0-9]s", values["detail"]), f"detail {values['detail']!r}")
    check(case, driver.find_element("id", "start").is_enabled(), "Start is not enabled again")


# The program's number formats, as the page's own functions write them: an exact half goes to the
# even digit, and the byte unit is chosen before rounding.
FORMATS = [
    ("formatLatency", 12.5, "12 ms"), ("formatLatency", 13.5, "14 ms"), ("formatLatency", 0.4, "0 ms"),
    ("formatRate", 0, "0.00 Mbps"), ("formatRate", 12.125, "12.12 Mbps"), ("formatRate", 12.375, "12.38 Mbps"),
    ("formatRate", 1234.5, "1234.50 Mbps"), ("formatJitter", 1.25, "1.2"), ("formatJitter", 0, "0.0"),
    ("formatBytes", 0, "0.0 MB"), ("formatBytes", 262144, "0.2 MB"), ("formatBytes", 1073741823, "1024.0 MB"),
    ("formatBytes", 1073741824, "1.00 GB"), ("formatBytes", 5368709120, "5.00 GB"),
]


# The phase rate as the program takes it: in the upload, a request ten times smaller than the
# largest counts at most at what the larger ones sustained (a shaper's burst lifts only small ones);
# the download's samples count as they are. Rows: phase, (bytes, ms) per request, rate.
RATES = [
    ("Upload", [(100000, 40), (1000000, 800)], 10.0),
    ("Upload", [(100001, 40), (1000000, 800)], 19.00018),
    ("Download", [(100000, 40), (1000000, 800)], 19.0),
]


# The upload bodies are the payload repeated and cut to size; a body is read back whole and
# compared with the payload it was built from.
BODIES = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const payload = makePayload();
  const schedule = [[1, 1], [PAYLOAD_BYTES, 1], [2 * PAYLOAD_BYTES + 12345, 1]];
  const bodyOf = uploadBodies(payload, schedule);
  const wrong = [];
  for (const [size] of schedule) {
    const body = new Uint8Array(await bodyOf(size).arrayBuffer());
    if (body.length !== size) wrong.push(`${size}: ${body.length} bytes`);
    else if (body.some((byte, i) => byte !== payload[i % PAYLOAD_BYTES])) wrong.push(`${size}: other bytes`);
  }
  done(wrong);
})();
"""

# A body is read whole whether the browser's stream of it is a byte stream (read into the phase's
# one buffer) or one of ready-made chunks; a read that fails takes the buffer with it, and the
# next body still reads whole.
READS = r"""
const done = arguments[arguments.length - 1];
const chunks = [new Uint8Array(700000).fill(1), new Uint8Array(1500000).fill(2), new Uint8Array(3).fill(3)];
const streams = {
  failing: () => new ReadableStream({ type: 'bytes', pull(c) { c.error(new Error('gone')); } }),
  // A byte source that closes while a read waits answers that read with nothing.
  bytes: () => {
    let i = 0;
    return new ReadableStream({ type: 'bytes', pull(c) {
      if (i < chunks.length) return c.enqueue(chunks[i++].slice());
      c.close();
      if (c.byobRequest) c.byobRequest.respond(0);
    } });
  },
  chunks: () => { let i = 0; return new ReadableStream({ pull(c) { if (i < chunks.length) c.enqueue(chunks[i++].slice()); else c.close(); } }); },
};
(async () => {
  const got = {};
  const buffer = { current: new ArrayBuffer(READ_BYTES) };
  for (const [name, make] of Object.entries(streams)) {
    const { read } = bodyReader(make(), buffer);
    let total = 0;
    let sum = 0;
    try {
      for (;;) {
        const chunk = await read();
        if (chunk.done) break;
        total += chunk.value.byteLength;
        for (const byte of chunk.value) sum += byte;
      }
      got[name] = [total, sum];
    } catch (error) {
      got[name] = String(error.message);
    }
  }
  done(got);
})();
"""


def stop_during(driver, base, seconds, phase_status, case):
    """Stops a run once its status reads `phase_status`: idle again promptly, with no results."""
    start_run(driver, base, seconds)
    check(case, wait_for(driver, lambda d: text(d, "status") == phase_status, 30), f"never {phase_status!r}")
    stopped_at = time.monotonic()
    driver.find_element("id", "stop").click()
    status = wait_for(driver, status_is_final, 10)
    check(case, status == "Cancelled", f"status after Stop is {status!r}")
    check(case, time.monotonic() - stopped_at < 5, "Stop took 5 s or more")
    check(case, driver.find_element("id", "start").is_enabled(), "Start is not enabled again")
    check(case, not driver.find_element("id", "results").is_displayed(), "results after a stopped run")


def check_formats(driver, base):
    driver.get(base + "/")
    for name, value, expected in FORMATS:
        got = driver.execute_script(f"return {name}(arguments[0]);", value)
        check("formats", got == expected, f"{name}({value}) is {got!r}, expected {expected!r}")
    for phase, requests, expected in RATES:
        got = driver.execute_script(
            "const meter = new PhaseMeter(arguments[0], 10, () => {});"
            "for (const [bytes, ms] of arguments[1]) meter.record(bytes, ms);"
            "return meter.rate();", phase, requests)
        check("rates", abs(got - expected) < 1e-6, f"{phase} {requests} rate {got}, expected {expected}")
    wrong = driver.execute_async_script(BODIES)
    check("upload bodies", not wrong, f"bodies not the payload repeated: {wrong}")
    whole = [2200003, 700000 + 3000000 + 9]
    reads = driver.execute_async_script(READS)
    expected = {"failing": "gone", "bytes": whole, "chunks": whole}
    check("body reads", reads == expected, f"reads gave {reads}, expected {expected}")


def https_run(driver, base):
    """A short run from the https server, whose authority this chromium trusts: a secure context
    that names its own https URLs."""
    driver.get(base + "/")
    opened = driver.execute_script("return document.getElementById('start') !== null;")
    check("https run", opened, f"the page did not open: {driver.title!r}")
    if not opened:
        return
    check("https run", driver.execute_script("return window.isSecureContext;"), "not a secure context")
    urls = driver.execute_script("return document.querySelector('.urls').textContent;")
    check("https run", base + "/__down" in urls and "http:" not in urls, f"URLs named: {urls!r}")
    full_run(driver, base, 5, "https run")


def untrusted(base, home):
    """A chromium without the test authority in its home does not open the page."""
    with tempfile.TemporaryDirectory() as profile:
        driver = chromium(profile, home)
        try:
            try:
                driver.get(base + "/")
                refused = driver.execute_script("return document.getElementById('start') === null;")
            except InsecureCertificateException:
                refused = True
            check("untrusted https", refused, "the page opened with a certificate from no trusted authority")
        finally:
            driver.quit()


def main():
    base, lost_base, lost_pid, artefacts = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    https_base, untrusting_home = sys.argv[5], sys.argv[6]
    with tempfile.TemporaryDirectory() as profile:
        driver = chromium(profile)
        try:
            driver.set_window_size(1280, 900)
            check_formats(driver, base)
            full_run(driver, base, 5, "desktop run")
            errors = [entry["message"] for entry in driver.get_log("browser")]
            check("console", not errors, f"errors in the console: {errors}")

            stop_during(driver, base, 30, "Testing download...", "stop")
            # The paced server keeps an upload body going out: the request is abandoned at once.
            stop_during(driver, lost_base, 5, "Testing upload...", "stop in upload")

            # The server goes away mid-run: the page says so instead of hanging.
            start_run(driver, lost_base, 30)
            check("server lost", wait_for(driver, lambda d: text(d, "status") == "Testing download...", 20),
                  "the download never started")
            os.kill(lost_pid, signal.SIGKILL)
            status = wait_for(driver, status_is_final, 40)
            check("server lost", status is not None and status.startswith("Error: "), f"status is {status!r}")
            check("server lost", driver.find_element("id", "start").is_enabled(), "Start is not enabled again")

            # A default run on a phone-sized screen, kept as a picture.
            driver.set_window_size(360, 740)
            full_run(driver, base, 10, "phone run")
            width = driver.execute_script("return document.documentElement.scrollWidth;")
            inner = driver.execute_script("return window.innerWidth;")
            check("phone run", width <= inner, f"the page is {width} px wide in a {inner} px window")
            driver.save_screenshot(os.path.join(artefacts, "browser_page_phone.png"))

            if https_base != "-":
                driver.set_window_size(1280, 900)
                https_run(driver, https_base)
        finally:
            driver.quit()
    if https_base != "-":
        untrusted(https_base, untrusting_home)
    if failures:
        print(f"{len(failures)} browser page check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("browser page checks passed")


main()
