#!/usr/bin/env python3
"""A tiny local stand-in for a speed-test service, for the window's script tests.

GET /__down?bytes=N answers with N zero bytes; POST /__up reads and discards the body. Both report
a small processing time in "server-timing". Listens on 127.0.0.1 on a free port and prints the
port on the first line of standard output. With --mbps N, each body is paced to about N megabits
per second, so that a run takes its full phase durations.
"""
import argparse
import http.server
import socketserver
import sys
import time
import urllib.parse

CHUNK = b"\0" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    bytes_per_second = 0  # 0: as fast as possible

    def _pace(self, started, moved):
        if self.bytes_per_second:
            ahead = moved / self.bytes_per_second - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)

    def log_message(self, *args):
        pass

    def _head(self, length):
        self.send_response(200)
        self.send_header("content-type", "application/octet-stream")
        self.send_header("content-length", str(length))
        self.send_header("server-timing", "cfRequestDuration;dur=0.1")
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/__down":
            self.send_error(404)
            return
        query = urllib.parse.parse_qs(url.query)
        try:
            size = int(query.get("bytes", ["0"])[0])
        except ValueError:
            self.send_error(400)
            return
        self._head(size)
        started, moved = time.monotonic(), 0
        while moved < size:
            piece = CHUNK[: min(size - moved, len(CHUNK))]
            self.wfile.write(piece)
            moved += len(piece)
            self._pace(started, moved)

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != "/__up":
            self.send_error(404)
            return
        size = int(self.headers.get("content-length", "0"))
        started, moved = time.monotonic(), 0
        while moved < size:
            piece = self.rfile.read(min(size - moved, 65536))
            if not piece:
                break
            moved += len(piece)
            self._pace(started, moved)
        self._head(0)


class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        # The base class looks up the host's name, which can hang without a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):
        # A client that stops a transfer midway resets the connection; that is normal here.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mbps", type=float, default=0.0)
    Handler.bytes_per_second = parser.parse_args().mbps * 1e6 / 8
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
