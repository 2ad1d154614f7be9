"""A stand-in for brisklane-server in the browser page test: it serves the page's files as a real
server serves them, and answers the page's transfers from a script, so that a test can rate limit,
refuse or drop a request at the moment it chooses and see when each request came."""

import http.server
import threading
import time
import urllib.error
import urllib.request

# The paths answered from the script; any other is the real server's, the page's files among them.
TRANSFERS = ("/__down", "/__up")

# An answer that closes the connection without a word.
DROP = "drop"


def answer(status, **headers):
    """A scripted answer: the status and its headers (underscores in names become dashes). A 2xx
    answer to a download carries the bytes it asked for."""
    return status, {name.replace("_", "-"): value for name, value in headers.items()}


NOT_FOUND = answer(404)


class ScriptedServer:
    def __init__(self, page_base):
        self.page_base = page_base
        self.files = {}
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

    def page_file(self, path):
        """The real server's answer to a GET of `path`, fetched once, past any proxy of the
        environment: its status, type and body."""
        if path not in self.files:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            try:
                with opener.open(self.page_base + path) as got:
                    self.files[path] = (got.status, got.headers["content-type"], got.read())
            except urllib.error.HTTPError as refused:
                self.files[path] = (refused.code, refused.headers["content-type"], refused.read())
        return self.files[path]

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
            if path not in TRANSFERS:
                status, kind, body = server.page_file(path)
                self.send(status, {"content-type": kind}, body)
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
