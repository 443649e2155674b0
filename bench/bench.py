"""Throughput, latency and server CPU per call: core against the peers on
Debian's gRPC C++ library and on its grpc-java, with nghttpd as the bare
HTTP/2 reference.

Each measurement starts its server fresh on loopback, drives it with
`h2load -t 1`, reads the server's CPU time from /proc/PID/stat around the
run, checks every answer and the log, and ends the server by its PID.
Servers alternate (core, peer, java, core, peer, java, ...) so that noise
from other work on the machine falls on all alike. The JVM's peer gets a
warm-up load on the same fresh server before the measured run, so that its
JIT has compiled the call's path; the log check counts those calls too.
Run through bench/run.sh.
"""

import argparse
import datetime
import json
import os
import shutil
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

# HealthCheckRequest{version: "0.4.2"} behind the 5-byte message prefix.
REQUEST = bytes.fromhex("00000000070a05302e342e32")
# HealthCheckResponse{status: true, message: "ok"} behind its prefix.
RESPONSE = bytes.fromhex("0000000006080112026f6b")
GRPC_HEADERS = ["content-type: application/grpc", "te: trailers", "version: 2.0.1"]
PATH = "/core.Core/Check"
CEILING_FILE = b"hello\n"  # 6 bytes
VERIFY_CALLS = 4  # 3 read with nghttp -v, 1 whose body is compared byte for byte

LINE_META = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d metadata: \[2\.0\.1\]$")
LINE_SDK = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d SDK Version: 0\.4\.2$")
LINE_LISTEN = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d server listening at ")


class Invalid(Exception):
    """A run whose answers or log are wrong: its figures do not count."""


def tail(text, lines=25):
    return "\n".join(text.splitlines()[-lines:])


def parse_h2load(out):
    r = {}
    m = re.search(r"finished in ([\d.]+)(ms|s), ([\d.]+) req/s", out)
    if not m:
        raise Invalid("h2load printed no result:\n" + tail(out))
    r["rps"] = float(m.group(3))
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    r["total"], r["started"], r["done"], r["succeeded"], r["failed"], r["errored"], \
        r["timeout"] = map(int, m.groups())
    m = re.search(r"status codes: (\d+) 2xx", out)
    r["2xx"] = int(m.group(1))
    m = re.search(r"traffic: .*, \S+ \((\d+)\) data", out)
    r["data_bytes"] = int(m.group(1))
    m = re.search(r"time for request:\s+(\S+)\s+(\S+)\s+(\S+)", out)
    r["mean_us"] = to_us(m.group(3))
    return r


def to_us(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1.0, "ms": 1e3, "s": 1e6}[unit]


def check_h2load(r, n, body_len):
    problems = []
    if r["done"] != n or r["succeeded"] != n or r["2xx"] != n:
        problems.append(f"{r['succeeded']} of {n} succeeded, {r['2xx']} 2xx")
    if r["failed"] or r["errored"] or r["timeout"]:
        problems.append(f"failed {r['failed']}, errored {r['errored']}, timeout {r['timeout']}")
    if r["data_bytes"] != n * body_len:
        problems.append(f"{r['data_bytes']} data bytes, want {n * body_len} ({body_len} per call)")
    if problems:
        raise Invalid("h2load: " + "; ".join(problems))


def nghttp_args(port):
    args = ["nghttp", "-d", "@body"]
    for h in GRPC_HEADERS:
        args += ["-H", h]
    return args, f"http://127.0.0.1:{port}{PATH}"


