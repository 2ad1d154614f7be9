"""Drives the server's history page in headless chromium; run by history_page.sh.

Usage: history_page.py <base of a server with 3000 runs and a read token> <the token>
                       <base of a public server with 100,000 runs> <the runs' now in ms> <artefact-dir>
"""

import datetime
import json
import os
import re
import sys
import time
import urllib.parse
import urllib.request
from decimal import ROUND_HALF_EVEN, Decimal
from zoneinfo import ZoneInfo

from history_stub_server import PROBES, HistoryStub, generated_runs
from page_browsers import browser, console_errors
from page_checks import check, check_fits_window, failures, text, wait_for

# A zone half an hour off UTC and without summer time: a day or an hour taken in UTC shows.
ZONE = "Asia/Kolkata"
DAY_MS = 86400000
TOKEN = "read-7f3a9c"

def fixed(value, places):
    """The program's format: the exact binary value rounded to `places` decimals, a half to even."""
    return str(Decimal(value).quantize(Decimal(1).scaleb(-places), rounding=ROUND_HALF_EVEN))


def figure(value, places, unit):
    return "n/a" if value is None else f"{fixed(value, places)}{unit}"


def local(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, ZoneInfo(ZONE))


def median(values):
    known = sorted(v for v in values if v is not None)
    if not known:
        return None
    middle = len(known) // 2
    return known[middle] if len(known) % 2 else (known[middle - 1] + known[middle]) / 2


def expected_row(probes, run):
    """A run as the page's table should show it, cell by cell."""
    pair = lambda down, up, places, unit: f"{figure(run[down], places, unit)} / {figure(run[up], places, unit)}"
    words = {"done": "Done", "failed": "Failed", "cancelled": "Stopped"}
    return [local(run["started"]).strftime("%Y-%m-%d %H:%M"), probes[run["probe"]], words[run["status"]],
            figure(run["latency_ms"], 0, " ms"), figure(run["jitter_ms"], 1, " ms"),
            figure(run["download_mbps"], 2, " Mbps"), figure(run["upload_mbps"], 2, " Mbps"),
            pair("download_loaded_latency_ms", "upload_loaded_latency_ms", 0, " ms"),
            pair("download_working_latency_ms", "upload_working_latency_ms", 0, " ms"),
            pair("download_rpm", "upload_rpm", 0, " RPM"),
            "" if run["status"] == "cancelled" else run["error"] or ""]


def table(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#runs tbody tr')]"
        ".map((tr) => [...tr.cells].map((td) => td.textContent));")


def loaded(driver, stub, count_before):
    """Waits for the page to draw the answer to a query after the first `count_before`."""
    return wait_for(driver, lambda d: len(stub.queries) > count_before and d.execute_script(
        "return !document.getElementById('range-status').textContent.startsWith('Loading');"), 30)


def check_figures(driver, stub, case):
    """The page's figures for the range it asked the stand-in for are the runs' own."""
    runs = stub.in_range(stub.last_query())
    check_shown(driver, stub.probes, runs, case)
    return runs


def check_shown(driver, probes, runs, case):
    """The page shows `runs` (those of its range, in time order): their number, the medians and the
    table's newest rows, each figure in the program's format."""
    status = text(driver, "range-status")
    check(case, status.startswith(f"{len(runs)} run"), f"status {status!r} for {len(runs)} runs")
    newest = list(reversed(runs))[:50]
    got = table(driver)
    expected = [expected_row(probes, run) for run in newest]
    wrong = [(row, want) for row, want in zip(got, expected) if row != want]
    check(case, len(got) == len(expected) and not wrong, f"{len(got)} rows, {len(wrong)} differ: {wrong[:1]}")
    medians = (f"Median: download {figure(median([r['download_mbps'] for r in runs]), 2, ' Mbps')}, "
               f"upload {figure(median([r['upload_mbps'] for r in runs]), 2, ' Mbps')}, "
               f"latency {figure(median([r['latency_ms'] for r in runs]), 0, ' ms')}")
    check(case, text(driver, "summary") == medians, f"summary {text(driver, 'summary')!r}, expected {medians!r}")


