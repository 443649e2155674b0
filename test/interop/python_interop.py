#!/usr/bin/python3
"""The real core binary against Debian's grpcio.

Calls are generic with identity serializers: requests are encoded by hand and
responses compared byte for byte, so no generated Python modules are needed.
Usage: python_interop.py <path of the core binary> [unittest arguments]
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import core_peer  # noqa: E402
from core_peer import CHECK, DATE, MAX_MESSAGE, OK_RESPONSE, encode_request  # noqa: E402

try:
    import grpc
except ImportError as e:  # a test-only peer: skipped (77) where it is not installed
    print(f"python interop test skipped: grpcio unavailable: {e}", file=sys.stderr)
    sys.exit(77)

CORE = None  # set from the command line

class Core(core_peer.Core):
    """The server under test, listening on all interfaces (both address families)."""

    def __init__(self):
        super().__init__(CORE, listening=rb"server listening at \[::\]:(\d+)\n")

    def channel(self, host="127.0.0.1"):
        # A connection of its own: grpcio shares subchannels between channels
        # to one target unless told not to.
        return grpc.insecure_channel(
            "%s:%d" % (host, self.port), options=[("grpc.use_local_subchannel_pool", 1)]
        )


def entries(messages):
    """A pattern for exactly these log entries, in order."""
    return b"".join(DATE + re.escape(m) + b"\n" for m in messages)


class InteropTest(unittest.TestCase):
    def setUp(self):
        self.core = Core()
        self.channels = []

    def tearDown(self):
        for ch in self.channels:
            ch.close()
        self.core.stop()

    def channel(self, host="127.0.0.1"):
        ch = self.core.channel(host)
        self.channels.append(ch)
        return ch

    def call(self, ch, path=CHECK, request=encode_request(b"0.4.2"), metadata=(), timeout=10):
        """Makes one call; returns (code, details, response, call)."""
        mc = ch.unary_unary(path)
        try:
            response, call = mc.with_call(request, metadata=metadata, timeout=timeout)
            return call.code(), call.details(), response, call
        except grpc.RpcError as e:
            return e.code(), e.details(), None, e

    def assert_log(self, messages):
        expected = entries(messages)
        log = self.core.log(len(messages))
        self.assertTrue(re.fullmatch(expected, log), "log %r" % log[:300])

    def test_check_answers_ok_with_trailer_over_ipv4_and_ipv6(self):
        for host in ("127.0.0.1", "[::1]"):
            with self.subTest(host=host):
                code, details, response, call = self.call(
                    self.channel(host), metadata=[("version", "2.0.1")]
                )
                self.assertEqual(code, grpc.StatusCode.OK, details)
                self.assertEqual(details, "")
                self.assertEqual(response, OK_RESPONSE)
                self.assertEqual(
                    [v for k, v in call.trailing_metadata() if k == "trailer-key"], ["val"]
                )
                self.assertNotIn("trailer-key", [k for k, _ in call.initial_metadata()])
        self.assert_log([b"metadata: [2.0.1]", b"SDK Version: 0.4.2"] * 2)

    def test_client_deadlines_in_every_unit_still_succeed(self):
        # grpcio writes grpc-timeout in the unit that fits the value.
        ch = self.channel()
        for timeout in (None, 2.5, 10, 3 * 3600, 400 * 86400):
            with self.subTest(timeout=timeout):
                code, details, response, _ = self.call(ch, timeout=timeout)
                self.assertEqual(code, grpc.StatusCode.OK, details)
                self.assertEqual(response, OK_RESPONSE)

    def test_unknown_service_or_method_is_unimplemented_and_logs_nothing(self):
        cases = [
            ("/core.Core/Nope", "unknown method Nope for service core.Core"),
            ("/core.Core/check", "unknown method check for service core.Core"),
            ("/x.Y/Check", "unknown service x.Y"),
            ("/core.core/Check", "unknown service core.core"),
            ("/grpc.health.v1.Health/Check", "unknown service grpc.health.v1.Health"),
            ("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
             "unknown service grpc.reflection.v1alpha.ServerReflection"),
        ]
        ch = self.channel()
        for path, message in cases:
            with self.subTest(path=path):
                code, details, response, _ = self.call(ch, path=path)
                self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)
                self.assertEqual(details, message)
                self.assertIsNone(response)
        # A good call afterwards: its two entries are all the log holds.
        self.assertEqual(self.call(ch)[0], grpc.StatusCode.OK)
        self.assert_log([b"metadata: []", b"SDK Version: 0.4.2"])

    def test_requests_over_four_mebibytes_are_refused_and_exactly_four_pass(self):
        # The encoded request is 1 tag byte, 4 length bytes and the version.
        cases = [
            (MAX_MESSAGE - 4, grpc.StatusCode.RESOURCE_EXHAUSTED,
             "grpc: received message larger than max (4194305 vs. 4194304)"),
            (MAX_MESSAGE + 1, grpc.StatusCode.RESOURCE_EXHAUSTED,
             "grpc: received message larger than max (4194310 vs. 4194304)"),
            (MAX_MESSAGE - 5, grpc.StatusCode.OK, ""),
        ]
        ch = self.channel()
        for size, want_code, want_details in cases:
            with self.subTest(size=size):
                code, details, _, _ = self.call(ch, request=encode_request(b"v" * size))
                self.assertEqual(code, want_code)
                self.assertEqual(details, want_details)
        # Only the call that passed reached Check.
        self.assert_log([b"metadata: []", b"SDK Version: " + b"v" * (MAX_MESSAGE - 5)])

    def expect_two_whole_lines_per_call(self, calls):
        """Call i sent metadata "m<i>" and request "r<i>": one whole line of each per call."""
        log = self.core.log(2 * calls)
        self.assertTrue(log.endswith(b"\n"), log[-300:])
        line = re.compile(DATE + rb"(?:metadata: \[m(\d+)\]|SDK Version: r(\d+))")
        metadata_ids, version_ids = [], []
        for text in log[:-1].split(b"\n"):
            m = line.fullmatch(text)
            self.assertIsNotNone(m, text)
            if m.group(1) is not None:
                metadata_ids.append(int(m.group(1)))
            else:
                version_ids.append(int(m.group(2)))
        self.assertEqual(sorted(metadata_ids), list(range(calls)))
        self.assertEqual(sorted(version_ids), list(range(calls)))

    def test_thousand_sequential_calls_all_succeed(self):
        calls = 1000
        ch = self.channel()
        for i in range(calls):
            code, details, response, call = self.call(
                ch, request=encode_request(b"r%d" % i), metadata=[("version", "m%d" % i)]
            )
            self.assertEqual(code, grpc.StatusCode.OK, "%d: %s" % (i, details))
            self.assertEqual(response, OK_RESPONSE)
            self.assertIn(("trailer-key", "val"), call.trailing_metadata())
        self.expect_two_whole_lines_per_call(calls)

    def test_thousand_concurrent_calls_on_four_connections_all_succeed(self):
        calls = 1000
        multicallables = [self.channel().unary_unary(CHECK) for _ in range(4)]
        pending = [
            multicallables[i % 4].future(
                encode_request(b"r%d" % i), metadata=[("version", "m%d" % i)], timeout=30
            )
            for i in range(calls)
        ]
        for i, f in enumerate(pending):
            self.assertEqual(f.code(), grpc.StatusCode.OK, "%d: %s" % (i, f.details()))
            self.assertEqual(f.result(), OK_RESPONSE, i)
            self.assertEqual(
                [v for k, v in f.trailing_metadata() if k == "trailer-key"], ["val"], i
            )
        self.expect_two_whole_lines_per_call(calls)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: python_interop.py <core binary> [unittest arguments]")
    CORE = sys.argv.pop(1)
    unittest.main(verbosity=2)
