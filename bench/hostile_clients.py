#!/usr/bin/env python3
"""brisklane-server against hostile clients on loopback: what they cost it and whether a normal
GET is still served. Give one or more server binaries (an older build beside a newer one, say);
each runs in turn on 127.0.0.1, at a port it picks itself.

    hostile_clients.py [--quick] SERVER...

- memory: chunked uploads whose chunk extension, or trailer, never ends (2 x 128 MiB each, and
  4 x 256 MiB of extension): the server's resident memory before, at its peak and after, its
  CPU time, and what each client got back.
- dribble: 500 uploads that send a byte every 20 s each; the server's open descriptors over 100 s.
- cap: the same with 400 uploads against a server limited to 256 descriptors (prlimit).
--quick runs the memory cases only (seconds rather than minutes).
"""

import socket
import sys
import threading
import time

from server_process import HOST, ServerProcess

MIB = 1 << 20
UPLOAD = b"POST /__up HTTP/1.1\r\nHost: x\r\n"


class Server(ServerProcess):
    def __init__(self, binary, descriptors=None):
        super().__init__(binary, wrapper=["prlimit", f"--nofile={descriptors}", "--"] if descriptors else ())

    def normal_get(self, limit=5.0):
        started = time.monotonic()
        try:
            with socket.create_connection((HOST, self.port), timeout=limit) as client:
                client.sendall(b"GET /__down?bytes=1000 HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n")
                answer = b""
                while chunk := client.recv(65536):
                    answer += chunk
            status = answer.split(b" ", 2)[1].decode() if answer else "closed"
        except OSError as error:
            status = f"failed ({error.__class__.__name__})"
        return f"{status} in {time.monotonic() - started:.2f} s"


def endless_chunked(port, mib, opening):
    """Sends a chunked upload whose line never ends; what the server answered."""
    with socket.create_connection((HOST, port)) as client:
        client.sendall(UPLOAD + b"transfer-encoding: chunked\r\n\r\n" + opening)
        block = b"a" * MIB
        try:
            for _ in range(mib):
                client.sendall(block)
        except OSError:
            pass
        client.settimeout(5)
        try:
            answer = client.recv(200)
        except OSError as error:
            return f"no answer ({error.__class__.__name__})"
        return answer.split(b"\r\n", 1)[0].decode() if answer else "closed without an answer"


def memory(binary, clients, mib, opening, what):
    server = Server(binary)
    before = server.status_kib("VmRSS")
    cpu = server.cpu_secs()
    started = time.monotonic()
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(endless_chunked(server.port, mib, opening)))
               for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"  {clients} x {mib} MiB of {what}: RSS {before / 1024:.1f} MB before, "
          f"{server.status_kib('VmHWM') / 1024:.1f} MB peak, {server.status_kib('VmRSS') / 1024:.1f} MB after; "
          f"CPU {server.cpu_secs() - cpu:.2f} s, {time.monotonic() - started:.1f} s; "
          f"answers {sorted(set(answers))}; a GET: {server.normal_get()}")
    server.stop()


def dribble(binary, clients, gap_secs, span_secs, descriptors=None):
    server = Server(binary, descriptors)
    connections = []
    for _ in range(clients):
        try:
            client = socket.create_connection((HOST, server.port), timeout=2)
            client.sendall(UPLOAD + b"content-length: 1000000\r\n\r\nx")
            connections.append(client)
        except OSError:
            pass
    time.sleep(1)
    limit = f", descriptor limit {descriptors}" if descriptors else ""
    print(f"  {clients} uploads, a byte per {gap_secs} s each{limit}: {len(connections)} connected, "
          f"server descriptors {server.descriptors()}, a GET: {server.normal_get()}")
    cpu = server.cpu_secs()
    started = time.monotonic()
    samples = []
    while time.monotonic() - started < span_secs:
        time.sleep(gap_secs)
        for client in connections:
            try:
                client.send(b"x")
            except OSError:
                pass
        samples.append(f"{time.monotonic() - started:.0f} s: {server.descriptors()}")
    print(f"    descriptors {', '.join(samples)}; CPU {server.cpu_secs() - cpu:.2f} s; "
          f"a GET at the end: {server.normal_get()}")
    for client in connections:
        client.close()
    server.stop()


def main():
    quick = "--quick" in sys.argv[1:]
    binaries = [argument for argument in sys.argv[1:] if argument != "--quick"]
    if not binaries:
        raise SystemExit(__doc__)
    for binary in binaries:
        print(binary)
        memory(binary, 2, 128, b"1;", "chunk extension")
        memory(binary, 2, 128, b"0\r\nx-trailer: ", "trailer")
        memory(binary, 4, 256, b"1;", "chunk extension")
        if quick:
            continue
        dribble(binary, 500, 20, 100)
        dribble(binary, 400, 20, 60, descriptors=256)


if __name__ == "__main__":
    main()