def check_heatmap(driver, runs, case):
    """Pointing at an hour of the week names that hour's median download of the range, in local time."""
    busiest = max(range(168), key=lambda cell: sum(1 for r in runs if hour_of_week(r["started"]) == cell))
    values = [r["download_mbps"] for r in runs if hour_of_week(r["started"]) == busiest]
    driver.execute_script(
        "const canvas = document.getElementById('heatmap'); const box = canvas.getBoundingClientRect();"
        "const [row, column] = [Math.floor(arguments[0] / 24), arguments[0] % 24];"
        "const x = box.left + 40 + (column + 0.5) * (box.width - 40) / 24;"
        "const y = box.top + 18 + (row + 0.5) * (box.height - 18) / 7;"
        "canvas.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y }));", busiest)
    days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
    hour = busiest % 24
    known = [v for v in values if v is not None]
    expected = (f"{days[busiest // 24]} {hour:02d}:00 to {hour + 1:02d}:00: median "
                f"{figure(median(known), 2, ' Mbps')} of {len(known)} run{'' if len(known) == 1 else 's'}")
    shown = text(driver, "heatmap-cell")
    check(case, shown == expected, f"cell {shown!r}, expected {expected!r}")


def check_reading(driver, stub, runs, case):
    """Pointing at a run's time on the download chart names that run, its figure and how it ended."""
    query = stub.last_query()
    since, until = int(query["since"]), int(query["until"])
    run = [r for r in runs if r["download_mbps"] is not None][len(runs) // 2]
    driver.execute_script(
        "const canvas = document.getElementById('chart-download_mbps'); const box = canvas.getBoundingClientRect();"
        "const x = box.left + 52 + (arguments[0] - arguments[1]) / (arguments[2] - arguments[1]) * (box.width - 62);"
        "canvas.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: box.top + 40 }));",
        run["started"], since, until)
    words = {"done": "", "failed": " (Failed)", "cancelled": " (Stopped)"}
    expected = (f"{local(run['started']).strftime('%Y-%m-%d %H:%M')}, {stub.probes[run['probe']]}: "
                f"{figure(run['download_mbps'], 2, ' Mbps')}{words[run['status']]}")
    shown = text(driver, "reading-download_mbps")
    check(case, shown == expected, f"reading {shown!r}, expected {expected!r}")


def hour_of_week(ms):
    when = local(ms)
    return when.weekday() * 24 + when.hour


def sign_in(driver, stub):
    """A server that wants a read token: the form shows, a wrong token is refused, the right one
    brings the runs."""
    case = "sign-in"
    driver.get(stub.base + "/history")
    check(case, wait_for(driver, lambda d: d.find_element("id", "sign-in").is_displayed(), 20), "no sign-in form")
    status = text(driver, "range-status")
    check(case, status == "Sign in to see the history.", f"status {status!r}")
    for token, said in (("wrong", "That token is not a read token of this server."), (TOKEN, "")):
        count = len(stub.queries)
        field = driver.find_element("id", "token")
        field.clear()
        field.send_keys(token)
        driver.find_element("css selector", "#sign-in-form button").click()
        check(case, wait_for(driver, lambda d: text(d, "sign-in-status") == said, 20),
              f"after {token!r}: {text(driver, 'sign-in-status')!r}")
    check(case, loaded(driver, stub, count), "the runs never came after signing in")
    check(case, not driver.find_element("id", "sign-in").is_displayed(), "the form stayed after signing in")


def check_ranges(driver, stub, now_ms):
    """Each choice of the picker asks for its range and shows that range's runs."""
    for choice, days in (("day", 1), ("month", 30), ("week", 7)):
        count = len(stub.queries)
        driver.find_element("css selector", f"button[data-range='{choice}']").click()
        check(choice, loaded(driver, stub, count), "no runs after choosing the range")
        query = stub.last_query()
        span = int(query["until"]) - int(query["since"])
        check(choice, span == days * DAY_MS, f"asked for {span} ms")
        check(choice, abs(int(query["until"]) - now_ms) < 10 * 60000, f"ends at {query['until']}, now is {now_ms}")
        runs = check_figures(driver, stub, choice)
        if choice == "month":
            check_heatmap(driver, runs, "heatmap")
    count = len(stub.queries)
    driver.find_element("css selector", "button[data-range='custom']").click()
    loaded(driver, stub, count)
    first = (local(now_ms) - datetime.timedelta(days=12)).date()
    last = first + datetime.timedelta(days=2)
    count = len(stub.queries)
    driver.execute_script("document.getElementById('from').value = arguments[0];"
                          "document.getElementById('to').value = arguments[1];", first.isoformat(), last.isoformat())
    driver.find_element("css selector", "#custom button").click()
    check("custom", loaded(driver, stub, count), "no runs after a custom range")
    query = stub.last_query()
    midnight = lambda day: int(datetime.datetime.combine(day, datetime.time(), ZoneInfo(ZONE)).timestamp() * 1000)
    expected = (midnight(first), midnight(last + datetime.timedelta(days=1)))
    check("custom", (int(query["since"]), int(query["until"])) == expected, f"asked {query}, expected {expected}")
    check_reading(driver, stub, check_figures(driver, stub, "custom"), "chart reading")
    check_probe(driver, stub)
    check_empty(driver, stub, first - datetime.timedelta(days=200))
    check_address(driver, stub, expected, (first, last))
    report = driver.find_element("id", "report").get_attribute("href")
    check("custom", report.endswith(f"/history/report?month={last.strftime('%Y-%m')}"), f"report link {report}")
    csv = driver.find_element("id", "export-csv").get_attribute("href")
    check("custom", csv.endswith(f"/history/export.csv?since={expected[0]}&until={expected[1]}"), f"csv link {csv}")


# A browser's own name for a device, from its user-agent text: the browser's family and platform.
DEVICES = [
    ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
     "Chrome on Linux"),
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36 Edg/120.0.2210.91", "Edge on Windows"),
    ("Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Firefox on Android"),
    ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/17.2 Mobile/15E148 Safari/604.1", "Safari on iOS"),
    ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
     "Safari/605.1.15", "Safari on macOS"),
    ("Mozilla/5.0 (Linux; Android 13; SM-S901B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 "
     "Chrome/115.0.0.0 Mobile Safari/537.36", "Samsung Internet on Android"),
    ("Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36", "Chrome on ChromeOS"),
    ("curl/8.5.0", "Browser"),
]

