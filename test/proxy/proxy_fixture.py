"""What the proxy tests share: two core replicas, nginx or HAProxy in front of them run with
the configuration in deploy/ (its addresses replaced by loopback ones, its paths by a
temporary folder), and Debian's grpcio calling through it.

A test module calls main(); its command line is
  --core BINARY --deploy DIR --proxy nginx|haproxy [--probe BINARY] [unittest arguments]
Outside CI, a test exits 77 (skipped) when its proxy, grpcio or openssl is not installed.
"""

import argparse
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
from core_peer import CHECK, MAX_MESSAGE, OK_RESPONSE, encode_request  # noqa: E402,F401

try:
    import grpc
except ImportError as e:
    skip("grpcio unavailable: %s" % e)

# Filled in from the command line by main().
ARGS = argparse.Namespace()

# What the shipped configurations name: two replicas, the proxy's fronts (h2c, TLS, metrics)
# and the files that are the operator's (certificate, access log).
REPLICA_PORTS = (50051, 50052)
FRONT_PORT = 8080
TLS_PORT = 8443
METRICS_PORT = 8405


class Core(core_peer.Core):
    """One replica on a port of the system's choosing."""

    def __init__(self):
        super().__init__(ARGS.core)

    def terminate(self):
        """SIGTERM to this child's own PID, as an orchestrator ends a replica."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(text, replacements):
    """The shipped configuration with each of its addresses and paths replaced, each found
    exactly once."""
    for old, new in replacements:
        count = text.count(old)
        if count != 1:
            raise AssertionError("%r appears %d times in the shipped configuration" % (old, count))
        text = text.replace(old, new)
    return text


def shipped(*path):
    with open(os.path.join(ARGS.deploy, *path)) as f:
        return f.read()


class Certificate:
    """A self-signed certificate for localhost and 127.0.0.1, made with openssl in a folder
    of its own: cert.pem, key.pem, and both in one file (HAProxy's crt)."""

    def __init__(self):
        openssl = shutil.which("openssl")
        if openssl is None:
            skip("openssl is not installed")
        self.dir = tempfile.mkdtemp(prefix="core-tls-")
        os.chmod(self.dir, 0o755)  # nginx's workers run as nobody when started as root
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        self.both = os.path.join(self.dir, "both.pem")
        subprocess.run(
            [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", self.key, "-out", self.cert],
            check=True, capture_output=True)
        for name in (self.cert, self.key):
            os.chmod(name, 0o644)
        with open(self.both, "wb") as out:
            for name in (self.cert, self.key):
                with open(name, "rb") as f:
                    out.write(f.read())
        with open(self.cert, "rb") as f:
            self.pem = f.read()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Proxy:
    """A proxy process on free loopback ports, its files in a temporary folder: port for
    h2c, tls_port for TLS (with a certificate), metrics_port where the proxy serves any.

    It runs in a process group of its own, led by the process we start, so that nginx's
    workers end with their master.
    """

    name = None

    def __init__(self, replica_ports, cert=None):
        self.dir = tempfile.mkdtemp(prefix="core-%s-" % self.name)
        # nginx's workers run as nobody when it is started as root.
        os.chmod(self.dir, 0o755)
        self.cert = cert
        self.proc = None
        for _ in range(3):  # a free port may be taken before the proxy binds it
            self.port, self.tls_port, self.metrics_port = free_port(), free_port(), free_port()
            argv = self.prepare(replica_ports)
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

    def listening_ports(self):
        return [self.port] + ([self.tls_port] if self.cert else [])

    def _wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        waiting = self.listening_ports()
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", waiting[0]), 1).close()
                waiting.pop(0)
                if not waiting:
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

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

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

    def access_log(self):
        """The lines of the access log in the shipped format, one per call."""
        try:
            with open(os.path.join(self.dir, "grpc.log"), "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def prepare(self, ports):
        d = self.dir
        self.write("core.conf", render(shipped("nginx", "core.conf"), [
            ("server 127.0.0.1:%d;" % REPLICA_PORTS[0], "server 127.0.0.1:%d;" % ports[0]),
            ("server 127.0.0.1:%d;" % REPLICA_PORTS[1], "server 127.0.0.1:%d;" % ports[1]),
            ("listen %d " % FRONT_PORT, "listen 127.0.0.1:%d " % self.port),
            ("/var/log/nginx/core-grpc.log", d + "/grpc.log"),
        ]))
        includes = "include %s/core.conf;" % d
        if self.cert:
            self.write("core-tls.conf", render(shipped("nginx", "core-tls.conf"), [
                ("listen %d " % TLS_PORT, "listen 127.0.0.1:%d " % self.tls_port),
                ("/etc/nginx/tls/core.crt", self.cert.cert),
                ("/etc/nginx/tls/core.key", self.cert.key),
                ("/var/log/nginx/core-grpc.log", d + "/grpc.log"),
            ]))
            includes += " include %s/core-tls.conf;" % d
        # What Debian's nginx.conf holds around conf.d, with every file in our folder. One
        # worker: round robin is then one rotation, as it is per worker.
        self.write("nginx.conf", f"""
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
    {includes}
}}
""")
        return [self.binary(), "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf",
                "-g", "daemon off;"]


class HAProxy(Proxy):
    name = "haproxy"

    def listening_ports(self):
        return super().listening_ports() + [self.metrics_port]

    def prepare(self, ports):
        argv = [self.binary(), "-db", "-f", self.write("core.cfg", render(
            shipped("haproxy", "core.cfg"), [
                ("127.0.0.1:%d " % REPLICA_PORTS[0], "127.0.0.1:%d " % ports[0]),
                ("127.0.0.1:%d " % REPLICA_PORTS[1], "127.0.0.1:%d " % ports[1]),
                ("bind :%d " % FRONT_PORT, "bind 127.0.0.1:%d " % self.port),
                ("bind 127.0.0.1:%d\n" % METRICS_PORT, "bind 127.0.0.1:%d\n" % self.metrics_port),
            ]))]
        if self.cert:
            argv += ["-f", self.write("core-tls.cfg", render(shipped("haproxy", "core-tls.cfg"), [
                ("bind :%d " % TLS_PORT, "bind 127.0.0.1:%d " % self.tls_port),
                ("/etc/haproxy/tls/core.pem", self.cert.both),
            ]))]
        return argv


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


# The options of a channel that connects to the proxy alone: a connection of its own, no
# HTTP proxy from the environment.
OWN_CONNECTION = [("grpc.use_local_subchannel_pool", 1), ("grpc.enable_http_proxy", 0)]


class ProxyCase(unittest.TestCase):
    """Two replicas and the proxy in front of them, for each test."""

    cert = None  # a Certificate, for a proxy that also serves TLS

    def setUp(self):
        self.cores, self.channels, self.proxy = [], [], None
        self.addCleanup(self.cleanup)
        for _ in range(2):
            self.cores.append(Core())
        self.proxy = PROXIES[ARGS.proxy]([c.port for c in self.cores], cert=self.cert)

    def cleanup(self):
        for ch in self.channels:
            ch.close()
        if self.proxy is not None:
            self.proxy.stop()
        for c in self.cores:
            c.stop()

    def channel(self, options=(("grpc.enable_retries", 0),)):
        """A channel to the proxy's h2c port; by default with no retries that would hide what
        the proxy answered."""
        ch = grpc.insecure_channel("127.0.0.1:%d" % self.proxy.port,
                                   options=OWN_CONNECTION + list(options))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--deploy", required=True)
    parser.add_argument("--proxy", required=True, choices=sorted(PROXIES))
    parser.add_argument("--probe")
    args, rest = parser.parse_known_args()
    vars(ARGS).update(vars(args))
    if PROXIES[ARGS.proxy].binary() is None:
        skip("%s is not installed" % ARGS.proxy)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
