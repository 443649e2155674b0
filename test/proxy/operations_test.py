#!/usr/bin/python3
"""What an operator adds around the proxy, with the files in deploy/: the clients' retry
policy while a replica ends, TLS at the proxy in front of the h2c replicas, and the proxy's
metrics.

Usage: operations_test.py --core BINARY --deploy DIR --proxy nginx|haproxy [unittest arguments]
"""

import collections
import re
import threading
import time
import urllib.request

from proxy_fixture import ARGS, CHECK, Certificate, ProxyCase, grpc, main, numbered, shipped

# Several callers at once, so that some calls are open at the replica when it ends.
CALLERS = 8


class RollingReplica(ProxyCase):
    """Callers on one channel through the proxy while one replica gets SIGTERM by its PID."""

    def run_through_termination(self, options):
        ch = self.channel(options=options)
        check = ch.unary_unary(CHECK)
        stop, ended = threading.Event(), threading.Event()
        results = []  # (started after the replica ended, code, details)
        counter = iter(range(10**9))
        lock = threading.Lock()

        def run():
            while not stop.is_set():
                with lock:
                    i = next(counter)
                after = ended.is_set()
                try:
                    check(timeout=10, **numbered(i))
                    results.append((after, grpc.StatusCode.OK, ""))
                except grpc.RpcError as e:
                    results.append((after, e.code(), e.details()))

        callers = [threading.Thread(target=run) for _ in range(CALLERS)]
        started = time.monotonic()
        for t in callers:
            t.start()
        try:
            time.sleep(1.0)
            served_before = len(self.cores[0].entries()) // 2
            self.cores[0].terminate()
            ended.set()
            time.sleep(1.5)
        finally:
            stop.set()
            for t in callers:
                t.join(30)
        failures = collections.Counter(
            (c.name, d) for _, c, d in results if c != grpc.StatusCode.OK)
        self.report("%d calls in %.1f s, %d of them after the replica ended; failed: %s" % (
            len(results), time.monotonic() - started, sum(a for a, _, _ in results),
            dict(failures) or 0))
        self.assertGreater(served_before, 0, "the replica that ended had served no call")
        self.assertGreater(sum(a and c == grpc.StatusCode.OK for a, c, _ in results), 0,
                           "no call succeeded after the replica ended")
        return failures

    def test_with_the_shipped_retry_policy_no_call_fails_while_a_replica_ends(self):
        config = shipped("grpc", "service-config.json")
        self.assertEqual(self.run_through_termination([("grpc.service_config", config)]), {})

    def test_without_a_retry_policy_calls_open_at_the_replica_fail(self):
        # Recorded, not asserted: whether a call is open at the replica at the moment it
        # ends is a matter of timing.
        self.run_through_termination([])


class TLS(ProxyCase):
    """The proxy's TLS front with a certificate made for the test, in front of h2c replicas."""

    @classmethod
    def setUpClass(cls):
        cls.cert = Certificate()

    @classmethod
    def tearDownClass(cls):
        cls.cert.remove()

    def secure_channel(self, target, root):
        ch = grpc.secure_channel(target, grpc.ssl_channel_credentials(root), options=[
            ("grpc.use_local_subchannel_pool", 1), ("grpc.enable_http_proxy", 0),
            ("grpc.enable_retries", 0)])
        self.channels.append(ch)
        return ch

    def test_a_client_that_trusts_the_certificate_calls_through_tls_to_both_replicas(self):
        calls = 10
        for target in ("127.0.0.1", "localhost"):  # the certificate's two names
            with self.subTest(target=target):
                ch = self.secure_channel("%s:%d" % (target, self.proxy.tls_port), self.cert.pem)
                base = 100 if target == "localhost" else 0
                for i in range(base, base + calls):
                    self.assert_ok(self.call(ch, **numbered(i)), i)
        counts = [len(s) for s in self.served(list(range(calls)) + list(range(100, 100 + calls)))]
        self.report("calls per replica %s" % counts)
        self.assertTrue(all(counts), counts)
        # The h2c front stays as it was beside it.
        self.assert_ok(self.call(self.channel()))

    def test_a_client_that_does_not_trust_it_reaches_no_replica(self):
        ch = self.secure_channel("127.0.0.1:%d" % self.proxy.tls_port, None)  # system roots
        code, details, _, _ = self.call(ch, timeout=5)
        self.assertEqual(code, grpc.StatusCode.UNAVAILABLE, details)
        time.sleep(0.2)
        self.assertEqual(self.logs(0, timeout=0), [[], []])


