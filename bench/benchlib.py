"""Helpers shared by the benchmark drivers: free ports, servers started and
ended by PID, and readings from /proc."""

import os
import resource
import signal
import socket
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    """A port that nothing listens on right now, on both address families."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def _raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def raise_fd_limit(need):
    """Raises this process's descriptor limit to the hard one; fails when the
    hard limit is below what the measurement needs."""
    _raise_fd_limit()
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        raise SystemExit(f"need {need} file descriptors, the hard limit is {soft}:"
                         " raise it (ulimit -Hn) and run again")


def loadavg():
    """The 1, 5 and 15 minute load averages, as /proc/loadavg gives them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Server:
    """One server process on 127.0.0.1:port, started fresh and ended by its PID."""

    def __init__(self, name, argv, port, stderr_path=None, cwd=None):
        self.name = name
        self.port = port
        self.stderr_path = stderr_path
        err = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err,
                                         cwd=cwd, preexec_fn=_raise_fd_limit)
        finally:
            if stderr_path:
                err.close()
        self.pid = self.proc.pid
        self._wait_ready()

    def _listening(self):
        """Whether this very process holds a listening socket on the port. Read
        from /proc rather than probed, so no stray connection reaches the log."""
        inodes = set()
        try:
            for fd in os.listdir(f"/proc/{self.pid}/fd"):
                try:
                    link = os.readlink(f"/proc/{self.pid}/fd/{fd}")
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            return False
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    next(f)
                    for line in f:
                        cols = line.split()
                        local, state, inode = cols[1], cols[3], cols[9]
                        if (state == "0A" and int(local.rsplit(":", 1)[1], 16) == self.port
                                and inode in inodes):
                            return True
            except OSError:
                pass
        return False

    def _wait_ready(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}"
                                   f" before listening on port {self.port}")
            if self._listening():
                time.sleep(0.2)  # let start-up finish past listen(2)
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"{self.name} did not listen on port {self.port}")

    def cpu_ticks(self):
        """utime + stime of the whole process, in clock ticks."""
        with open(f"/proc/{self.pid}/stat") as f:
            data = f.read()
        fields = data[data.rindex(")") + 2:].split()
        return int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)

    def write_calls(self):
        """Number of write-family system calls so far (syscw of /proc/PID/io)."""
        try:
            with open(f"/proc/{self.pid}/io") as f:
                for line in f:
                    if line.startswith("syscw:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
