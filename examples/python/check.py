#!/usr/bin/python3
"""Calls /core.Core/Check once with Debian's python3-grpcio, which only Debian's own
interpreter (/usr/bin/python3) imports. Usage: check.py [host:port], default localhost:50051."""
import sys

import grpc

target = sys.argv[1] if len(sys.argv) > 1 else "localhost:50051"
with grpc.insecure_channel(target) as ch:
    check = ch.unary_unary("/core.Core/Check")           # raw bytes in and out
    resp, call = check.with_call(b"\x0a\x050.4.2",           # HealthCheckRequest{version:"0.4.2"}
                                 metadata=[("version", "2.0.1")], timeout=5)
    print(resp.hex(), call.trailing_metadata())          # 080112026f6b, trailer-key = val
