"""What the page checks share, whichever page they drive: the failures they count, a wait on a
condition with a deadline, an element's text, and the check that a page fits its window."""

import sys
import time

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


def check_fits_window(driver, case):
    """No part of the page reaches past the window's width, which on a phone would scroll it sideways."""
    width = driver.execute_script("return document.documentElement.scrollWidth;")
    inner = driver.execute_script("return window.innerWidth;")
    check(case, width <= inner, f"the page is {width} px wide in a {inner} px window")
