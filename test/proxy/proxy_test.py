#!/usr/bin/python3
"""Two core replicas behind nginx or HAProxy, run with the configuration in deploy/, and
Debian's grpcio calling through it: what a client sees, and where each call was served.

The proxy's configuration is the shipped file with its ports replaced by loopback ones;
nginx's process-wide settings (pid file, logs, temp paths) go in a wrapper around it.
Usage: proxy_test.py --core BINARY --deploy DIR --proxy nginx|haproxy [unittest arguments]
"""

import argparse
import collections
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest


def skip(why):
    """Skipped (77) where a test-only peer is missing, but a failure in CI, which installs them
    all (scripts/install-deps.sh)."""
    if os.environ.get("CI") == "true":
        print("proxy test failed: %s (scripts/install-deps.sh installs it)" % why, file=sys.stderr)
        sys.exit(1)
    print("proxy test skipped: %s" % why, file=sys.stderr)
    sys.exit(77)


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import core_peer  # noqa: E402
from core_peer import CHECK, MAX_MESSAGE, OK_RESPONSE, encode_request  # noqa: E402

try:
    import grpc
except ImportError as e:
    skip("grpcio unavailable: %s" % e)

ARGS = None  # set from the command line

# The ports the shipped configurations name: two replicas and the proxy's front.
REPLICA_PORTS = (50051, 50052)
FRONT_PORT = 8080


def message_of(size: int) -> bytes:
    """A request whose encoded message is exactly size bytes (size >= 2**21 + 4)."""
    return encode_request(b"v" * (size - 5))  # 1 tag byte, 4 length bytes


class Core(core_peer.Core):
    """One replica on a port of the system's choosing."""

    def __init__(self):
        super().__init__(ARGS.core)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(text, replacements):
    """The shipped configuration with each of its ports replaced, each found exactly once."""
    for old, new in replacements:
        count = text.count(old)
        if count != 1:
            raise AssertionError("%r appears %d times in the shipped configuration" % (old, count))
        text = text.replace(old, new)
    return text