def verify_grpc(port, workdir):
    """Calls the server as a client would and checks what h2load cannot see:
    the final status, the trailer and the exact response bytes."""
    body = os.path.join(workdir, "body.bin")
    args, url = nghttp_args(port)
    args[2] = body
    # nghttp fetches a repeated URI once, so each verbose call is its own run.
    out = "".join(subprocess.run(args + ["-v", "-n", url], capture_output=True, text=True,
                                 timeout=20).stdout for _ in range(VERIFY_CALLS - 1))
    want = VERIFY_CALLS - 1
    counts = {
        ":status: 200": len(re.findall(r"recv \(stream_id=\d+\) :status: 200$", out, re.M)),
        "grpc-status: 0": len(re.findall(r"recv \(stream_id=\d+\) grpc-status: 0$", out, re.M)),
        "trailer-key: val": len(re.findall(r"recv \(stream_id=\d+\) trailer-key: val$", out,
                                           re.M)),
        "DATA of 11 bytes": len(re.findall(r"recv DATA frame <length=11,", out)),
    }
    bad = {k: v for k, v in counts.items() if v != want}
    if bad or re.search(r"grpc-status: [1-9]", out):
        raise Invalid(f"nghttp -v: {counts}, want {want} each:\n" + tail(out))
    got = subprocess.run(args + [url], capture_output=True, timeout=20).stdout
    if got != RESPONSE:
        raise Invalid(f"response bytes {got.hex()} want {RESPONSE.hex()}")


def check_log(path, calls):
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise Invalid("log does not end with a line feed")
    lines = data.split(b"\n")[:-1]
    meta = sum(1 for ln in lines if LINE_META.match(ln))
    sdk = sum(1 for ln in lines if LINE_SDK.match(ln))
    listen = sum(1 for ln in lines if LINE_LISTEN.match(ln))
    other = len(lines) - meta - sdk - listen
    if meta != calls or sdk != calls or listen != 1 or other:
        sample = b"\n".join(ln for ln in lines
                            if not (LINE_META.match(ln) or LINE_SDK.match(ln)))[:600]
        raise Invalid(f"log: {meta} metadata lines and {sdk} SDK lines for {calls} calls, "
                      f"{listen} listening line(s), {other} other line(s):\n"
                      + sample.decode(errors="replace"))


def pinned(cpus, argv):
    """`argv` run on the CPUs in `cpus` (taskset's list form), or as it is."""
    return ["taskset", "-c", cpus] + argv if cpus else argv


def h2load_cmd(port, conns, streams, n, grpc, workdir, pins):
    threads = str(min(pins.load_threads, conns))
    cmd = ["h2load", "-t", threads, "-c", str(conns), "-m", str(streams), "-n", str(n)]
    if grpc:
        cmd += ["-d", os.path.join(workdir, "body.bin")]
        for h in GRPC_HEADERS:
            cmd += ["-H", h]
        cmd.append(f"http://127.0.0.1:{port}{PATH}")
    else:
        cmd.append(f"http://127.0.0.1:{port}/x")
    return pinned(pins.load_cpus, cmd)


def measure(kind, argv_for_port, conns, streams, n, stderr_mode, workdir, pins, warmup=None):
    """One run on a fresh server. Returns its figures, or raises Invalid.
    `warmup` (calls, connections, streams) is a load sent first, not measured
    but checked like the run."""
    port = benchlib.free_port()
    grpc = kind != "ceiling"
    log_path = os.path.join(workdir, f"{kind}.log") if stderr_mode == "file" else None
    server = benchlib.Server(kind, pinned(pins.server_cpus, argv_for_port(port)), port,
                             stderr_path=log_path)
    warm_n = 0
    try:
        if warmup:
            warm_n, warm_c, warm_m = warmup
            proc = subprocess.run(h2load_cmd(port, warm_c, warm_m, warm_n, grpc, workdir, pins),
                                  capture_output=True, text=True, timeout=300)
            try:
                check_h2load(parse_h2load(proc.stdout), warm_n, len(RESPONSE))
            except Invalid as e:
                raise Invalid(f"warm-up: {e}") from None
        cmd = h2load_cmd(port, conns, streams, n, grpc, workdir, pins)
        ticks0, writes0 = server.cpu_ticks(), server.write_calls()
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        ticks1, writes1 = server.cpu_ticks(), server.write_calls()
        if not server.alive():
            raise Invalid(f"{kind} died during the run")
        r = parse_h2load(proc.stdout)
        check_h2load(r, n, len(RESPONSE) if grpc else len(CEILING_FILE))
        if grpc:
            verify_grpc(port, workdir)
        r["cpu_us"] = (ticks1 - ticks0) * 1e6 / benchlib.CLK_TCK / n
        if writes0 is not None:
            r["writes_per_call"] = (writes1 - writes0) / n
    finally:
        server.stop()
    if log_path:
        check_log(log_path, warm_n + n + VERIFY_CALLS)
        os.unlink(log_path)
    return r