# The fields a run is sent to the history with, in the command line's export's names.
RECORD_FIELDS = {"run_id", "started", "ended", "probe", "status", "latency_ms", "jitter_ms", "download_mbps",
                 "upload_mbps", "download_bytes", "upload_bytes", "download_loaded_latency_ms",
                 "download_loaded_jitter_ms", "upload_loaded_latency_ms",
                 "upload_loaded_jitter_ms", "download_url", "upload_url", "error"} | {
    f"{side}_{name}" for side in ("download", "upload")
    for name in ("capacity_mbps", "connections", "rpm", "rpm_confidence", "working_latency_ms")}

# Runs of the test page as sent: every figure as the page showed it, a half to the even digit.
RECORD = r"""
const done = arguments[arguments.length - 1];
Promise.all([import('/run_record.js'), import('/device.js')]).then(([record, device]) => {
  const side = { capacity: 93.125, connections: 4, rpm: 1234.5, workingLatency: 48.6, confidence: 'High' };
  const results = { startedAt: Date.UTC(2026, 11, 18, 7, 30, 0, 125), server: 'http://192.168.1.20:8080',
    latency: 12.5, jitter: 1.25, download: 412.615, downloadBytes: 5, downloadLoaded: 41.5, upload: 96.2,
    uploadBytes: 6, uploadLoaded: null, uploadPageClockTimes: 0, working: { asked: true, download: side, upload: null },
    error: null };
  const stopped = { ...results, error: 'Cancelled', upload: null,
    working: { asked: false, download: null, upload: null } };
  const failed = { ...stopped, error: 'Upload failed: ' + 'x'.repeat(9000) };
  const ids = new Set(Array.from({ length: 1000 }, () => record.randomRunId()));
  done({ done: record.runRecord(results, '7', 'office', Date.UTC(2026, 11, 18, 7, 30, 31)),
    stopped: record.runRecord(stopped, '8', 'office', 0).status,
    failed: JSON.parse(record.recordBody(record.runRecord(failed, '9', 'office', 0))),
    failedBytes: new TextEncoder().encode(record.recordBody(record.runRecord(failed, '9', 'office', 0))).length,
    ids: [...ids], devices: arguments[0].map((agent) => device.browserDevice(agent)),
    names: ['  Küche  ', 'é'.repeat(40), '\u{1F600}'.repeat(17)].map((typed) => device.deviceName(typed)) });
}, (error) => done({ error: String(error) }));
"""


