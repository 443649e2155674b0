#!/usr/bin/python3
"""core-probe pointed at the proxy instead of a replica, as an operator checks the path that
clients take: it passes while a replica serves behind it, and reports the proxy's own error
answer, once no replica is left, as a gRPC client does: UNAVAILABLE from the HTTP status.

Usage: probe_test.py --core BINARY --probe BINARY --deploy DIR --proxy nginx|haproxy
"""

import re
import subprocess

from proxy_fixture import ARGS, ProxyCase, main

# The HTTP status each proxy answers with when no replica takes the call.
NO_REPLICA = {"nginx": 502, "haproxy": 503}


class ProbeThroughProxy(ProxyCase):
    def probe(self):
        r = subprocess.run([ARGS.probe, "-addr", "127.0.0.1:%d" % self.proxy.port,
                            "-timeout", "5s", "-version", "proxy-probe"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    def test_passes_while_a_replica_serves(self):
        self.cores[0].terminate()
        self.assertEqual(self.probe(), (0, ""))
        self.assertEqual(self.logs(2)[1], [b"metadata: []", b"SDK Version: proxy-probe"])

    def test_reports_unavailable_with_the_http_status_once_every_replica_is_gone(self):
        for c in self.cores:
            c.terminate()
        status, out = self.probe()
        self.assertEqual(status, 1, out)
        self.assertRegex(
            out, r"^core-probe: rpc error: code = Unavailable desc = [^\n]*\b%d\b[^\n]*\n$"
            % NO_REPLICA[ARGS.proxy])


if __name__ == "__main__":
    main()
