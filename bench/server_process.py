"""brisklane-server as the bench scripts run it: on 127.0.0.1 at a port it picks itself, with what
/proc says of its CPU time, memory and descriptors."""

import os
import re
import subprocess

HOST = "127.0.0.1"


def status_kib(pid, key):
    """A size from /proc/PID/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    """The process's user and system time so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class ServerProcess:
    """brisklane-server on a port it chose, read from the URLs it prints. `wrapper` runs before it
    (prlimit, taskset) and execs it, so that the process read from /proc is the server's own."""

    def __init__(self, binary, *options, wrapper=()):
        self.process = subprocess.Popen([*wrapper, binary, "--listen", f"{HOST}:0", *options],
                                        stdout=subprocess.PIPE, text=True)
        self.pid = self.process.pid
        self.port = None
        # Read until the first URL or the end of its output, so that a server that fails to start
        # is said at once rather than waited for.
        for line in self.process.stdout:
            found = re.search(r"https?://127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                break
        if not self.port:
            self.process.wait(10)
            raise SystemExit(f"{binary} did not start")

    def status_kib(self, key):
        return status_kib(self.pid, key)

    def cpu_secs(self):
        return cpu_ticks(self.pid) / os.sysconf("SC_CLK_TCK")

    def descriptors(self):
        return descriptors(self.pid)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
