"""Drives the server's speed-test page in a headless browser, chromium or firefox; run by
browser_page.sh.

Usage: browser_page.py <server-base> <server-to-lose-base> <pid-of-that-server> <artefact-dir>
                       <https-server-base or -> <a home without the test authority> <engine>
"""

import os
import re
import signal
import sys
import time

from page_browsers import browser, console_errors, insecure_certificate_errors
from page_checks import check, check_fits_window, failures, text, wait_for
from scripted_page_server import DROP, ScriptedServer, answer

RATE = r"(0|[1-9][0-9]*)\.[0-9]{2} Mbps"
LATENCY = r"(0|[1-9][0-9]*) ms"
BYTES = r"(0|[1-9][0-9]*)\.[0-9] MB|(0|[1-9][0-9]*)\.[0-9]{2} GB"
SUMMARY = rf"Jitter: (0|[1-9][0-9]*)\.[0-9] ms  \u00b7  Data moved: ({BYTES}) down / ({BYTES}) up"

# The page's modules whose parts the checks below call by name.
PAGE_MODULES = ("/format.js", "/requests.js", "/phases.js", "/timings.js", "/result_text.js")


def expose_modules(driver):
    """Puts every export of the page's modules on its window, where the checks' scripts call them;
    an import gives the page's own instances, so a check that replaces a part replaces the page's."""
    failure = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(arguments[0].map((path) => import(path))).then((modules) => {"
        "  for (const module of modules) Object.assign(window, module);"
        "  done(null);"
        "}, (error) => done(String(error)));", list(PAGE_MODULES))
    check("page", failure is None, f"the page's modules did not load: {failure}")


def start_run(driver, base, seconds, prepare=None):
    """Opens the page, sets the duration and presses Start; `prepare`, a script, runs first."""
    driver.get(base + "/")
    if prepare:
        driver.execute_script(prepare)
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
    # The loaded-latency probes ran beside every upload; each upload was still timed by its entry.
    by_page = driver.execute_script("return JSON.parse(document.body.dataset.results).uploadPageClockTimes;")
    check(case, by_page == 0, f"uploads timed by the page's clock: {by_page!r}")
    check_ended_progress(driver, case)
    # The copied line says when, against which server, and each loaded latency as one connection's.
    expose_modules(driver)
    line = driver.execute_script("return copyLine(JSON.parse(document.body.dataset.results));")
    loaded = rf"( \(loaded latency {LATENCY}, one connection\))?"
    expected = (rf"Brisklane, [0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}T[0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}}Z, server {re.escape(base)}: "
                rf"latency {LATENCY}, jitter [0-9]+\.[0-9] ms, download {RATE}{loaded}, upload {RATE}{loaded}, "
                rf"data moved ({BYTES}) down / ({BYTES}) up")
    check(case, re.fullmatch(expected, line), f"copied line {line!r}")


def check_ended_progress(driver, case):
    """After Done or Stop the live figure is drawn small, under the results' own size."""
    size = driver.execute_script("return parseFloat(getComputedStyle(document.getElementById('rate')).fontSize);")
    value = driver.execute_script("return parseFloat(getComputedStyle(document.getElementById('latency')).fontSize);")
    check(case, size < value, f"the ended live figure is {size} px beside results of {value} px")


WORKING_SUMMARY = (rf"Working latency: {LATENCY} down / {LATENCY} up \(idle: {LATENCY}\)  \u00b7  "
                   r"Confidence: (Low|Medium|High) / (Low|Medium|High)")


def stage_run(driver, base, case):
    """A run with the responsiveness stage: the window's row, its verdict first, the idle latency
    beside the working one, and the live figure named as a capacity while the stage runs."""
    start_run(driver, base, 5, prepare="document.getElementById('responsiveness').checked = true;")
    check(case, wait_for(driver, lambda d: text(d, "status") == "Measuring responsiveness (download)...", 60),
          "the stage never started")
    check(case, wait_for(driver, lambda d: text(d, "phase") == "Responsiveness (download): capacity in Mbit/s", 10),
          f"phase line {text(driver, 'phase')!r}")
    status = wait_for(driver, status_is_final, 2 * 12 + 60)
    check(case, status == "Done", f"status at the end is {status!r}")
    values = {name: text(driver, name) for name in (
        "working-word", "working-rpm", "download-capacity", "upload-capacity", "working-summary", "working-verdict")}
    print(case, values)
    check(case, values["working-word"] in ("Good", "Fair", "Poor"), f"word {values['working-word']!r}")
    check(case, re.fullmatch(r"[0-9]+ RPM down / [0-9]+ RPM up", values["working-rpm"]), f"rpm {values['working-rpm']!r}")
    check(case, re.fullmatch(RATE, values["download-capacity"]), f"capacity {values['download-capacity']!r}")
    check(case, re.fullmatch(RATE, values["upload-capacity"]), f"capacity {values['upload-capacity']!r}")
    check(case, re.fullmatch(WORKING_SUMMARY, values["working-summary"]), f"summary {values['working-summary']!r}")
    check(case, values["working-verdict"].endswith("."), f"verdict {values['working-verdict']!r}")
    warning = driver.execute_script("return document.getElementById('working-word').classList.contains('warning');")
    check(case, warning == (values["working-word"] == "Poor"), "Poor and only Poor in the warning colour")
    check_ended_progress(driver, case)


# The program's number formats, as the page's own functions write them: an exact half goes to the
# even digit, and the byte unit is chosen before rounding.
FORMATS = [
    ("formatLatency", 12.5, "12 ms"), ("formatLatency", 13.5, "14 ms"), ("formatLatency", 0.4, "0 ms"),
    ("formatRate", 0, "0.00 Mbps"), ("formatRate", 12.125, "12.12 Mbps"), ("formatRate", 12.375, "12.38 Mbps"),
    ("formatRate", 1234.5, "1234.50 Mbps"), ("formatJitter", 1.25, "1.2"), ("formatJitter", 0, "0.0"),
    ("formatBytes", 0, "0.0 MB"), ("formatBytes", 262144, "0.2 MB"), ("formatBytes", 1073741823, "1024.0 MB"),
    ("formatBytes", 1073741824, "1.00 GB"), ("formatBytes", 5368709120, "5.00 GB"),
]


# The seconds a "retry-after" value asks for, read as the program reads it; null where it gives
# none, and the fallback wait applies.
RETRY_AFTER = [
    (" 7 ", 7), ("\t3\t", 3), ("+5", 5), ("0", 0), ("18446744073709551615", 18446744073709551615),
    ("18446744073709551616", None), ("-5", None), ("5s", None), ("", None), ("+", None), (" ", None),
    ("Wed, 21 Oct 2015 07:28:00 GMT", None), ("5\u00a0", None), ("5\n", None), (None, None),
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


def press_stop(driver, case):
    """Presses Stop: the run ends as cancelled within 5 s and Start is enabled again."""
    stopped_at = time.monotonic()
    driver.find_element("id", "stop").click()
    status = wait_for(driver, status_is_final, 10)
    check(case, status == "Cancelled", f"status after Stop is {status!r}")
    check(case, time.monotonic() - stopped_at < 5, "Stop took 5 s or more")
    check(case, driver.find_element("id", "start").is_enabled(), "Start is not enabled again")


def stop_during(driver, base, seconds, phase_status, case, kept):
    """Stops a run once its status reads `phase_status`: idle again promptly, keeping the figures
    of the stages that finished, as the command line does; `kept` names the rate tiles that show a
    rate, the others read "n/a"."""
    start_run(driver, base, seconds)
    check(case, wait_for(driver, lambda d: text(d, "status") == phase_status, 30), f"never {phase_status!r}")
    press_stop(driver, case)
    check(case, driver.find_element("id", "results").is_displayed(), "no results after a stopped run")
    check(case, re.fullmatch(LATENCY, text(driver, "latency")), f"latency {text(driver, 'latency')!r}")
    for tile in ("download", "upload"):
        shown = text(driver, tile)
        check(case, re.fullmatch(RATE, shown) if tile in kept else shown == "n/a", f"{tile} {shown!r}")
    check_ended_progress(driver, case)


LIMITING = "{} failed: the speed test server is limiting requests (HTTP {}). Wait a minute and try again."


# The waits between a latency probe's attempts, as the program's: a retry-after value where one is
# given, else a fallback that is 1 s at first and doubles after every wait, whatever a retry-after
# asked for in between. Rows: the answers to the probe's first attempts (a 404 follows them), the
# least time between successive attempts, and the run's status at the end.
BACKOFF = [
    ("two 429 without retry-after", [answer(429), answer(429)], [1, 2],
     "Error: Latency check failed: HTTP 404 Not Found"),
    ("retry-after 0, then none", [answer(503, retry_after="0"), answer(503)], [0, 2],
     "Error: Latency check failed: HTTP 404 Not Found"),
    ("retry-after 3", [answer(429, retry_after="3")], [3], "Error: Latency check failed: HTTP 404 Not Found"),
    ("three 503", [answer(503, retry_after="0")] * 3, [0, 0],
     "Error: " + LIMITING.format("Latency check", "503 Service Unavailable")),
]


def check_backoff(driver, scripted):
    for case, answers, least_gaps, final in BACKOFF:
        scripted.script(answers)
        start_run(driver, scripted.base, 5)
        status = wait_for(driver, status_is_final, 30 + sum(least_gaps))
        check(case, status == final, f"status at the end is {status!r}")
        times = scripted.arrivals_when(len(least_gaps) + 2, 0)
        check(case, len(times) == len(least_gaps) + 1, f"{len(times)} attempts")
        # The page hears each answer after the server took its request, and the next request
        # reaches the server after the page's wait: the gap is at least the wait.
        for i, (gap, least) in enumerate(zip([b - a for a, b in zip(times, times[1:])], least_gaps)):
            check(case, gap >= least - 0.02, f"wait {i + 1} took {gap:.3f} s, at least {least} s expected")


# Counts the page's downloads whose answers have reached it, by the browser's timing of them.
COUNT_DOWNLOADS = """
window.answeredDownloads = 0;
new PerformanceObserver((list) => {
  window.answeredDownloads += list.getEntries().filter((e) => new URL(e.name).pathname === '/__down').length;
}).observe({ type: 'resource' });
"""


def stop_during_backoff(driver, scripted):
    """Stop pressed while the page waits out a retry-after: the wait ends at once, the run ends as
    stopped and no attempt follows. The largest value is more than a browser's timer takes."""
    for retry_after in ("3600", "18446744073709551615"):
        case = f"stop in a wait of {retry_after} s"
        scripted.script([answer(503, retry_after=retry_after)])
        start_run(driver, scripted.base, 5, COUNT_DOWNLOADS)
        answered = wait_for(driver, lambda d: d.execute_script("return window.answeredDownloads;") >= 1, 20)
        check(case, answered, "the rate-limited answer never reached the page")
        press_stop(driver, case)
        attempts = len(scripted.arrivals_when(2, 0))
        check(case, attempts == 1, f"{attempts} attempts")


# One download request of 1000 bytes, with the page's timers counted: what it gave, and what it left
# registered with the run and armed once it had ended.
DOWNLOAD_ONCE = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const armed = new Set();
  const [realSet, realClear] = [window.setTimeout, window.clearTimeout];
  window.setTimeout = (work, ms, ...rest) => {
    const id = realSet(() => { armed.delete(id); work(...rest); }, ms);
    armed.add(id);
    return id;
  };
  window.clearTimeout = (id) => { armed.delete(id); realClear(id); };
  const run = new Run(10);
  const meter = new PhaseMeter('Download', 10, () => {});
  let outcome;
  try {
    outcome = { ms: await downloadRequest(run, meter)(1000, performance.now() + 60000), bytes: meter.bytes };
  } catch (text) {
    outcome = { failure: String(text) };
  } finally {
    window.setTimeout = realSet;
    window.clearTimeout = realClear;
  }
  done({ ...outcome, live: run.live.size, timers: armed.size });
})();
"""

# A download attempt that fails takes its Stop handler and its deadline's timer with it, whether the
# request fails or the answer does. Rows: the answers, the answer to every request after them,
# and the failure (a pattern), or None for a download that completes.
FAILED_DOWNLOADS = [
    ("answered 404", [], answer(404), r"Download failed: HTTP 404 Not Found"),
    ("connection dropped", [], DROP,
     r"Download failed: error sending request for url \(http://127\.0\.0\.1:[0-9]+/__down\?bytes=1000&cb=[0-9]+\)"),
    ("rate limited three times", [answer(503, retry_after="0")] * 3, answer(404),
     re.escape(LIMITING.format("Download", "503 Service Unavailable"))),
    ("rate limited, then answered", [answer(429, retry_after="0")], answer(200), None),
]


def check_failed_downloads(driver, scripted):
    driver.get(scripted.base + "/")
    expose_modules(driver)
    for case, answers, then, failure in FAILED_DOWNLOADS:
        scripted.script(answers, then)
        got = driver.execute_async_script(DOWNLOAD_ONCE)
        if failure is None:
            check(case, got.get("bytes") == 1000, f"gave {got}")
        else:
            check(case, re.fullmatch(failure, got.get("failure", "")), f"gave {got}")
        check(case, got["live"] == 0, f"{got['live']} Stop handler(s) left registered")
        check(case, got["timers"] == 0, f"{got['timers']} timer(s) left armed")


# One upload request of 100,000 bytes timed while the page is at its worst: it hears of the answer's
# head 300 ms after the browser's network side did, and the browser's timing buffer is cleared just
# before the page reads the upload's entry (as a loaded-latency probe's end may clear it, in a
# browser that files the entry a task before the load event). With `no entry`, the browser gives
# the page no timing entry for the upload at all.
UPLOAD_ONCE = r"""
const [noEntry, done] = [arguments[0], arguments[arguments.length - 1]];
(async () => {
  const seen = [];
  const timing = new PerformanceObserver((list) => seen.push(...list.getEntries()));
  timing.observe({ type: 'resource' });
  const Real = XMLHttpRequest;
  let created = 0;
  window.XMLHttpRequest = class extends Real {
    constructor() {
      super();
      created = performance.now();
      this.addEventListener('readystatechange', () => {
        if (this.readyState === Real.HEADERS_RECEIVED) for (const until = performance.now() + 300; performance.now() < until;);
        if (this.readyState === Real.DONE) performance.clearResourceTimings();
      });
    }
  };
  let restore = () => {};
  try {
    if (noEntry) {
      const take = timings.take;
      timings.take = () => undefined;
      restore = () => { timings.take = take; };
    }
    const run = new Run(10);
    const meter = new PhaseMeter('Upload', 10, () => {});
    const ms = await uploadRequest(run, meter, makePayload())(100000, performance.now() + 60000);
    seen.push(...timing.takeRecords());
    const entry = seen.filter((e) => new URL(e.name).pathname === '/__up').pop();
    done({ ms, latest: entry.responseStart - created, byPage: meter.pageClockTimes });
  } catch (error) {
    done({ error: String(error) });
  } finally {
    window.XMLHttpRequest = Real;
    restore();
    timing.disconnect();
  }
})();
"""


def check_upload_timing(driver, base):
    driver.get(base + "/")
    expose_modules(driver)
    got = driver.execute_async_script(UPLOAD_ONCE, False)
    case = "upload timed by its entry"
    # The page took its time before the request went out; the clock's grain is a fraction of 1 ms.
    check(case, "ms" in got and got["ms"] <= got["latest"] + 1, f"took {got.get('ms')!r} ms, the entry says "
          f"at most {got.get('latest')!r} ms ({got})")
    check(case, got.get("byPage") == 0, f"the page's clock timed {got.get('byPage')!r} upload(s)")
    got = driver.execute_async_script(UPLOAD_ONCE, True)
    case = "upload without an entry"
    check(case, "ms" in got and got["ms"] >= 300, f"gave {got}")
    check(case, got.get("byPage") == 1, f"the page's clock timed {got.get('byPage')!r} upload(s)")


# An upload cut off by the phase's end after a finished one: its bytes count as moved, but not as a
# rate, since the browser counts as sent what its buffers took, ahead of the link (alone in its
# phase, it would still count). The server is paced, so that the body is still going.
CUT_OFF = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const meter = new PhaseMeter('Upload', 10, () => {});
  meter.record(1000000, 40);
  let failure = null;
  try {
    await uploadRequest(new Run(10), meter, makePayload())(25000000, performance.now() + 500);
  } catch (text) {
    failure = String(text);
  }
  done({ failure, samples: meter.samples.length, bytes: meter.bytes });
})();
"""