def check_parts(driver, base):
    """The test page's run as the history gets it, and the name of a device nobody named."""
    driver.get(base + "/")
    got = driver.execute_async_script(RECORD, [agent for agent, _ in DEVICES])
    if "error" in got:
        check("run record", False, got["error"])
        return
    for (agent, expected), name in zip(DEVICES, got["devices"]):
        check("device", name == expected, f"{agent!r} named {name!r}, expected {expected!r}")
    # A typed name is kept in whole characters within the server's 64 bytes.
    names = ["Küche", "é" * 32, "\U0001F600" * 16]
    check("device", got["names"] == names, f"typed names kept as {got['names']}")
    record = got["done"]
    check("run record", set(record) == RECORD_FIELDS, f"fields {sorted(set(record) ^ RECORD_FIELDS)} differ")
    expected = {"run_id": "7", "started": "2026-12-18T07:30:00.125Z", "ended": "2026-12-18T07:30:31.000Z",
                "probe": "office", "status": "done", "latency_ms": 12, "jitter_ms": 1.2, "download_mbps": 412.62,
                "upload_mbps": 96.2, "download_bytes": 5, "upload_bytes": 6, "download_loaded_latency_ms": 42,
                "upload_loaded_latency_ms": None,
                "download_loaded_jitter_ms": None, "download_capacity_mbps": 93.12, "download_connections": 4,
                "download_rpm": 1234, "download_rpm_confidence": "High", "download_working_latency_ms": 49,
                "upload_capacity_mbps": None, "upload_rpm": None, "download_url": "http://192.168.1.20:8080/__down",
                "upload_url": "http://192.168.1.20:8080/__up", "error": None}
    wrong = {k: record[k] for k, v in expected.items() if record[k] != v}
    check("run record", not wrong, f"fields {wrong}")
    check("run record", got["stopped"] == "cancelled", f"a stopped run is {got['stopped']!r}")
    check("run record", got["failed"]["status"] == "failed" and got["failedBytes"] <= 4095
          and got["failed"]["error"].startswith("Upload failed: xxx"), f"a long failure is {got['failedBytes']} bytes")
    ids = got["ids"]
    check("run id", len(ids) == 1000 and all(re.fullmatch(r"[1-9][0-9]*", i) and int(i) < 2 ** 63 for i in ids),
          f"ids {ids[:3]}")


def choose_probe(driver, stub, name):
    count = len(stub.queries)
    driver.execute_script("const select = document.getElementById('probe'); select.value = arguments[0];"
                          "select.dispatchEvent(new Event('change'));", name)
    return loaded(driver, stub, count)