def summary(values):
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": len(values)}


def fmt(s, digits=0):
    if s is None:
        return "-"
    f = f"{{:.{digits}f}}"
    return f"{f.format(s['median'])} [{f.format(s['min'])}-{f.format(s['max'])}]"


def ratio(a, b):
    if a is None or b is None or not b["median"]:
        return "-"
    return f"{a['median'] / b['median']:.2f}"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"cpus": os.cpu_count(), "model": model, "kernel": platform.release(),
            "h2load": subprocess.run(["h2load", "--version"], capture_output=True,
                                     text=True).stdout.strip()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--core", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--n-single", type=int, default=30000, help="calls at 1x1")
    ap.add_argument("--n-multi", type=int, default=150000, help="calls at 16x16 and 100x10")
    ap.add_argument("--loads", default="1x1,16x16,100x10")
    ap.add_argument("--modes", default="file,null")
    ap.add_argument("--no-ceiling", action="store_true")
    ap.add_argument("--json", help="write all figures here")
    ap.add_argument("--server-cpus", help="run the servers on these CPUs (taskset -c form)")
    ap.add_argument("--load-cpus", help="run h2load on these CPUs (taskset -c form)")
    ap.add_argument("--load-threads", type=int, default=1, help="h2load -t")
    ap.add_argument("--java-peer", help="the grpc-java peer's launcher (kinds java, java-direct)")
    ap.add_argument("--java-warmup", type=int, default=300000,
                    help="calls sent to a java server before each measured run")
    ap.add_argument("--java-warmup-load", default="16x16", help="their connections x streams")
    ap.add_argument("--kinds", default="core,peer",
                    help="the gRPC servers to run: core, peer, java, java-direct")
    args = ap.parse_args()

    servers = {
        "core": lambda port: [args.core, "-port", str(port)],
        "peer": lambda port: [args.peer, "-port", str(port)],
        "java": lambda port: [args.java_peer, "-port", str(port)],
        "java-direct": lambda port: [args.java_peer, "-direct-executor", "-port", str(port)],
    }
    kinds = args.kinds.split(",")
    for kind in kinds:
        if kind not in servers:
            ap.error(f"unknown kind {kind}: the kinds are {', '.join(servers)}")
    java_kinds = [k for k in kinds if k.startswith("java")]
    if java_kinds and not args.java_peer:
        ap.error("kinds java and java-direct need --java-peer")
    warm_c, warm_m = (int(x) for x in args.java_warmup_load.split("x"))
    warmups = {k: (args.java_warmup, warm_c, warm_m) for k in java_kinds
               if args.java_warmup > 0}
    loads = [tuple(int(x) for x in ld.split("x")) for ld in args.loads.split(",")]
    modes = args.modes.split(",")
    workdir = tempfile.mkdtemp(prefix="kelm-bench-")
    with open(os.path.join(workdir, "body.bin"), "wb") as f:
        f.write(REQUEST)
    docroot = os.path.join(workdir, "htdocs")
    os.mkdir(docroot)
    with open(os.path.join(docroot, "x"), "wb") as f:
        f.write(CEILING_FILE)
    ceiling_argv = lambda port: ["nghttpd", "--no-tls", "-d", docroot, str(port)]  # noqa: E731

    info = machine()
    started = datetime.datetime.now().astimezone()
    print(f"# {started:%Y-%m-%d %H:%M %Z}  {info['cpus']} x {info['model']}  "
          f"kernel {info['kernel']}  {info['h2load']}")
    print(f"# load average at start: {benchlib.loadavg()}")
    print(f"# servers on CPUs {args.server_cpus or 'any'}, h2load -t {args.load_threads} on CPUs "
          f"{args.load_cpus or 'any'}")
    if java_kinds:
        print(f"# {', '.join(java_kinds)} warmed with {args.java_warmup} calls at"
              f" {warm_c}x{warm_m} on each fresh server before its measured run")
    results = {}  # (load, mode, kind) -> list of runs
    failures = []
    t0 = time.monotonic()
    for conns, streams in loads:
        n = args.n_single if conns * streams == 1 else args.n_multi
        for rep in range(args.reps):
            order = [(kind, mode) for mode in modes for kind in kinds]
            if not args.no_ceiling:
                order.append(("ceiling", "null"))
            for kind, mode in order:
                key = (f"{conns}x{streams}", mode, kind)
                argv = ceiling_argv if kind == "ceiling" else servers[kind]
                try:
                    r = measure(kind, argv, conns, streams, n, mode, workdir, args,
                                warmups.get(kind))
                except Invalid as e:
                    failures.append((key, str(e)))
                    print(f"INVALID {key}: {str(e).splitlines()[0]}", file=sys.stderr)
                    continue
                results.setdefault(key, []).append(r)
                print(f"  {key[0]:>6} {mode:4} {kind:7} run {rep + 1}: {r['rps']:9.0f} req/s"
                      f"  cpu {r['cpu_us']:6.1f} us/call  mean {r['mean_us']:8.1f} us"
                      f"  writes/call {r.get('writes_per_call', 0):.2f}", file=sys.stderr)

    print(f"# load average at end: {benchlib.loadavg()}; took {time.monotonic() - t0:.0f} s")
    table = {}
    for (load, mode, kind), runs in results.items():
        table[(load, mode, kind)] = {
            "rps": summary([r["rps"] for r in runs]),
            "cpu_us": summary([r["cpu_us"] for r in runs]),
            "mean_us": summary([r["mean_us"] for r in runs]),
            "writes_per_call": summary([r["writes_per_call"] for r in runs
                                        if "writes_per_call" in r]),
        }
    print()
    names = {"peer": "peer", "java": "java", "java-direct": "java-direct", "ceiling": "nghttpd"}
    columns = [k for k in kinds if k != "core"] + ["ceiling"]
    print("median [min-max] of each figure; ratio = core / "
          + ", core / ".join(names[k] for k in columns))
    print()
    print("| load | stderr | figure | core | " + " | ".join(names[k] for k in columns) + " | "
          + " | ".join(f"core/{names[k]}" for k in columns) + " |")
    print("|---" * (4 + 2 * len(columns)) + "|")
    for conns, streams in loads:
        load = f"{conns}x{streams}"
        ceil = table.get((load, "null", "ceiling"), {})
        for mode in modes:
            c = table.get((load, mode, "core"), {})
            others = [ceil if k == "ceiling" else table.get((load, mode, k), {})
                      for k in columns]
            figures = [("req/s", "rps", 0), ("server CPU us/call", "cpu_us", 1)]
            if conns * streams == 1:
                figures.append(("mean us/request", "mean_us", 1))
            for label, k, d in figures:
                print(f"| {load} | {'file' if mode == 'file' else '/dev/null'} | {label} | "
                      f"{fmt(c.get(k), d)} | "
                      + " | ".join(fmt(o.get(k), d) for o in others) + " | "
                      + " | ".join(ratio(c.get(k), o.get(k)) for o in others) + " |")
    print()
    print("write-family syscalls per call (/proc/PID/io syscw; log writes plus any write(2)"
          " or writev(2) on sockets):")
    for key in sorted(table):
        s = table[key]["writes_per_call"]
        if s:
            print(f"  {key[0]:>6} {key[1]:4} {key[2]:7} {s['median']:.2f}")
    if failures:
        print()
        print(f"{len(failures)} INVALID run(s): their figures are left out")
        for key, text in failures:
            print(f"- {key}: {text}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": info, "date": started.isoformat(),
                       "results": {"/".join(k): v for k, v in table.items()},
                       "failures": [["/".join(k), t] for k, t in failures]}, f, indent=1)
    shutil.rmtree(docroot)
    shutil.rmtree(workdir)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
