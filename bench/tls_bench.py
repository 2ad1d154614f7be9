#!/usr/bin/env python3
"""brisklane-server over https beside plain http on loopback, with nginx (TLS on) as the peer.
Give one or more server binaries (an older build beside a newer one, say); each runs in turn on a
port of 127.0.0.1 that it picks itself, pinned to the first CPU, its clients on the last.

    tls_bench.py [--quick] SERVER...

- latency: 40 answers of 100 kB on one reused connection, and the first answer on each of 40
  fresh connections (after the handshake), over http and https, from Python's socket and ssl
  modules (Nagle on, as many clients have it) and from curl: the 90th percentile, in ms.
  Goal: https within 1 ms of http.
- pace: an upload as fast as the client can send, at --max-rate 1 and 10: how far the bytes the
  server's kernel acknowledged ran ahead of the pace in the first second at most, and their rate
  from the first step of that count after 1 s to its last before 5 s, against the pace. Goal:
  within 2% after the first receive window.
- memory: 1,000 connections each waiting on a download at --max-rate 0.01: the server's resident
  memory per connection while they wait, and what is left once they closed. Goal: under 40 kB
  per https connection.
- unread: 300 https downloads of 1 GB that the client never reads: the server's descriptors 2 s
  in and 33 s in (after the 30 s stall rule). Goal: all given back.
- cpu: a 1 GB download with curl over http and https, best of three: the server's CPU seconds per
  GB, beside nginx (one worker, sendfile for http, TLS with the same certificate), whose latency
  figures come from the same 100 kB in a file.
--quick leaves out the unread case (the longest).
"""

import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import functools

from server_process import HOST, ServerProcess, cpu_ticks, descriptors, status_kib

print = functools.partial(print, flush=True)

SERVER_CPU = "0"
CLIENT_CPU = str(os.cpu_count() - 1)
HZ = os.sysconf("SC_CLK_TCK")


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def make_certificate(folder):
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class Server(ServerProcess):
    """brisklane-server pinned to the server's CPU, over https when asked."""

    def __init__(self, binary, https, tls_pair, *extra):
        options = list(extra)
        # Every client here comes from one address; a build with a per-client share is given room.
        if "--max-per-client" in subprocess.run([binary, "--help"], capture_output=True, text=True).stdout:
            options += ["--max-per-client", "100000"]
        if https:
            options += ["--tls-cert", tls_pair[0], "--tls-key", tls_pair[1]]
        super().__init__(binary, *options, wrapper=["taskset", "-c", SERVER_CPU])
        self.scheme = "https" if https else "http"


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect(port, https, timeout=30):
    raw = socket.create_connection((HOST, port), timeout=timeout)
    return client_context().wrap_socket(raw, server_hostname=HOST) if https else raw


def read_answer(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"content-length: *(\d+)", head, re.I).group(1))
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            raise OSError("closed")
        body += chunk


def p90(samples):
    ordered = sorted(samples)
    position = 0.9 * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def latency(server, path="/__down?bytes=100000"):
    https = server.scheme == "https"
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

    def timed_answer(connection):
        started = time.perf_counter()
        connection.sendall(request)
        read_answer(connection)
        return (time.perf_counter() - started) * 1000

    reused = connect(server.port, https)
    timed_answer(reused)
    on_reused = [timed_answer(reused) for _ in range(40)]
    reused.close()
    first = []
    for _ in range(40):
        fresh = connect(server.port, https)
        first.append(timed_answer(fresh))
        fresh.close()
    # The same with curl, a client that sends each request in one write with Nagle off: from the
    # end of the handshake (of the connect, over http) to the last byte.
    by_curl = []
    url = f"{server.scheme}://{HOST}:{server.port}{path}"
    for _ in range(40):
        times = subprocess.run(["taskset", "-c", CLIENT_CPU, "curl", "-sSk", "-o", "/dev/null", "-w",
                                "%{time_connect} %{time_appconnect} %{time_total}", url],
                               capture_output=True, text=True, check=True).stdout.split()
        ready = float(times[1]) if https else float(times[0])
        by_curl.append((float(times[2]) - ready) * 1000)
    return p90(on_reused), p90(first), p90(by_curl)


