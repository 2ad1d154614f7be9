"""The browser engines the page is checked in, behind one driver: the part of Selenium's WebDriver
that the checks use, spoken to chromium by chromium-driver and to firefox-esr by our Marionette
client. Each engine's own modules load only when it is asked for, so that one engine's test needs
none of the other's packages."""

import contextlib
import os
import shutil
import tempfile

ENGINES = ("chromium", "firefox")


def open_browser(engine, profile, home=None):
    """A headless browser of `engine` with a fresh profile in the folder `profile`. `home`, when
    given, holds the certificate authorities a user added (in its .pki/nssdb), which the browser
    trusts as its user's own."""
    if engine == "chromium":
        from headless_chromium import chromium
        return chromium(profile, home)
    if engine == "firefox":
        from headless_firefox import firefox
        # Firefox keeps the authorities its user added in its profile, in the same database.
        users = os.path.join(home or os.environ.get("HOME", ""), ".pki", "nssdb")
        for name in ("cert9.db", "key4.db"):
            if os.path.exists(os.path.join(users, name)):
                shutil.copy(os.path.join(users, name), profile)
        return firefox(profile)
    raise ValueError(f"no browser engine {engine!r}")


@contextlib.contextmanager
def browser(engine, home=None):
    """`open_browser` on a fresh profile of its own, quit and its profile removed when the block ends,
    however it ends, so that no browser outlives the check that opened it."""
    with tempfile.TemporaryDirectory() as profile:
        driver = open_browser(engine, profile, home)
        try:
            yield driver
        finally:
            driver.quit()


def console_errors(driver):
    """The errors the page's console has shown so far."""
    if hasattr(driver, "console_errors"):
        return driver.console_errors()
    return [entry["message"] for entry in driver.get_log("browser")]


def insecure_certificate_errors():
    """What opening a page whose certificate is not trusted raises, in either engine."""
    errors = []
    try:
        from selenium.common.exceptions import InsecureCertificateException
        errors.append(InsecureCertificateException)
    except ImportError:
        pass
    from headless_firefox import InsecureCertificate
    errors.append(InsecureCertificate)
    return tuple(errors)
