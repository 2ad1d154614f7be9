"""Debian's chromium, headless, driven through chromium-driver: shared by the browser test and the
browser bench."""

import os

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def chromium(profile, home=None):
    """A headless chromium with a fresh profile in the folder `profile`. The flags keep it from its own
    background requests, which a closed network refuses; its console errors can be read at the end.
    `home`, when given, is its HOME, where it finds the certificate authorities a user added."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "SEVERE"})
    env = None if home is None else {**os.environ, "HOME": home}
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)
