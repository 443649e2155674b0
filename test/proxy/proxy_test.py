#!/usr/bin/python3
"""Calls through nginx or HAProxy in front of two replicas, with the shipped configurations:
what a client sees, and where each call was served.

Usage: proxy_test.py --core BINARY --deploy DIR --proxy nginx|haproxy [unittest arguments]
"""

import collections
import re
import threading
import time

from proxy_fixture import (ARGS, CHECK, MAX_MESSAGE, OK_RESPONSE, Held, ProxyCase, connections_to,
                           encode_request, grpc, main, numbered)


def message_of(size: int) -> bytes:
    """A request whose encoded message is exactly size bytes (size >= 2**21 + 4)."""
    return encode_request(b"v" * (size - 5))  # 1 tag byte, 4 length bytes


# Paths core does not serve, and its answer for each.
UNKNOWN = [
    ("/core.Core/Nope", "unknown method Nope for service core.Core"),
    ("/core.Core/check", "unknown method check for service core.Core"),
    ("/x.Y/Check", "unknown service x.Y"),
    ("/grpc.health.v1.Health/Check", "unknown service grpc.health.v1.Health"),
]
TOO_LARGE = "grpc: received message larger than max (%d vs. 4194304)"


class PassingThrough(ProxyCase):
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
        check = self.channel(options=()).unary_unary(CHECK)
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


if __name__ == "__main__":
    main()