class Metrics(ProxyCase):
    """The proxy's own account of the calls, read once after a known mix of them."""

    def make_calls(self):
        """6 calls that succeed, 2 that core answers UNIMPLEMENTED, then 1 with both replicas
        gone, which the proxy answers itself."""
        ch = self.channel()
        for i in range(6):
            self.assert_ok(self.call(ch, **numbered(i)))
        for _ in range(2):
            code, _, _, _ = self.call(ch, path="/x.Y/Check")
            self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)
        self.served(range(6))
        for c in self.cores:
            c.terminate()
        code, details, _, _ = self.call(ch, timeout=10)
        self.assertEqual(code, grpc.StatusCode.UNAVAILABLE, details)

    def test_the_proxy_accounts_for_each_call(self):
        self.make_calls()
        {"nginx": self.check_nginx_log, "haproxy": self.check_haproxy_exporter}[ARGS.proxy]()

    def check_nginx_log(self):
        lines = []
        deadline = time.monotonic() + 5
        while len(lines) < 9 and time.monotonic() < deadline:  # written as each call ends
            lines = self.proxy.access_log()
            time.sleep(0.05)
        self.report("access log, %d bytes a line: %r" % (
            sum(map(len, lines)) // max(len(lines), 1) + 1, lines[0] if lines else None))
        replicas = "|".join("127\\.0\\.0\\.1:%d" % c.port for c in self.cores)
        fields = []
        for line in lines:
            m = re.fullmatch(
                rb'\S+ 127\.0\.0\.1 "(\S+)" (\d+) grpc-status=(\S+) upstream=(.+) '
                rb'upstream-status=(.+) time=[\d.]+', line)
            self.assertIsNotNone(m, line)
            path, status, grpc_status, upstream, upstream_status = (
                g.decode() for g in m.groups())
            for addr in upstream.split(", "):
                self.assertRegex(addr, "^(%s)$" % replicas, line)
            fields.append((path, status, grpc_status, upstream_status))
        self.assertEqual(fields, [(CHECK, "200", "0", "200")] * 6 +
                         [("/x.Y/Check", "200", "12", "200")] * 2 +
                         [(CHECK, "502", "-", "502, 502")])

    def check_haproxy_exporter(self):
        url = "http://127.0.0.1:%d/metrics" % self.proxy.metrics_port
        with urllib.request.urlopen(url, timeout=5) as r:
            self.assertEqual(r.status, 200)
            text = r.read().decode()
        self.report("%d bytes of metrics" % len(text))

        def value(name, **labels):
            want = ",".join('%s="%s"' % kv for kv in sorted(labels.items()))
            for line in text.splitlines():
                m = re.fullmatch(r"(\w+)\{([^}]*)\} (\S+)", line)
                if m and m.group(1) == name and ",".join(sorted(m.group(2).split(","))) == want:
                    return float(m.group(3))
            self.fail("no %s{%s} in the exporter's answer" % (name, want))

        # Core's UNIMPLEMENTED is an HTTP 200 like any answer of core; HAProxy's own answer
        # with no replica left is a 503.
        self.assertEqual(value("haproxy_backend_http_responses_total", proxy="core", code="2xx"), 8)
        self.assertEqual(value("haproxy_backend_http_responses_total", proxy="core", code="5xx"), 1)
        self.assertEqual(value("haproxy_frontend_http_requests_total", proxy="core"), 9)
        per_replica = [value("haproxy_server_http_responses_total", proxy="core", server=s,
                             code="2xx") for s in ("core1", "core2")]
        self.assertEqual(sum(per_replica), 8, per_replica)
        self.assertTrue(all(per_replica), per_replica)


if __name__ == "__main__":
    main()