def check_address(driver, stub, custom_range, days):
    """The range chosen is in the page's address: a reload opens on it, and an address names one."""
    case = "address"
    for address, expected in ((None, custom_range), ("#month", 30 * DAY_MS), ("#nonsense", 7 * DAY_MS)):
        count = len(stub.queries)
        if address is None:
            check(case, driver.current_url.endswith(f"#{days[0].isoformat()}..{days[1].isoformat()}"),
                  f"address {driver.current_url}")
            driver.refresh()
        else:
            driver.get(stub.base + "/history" + address)
            driver.refresh()
        check(case, loaded(driver, stub, count), f"no runs for {address}")
        query = stub.last_query()
        got = (int(query["since"]), int(query["until"]))
        check(case, got == expected if address is None else got[1] - got[0] == expected, f"{address} asked {query}")
    driver.get(stub.base + "/history#" + "..".join(day.isoformat() for day in days))
    driver.refresh()


def check_probe(driver, stub):
    """One probe's runs alone, asked of the server by name; All brings the others back."""
    case = "one probe"
    options = driver.execute_script("return [...document.getElementById('probe').options].map((o) => o.value);")
    check(case, options == [""] + sorted(PROBES), f"probes offered {options}")
    check(case, choose_probe(driver, stub, "office"), "no runs after choosing a probe")
    check(case, stub.last_query().get("probe") == "office", f"asked {stub.last_query()}")
    runs = check_figures(driver, stub, case)
    check(case, runs and all(stub.probes[run["probe"]] == "office" for run in runs), "runs of other probes")
    legend = text(driver, "legend")
    check(case, legend == "office", f"legend {legend!r}")
    csv = driver.find_element("id", "export-csv").get_attribute("href")
    check(case, csv.endswith("&probe=office"), f"csv link {csv}")
    check(case, choose_probe(driver, stub, ""), "no runs after choosing all probes")
    check(case, "probe" not in stub.last_query(), f"asked {stub.last_query()}")


def check_empty(driver, stub, day):
    """A range without runs says so, and draws its empty charts without a failure."""
    case = "empty range"
    count = len(stub.queries)
    driver.execute_script("document.getElementById('from').value = arguments[0];"
                          "document.getElementById('to').value = arguments[0];", day.isoformat())
    driver.find_element("css selector", "#custom button").click()
    check(case, loaded(driver, stub, count), "no answer")
    check(case, text(driver, "range-status").startswith("0 runs (0 done, 0 failed, 0 stopped or skipped)"),
          f"status {text(driver, 'range-status')!r}")
    check(case, text(driver, "summary") == "Median: download n/a, upload n/a, latency n/a",
          f"summary {text(driver, 'summary')!r}")
    check(case, table(driver) == [] and text(driver, "page") == "0 to 0 of 0", f"table {table(driver)}")
    back = day + datetime.timedelta(days=200)
    count = len(stub.queries)
    driver.execute_script("document.getElementById('from').value = arguments[0];"
                          "document.getElementById('to').value = arguments[1];",
                          back.isoformat(), (back + datetime.timedelta(days=2)).isoformat())
    driver.find_element("css selector", "#custom button").click()
    loaded(driver, stub, count)


def asked_range(driver):
    """The range of the page's latest read of the runs, from the browser's timing of that request."""
    name = driver.execute_script("return performance.getEntriesByType('resource').map((e) => e.name)"
                                 ".filter((name) => name.includes('/history/runs')).pop();")
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(name).query))
    return int(query["since"]), int(query["until"])


def drawn(driver):
    return wait_for(driver, lambda d: d.execute_script(
        "return performance.getEntriesByName('history-drawn').length > 0;"), 60)


