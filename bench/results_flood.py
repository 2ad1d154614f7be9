#!/usr/bin/env python3
"""brisklane-server's history against clients without a token: what each path answers them, and
what a flood of 1,000 bad result posts a second costs the server (CPU, resident memory) and the
store (rows kept, which must stay 0).

    results_flood.py SERVER [SECONDS]

The server runs with --history in a folder of its own on 127.0.0.1 (port 0: it picks its own).
Each kind of bad post is sent for SECONDS (10 by default) at 1,000 a second over keep-alive
connections: a page result from an address that ran no test (403), a forged token (401), a
probe's real token with a broken body (400), a body over 4,096 bytes (413), and, from an address
that ran a test, valid page results beyond the 60 an hour that it may send (429), as fast as one
connection goes. Beside them, as the peer, the same rate of the latency probe's GET /__down?bytes=0.
"""

import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from server_process import HOST, ServerProcess

RATE = 1000
CONNECTIONS = 4


class Server(ServerProcess):
    """The server with --history in `folder`, and a probe's and a reader's token made before it starts."""

    def __init__(self, binary, folder):
        self.history = os.path.join(folder, "history.sqlite3")
        self.binary = binary
        self.probe_token = self.token("add", "bench-probe")
        self.read_token = self.token("add", "bench-reader", "--read")
        super().__init__(binary, "--history", self.history)

    def token(self, *args):
        done = subprocess.run([self.binary, "token", *args, "--history", self.history],
                              capture_output=True, text=True, check=True)
        return done.stdout.strip()

    def rows(self):
        with sqlite3.connect(f"file:{self.history}?mode=ro", uri=True) as db:
            return db.execute("SELECT count(*) FROM runs").fetchone()[0]


def request(method, path, body=b"", headers=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\ncontent-type: application/json\r\n{headers}"
            f"content-length: {len(body)}\r\n\r\n").encode() + body


class Client:
    """One keep-alive connection from a source address of its own."""

    def __init__(self, port, source="127.0.0.1"):
        self.port, self.source = port, source
        self.connect()

    def connect(self):
        self.sock = socket.create_connection((HOST, self.port), source_address=(self.source, 0))
        self.pending = b""

    def ask(self, data):
        for attempt in range(2):
            try:
                self.sock.sendall(data)
                return self.read_answer()
            except OSError:
                if attempt:
                    raise
                self.connect()
        return 0

    def read_answer(self):
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                self.connect()
                return 0
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ")[1])
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(self.pending) < length:
            self.pending += self.sock.recv(65536)
        self.pending = self.pending[length:]
        if re.search(rb"(?i)connection: *close", head):
            self.connect()
        return status


def flood(port, source, data, seconds):
    """Sends `data` at RATE a second over CONNECTIONS connections; the statuses counted."""
    counts, lock = {}, threading.Lock()
    end = time.monotonic() + seconds

    def worker():
        client = Client(port, source)
        interval = CONNECTIONS / RATE
        due = time.monotonic()
        while time.monotonic() < end:
            status = client.ask(data)
            with lock:
                counts[status] = counts.get(status, 0) + 1
            due += interval
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    threads = [threading.Thread(target=worker) for _ in range(CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return counts


def without_token(server):
    """What each of the history's paths answers a client with no token."""
    client = Client(server.port, "127.0.0.9")
    rows = []
    for method, path, body in (("GET", "/history/runs", b""), ("GET", "/history/export.csv", b""),
                               ("GET", "/history/export.jsonl", b""), ("GET", "/history/report?month=2026-12", b""),
                               ("POST", "/__results", b'{"run_id":"1","status":"done","probe":"x"}'),
                               ("POST", "/history/sign-in", b"guess")):
        rows.append((method, path, client.ask(request(method, path, body))))
    guesses = [client.ask(request("POST", "/history/sign-in", b"guess")) for _ in range(12)]
    return rows, guesses


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    with tempfile.TemporaryDirectory() as folder:
        server = Server(sys.argv[1], folder)
        try:
            rows, guesses = without_token(server)
            print("A client without a token:")
            for method, path, status in rows:
                print(f"  {method:4} {path:32} {status}")
            print(f"  12 more sign-in guesses: {' '.join(map(str, guesses))}")
            page = json.dumps({"run_id": "1", "status": "done", "probe": "flood", "download_mbps": 1}).encode()
            kinds = [
                # The peer: what the same rate of the speed test's own smallest request costs.
                ("baseline: GET /__down?bytes=0", "127.0.0.7", request("GET", "/__down?bytes=0")),
                ("page result, no test served", "127.0.0.2", request("POST", "/__results", page)),
                ("forged token", "127.0.0.3",
                 request("POST", "/__results", page, "authorization: Bearer " + "A" * 43 + "\r\n")),
                ("probe token, broken body", "127.0.0.4",
                 request("POST", "/__results", b'{"run_id":"1","status":"done","latency_ms":-5}',
                         f"authorization: Bearer {server.probe_token}\r\n")),
                ("body over 4096 bytes", "127.0.0.5",
                 request("POST", "/__results", b" " * 5000, f"authorization: Bearer {server.probe_token}\r\n")),
            ]
            print(f"\n{RATE} posts a second for {seconds:g} s each (server CPU, resident memory, rows kept):")
            print(f"  {'kind':30} {'answers':24} {'CPU %':>6} {'RSS MiB':>8} {'peak MiB':>9} {'rows':>5}")
            for name, source, data in kinds:
                before = server.cpu_secs()
                counts = flood(server.port, source, data, seconds)
                cpu = (server.cpu_secs() - before) / seconds * 100
                answers = " ".join(f"{status}x{count}" for status, count in sorted(counts.items()))
                print(f"  {name:30} {answers:24} {cpu:6.1f} {server.status_kib('VmRSS') / 1024:8.1f} "
                      f"{server.status_kib('VmHWM') / 1024:9.1f} {server.rows():5}")
            Client(server.port, "127.0.0.6").ask(request("GET", "/__down?bytes=0"))
            results = [0]

            def unique(counter=iter(range(10, 10 ** 9))):
                return json.dumps({"run_id": str(next(counter)), "status": "done", "probe": "flood"}).encode()

            client = Client(server.port, "127.0.0.6")
            before = server.cpu_secs()
            counts = {}
            started = time.monotonic()
            for _ in range(int(RATE * min(seconds, 2))):
                status = client.ask(request("POST", "/__results", unique()))
                counts[status] = counts.get(status, 0) + 1
            elapsed = time.monotonic() - started
            results[0] = server.rows()
            answers = " ".join(f"{status}x{count}" for status, count in sorted(counts.items()))
            print(f"  {'page results after a test':30} {answers:24} "
                  f"{(server.cpu_secs() - before) / elapsed * 100:6.1f} {server.status_kib('VmRSS') / 1024:8.1f} "
                  f"{server.status_kib('VmHWM') / 1024:9.1f} {results[0]:5}")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
