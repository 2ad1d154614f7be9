"""A stand-in for brisklane-server's history in the history page test: the page's files come from a
real server, and the history's answers from runs the test made, behind a read token when one is
given, so that a test knows every figure the page should show and sees every request it made."""

import datetime
import http.server
import json
import os
import sys
import random
import threading
import urllib.error
import urllib.parse
import urllib.request

# The columns of the runs' answer besides the time, the probe and the source.
FIGURES = ("download_mbps", "upload_mbps", "latency_ms", "jitter_ms", "download_loaded_latency_ms",
           "upload_loaded_latency_ms", "download_working_latency_ms", "upload_working_latency_ms",
           "download_rpm", "upload_rpm")
COOKIE = "brisklane_history=signed-in"
# The probes of the runs the tests make.
PROBES = ["kitchen-pi", "office", "Firefox on Android"]
# A server without a history serves no page at /history: the stand-in serves the source's.
HISTORY_HTML = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "history.html")


def generated_runs(count, since_ms, until_ms, probes, seed=29):
    """`count` runs spread over the range, in time order: most done, some failed or stopped with
    the figures of the stages they finished, and a responsiveness stage in one run of three."""
    pick = random.Random(seed)
    step = (until_ms - since_ms) / count
    runs = []
    for i in range(count):
        status = pick.choices(("done", "failed", "cancelled"), (90, 6, 4))[0]
        run = {"started": int(since_ms + i * step + pick.random() * step * 0.5),
               "probe": pick.randrange(len(probes)), "source": pick.choice(("probe", "page")), "status": status,
               "error": {"done": None, "failed": "Download failed: HTTP 503 Service Unavailable",
                         "cancelled": "Cancelled"}[status]}
        down = round(pick.uniform(20, 120), 2)
        run.update(latency_ms=float(pick.randrange(5, 60)), jitter_ms=round(pick.uniform(0, 4), 1),
                   download_mbps=down, upload_mbps=round(down / 5, 2) if status == "done" else None,
                   download_loaded_latency_ms=float(pick.randrange(20, 200)),
                   upload_loaded_latency_ms=float(pick.randrange(20, 200)) if status == "done" else None)
        working = status == "done" and i % 3 == 0
        for side in ("download", "upload"):
            latency = float(pick.randrange(30, 400)) if working else None
            run[f"{side}_working_latency_ms"] = latency
            run[f"{side}_rpm"] = round(60000 / latency) if working else None
        runs.append(run)
    return runs


def rfc3339(ms):
    when = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def export_line(run, probes, run_id):
    """A generated run as a line of the command line's JSON Lines export, for a real server's history."""
    line = {"run_id": str(run_id), "started": rfc3339(run["started"]), "ended": rfc3339(run["started"] + 20000),
            "probe": probes[run["probe"]], "status": run["status"], "error": run["error"]}
    line.update({name: run[name] for name in FIGURES})
    for side in ("download", "upload"):
        if run[f"{side}_rpm"] is not None:
            line.update({f"{side}_capacity_mbps": 90.5, f"{side}_connections": 4, f"{side}_rpm_confidence": "High"})
    return json.dumps(line)


class HistoryStub:
    def __init__(self, page_base, probes, runs, token=None, plan=None):
        self.page_base = page_base
        self.probes = probes
        self.runs = runs
        self.token = token
        self.plan = plan or {"down_mbps": None, "up_mbps": None}
        self.files = {}
        self.queries = []
        self.lock = threading.Lock()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self.httpd.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def page_file(self, path):
        """The real server's answer to a GET of `path`, fetched once, past any proxy of the
        environment: its status, headers and body."""
        if path not in self.files:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            try:
                with opener.open(self.page_base + path) as got:
                    self.files[path] = (got.status, got.headers, got.read())
            except urllib.error.HTTPError as refused:
                self.files[path] = (refused.code, refused.headers, refused.read())
        return self.files[path]

    def in_range(self, query):
        since, until = int(query["since"]), int(query["until"])
        probe = query.get("probe")
        return [run for run in self.runs if since <= run["started"] < until
                and (probe is None or self.probes[run["probe"]] == probe)]

    def answer_runs(self, query):
        with self.lock:
            self.queries.append(query)
        runs = self.in_range(query)
        # As the server: only the probes of the range, each run's index into them.
        names = sorted({self.probes[run["probe"]] for run in runs})
        index = {name: i for i, name in enumerate(names)}
        columns = {"started": [run["started"] for run in runs],
                   "probe": [index[self.probes[run["probe"]]] for run in runs]}
        for name in ("source", "status", "error") + FIGURES:
            columns[name] = [run[name] for run in runs]
        return {"probes": names, "since": int(query["since"]), "until": int(query["until"]), "runs": columns,
                "plan": self.plan}

    def last_query(self):
        with self.lock:
            return dict(self.queries[-1]) if self.queries else None

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def _handler_for(stub):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path == "/history/runs":
                if stub.token and COOKIE not in (self.headers.get("cookie") or ""):
                    self.send(401, "text/plain", b"A read token is needed.\n")
                    return
                body = json.dumps(stub.answer_runs(dict(urllib.parse.parse_qsl(query)))).encode()
                self.send(200, "application/json", body)
                return
            if path == "/history":
                # Under the policy the real server sends with its own page.
                _, headers, _ = stub.page_file("/")
                with open(HISTORY_HTML, "rb") as page:
                    self.send(200, headers["content-type"], page.read(),
                              {"content-security-policy": headers["content-security-policy"]})
                return
            status, headers, body = stub.page_file(path)
            self.send(status, headers.get("content-type", "text/plain"), body)

        def do_POST(self):
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length)
            if self.path == "/history/sign-in" and stub.token:
                if body.decode() == stub.token:
                    self.send(204, None, b"", {"set-cookie": f"{COOKIE}; HttpOnly; SameSite=Strict; Path=/"})
                else:
                    self.send(401, "text/plain", b"Wrong token.\n")
                return
            self.send(404, "text/plain", b"Not found.\n")

        def send(self, status, kind, body, headers=None):
            self.send_response(status)
            if kind:
                self.send_header("content-type", kind)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("content-length", str(len(body)))
            self.send_header("cache-control", "no-store")
            self.end_headers()
            self.wfile.write(body)

    return Handler


if __name__ == "__main__":
    # Usage: history_stub_server.py COUNT SINCE_MS UNTIL_MS: the runs as JSON Lines, for an import.
    count, since, until = (int(arg) for arg in sys.argv[1:4])
    for number, generated in enumerate(generated_runs(count, since, until, PROBES), start=1):
        print(export_line(generated, PROBES, number))