def many_runs(driver, base, runs):
    """A real history of 100,000 runs in the week the page opens on: the page's figures are the
    store's, and the first draw is timed."""
    case = "100k runs"
    driver.get(base + "/history")
    check(case, drawn(driver), "never drawn")
    marks = driver.execute_script(
        "const at = (name) => performance.getEntriesByName(name)[0].startTime;"
        "const read = performance.getEntriesByType('resource').find((e) => e.name.includes('/history/runs'));"
        "return { asked: at('history-asked'), arrived: read.responseEnd, drawn: at('history-drawn') };")
    since, until = asked_range(driver)
    check_shown(driver, PROBES, [run for run in runs if since <= run["started"] < until], case)
    print(f"{len(runs)} runs: first draw {marks['drawn']:.0f} ms after the page was asked for; the runs took "
          f"{marks['arrived'] - marks['asked']:.0f} ms to arrive, the page "
          f"{marks['drawn'] - marks['arrived']:.0f} ms after")
    # The goal is a second on this machine (the bench measures it); this bound holds on a starved
    # core beside the sanitizer builds.
    check(case, marks["drawn"] - marks["arrived"] < 15000, f"drawn {marks['drawn'] - marks['arrived']:.0f} ms "
          "after the runs arrived")


def real_sign_in(driver, base, token, runs):
    """A real history that wants a read token: the form, a wrong token refused, the right one
    bringing the store's runs, whose figures the page shows."""
    case = "real sign-in"
    driver.get(base + "/history")
    check(case, wait_for(driver, lambda d: d.find_element("id", "sign-in").is_displayed(), 20), "no sign-in form")
    check(case, not driver.find_element("id", "runs-card").is_displayed(), "the runs' card shows while signed out")
    for typed, said in ((token[::-1], "That token is not a read token of this server."), (token, "")):
        field = driver.find_element("id", "token")
        field.clear()
        field.send_keys(typed)
        driver.find_element("css selector", "#sign-in-form button").click()
        check(case, wait_for(driver, lambda d: text(d, "sign-in-status") == said, 20),
              f"after a {'wrong' if typed != token else 'right'} token: {text(driver, 'sign-in-status')!r}")
    check(case, wait_for(driver, lambda d: re.match(r"[0-9]+ runs? \(", text(d, "range-status")), 30),
          f"status {text(driver, 'range-status')!r}")
    since, until = asked_range(driver)
    check_shown(driver, PROBES, [run for run in runs if since <= run["started"] < until], "real figures")
    # The cookie keeps the reader signed in.
    driver.get(base + "/history")
    check(case, wait_for(driver, lambda d: re.match(r"[0-9]+ runs? \(", text(d, "range-status")), 30),
          f"after a reload: {text(driver, 'range-status')!r}")


def stored_runs(base, probe):
    """The runs of `probe` in the real history from an hour ago on, as the server's columns."""
    now = int(time.time() * 1000)
    query = urllib.parse.urlencode({"since": now - 3600000, "until": now + 3600000, "probe": probe})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"{base}/history/runs?{query}") as answer:
        return json.load(answer)["runs"]


def number(shown, unit):
    """A figure as the page shows it, read back."""
    return float(re.fullmatch(rf"([0-9.]+) {unit}", shown).group(1))


