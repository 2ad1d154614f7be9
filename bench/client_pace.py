#!/usr/bin/env python3
"""brisklane-server's --max-rate as its clients see it over many connections, on loopback.
Give one or more server binaries (an older build beside a newer one, say); each runs in turn at
--max-rate RATE on a port of 127.0.0.1 that it picks itself.

    client_pace.py [--rate MBIT] [--connections N] [--seconds S] SERVER...

For each direction, one client (127.0.0.1) and then two at once (127.0.0.1 and 127.0.0.2) open N
connections each (16 by default) and move bodies far larger than the run as fast as the server
lets them: downloads read as they come, uploads sent as fast as the server's kernel takes them.
Then one client moves both ways at once, N connections each way: each direction has its cap.
Beside it, the peer's view: N curl processes per client each download (or upload) an equal part
of what the cap moves in S seconds, from 127.0.0.1 and then from both (--interface); each
client's rate is its bytes over the time from the start of its first curl to the end of its last.
Each client's rate is what it counted itself from the 2nd second to the last: the body bytes read,
or for an upload the bytes the server's kernel acknowledged (tcp_info's tcpi_bytes_acked), which
is what a sending client counts as sent. Goal: each client within 2% of the cap.
"""

import argparse
import os
import socket
import subprocess
import tempfile
import threading
import time

from server_process import HOST, ServerProcess

CLIENTS = ["127.0.0.1", "127.0.0.2"]
SETTLE_SECS = 2.0


def bytes_acked(connection):
    info = connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return int.from_bytes(info[120:128], "little")


class Mover:
    """One connection moving one body, with the count its client sees."""

    def __init__(self, port, source, upload, body_bytes):
        self.connection = socket.create_connection((HOST, port), source_address=(source, 0))
        self.upload = upload
        self.read_bytes = 0
        self.running = True
        if upload:
            head = f"POST /__up HTTP/1.1\r\nHost: x\r\ncontent-length: {body_bytes}\r\n\r\n"
        else:
            head = f"GET /__down?bytes={body_bytes} HTTP/1.1\r\nHost: x\r\n\r\n"
        self.connection.sendall(head.encode())
        self.start_acked = bytes_acked(self.connection)
        self.thread = threading.Thread(target=self.send if upload else self.receive, daemon=True)
        self.thread.start()

    def send(self):
        block = b"u" * 65536
        try:
            while self.running:
                self.connection.sendall(block)
        except OSError:
            pass

    def receive(self):
        try:
            while self.running:
                got = self.connection.recv(262144)
                if not got:
                    break
                self.read_bytes += len(got)
        except OSError:
            pass

    def count(self):
        # The head of the answer is a few hundred bytes against megabytes: it stays in the count.
        return bytes_acked(self.connection) - self.start_acked if self.upload else self.read_bytes

    def stop(self):
        self.running = False
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


def run(binary, rate_mbit, connections, seconds, ways):
    """`ways`: (name, source address, upload) for each group of N connections; the rate of each."""
    server = ServerProcess(binary, "--max-rate", str(rate_mbit))
    body = int(rate_mbit * 1e6 / 8 * (seconds + 10))
    movers = {}
    try:
        started = time.monotonic()
        for name, source, upload in ways:
            movers[name] = [Mover(server.port, source, upload, body) for _ in range(connections)]
        marks = []
        while time.monotonic() - started < seconds:
            time.sleep(0.05)
            now = time.monotonic() - started
            marks.append((now, {source: sum(m.count() for m in group) for source, group in movers.items()}))
        settled = next(mark for mark in marks if mark[0] >= SETTLE_SECS)
        last = marks[-1]
        rates = {}
        for name in movers:
            moved = last[1][name] - settled[1][name]
            rates[name] = moved * 8 / 1e6 / (last[0] - settled[0])
        return rates
    finally:
        for group in movers.values():
            for mover in group:
                mover.stop()
        server.stop()


def curl_run(binary, rate_mbit, connections, seconds, upload, clients):
    server = ServerProcess(binary, "--max-rate", str(rate_mbit))
    part = int(rate_mbit * 1e6 / 8 * seconds / connections)
    try:
        with tempfile.TemporaryDirectory() as folder:
            body = os.path.join(folder, "body")
            with open(body, "wb") as file:
                file.truncate(part)
            base = f"http://{HOST}:{server.port}"
            started = {}
            processes = {}
            for source in clients:
                started[source] = time.monotonic()
                what = (["-H", "content-type: application/octet-stream", "--data-binary", f"@{body}", f"{base}/__up"]
                        if upload else [f"{base}/__down?bytes={part}"])
                processes[source] = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "--interface", source, *what])
                                     for _ in range(connections)]
            ended = {}
            for source, group in processes.items():
                for process in group:
                    process.wait()
                ended[source] = time.monotonic()
            return {source: part * connections * 8 / 1e6 / (ended[source] - started[source]) for source in clients}
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=float, default=100)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("servers", nargs="+")
    options = parser.parse_args()
    for binary in options.servers:
        print(f"{binary} --max-rate {options.rate:g}, {options.connections} connections per client, "
              f"rate from {SETTLE_SECS:g} s to {options.seconds:g} s")
        runs = []
        for upload in (False, True):
            way = "upload" if upload else "download"
            runs.append([(f"{way} 1 client, {CLIENTS[0]}", CLIENTS[0], upload)])
            runs.append([(f"{way} 2 clients, {source}", source, upload) for source in CLIENTS])
        runs.append([(f"both ways, {way}", CLIENTS[0], upload) for way, upload in (("download", False),
                                                                                 ("upload", True))])
        for ways in runs:
            for name, mbit in run(binary, options.rate, options.connections, options.seconds, ways).items():
                print(f"  {name:31}: {mbit:9.2f} Mbit/s  {(mbit / options.rate - 1) * 100:+8.2f}% of the cap")
        for upload in (False, True):
            for clients in (CLIENTS[:1], CLIENTS):
                rates = curl_run(binary, options.rate, options.connections, options.seconds, upload, clients)
                for source, mbit in rates.items():
                    name = f"curl {'upload' if upload else 'download'} {len(clients)} client(s), {source}"
                    print(f"  {name:31}: {mbit:9.2f} Mbit/s  {(mbit / options.rate - 1) * 100:+8.2f}% of the cap")


if __name__ == "__main__":
    main()
