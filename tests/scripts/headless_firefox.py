"""Debian's firefox-esr, headless, driven over its own remote protocol (Marionette), which Debian
ships no client for: shared by the browser test and the browser bench.

The driver answers the part of Selenium's WebDriver that the page's checks use, so that one check
drives either engine."""

import base64
import json
import os
import signal
import socket
import subprocess
import time

# How long Firefox may take to start on a loaded machine, and to answer one command.
START_SECONDS = 60
COMMAND_SECONDS = 120
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Quiet first runs, no requests of Firefox's own to the outside (a closed network refuses them, and
# they would share the path the page measures), and the listening port chosen by the system and
# written into the profile, so that several Firefoxes never contend for one.
PREFS = {
    "marionette.port": 0,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "app.shield.optoutstudies.enabled": False,
    "messaging-system.rsexperimentloader.enabled": False,
    "nimbus.rsexperimentloader.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "browser.region.network.url": "",
    "browser.search.geoip.url": "",
    "services.settings.server": "http://127.0.0.1:9/",
    "remote.prefs.recommended": True,
    # The page's console messages go to Firefox's standard output, where console_errors() reads them.
    "devtools.console.stdout.content": True,
    "devtools.console.stdout.chrome": False,
    "browser.backup.enabled": False,
    "browser.backup.scheduled.enabled": False,
}


class MarionetteError(Exception):
    """A command that Firefox answered with an error: `error` is the WebDriver error code."""

    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error


class InsecureCertificate(MarionetteError):
    pass


class Element:
    def __init__(self, driver, ref):
        self.driver = driver
        self.ref = ref

    def click(self):
        self.driver.command("WebDriver:ElementClick", {"id": self.ref})

    def is_enabled(self):
        return self.driver.command("WebDriver:IsElementEnabled", {"id": self.ref})["value"]

    def is_displayed(self):
        return self.driver.command("WebDriver:IsElementDisplayed", {"id": self.ref})["value"]


class Firefox:
    """One firefox-esr and its Marionette session; `quit()` ends both."""

    def __init__(self, profile):
        with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as prefs:
            for name, value in PREFS.items():
                prefs.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        self.output_path = os.path.join(profile, "firefox.out")
        output = open(self.output_path, "wb")
        self.process = subprocess.Popen(
            ["/usr/bin/firefox-esr", "--headless", "--marionette", "--no-remote", "--profile", profile, "about:blank"],
            stdout=output, stderr=subprocess.STDOUT, start_new_session=True,
            env={**os.environ, "MOZ_CRASHREPORTER_DISABLE": "1"})
        output.close()
        self.next_id = 0
        self.socket = None
        self.pending = b""
        try:
            self.socket = self.connect(os.path.join(profile, "MarionetteActivePort"))
            hello = self.receive()
            if hello.get("marionetteProtocol") != 3:
                raise MarionetteError("unknown protocol", str(hello))
            self.command("WebDriver:NewSession", {"strictFileInteractability": True})
        except BaseException:
            self.quit()
            raise

    def connect(self, port_file):
        """Waits for Firefox to write the port it listens on into the profile, then connects."""
        deadline = time.monotonic() + START_SECONDS
        while True:
            if self.process.poll() is not None:
                raise MarionetteError("no session", f"firefox-esr ended ({self.process.returncode}): {self.output()}")
            try:
                with open(port_file, encoding="ascii") as f:
                    port = int(f.read().strip() or "0")
                if port:
                    return socket.create_connection(("127.0.0.1", port), timeout=COMMAND_SECONDS)
            except (FileNotFoundError, ValueError, ConnectionRefusedError):
                pass
            if time.monotonic() >= deadline:
                raise MarionetteError("no session", "firefox-esr did not listen within its time")
            time.sleep(0.05)

    def output(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # The protocol: each message is its length in decimal, a colon, and that many bytes of JSON.
    def receive(self):
        while True:
            colon = self.pending.find(b":")
            if colon > 0:
                length = int(self.pending[:colon])
                if len(self.pending) >= colon + 1 + length:
                    message = self.pending[colon + 1:colon + 1 + length]
                    self.pending = self.pending[colon + 1 + length:]
                    return json.loads(message)
            data = self.socket.recv(1 << 16)
            if not data:
                raise MarionetteError("no session", "Firefox closed the connection")
            self.pending += data

    def command(self, name, parameters=None):
        self.next_id += 1
        message = json.dumps([0, self.next_id, name, parameters or {}]).encode()
        self.socket.sendall(str(len(message)).encode() + b":" + message)
        while True:
            kind, answered, error, result = self.receive()
            if kind == 1 and answered == self.next_id:
                break
        if error:
            failure = InsecureCertificate if error.get("error") == "insecure certificate" else MarionetteError
            raise failure(error.get("error"), error.get("message"))
        return result

    # The WebDriver subset the page's checks use.
    def get(self, url):
        self.command("WebDriver:Navigate", {"url": url})

    @property
    def title(self):
        return self.command("WebDriver:GetTitle")["value"]

    def execute_script(self, script, *args):
        return self.command("WebDriver:ExecuteScript", {"script": script, "args": list(args)})["value"]

    def execute_async_script(self, script, *args):
        return self.command("WebDriver:ExecuteAsyncScript", {"script": script, "args": list(args)})["value"]

    def find_element(self, by, value):
        using, value = ("css selector", f"#{value}") if by == "id" else (by, value)
        found = self.command("WebDriver:FindElement", {"using": using, "value": value})["value"]
        return Element(self, found[ELEMENT])

    def set_window_size(self, width, height):
        """Firefox makes no window narrower than 500 CSS pixels: a narrower one asked for is that
        wide (its pixels' size and the page's zoom would not change it)."""
        self.command("WebDriver:SetWindowRect", {"width": width, "height": height})

    def save_screenshot(self, path):
        picture = self.command("WebDriver:TakeScreenshot", {"full": False, "hash": False})["value"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(picture))

    def console_errors(self):
        """The errors of pages so far: their console.error calls and their uncaught errors. Firefox's
        own code writes there too (its stack at resource: and chrome: addresses says so), and is
        left out. Unlike chromium's log, this one has no line for a request the network refused."""
        messages = []
        for line in self.output().splitlines():
            if line.startswith(("console.", "JavaScript ")):
                messages.append([line])
            elif messages and line.startswith((" ", "\t")) or (messages and "@" in line):
                messages[-1].append(line)
        errors = ["\n".join(lines) for lines in messages if lines[0].startswith(("console.error:", "JavaScript error:"))]
        return [error for error in errors if "resource://" not in error and "chrome://" not in error]

    def quit(self):
        if self.socket is not None:
            try:
                self.command("Marionette:Quit", {"flags": ["eForceQuit"]})
            except (OSError, MarionetteError, ValueError):
                pass
            self.socket.close()
            self.socket = None
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def firefox(profile):
    """A headless firefox-esr with a fresh profile in the folder `profile`."""
    return Firefox(profile)
