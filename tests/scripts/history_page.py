"""Drives the server's history page in headless chromium; run by history_page.sh.

Usage: history_page.py <server-base> <artefact-dir>
"""

import datetime
import os
import re
import sys
import tempfile
import time
from decimal import ROUND_HALF_EVEN, Decimal
from zoneinfo import ZoneInfo

from headless_chromium import chromium
from history_stub_server import HistoryStub, generated_runs

# A zone half an hour off UTC and without summer time: a day or an hour taken in UTC shows.
ZONE = "Asia/Kolkata"
DAY_MS = 86400000
PROBES = ["kitchen-pi", "office", "Firefox on Android"]
TOKEN = "read-7f3a9c"

failures = []


def check(case, ok, what):
    if not ok:
        failures.append(f"[{case}] {what}")
        print(f"FAIL [{case}]: {what}", file=sys.stderr)


def wait_for(driver, condition, seconds):
    """Polls `condition(driver)` until it is true or `seconds` have passed; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition(driver)
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def text(driver, element_id):
    return driver.execute_script(f"return document.getElementById('{element_id}').textContent;")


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


def expected_row(stub, run):
    """A run as the page's table should show it, cell by cell."""
    pair = lambda down, up, places, unit: f"{figure(run[down], places, unit)} / {figure(run[up], places, unit)}"
    words = {"done": "Done", "failed": "Failed", "cancelled": "Stopped"}
    return [local(run["started"]).strftime("%Y-%m-%d %H:%M"), stub.probes[run["probe"]], words[run["status"]],
            figure(run["latency_ms"], 0, " ms"), figure(run["jitter_ms"], 1, " ms"),
            figure(run["download_mbps"], 2, " Mbps"), figure(run["upload_mbps"], 2, " Mbps"),
            pair("download_loaded_latency_ms", "upload_loaded_latency_ms", 0, " ms"),
            pair("download_working_latency_ms", "upload_working_latency_ms", 0, " ms"),
            pair("download_rpm", "upload_rpm", 0, " RPM"),
            "" if run["status"] == "cancelled" else run["error"] or ""]


def table(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#runs tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent));")


def loaded(driver, stub, count_before):
    """Waits for the page to draw the answer to a query after the first `count_before`."""
    return wait_for(driver, lambda d: len(stub.queries) > count_before and d.execute_script(
        "return !document.getElementById('range-status').textContent.startsWith('Loading');"), 30)


def check_figures(driver, stub, case):
    """The page's figures for the range it asked for are the runs' own, in the program's formats."""
    query = stub.last_query()
    runs = stub.in_range(query)
    status = text(driver, "range-status")
    check(case, status.startswith(f"{len(runs)} run"), f"status {status!r} for {len(runs)} runs")
    newest = list(reversed(runs))[:50]
    got = table(driver)
    check(case, got == [expected_row(stub, run) for run in newest],
          f"table rows differ: first {got[:1]} expected {[expected_row(stub, run) for run in newest[:1]]}")
    medians = (f"Median: download {figure(median([r['download_mbps'] for r in runs]), 2, ' Mbps')}, "
               f"upload {figure(median([r['upload_mbps'] for r in runs]), 2, ' Mbps')}, "
               f"latency {figure(median([r['latency_ms'] for r in runs]), 0, ' ms')}")
    check(case, text(driver, "summary") == medians, f"summary {text(driver, 'summary')!r}, expected {medians!r}")
    return runs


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
    check(case, text(driver, "heatmap-cell") == expected, f"cell {text(driver, 'heatmap-cell')!r}, expected {expected!r}")


def hour_of_week(ms):
    when = local(ms)
    return when.weekday() * 24 + when.hour


def sign_in(driver, stub):
    """A server that wants a read token: the form shows, a wrong token is refused, the right one
    brings the runs."""
    case = "sign-in"
    driver.get(stub.base + "/history")
    check(case, wait_for(driver, lambda d: d.find_element("id", "sign-in").is_displayed(), 20), "no sign-in form")
    check(case, text(driver, "range-status") == "Sign in to see the history.", f"status {text(driver, 'range-status')!r}")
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
    check_figures(driver, stub, "custom")
    report = driver.find_element("id", "report").get_attribute("href")
    check("custom", report.endswith(f"/history/report?month={last.strftime('%Y-%m')}"), f"report link {report}")
    csv = driver.find_element("id", "export-csv").get_attribute("href")
    check("custom", csv.endswith(f"/history/export.csv?since={expected[0]}&until={expected[1]}"), f"csv link {csv}")


def many_runs(driver, page_base, count):
    """`count` runs in the week the page opens on: drawn, and how long the first draw took."""
    now_ms = int(time.time() * 1000)
    stub = HistoryStub(page_base, PROBES, generated_runs(count, now_ms - 7 * DAY_MS + 60000, now_ms - 60000, PROBES))
    try:
        driver.get(stub.base + "/history")
        drawn = wait_for(driver, lambda d: d.execute_script(
            "return performance.getEntriesByName('history-drawn').length > 0;"), 60)
        check("100k runs", drawn, "never drawn")
        marks = driver.execute_script(
            "const at = (name) => performance.getEntriesByName(name)[0].startTime;"
            "return { data: at('history-data'), drawn: at('history-drawn') };")
        status = text(driver, "range-status")
        check("100k runs", status.startswith(f"{count} runs"), f"status {status!r}")
        print(f"{count} runs: first draw {marks['drawn']:.0f} ms after the page was asked for, "
              f"{marks['drawn'] - marks['data']:.0f} ms of it after the runs arrived")
        return marks
    finally:
        stub.close()


def main():
    page_base, artefacts = sys.argv[1], sys.argv[2]
    now_ms = int(time.time() * 1000)
    stub = HistoryStub(page_base, PROBES, generated_runs(3000, now_ms - 40 * DAY_MS, now_ms - 60000, PROBES), TOKEN,
                       {"down_mbps": 100, "up_mbps": 20})
    with tempfile.TemporaryDirectory() as profile:
        driver = chromium(profile)
        try:
            driver.set_window_size(1280, 1400)
            sign_in(driver, stub)
            check_figures(driver, stub, "week")
            check_ranges(driver, stub, now_ms)
            driver.save_screenshot(os.path.join(artefacts, "history_page.png"))
            errors = [entry["message"] for entry in driver.get_log("browser")]
            check("console", all("/history/runs" in e or "/history/sign-in" in e for e in errors),
                  f"errors in the console: {errors}")
            many_runs(driver, page_base, 100000)
        finally:
            driver.quit()
            stub.close()
    if failures:
        print(f"{len(failures)} history page check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("history page checks passed")


if __name__ == "__main__":
    os.environ["TZ"] = ZONE
    main()