def memory(binary, https, tls_pair, count=1000):
    server = Server(binary, https, tls_pair, "--max-rate", "0.01")
    try:
        warm = connect(server.port, https)
        warm.sendall(b"GET /__down?bytes=10 HTTP/1.1\r\nHost: x\r\n\r\n")
        warm.recv(4096)
        warm.close()
        before = status_kib(server.pid, "VmRSS")
        connections = []
        for _ in range(count):
            connection = connect(server.port, https)
            connection.sendall(b"GET /__down?bytes=1000000 HTTP/1.1\r\nHost: x\r\n\r\n")
            connections.append(connection)
        time.sleep(3)
        during = status_kib(server.pid, "VmRSS")
        for connection in connections:
            connection.close()
        deadline = time.monotonic() + 20
        while descriptors(server.pid) > 10 and time.monotonic() < deadline:
            time.sleep(0.2)
        after = status_kib(server.pid, "VmRSS")
        return (during - before) / count, after - before
    finally:
        server.stop()


def bytes_acked(connection):
    # tcp_info's tcpi_bytes_acked: what the server's kernel has acknowledged of the upload.
    info = connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return int.from_bytes(info[120:128], "little")


def paced_upload(binary, https, tls_pair, mbit):
    server = Server(binary, https, tls_pair, "--max-rate", str(mbit))
    rate = mbit * 1e6 / 8
    try:
        connection = connect(server.port, https)
        total = int(rate * 6)
        connection.sendall(f"POST /__up HTTP/1.1\r\nHost: x\r\ncontent-length: {total}\r\n\r\n".encode())
        start_acked = bytes_acked(connection)
        started = time.monotonic()

        def send():
            block = b"u" * 16384
            try:
                for _ in range(total // len(block)):
                    connection.sendall(block)
            except OSError:
                pass

        threading.Thread(target=send, daemon=True).start()
        marks = []
        while time.monotonic() - started < 5.1:
            marks.append((time.monotonic() - started, bytes_acked(connection) - start_acked))
            time.sleep(0.002)
        connection.close()
        ahead = max((acked - rate * t for t, acked in marks if t <= 1), default=0) / 1000
        # The kernel acknowledges a slow upload in steps of about its receive window as our reads
        # open it (over 100 kB every 0.8 s at 1 Mbit/s): a rate between two fixed moments counts
        # three steps or four, 13% under or 16% over. The rate is taken from the first step after
        # 1 s, when the first receive window has long been filled, to the last one.
        steps = [(t, acked) for (t, acked), (_, before) in zip(marks[1:], marks) if acked > before and t >= 1]
        if len(steps) < 2:
            return ahead, float("nan")
        (first_t, first), (last_t, last) = steps[0], steps[-1]
        return ahead, ((last - first) / (last_t - first_t) / rate - 1) * 100
    finally:
        server.stop()


def unread(binary, tls_pair, count=300):
    server = Server(binary, True, tls_pair)
    try:
        connections = []
        for _ in range(count):
            connection = connect(server.port, True)
            connection.sendall(b"GET /__down?bytes=1000000000 HTTP/1.1\r\nHost: x\r\n\r\n")
            connections.append(connection)
        started = time.monotonic()
        time.sleep(2)
        early = descriptors(server.pid)
        time.sleep(max(0.0, 33 - (time.monotonic() - started)))
        late = descriptors(server.pid)
        for connection in connections:
            connection.close()
        return early, late
    finally:
        server.stop()


def curl_cpu_per_gb(pid, url, gigabytes=1):
    best = None
    for _ in range(3):
        before = cpu_ticks(pid)
        subprocess.run(["taskset", "-c", CLIENT_CPU, "curl", "-sSk", "-o", "/dev/null", url], check=True)
        spent = (cpu_ticks(pid) - before) / HZ / gigabytes
        best = spent if best is None else min(best, spent)
    return best


def our_cpu(binary, tls_pair):
    figures = {}
    for https in (False, True):
        server = Server(binary, https, tls_pair)
        try:
            url = f"{server.scheme}://{HOST}:{server.port}/__down?bytes=1000000000"
            figures[server.scheme] = curl_cpu_per_gb(server.pid, url)
        finally:
            server.stop()
    return figures


class Peer:
    """A server on a known port, for the latency figures."""

    def __init__(self, scheme, port):
        self.scheme = scheme
        self.port = port


def free_port():
    # nginx needs its port in its configuration; the kernel's choice, given back just before.
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def nginx_cpu(binary, tls_pair, folder):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    html = os.path.join(folder, "html")
    os.makedirs(html, exist_ok=True)
    server = Server(binary, False, tls_pair)
    try:
        subprocess.run(["curl", "-sS", "-o", os.path.join(html, "100k"),
                        f"http://{HOST}:{server.port}/__down?bytes=100000"], check=True)
        subprocess.run(["curl", "-sS", "-o", os.path.join(html, "gb"),
                        f"http://{HOST}:{server.port}/__down?bytes=1000000000"], check=True)
    finally:
        server.stop()
    plain, secure = free_port(), free_port()
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as out:
        out.write(f"""daemon off; master_process off; worker_processes 1;
pid {folder}/nginx.pid; error_log {folder}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off; sendfile on; tcp_nopush on; tcp_nodelay on;
  client_body_temp_path {folder}; proxy_temp_path {folder}; fastcgi_temp_path {folder};
  uwsgi_temp_path {folder}; scgi_temp_path {folder};
  server {{
    listen {HOST}:{plain}; listen {HOST}:{secure} ssl;
    ssl_certificate {tls_pair[0]}; ssl_certificate_key {tls_pair[1]};
    root {html};
  }}
}}
""")
    process = subprocess.Popen(["taskset", "-c", SERVER_CPU, nginx, "-c", config, "-p", folder],
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, secure), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        for scheme, port in (("http", plain), ("https", secure)):
            reused, first, by_curl = latency(Peer(scheme, port), "/100k")
            print(f"latency {scheme:5}: p90 {reused:6.2f} ms reused, {first:6.2f} ms first answer, "
                  f"{by_curl:6.2f} ms first answer to curl")
        return {"http": curl_cpu_per_gb(process.pid, f"http://{HOST}:{plain}/gb"),
                "https": curl_cpu_per_gb(process.pid, f"https://{HOST}:{secure}/gb")}
    finally:
        process.terminate()
        process.wait()
        os.remove(os.path.join(html, "gb"))


def main(arguments):
    quick = "--quick" in arguments
    binaries = [a for a in arguments if a != "--quick"]
    if not binaries:
        raise SystemExit(__doc__)
    raise_descriptor_limit()
    folder = tempfile.mkdtemp(prefix="brisklane-tls-bench.")
    try:
        tls_pair = make_certificate(folder)
        print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at the start")
        for binary in binaries:
            print(f"== {binary}")
            for https in (False, True):
                server = Server(binary, https, tls_pair)
                try:
                    reused, first, by_curl = latency(server)
                finally:
                    server.stop()
                print(f"latency {server.scheme:5}: p90 {reused:6.2f} ms reused, {first:6.2f} ms first answer, "
                      f"{by_curl:6.2f} ms first answer to curl")
            for mbit in (1, 10):
                for https in (False, True):
                    ahead, over = paced_upload(binary, https, tls_pair, mbit)
                    print(f"pace {mbit:2} Mbit/s {'https' if https else 'http':5}: {ahead:7.1f} kB ahead in the "
                          f"first second, then {over:+6.2f}% of the pace from step to step after 1 s")
            for https in (False, True):
                per, left = memory(binary, https, tls_pair)
                print(f"memory {'https' if https else 'http':5}: {per:6.1f} kB per paced connection, "
                      f"{left / 1024:6.1f} MB left after they closed")
            if not quick:
                early, late = unread(binary, tls_pair)
                print(f"unread https: {early} descriptors at 2 s, {late} at 33 s (300 clients)")
            cpu = our_cpu(binary, tls_pair)
            print(f"cpu: http {cpu['http']:.3f} s/GB, https {cpu['https']:.3f} s/GB")
        print("== nginx")
        cpu = nginx_cpu(binaries[-1], tls_pair, folder)
        print(f"cpu: http {cpu['http']:.3f} s/GB, https {cpu['https']:.3f} s/GB")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