def page_runs_kept(driver, base, artefacts):
    """The test page of a server with a history: the device's name typed once and kept by the
    browser, each run that ends (done, stopped) kept under it with the figures the page showed."""
    case = "page run kept"
    device = "Test bench \u00e9"
    driver.get(base + "/")
    check(case, driver.find_element("id", "history-card").is_displayed(), "no History card")
    driver.execute_script("const field = document.getElementById('device'); field.value = arguments[0];"
                          "field.dispatchEvent(new Event('change'));", device)
    driver.get(base + "/")
    check(case, driver.execute_script("return document.getElementById('device').value;") == device,
          "the device's name was not kept")
    driver.execute_script("const d = document.getElementById('duration'); d.value = '5';"
                          "d.dispatchEvent(new Event('input'));")
    driver.find_element("id", "start").click()
    check(case, wait_for(driver, lambda d: text(d, "status") == "Done", 90), f"status {text(driver, 'status')!r}")
    check(case, wait_for(driver, lambda d: text(d, "kept") == "Kept in the server's history.", 20),
          f"kept line {text(driver, 'kept')!r}")
    runs = stored_runs(base, device)
    check(case, len(runs["started"]) == 1, f"{len(runs['started'])} runs kept")
    if len(runs["started"]) == 1:
        loaded = re.fullmatch(r"Loaded latency ([0-9]+) ms \(one connection\)", text(driver, "download-loaded"))
        kept = {name: runs[name][0] for name in ("source", "status", "latency_ms", "download_mbps", "upload_mbps",
                                                 "download_loaded_latency_ms", "error")}
        shown = {"source": "page", "status": "done", "latency_ms": number(text(driver, "latency"), "ms"),
                 "download_mbps": number(text(driver, "download"), "Mbps"),
                 "upload_mbps": number(text(driver, "upload"), "Mbps"),
                 "download_loaded_latency_ms": float(loaded.group(1)) if loaded else None, "error": None}
        check(case, kept == shown, f"kept {kept}, the page showed {shown}")
    # A stopped run is kept as one.
    driver.find_element("id", "start").click()
    check(case, wait_for(driver, lambda d: text(d, "status") == "Testing download...", 30), "never downloading")
    driver.find_element("id", "stop").click()
    check(case, wait_for(driver, lambda d: text(d, "kept") == "Kept in the server's history.", 20),
          f"kept line {text(driver, 'kept')!r} after Stop")
    statuses = stored_runs(base, device)["status"]
    check(case, statuses == ["done", "cancelled"], f"kept {statuses}")
    # The card leaves a phone's layout as it was: nothing wider than the screen.
    driver.set_window_size(360, 740)
    check_fits_window(driver, case)
    driver.execute_script("document.getElementById('history-card').scrollIntoView();")
    driver.save_screenshot(os.path.join(artefacts, "history_card_phone.png"))
    driver.set_window_size(1280, 1400)


def main():
    signed_base, token, public_base, runs_now_ms, artefacts = sys.argv[1:6]
    runs_now_ms = int(runs_now_ms)
    page_base = signed_base
    now_ms = int(time.time() * 1000)
    stub = HistoryStub(page_base, PROBES, generated_runs(3000, now_ms - 40 * DAY_MS, now_ms - 60000, PROBES), TOKEN,
                       {"down_mbps": 100, "up_mbps": 20})
    try:
        with browser("chromium") as driver:
            driver.set_window_size(1280, 1400)
            # The same runs the servers' histories were given.
            many_runs(driver, public_base, generated_runs(100000, runs_now_ms - 7 * DAY_MS + 60000, runs_now_ms - 60000,
                                                          PROBES))
            real_sign_in(driver, signed_base, token,
                         generated_runs(3000, runs_now_ms - 40 * DAY_MS, runs_now_ms - 60000, PROBES))
            page_runs_kept(driver, public_base, artefacts)
            check_parts(driver, page_base)
            sign_in(driver, stub)
            check_figures(driver, stub, "week")
            check_ranges(driver, stub, now_ms)
            # Tall enough for the whole page, the table's first rows included.
            driver.set_window_size(1280, 2400)
            driver.save_screenshot(os.path.join(artefacts, "history_page.png"))
            # On a phone the charts take a row each and only the table scrolls sideways.
            driver.set_window_size(360, 740)
            check_fits_window(driver, "phone")
            driver.save_screenshot(os.path.join(artefacts, "history_page_phone.png"))
            driver.set_window_size(1280, 1400)
            errors = console_errors(driver)
            check("console", all("/history/runs" in e or "/history/sign-in" in e for e in errors),
                  f"errors in the console: {errors}")
    finally:
        stub.close()
    if failures:
        print(f"{len(failures)} history page check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("history page checks passed")


if __name__ == "__main__":
    os.environ["TZ"] = ZONE
    main()
