"""What the Python tests of the real binary share: the Check call's bytes, the log's date
prefix, and the server as a child process with its stderr drained by a thread from the start
(so a long log never blocks the server on a full pipe)."""

import os
import re
import subprocess
import threading
import time

CHECK = "/core.Core/Check"
OK_RESPONSE = bytes.fromhex("0801 1202 6f6b")  # status true, message "ok"
DATE = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
MAX_MESSAGE = 4194304


def encode_request(version: bytes) -> bytes:
    """HealthCheckRequest with field 1 (version) as a length-delimited string."""
    out = bytearray(b"\x0a")
    n = len(version)
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + version


class Core:
    """One server process on a port of the system's choosing."""

    def __init__(self, binary, listening=rb"server listening at \S+:(\d+)\n"):
        self.proc = subprocess.Popen(
            [binary, "-port", "0"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        self._err = bytearray()
        self._cv = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()
        m = self._wait_for(listening, 10)
        if m is None:
            self.stop()
            raise AssertionError("no start-up line: %r" % bytes(self._err))
        self.port = int(m.group(1))
        self.log_start = m.end()

    def _drain(self):
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 1 << 16)
            with self._cv:
                if chunk:
                    self._err += chunk
                else:
                    self._closed = True
                self._cv.notify_all()
            if not chunk:
                return

    def _wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                m = re.search(pattern, self._err)
                left = deadline - time.monotonic()
                if m or self._closed or left <= 0:
                    return m
                self._cv.wait(left)

    def log(self, line_feeds, timeout=10):
        """The log since the start-up line, once it holds line_feeds line feeds."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                log = bytes(self._err[self.log_start :])
                left = deadline - time.monotonic()
                if log.count(b"\n") >= line_feeds or self._closed or left <= 0:
                    return log
                self._cv.wait(left)

    def entries(self):
        """The log entries since the start-up line, without their dates."""
        with self._cv:
            log = bytes(self._err[self.log_start :])
        out = []
        for line in log.split(b"\n")[:-1]:  # a line not yet ended is left for later
            m = re.match(DATE, line)
            if m is None:
                raise AssertionError("log entry without a date: %r" % line[:300])
            out.append(line[m.end() :])
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()  # by this child's own PID
        self.proc.wait(10)

    def stop(self):
        self.kill()
        self._reader.join(10)
        self.proc.stderr.close()
