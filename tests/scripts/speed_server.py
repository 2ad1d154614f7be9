#!/usr/bin/env python3
"""A tiny local stand-in for a speed-test service, for the window's script tests.

GET /__down?bytes=N answers with N zero bytes; POST /__up reads and discards the body. Both report
a small processing time in "server-timing". Listens on 127.0.0.1 on a free port and prints the
port on the first line of standard output.
"""
import http.server
import socketserver
import sys
import urllib.parse

CHUNK = b"\0" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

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
        while size > 0:
            piece = CHUNK[: min(size, len(CHUNK))]
            self.wfile.write(piece)
            size -= len(piece)

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != "/__up":
            self.send_error(404)
            return
        left = int(self.headers.get("content-length", "0"))
        while left > 0:
            piece = self.rfile.read(min(left, 65536))
            if not piece:
                break
            left -= len(piece)
        self._head(0)


class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        # The base class looks up the host's name, which can hang without a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
