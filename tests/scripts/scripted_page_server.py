"""A stand-in for brisklane-server in the browser page test: it serves the page it copied from a
real server, and answers the page's transfers from a script, so that a test can rate limit, refuse
or drop a request at the moment it chooses and see when each request came."""

import http.server
import threading
import time
import urllib.request

PAGE_FILES = ("/", "/app.js", "/app.css", "/icon.svg")

# An answer that closes the connection without a word.
DROP = "drop"


def answer(status, **headers):
    """A scripted answer: the status and its headers (underscores in names become dashes). A 2xx
    answer to a download carries the bytes it asked for."""
    return status, {name.replace("_", "-"): value for name, value in headers.items()}


NOT_FOUND = answer(404)


class ScriptedServer:
    def __init__(self, page_base):
        # The page comes straight from the real server, past any proxy of the environment.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.files = {}
        for path in PAGE_FILES:
            with opener.open(page_base + path) as got:
                self.files[path] = (got.headers["content-type"], got.read())
        self.changed = threading.Condition()
        self.script([])
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self.httpd.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def script(self, answers, then=NOT_FOUND):
        """The answers to the next transfers in order, then `then` to every one after them."""
        with self.changed:
            self.answers = list(answers)
            self.then = then
            self.arrivals = []

    def arrivals_when(self, count, seconds):
        """The monotonic times of the transfers so far, once there are `count` of them or `seconds`
        have passed."""
        deadline = time.monotonic() + seconds
        with self.changed:
            self.changed.wait_for(lambda: len(self.arrivals) >= count, max(0, deadline - time.monotonic()))
            return list(self.arrivals)

    def next_answer(self):
        with self.changed:
            self.arrivals.append(time.monotonic())
            self.changed.notify_all()
            return self.answers.pop(0) if self.answers else self.then

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def _handler_for(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.reply()

        def do_POST(self):
            self.reply()

        def reply(self):
            # An upload's body is taken whole before the answer, as the real server does.
            length = int(self.headers.get("content-length") or 0)
            while length > 0:
                chunk = self.rfile.read(min(length, 1 << 20))
                if not chunk:
                    break
                length -= len(chunk)
            path, _, query = self.path.partition("?")
            if path in server.files:
                kind, body = server.files[path]
                self.send(200, {"content-type": kind}, body)
                return
            scripted = server.next_answer()
            if scripted == DROP:
                self.close_connection = True
                return
            status, headers = scripted
            size = 0
            if path == "/__down" and 200 <= status < 300:
                size = int(dict(p.partition("=")[::2] for p in query.split("&")).get("bytes", "0"))
            self.send(status, headers, bytes(size))

        def send(self, status, headers, body):
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("content-length", str(len(body)))
            self.send_header("cache-control", "no-store")
            self.end_headers()
            self.wfile.write(body)

    return Handler
