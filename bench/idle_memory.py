"""Resident memory per idle HTTP/2 connection, for core, the peer and nghttpd.

Each server starts fresh. After a few warm-up connections come and go, its
VmRSS (/proc/PID/status) is the baseline; then this client opens N
connections in batches, each sending the connection preface and an empty
SETTINGS frame, waits for the server's SETTINGS on each, and afterwards only
acknowledges what the server sends (SETTINGS and PING), as any client would.
Once all N are open and the figure has settled, (VmRSS - baseline) / N is the
memory an idle connection holds in the server.
"""

import argparse
import datetime
import os
import selectors
import socket
import struct
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"
TYPE_SETTINGS, TYPE_PING, TYPE_GOAWAY = 4, 6, 7
FLAG_ACK = 1
BATCH = 200


class Conn:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.buf = b""
        self.connected = False
        self.got_settings = False
        self.closed = False

    def on_writable(self):
        err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            self.closed = True
            return
        self.connected = True
        self.sock.sendall(PREFACE + EMPTY_SETTINGS)

    def on_readable(self):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.closed = True
            return
        if not data:
            self.closed = True
            return
        self.buf += data
        out = b""
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            ftype, flags = self.buf[3], self.buf[4]
            payload = self.buf[9:9 + length]
            self.buf = self.buf[9 + length:]
            if ftype == TYPE_SETTINGS and not flags & FLAG_ACK:
                self.got_settings = True
                out += SETTINGS_ACK
            elif ftype == TYPE_PING and not flags & FLAG_ACK:
                out += struct.pack(">I", 8)[1:] + bytes([TYPE_PING, FLAG_ACK]) + b"\0" * 4 + payload
            elif ftype == TYPE_GOAWAY:
                self.closed = True
        if out and not self.closed:
            try:
                self.sock.sendall(out)
            except OSError:
                self.closed = True


def pump(sel, timeout):
    for key, events in sel.select(timeout):
        conn = key.data
        if events & selectors.EVENT_WRITE and not conn.connected:
            conn.on_writable()
            if conn.closed:
                sel.unregister(conn.sock)
                continue
            sel.modify(conn.sock, selectors.EVENT_READ, conn)
        elif events & selectors.EVENT_READ:
            conn.on_readable()
            if conn.closed:
                sel.unregister(conn.sock)


def open_conns(sel, port, count, timeout=30.0):
    """Opens count connections and returns once each has seen the server's SETTINGS."""
    conns = []
    while len(conns) < count:
        batch = [Conn(port) for _ in range(min(BATCH, count - len(conns)))]
        for c in batch:
            sel.register(c.sock, selectors.EVENT_WRITE, c)
        deadline = time.monotonic() + timeout
        while not all(c.got_settings or c.closed for c in batch):
            if time.monotonic() > deadline:
                raise RuntimeError("the server did not answer every connection in time")
            pump(sel, 0.1)
        closed = sum(c.closed for c in batch)
        if closed:
            raise RuntimeError(f"{closed} connection(s) were refused or closed while opening")
        conns += batch
    return conns


def close_all(sel, conns):
    for c in conns:
        if not c.closed:
            sel.unregister(c.sock)
        c.sock.close()


def measure(name, argv_for_port, count, settle_s):
    port = benchlib.free_port()
    sel = selectors.DefaultSelector()
    with benchlib.Server(name, argv_for_port(port), port) as server:
        warm = open_conns(sel, port, 10)
        close_all(sel, warm)
        time.sleep(1.0)
        baseline = server.rss_kib()
        conns = open_conns(sel, port, count)
        # Let the server finish whatever each connection set off, then take
        # the reading once two in a row agree.
        prev, rss = None, server.rss_kib()
        deadline = time.monotonic() + settle_s
        while time.monotonic() < deadline:
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                pump(sel, 0.1)
            rss = server.rss_kib()
            if prev is not None and abs(rss - prev) <= max(64, rss // 200):
                break
            prev = rss
        closed = sum(c.closed for c in conns)
        alive = server.alive()
        close_all(sel, conns)
    sel.close()
    if closed or not alive:
        raise RuntimeError(f"{name}: {closed} of {count} connections were closed while idle")
    return baseline, rss, (rss - baseline) / count


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--core", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--counts", default="1000,10000")
    ap.add_argument("--no-ceiling", action="store_true")
    ap.add_argument("--settle", type=float, default=10.0, help="longest wait for a steady RSS, s")
    args = ap.parse_args()
    counts = [int(x) for x in args.counts.split(",")]
    benchlib.raise_fd_limit(max(counts) + 64)

    docroot = tempfile.mkdtemp(prefix="kelm-idle-")
    with open(os.path.join(docroot, "x"), "wb") as f:
        f.write(b"hello\n")
    servers = [("core", lambda p: [args.core, "-port", str(p)]),
               ("peer", lambda p: [args.peer, "-port", str(p)])]
    if not args.no_ceiling:
        servers.append(("nghttpd", lambda p: ["nghttpd", "--no-tls", "-d", docroot, str(p)]))

    print(f"# {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}; "
          f"resident memory per idle connection (VmRSS - baseline) / connections")
    print()
    print("| server | connections | baseline KiB | VmRSS KiB | KiB per connection |")
    print("|---|---|---|---|---|")
    status = 0
    for count in counts:
        for name, argv in servers:
            try:
                baseline, rss, per = measure(name, argv, count, args.settle)
            except RuntimeError as e:
                print(f"| {name} | {count} | - | - | failed: {e} |")
                status = 1
                continue
            print(f"| {name} | {count} | {baseline} | {rss} | {per:.2f} |", flush=True)
    os.unlink(os.path.join(docroot, "x"))
    os.rmdir(docroot)
    return status


if __name__ == "__main__":
    sys.exit(main())
