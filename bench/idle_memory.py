"""Resident memory per idle HTTP/2 connection, for core, the peer and nghttpd.

Each server starts fresh. After a few warm-up connections come and go, its
VmRSS (/proc/PID/status) is the baseline; then this client opens N
connections in batches, each sending the connection preface and an empty
SETTINGS frame, waits for the server's SETTINGS on each, and afterwards only
acknowledges what the server sends (SETTINGS and PING), as any client would.
With --calls-first each connection first makes one health check call and
waits for its trailers, as a client that polls now and then leaves it.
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
TYPE_DATA, TYPE_HEADERS, TYPE_SETTINGS, TYPE_PING, TYPE_GOAWAY = 0, 1, 4, 6, 7
FLAG_ACK = 1
FLAG_END_STREAM, FLAG_END_HEADERS = 1, 4


def literal(name, value):
    """An HPACK literal field without indexing, lengths under 127, no Huffman."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def frame(ftype, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


# One Check call on stream 1: HealthCheckRequest{version: "0.4.2"} behind the
# 5-byte message prefix, with the headers bench.py sends.
CALL = (frame(TYPE_HEADERS, FLAG_END_HEADERS, 1, b"".join(
            literal(n, v) for n, v in [(b":method", b"POST"), (b":scheme", b"http"),
                                       (b":path", b"/core.Core/Check"),
                                       (b":authority", b"127.0.0.1"),
                                       (b"content-type", b"application/grpc"),
                                       (b"te", b"trailers"), (b"version", b"2.0.1")]))
        + frame(TYPE_DATA, FLAG_END_STREAM, 1, b"\x00\x00\x00\x00\x07\x0a\x05\x30\x2e\x34\x2e\x32"))
BATCH = 200


class Conn:
    def __init__(self, port, call=False):
        self.call = call
        self.answered = False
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
                if self.call and not self.got_settings:
                    out += SETTINGS_ACK + CALL
                else:
                    out += SETTINGS_ACK
                self.got_settings = True
            elif ftype == TYPE_HEADERS and flags & FLAG_END_STREAM:
                self.answered = True
            elif ftype == TYPE_PING and not flags & FLAG_ACK:
                out += struct.pack(">I", 8)[1:] + bytes([TYPE_PING, FLAG_ACK]) + b"\0" * 4 + payload
            elif ftype == TYPE_GOAWAY:
                self.closed = True
        if out and not self.closed:
            try:
                self.sock.sendall(out)
            except OSError:
                self.closed = True

    def ready(self):
        return self.got_settings and (self.answered or not self.call)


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


def open_conns(sel, port, count, timeout=30.0, call=False):
    """Opens count connections and returns once each has seen the server's
    SETTINGS, and the answer to its call when it makes one."""
    conns = []
    while len(conns) < count:
        batch = [Conn(port, call) for _ in range(min(BATCH, count - len(conns)))]
        for c in batch:
            sel.register(c.sock, selectors.EVENT_WRITE, c)
        deadline = time.monotonic() + timeout
        while not all(c.ready() or c.closed for c in batch):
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


def measure(name, argv_for_port, count, settle_s, call=False):
    port = benchlib.free_port()
    sel = selectors.DefaultSelector()
    with benchlib.Server(name, argv_for_port(port), port) as server:
        warm = open_conns(sel, port, 10, call=call)
        close_all(sel, warm)
        time.sleep(1.0)
        baseline = server.rss_kib()
        conns = open_conns(sel, port, count, call=call)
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
    ap.add_argument("--calls-first", action="store_true",
                    help="each connection makes one call before it idles (no nghttpd: it serves no gRPC)")
    args = ap.parse_args()
    counts = [int(x) for x in args.counts.split(",")]
    benchlib.raise_fd_limit(max(counts) + 64)

    docroot = tempfile.mkdtemp(prefix="kelm-idle-")
    with open(os.path.join(docroot, "x"), "wb") as f:
        f.write(b"hello\n")
    servers = [("core", lambda p: [args.core, "-port", str(p)]),
               ("peer", lambda p: [args.peer, "-port", str(p)])]
    if not args.no_ceiling and not args.calls_first:
        servers.append(("nghttpd", lambda p: ["nghttpd", "--no-tls", "-d", docroot, str(p)]))

    print(f"# {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}; "
          f"resident memory per idle connection (VmRSS - baseline) / connections"
          f"{', each after one call' if args.calls_first else ''}")
    print()
    print("| server | connections | baseline KiB | VmRSS KiB | KiB per connection |")
    print("|---|---|---|---|---|")
    status = 0
    for count in counts:
        for name, argv in servers:
            try:
                baseline, rss, per = measure(name, argv, count, args.settle, args.calls_first)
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