def check_cut_off_upload(driver, paced_base):
    driver.get(paced_base + "/")
    expose_modules(driver)
    case = "upload cut off"
    got = driver.execute_async_script(CUT_OFF)
    check(case, got["failure"] == "Phase duration reached", f"gave {got}")
    check(case, got["samples"] == 1 and 0 < got["bytes"] < 25000000, f"gave {got}")


def check_formats(driver, base):
    driver.get(base + "/")
    expose_modules(driver)
    for name, value, expected in FORMATS:
        got = driver.execute_script(f"return {name}(arguments[0]);", value)
        check("formats", got == expected, f"{name}({value}) is {got!r}, expected {expected!r}")
    for value, expected in RETRY_AFTER:
        got = driver.execute_script("return retryAfterSeconds(arguments[0]);", value)
        # The largest value is past what a double holds exactly, on both sides.
        same = got == expected if None in (got, expected) else float(got) == float(expected)
        check("retry-after", same, f"retryAfterSeconds({value!r}) is {got!r}, expected {expected!r}")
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
    """A short run from the https server, whose authority this browser trusts: a secure context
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


def untrusted(engine, base, home):
    """A browser without the test authority in its home does not open the page."""
    with browser(engine, home) as driver:
        try:
            driver.get(base + "/")
            refused = driver.execute_script("return document.getElementById('start') === null;")
        except insecure_certificate_errors():
            refused = True
        check("untrusted https", refused, "the page opened with a certificate from no trusted authority")


def main():
    base, lost_base, lost_pid, artefacts = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    https_base, untrusting_home, engine = sys.argv[5], sys.argv[6], sys.argv[7]
    with browser(engine) as driver:
        driver.set_window_size(1280, 900)
        check_formats(driver, base)
        check_upload_timing(driver, base)
        check_cut_off_upload(driver, lost_base)
        full_run(driver, base, 5, "desktop run")
        stage_run(driver, base, "stage run")
        errors = console_errors(driver)
        check("console", not errors, f"errors in the console: {errors}")

        # After the console's check: the browser reports every refused request there.
        scripted = ScriptedServer(base)
        try:
            check_failed_downloads(driver, scripted)
            stop_during_backoff(driver, scripted)
            check_backoff(driver, scripted)
        finally:
            scripted.close()

        stop_during(driver, base, 30, "Testing download...", "stop", [])
        # The paced server keeps an upload body going out: the request is abandoned at once.
        stop_during(driver, lost_base, 5, "Testing upload...", "stop in upload", ["download"])

        # The server goes away mid-run: the page says so instead of hanging.
        start_run(driver, lost_base, 30)
        check("server lost", wait_for(driver, lambda d: text(d, "status") == "Testing download...", 20),
              "the download never started")
        os.kill(lost_pid, signal.SIGKILL)
        status = wait_for(driver, status_is_final, 40)
        check("server lost", status is not None and status.startswith("Error: "), f"status is {status!r}")
        check("server lost", driver.find_element("id", "start").is_enabled(), "Start is not enabled again")

        # A default run on a phone-sized screen, kept as a picture (in Firefox, whose windows
        # are 500 px wide at least, on the narrowest it makes).
        driver.set_window_size(360, 740)
        full_run(driver, base, 10, "phone run")
        check_fits_window(driver, "phone run")
        picture = "browser_page_phone.png" if engine == "chromium" else f"browser_page_phone_{engine}.png"
        driver.save_screenshot(os.path.join(artefacts, picture))

        if https_base != "-":
            driver.set_window_size(1280, 900)
            https_run(driver, https_base)
    if https_base != "-":
        untrusted(engine, https_base, untrusting_home)
    if failures:
        print(f"{len(failures)} browser page check(s) failed in {engine}", file=sys.stderr)
        sys.exit(1)
    print(f"browser page checks passed in {engine}")


main()