class Proxy:
    """A proxy process on a free loopback port, its files in a temporary folder.

    It runs in a process group of its own, led by the process we start, so that nginx's
    workers end with their master.
    """

    name = None

    def __init__(self, replicas):
        self.dir = tempfile.mkdtemp(prefix="core-%s-" % self.name)
        # nginx's workers run as nobody when it is started as root.
        os.chmod(self.dir, 0o755)
        self.proc = None
        for _ in range(3):  # the free port may be taken before the proxy binds it
            self.port = free_port()
            argv = self.prepare([c.port for c in replicas])
            self.out = open(os.path.join(self.dir, "stderr"), "wb")
            self.proc = subprocess.Popen(
                argv,
                stdin=subprocess.DEVNULL,
                stdout=self.out,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
            if self._wait_listening(10):
                return
            self.stop(remove=False)
            if b"in use" not in self.log():
                break
        log = self.log()
        self.stop()
        raise AssertionError("%s did not start: %s" % (self.name, log.decode(errors="replace")))

    @classmethod
    def binary(cls):
        return shutil.which(cls.name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

    def _wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def log(self):
        """What the proxy wrote to its standard error and its error log."""
        out = b""
        for name in ("stderr", "error.log"):
            try:
                with open(os.path.join(self.dir, name), "rb") as f:
                    out += f.read()
            except FileNotFoundError:
                pass
        return out

    def stop(self, remove=True):
        if self.proc is not None:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGTERM)  # the group we started
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait(5)
            try:  # workers that outlived their master
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc = None
            self.out.close()
        if remove:
            shutil.rmtree(self.dir, ignore_errors=True)


class Nginx(Proxy):
    name = "nginx"

    def prepare(self, ports):
        with open(os.path.join(ARGS.deploy, "nginx", "core.conf")) as f:
            shipped = f.read()
        conf = render(shipped, [
            ("server 127.0.0.1:%d;" % REPLICA_PORTS[0], "server 127.0.0.1:%d;" % ports[0]),
            ("server 127.0.0.1:%d;" % REPLICA_PORTS[1], "server 127.0.0.1:%d;" % ports[1]),
            ("listen %d " % FRONT_PORT, "listen 127.0.0.1:%d " % self.port),
        ])
        with open(os.path.join(self.dir, "core.conf"), "w") as f:
            f.write(conf)
        d = self.dir
        # What Debian's nginx.conf holds around conf.d, with every file in our folder. One
        # worker: round robin is then one rotation, as it is per worker.
        main = f"""
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log notice;
events {{ worker_connections 1024; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    include {d}/core.conf;
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(main)
        return [self.binary(), "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf",
                "-g", "daemon off;"]


class HAProxy(Proxy):
    name = "haproxy"

    def prepare(self, ports):
        with open(os.path.join(ARGS.deploy, "haproxy", "core.cfg")) as f:
            shipped = f.read()
        conf = render(shipped, [
            ("127.0.0.1:%d " % REPLICA_PORTS[0], "127.0.0.1:%d " % ports[0]),
            ("127.0.0.1:%d " % REPLICA_PORTS[1], "127.0.0.1:%d " % ports[1]),
            ("bind :%d " % FRONT_PORT, "bind 127.0.0.1:%d " % self.port),
        ])
        path = os.path.join(self.dir, "core.cfg")
        with open(path, "w") as f:
            f.write(conf)
        return [self.binary(), "-f", path, "-db"]


PROXIES = {"nginx": Nginx, "haproxy": HAProxy}


def connections_to(port, established=False):
    """The (local, remote) address pairs of this host's sockets connected to port: the
    proxy's side of its connections to a replica, in any state (TIME_WAIT too) unless only
    the established ones are asked for."""
    out = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, remote, state = line.split()[1:4]
                if int(remote.rsplit(":", 1)[1], 16) == port and (state == "01" or not established):
                    out.add((local, remote))
    return out


def numbered(i):
    """Call i: metadata version m<i>, request version r<i>, so each replica's log says which
    calls it served."""
    return {"request": encode_request(b"r%d" % i), "metadata": [("version", "m%d" % i)]}


class Held:
    """A call whose request message is held back until release(): its stream stays open at a
    replica meanwhile."""

    def __init__(self, channel, request, metadata, timeout):
        self._go = threading.Event()
        self.future = channel.stream_unary(CHECK).future(
            self._requests(request), metadata=metadata, timeout=timeout
        )

    def _requests(self, request):
        self._go.wait(30)
        yield request

    def release(self):
        self._go.set()


# Paths core does not serve, and its answer for each.
UNKNOWN = [
    ("/core.Core/Nope", "unknown method Nope for service core.Core"),
    ("/core.Core/check", "unknown method check for service core.Core"),
    ("/x.Y/Check", "unknown service x.Y"),
    ("/grpc.health.v1.Health/Check", "unknown service grpc.health.v1.Health"),
]
TOO_LARGE = "grpc: received message larger than max (%d vs. 4194304)"


class ProxyTest(unittest.TestCase):
    def setUp(self):
        self.cores, self.channels, self.proxy = [], [], None
        self.addCleanup(self.cleanup)
        for _ in range(2):
            self.cores.append(Core())
        self.proxy = PROXIES[ARGS.proxy](self.cores)

    def cleanup(self):
        for ch in self.channels:
            ch.close()
        if self.proxy is not None:
            self.proxy.stop()
        for c in self.cores:
            c.stop()

    def channel(self):
        # A connection of its own, straight to the proxy, and no retries that would hide
        # what the proxy answered.
        ch = grpc.insecure_channel("127.0.0.1:%d" % self.proxy.port, options=[
            ("grpc.use_local_subchannel_pool", 1),
            ("grpc.enable_http_proxy", 0),
            ("grpc.enable_retries", 0),
        ])
        self.channels.append(ch)
        return ch

    def call(self, ch, path=CHECK, request=encode_request(b"0.4.2"), metadata=(), timeout=20):
        """Makes one call; returns (code, details, response, call)."""
        try:
            response, call = ch.unary_unary(path).with_call(
                request, metadata=metadata, timeout=timeout
            )
            return call.code(), call.details(), response, call
        except grpc.RpcError as e:
            return e.code(), e.details(), None, e

    def assert_ok(self, result, what=""):
        code, details, response, call = result
        self.assertEqual(code, grpc.StatusCode.OK, "%s %s" % (what, details))
        self.assertEqual(response, OK_RESPONSE, what)
        self.assertEqual([v for k, v in call.trailing_metadata() if k == "trailer-key"], ["val"])
        self.assertNotIn("trailer-key", [k for k, _ in call.initial_metadata()])

    def logs(self, entries, timeout=10):
        """Each replica's log entries, once they hold this many together (or the time is up)."""
        deadline = time.monotonic() + timeout
        while True:
            logs = [c.entries() for c in self.cores]
            if sum(map(len, logs)) >= entries or time.monotonic() > deadline:
                return logs
            time.sleep(0.02)

    def served(self, ids, maybe=()):
        """For numbered calls that succeeded: the set of ids each replica served, checking
        that each of them logged both lines of every call it served, and no call was served
        twice or by no replica. Calls in maybe failed, and may have been served all the same,
        or been half logged by a replica killed between the two lines."""
        ids, maybe = set(ids), set(maybe)
        logs = self.logs(2 * len(ids))
        out = []
        for core, log in zip(self.cores, logs):
            metadata, versions = [], []
            for e in log:
                m = re.fullmatch(rb"metadata: \[m(\d+)\]|SDK Version: r(\d+)", e)
                self.assertIsNotNone(m, "replica %d logged %r" % (core.port, e[:100]))
                if m.group(1) is not None:
                    metadata.append(int(m.group(1)))
                else:
                    versions.append(int(m.group(2)))
            self.assertEqual(sorted(set(metadata) - maybe), sorted(set(versions) - maybe),
                             "replica %d" % core.port)
            self.assertEqual(len(set(metadata)), len(metadata), "replica %d" % core.port)
            self.assertEqual(len(set(versions)), len(versions), "replica %d" % core.port)
            out.append(set(versions))
        self.assertFalse(out[0] & out[1], "calls served by both replicas")
        self.assertEqual((out[0] | out[1]) - maybe, ids)
        return out

    def report(self, what):
        print("%s %s: %s" % (ARGS.proxy, self._testMethodName, what), file=sys.stderr)

    def test_check_answers_ok_with_its_trailer_and_one_replica_logs_both_lines(self):
        self.assert_ok(self.call(self.channel(), metadata=[("version", "2.0.1")]))
        logs = sorted(self.logs(2), key=len)
        self.assertEqual(logs, [[], [b"metadata: [2.0.1]", b"SDK Version: 0.4.2"]])

    def test_unknown_service_or_method_gets_cores_own_answer(self):
        ch = self.channel()
        for path, message in UNKNOWN:
            with self.subTest(path=path):
                code, details, response, _ = self.call(ch, path=path)
                self.assertEqual((code, details), (grpc.StatusCode.UNIMPLEMENTED, message))
                self.assertIsNone(response)
        # A good call afterwards: its two entries are all the replicas logged.
        self.assert_ok(self.call(ch))
        self.assertEqual(sum(self.logs(2), []), [b"metadata: []", b"SDK Version: 0.4.2"])

    def test_every_message_core_takes_passes_and_bigger_ones_get_cores_refusal(self):
        # core answers a message over its limit on the 5-byte prefix, while the client is
        # still sending. Past the 16 MiB stream window of its configuration, HAProxy resets
        # the rest of such an upload with CANCEL, which grpcio reports instead.
        past_window = 17 << 20
        beyond = {
            "nginx": (grpc.StatusCode.RESOURCE_EXHAUSTED, TOO_LARGE % past_window),
            "haproxy": (grpc.StatusCode.CANCELLED, "Received RST_STREAM with error code 8"),
        }[ARGS.proxy]
        cases = [
            (MAX_MESSAGE, (grpc.StatusCode.OK, "")),
            (MAX_MESSAGE + 1, (grpc.StatusCode.RESOURCE_EXHAUSTED, TOO_LARGE % (MAX_MESSAGE + 1))),
            (8 << 20, (grpc.StatusCode.RESOURCE_EXHAUSTED, TOO_LARGE % (8 << 20))),
            (past_window, beyond),
        ]
        ch = self.channel()
        for size, want in cases:
            with self.subTest(size=size):
                code, details, _, _ = self.call(ch, request=message_of(size))
                self.assertEqual((code, details), want)
        # Only the call that passed reached Check.
        self.assertEqual(
            sum(self.logs(2), []), [b"metadata: []", b"SDK Version: " + b"v" * (MAX_MESSAGE - 5)]
        )

    def test_metadata_within_the_proxys_limits_passes(self):
        # gRPC clients commonly bound metadata at 8 KiB. nginx's configuration passes a field
        # as long as core takes (64 KiB). HAProxy's buffer (16 KiB) holds a header block of
        # about 15 KB: past it the stream is reset with PROTOCOL_ERROR, and past a frame
        # (16 KiB) the connection is closed with GOAWAY.
        cases = {
            "nginx": [([8000], "OK"), ([65000], "OK"), ([60000] * 4, "OK")],
            "haproxy": [([8000], "OK"), ([14000], "OK"), ([15500], "INTERNAL"),
                        ([65000], "UNAVAILABLE")],
        }[ARGS.proxy]
        ok = 0
        for fields, want in cases:
            with self.subTest(fields=fields):
                metadata = [("x-pad-%d" % i, "p" * n) for i, n in enumerate(fields)]
                code, details, _, _ = self.call(self.channel(), metadata=metadata)
                self.assertEqual(code.name, want, details)
                ok += want == "OK"
        self.assertEqual(sum(self.logs(2 * ok), []), [b"metadata: []", b"SDK Version: 0.4.2"] * ok)

    def test_client_deadlines_pass_and_one_that_expires_ends_the_call_alone(self):
        # grpcio writes grpc-timeout in the unit that fits the value.
        ch = self.channel()
        timeouts = (None, 2.5, 10, 3 * 3600, 400 * 86400)
        for i, timeout in enumerate(timeouts):
            with self.subTest(timeout=timeout):
                self.assert_ok(self.call(ch, timeout=timeout, **numbered(i)))
        # A call still open at a replica when its deadline passes.
        held = Held(ch, timeout=0.5, **numbered(99))
        code = held.future.code()
        held.release()
        self.assertEqual(code, grpc.StatusCode.DEADLINE_EXCEEDED, held.future.details())
        self.assert_ok(self.call(ch, **numbered(len(timeouts))))
        self.served(range(len(timeouts) + 1))

    def test_two_hundred_concurrent_calls_on_one_connection_succeed_on_both_replicas(self):
        calls = 200
        check = self.channel().unary_unary(CHECK)
        pending = [check.future(timeout=30, **numbered(i)) for i in range(calls)]
        for i, f in enumerate(pending):
            self.assertEqual(f.code(), grpc.StatusCode.OK, "%d: %s" % (i, f.details()))
            self.assertEqual(f.result(), OK_RESPONSE, i)
            self.assertEqual([v for k, v in f.trailing_metadata() if k == "trailer-key"], ["val"])
        counts = [len(s) for s in self.served(range(calls))]
        self.report("calls per replica %s" % counts)
        self.assertGreaterEqual(min(counts), calls // 4, counts)

    def test_calls_past_the_proxys_per_connection_limit_succeed_with_grpcios_retries(self):
        # nginx ends a client's connection with GOAWAY after 1000 calls (keepalive_requests):
        # calls it has not taken are left unprocessed, and grpcio with its default options
        # retries those on a new connection. HAProxy sets no such limit.
        calls = 1500
        ch = grpc.insecure_channel("127.0.0.1:%d" % self.proxy.port, options=[
            ("grpc.use_local_subchannel_pool", 1), ("grpc.enable_http_proxy", 0)])
        self.channels.append(ch)
        check = ch.unary_unary(CHECK)
        pending = [check.future(timeout=30, **numbered(i)) for i in range(calls)]
        for i, f in enumerate(pending):
            self.assertEqual(f.code(), grpc.StatusCode.OK, "%d: %s" % (i, f.details()))
        self.served(range(calls))

    def test_calls_alternate_between_the_replicas_on_reused_connections(self):
        calls = 100
        ch = self.channel()
        # Closed connections of an earlier server on the same port may still be listed.
        before = [connections_to(c.port) for c in self.cores]
        for i in range(calls):
            self.assert_ok(self.call(ch, **numbered(i)), i)
        counts = [len(s) for s in self.served(range(calls))]
        # Without reuse, every call would have left a connection behind (in TIME_WAIT).
        connections = [len(connections_to(c.port) - b) for c, b in zip(self.cores, before)]
        self.report("calls per replica %s, connections to each %s" % (counts, connections))
        self.assertLessEqual(abs(counts[0] - counts[1]), calls // 10, counts)
        self.assertLessEqual(max(connections), 4, connections)

    def test_calls_open_on_a_replica_that_goes_away_fail_and_later_ones_go_to_the_other(self):
        ch = self.channel()
        held = [Held(ch, timeout=20, **numbered(i)) for i in range(8)]
        # Round robin opens them on both replicas; wait until both have them.
        deadline = time.monotonic() + 10
        while not all(connections_to(c.port, established=True) for c in self.cores):
            self.assertLess(time.monotonic(), deadline, "the held calls reach no replica")
            time.sleep(0.02)
        time.sleep(0.5)

        # Calls going on one after another while the replica goes.
        stop, running = threading.Event(), []

        def run():
            check = self.channel().unary_unary(CHECK)
            i = 10000
            while not stop.is_set() and i < 15000:
                try:
                    check(timeout=10, **numbered(i))
                    running.append((i, grpc.StatusCode.OK))
                except grpc.RpcError as e:
                    running.append((i, e.code(), e.details()))
                i += 1

        runner = threading.Thread(target=run)
        runner.start()
        try:
            time.sleep(0.3)
            gone = self.cores[0]
            gone.kill()  # by its PID
            for h in held:
                h.release()
            results = [(i, h.future.code(), h.future.details()) for i, h in enumerate(held)]
            after = [self.call(ch, **numbered(1000 + i)) for i in range(20)]
            time.sleep(0.3)
        finally:
            stop.set()
            runner.join(30)
        self.report("held calls: %s" % collections.Counter((c.name, d) for _, c, d in results))
        self.report("calls running through it: %s" % collections.Counter(
            (r[1].name,) + r[2:] for r in running))
        # A held call the other replica logged was open there: it succeeds, except that
        # HAProxy may reset it with CANCEL, as an early answer (grpcio sends the end of this
        # call's stream apart from its message, and core answers on the message). Every
        # other held call was open at the replica that went away: UNAVAILABLE.
        survivor = {int(m.group(1)) for e in self.cores[1].entries()
                    for m in [re.fullmatch(rb"SDK Version: r([0-7])", e)] if m}
        served_anyway = {"nginx": [], "haproxy": [grpc.StatusCode.CANCELLED]}[ARGS.proxy]
        for i, code, details in results:
            if i in survivor:
                self.assertIn(code, [grpc.StatusCode.OK] + served_anyway, (i, details))
            else:
                self.assertEqual(code, grpc.StatusCode.UNAVAILABLE, (i, details))
        self.assertLess(len(survivor), len(held), "no held call was at the replica that went away")
        for i, r in enumerate(after):
            self.assert_ok(r, "after: %d" % i)
        for r in running:
            self.assertIn(r[1], (grpc.StatusCode.OK, grpc.StatusCode.UNAVAILABLE), r)
        ok_running = {r[0] for r in running if r[1] == grpc.StatusCode.OK}
        failed_running = {r[0] for r in running if r[1] != grpc.StatusCode.OK}
        later = set(range(1000, 1020))
        _, other = self.served(survivor | ok_running | later, maybe=failed_running)
        self.assertLessEqual(survivor | later, other)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--deploy", required=True)
    parser.add_argument("--proxy", required=True, choices=sorted(PROXIES))
    ARGS, rest = parser.parse_known_args()
    if PROXIES[ARGS.proxy].binary() is None:
        skip("%s is not installed" % ARGS.proxy)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
