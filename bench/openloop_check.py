"""Checks bench/openloop against what is known: (a) closed loop, its mean
latency against h2load's mean `time for request` on the same load (core,
alternating, fresh server each run); (b) open loop at a moderate rate with the
server stopped (SIGSTOP) for 50 ms in the middle of the measured seconds: the
stall must show in p99.9 and max (about 50 ms), and a run without it must not.

  /usr/bin/python3 bench/openloop_check.py --core PATH --openloop PATH [--reps 3]

Prints the figures and a verdict per check; exits 1 when a check fails.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import benchlib  # noqa: E402
import latency  # noqa: E402

STALL_S = 0.050


def h2load_run(port, workdir, conns, streams, n, load_cpus):
    log = os.path.join(workdir, "h2load.log")
    cmd = ["h2load", "-t", "1", "-c", str(conns), "-m", str(streams), "-n", str(n),
           "-d", os.path.join(workdir, "body.bin"), "--log-file", log]
    for h in bench.GRPC_HEADERS:
        cmd += ["-H", h]
    cmd.append(f"http://127.0.0.1:{port}{bench.PATH}")
    out = subprocess.run(latency.pinned(load_cpus, cmd), capture_output=True, text=True,
                         timeout=300).stdout
    r = bench.parse_h2load(out)
    bench.check_h2load(r, n, len(bench.RESPONSE))
    # Calls in flight on average, from its per-request log: the time all calls
    # were open over the span from the first start to the last end.
    start, end, total = None, 0, 0
    with open(log) as f:
        for line in f:
            t0, _, us = line.split("\t")[:3]
            t0, us = int(t0), int(us)
            start = t0 if start is None else min(start, t0)
            end, total = max(end, t0 + us), total + us
    os.unlink(log)
    r["in_flight"] = total / (end - start)
    return r


def fresh_core(core, workdir, server_cpus):
    port = benchlib.free_port()
    log = os.path.join(workdir, "core.log")
    return benchlib.Server("core", latency.pinned(server_cpus, [core, "-port", str(port)]),
                           port, stderr_path=log), log


def closed_loop(args, workdir):
    """Mean latency at C x M, h2load against openloop, alternating."""
    ok = True
    for conns, streams, n in [(1, 1, 30000), (16, 16, 300000)]:
        h2, ol = [], []
        for _ in range(args.reps):
            server, log = fresh_core(args.core, workdir, args.server_cpus)
            try:
                r = h2load_run(server.port, workdir, conns, streams, n, args.load_cpus)
            finally:
                server.stop()
            bench.check_log(log, n)
            h2.append((r["mean_us"], r["rps"], r["in_flight"]))
            server, log = fresh_core(args.core, workdir, args.server_cpus)
            try:
                o = latency.run_openloop(args.openloop, server.port, load_cpus=args.load_cpus,
                                         closed=streams, connections=conns, warmup=0.5,
                                         duration=2.0, threads=1)
            finally:
                server.stop()
            latency.check_answers(o)
            latency.check_log(log, o["answered"], o["sent"])
            ol.append((o["latency_us"]["mean"], o["achieved_rate"],
                       o["latency_us"]["mean"] * o["achieved_rate"] / 1e6))
        h2_mean = statistics.median(r[0] for r in h2)
        ol_mean = statistics.median(r[0] for r in ol)
        ratio = ol_mean / h2_mean
        # Both are one client thread against the same server: the means should
        # agree within the run-to-run spread, which on a shared machine is wide.
        overlap = min(r[0] for r in h2) <= max(r[0] for r in ol) and \
            min(r[0] for r in ol) <= max(r[0] for r in h2)
        good = overlap or 0.8 <= ratio <= 1.25
        ok &= good
        for name, runs, unit in (("h2load", h2, "req/s"), ("openloop", ol, "calls/s")):
            print(f"closed loop {conns} x {streams}, {name:8}: mean "
                  f"{statistics.median(r[0] for r in runs):6.0f} us "
                  f"[{', '.join(f'{r[0]:.0f}' for r in runs)}], "
                  f"{statistics.median(r[1] for r in runs):.0f} {unit}, "
                  f"{statistics.median(r[2] for r in runs):.1f} calls in flight on average")
        print(f"closed loop {conns} x {streams}: openloop / h2load mean {ratio:.2f} "
              f"{'ok' if good else 'FAIL'}")
    return ok


def stall_run(args, workdir, stall):
    server, log = fresh_core(args.core, workdir, args.server_cpus)
    warmup, duration = 1.0, 4.0
    timer = None
    try:
        if stall:
            # Half-way through the measured seconds (the generator starts within
            # a few ms of being run; its handshakes take about a millisecond).
            def pause():
                os.kill(server.pid, signal.SIGSTOP)
                time.sleep(STALL_S)
                os.kill(server.pid, signal.SIGCONT)
            timer = threading.Timer(warmup + duration / 2, pause)
            timer.start()
        o = latency.run_openloop(args.openloop, server.port, load_cpus=args.load_cpus,
                                 rate=args.stall_rate, connections=16, warmup=warmup,
                                 duration=duration, threads=1)
    finally:
        if timer:
            timer.join()
        server.stop()
    latency.check_answers(o)
    latency.check_log(log, o["answered"], o["sent"])
    return o


def stalled(args, workdir):
    ok = True
    for stall in (False, True):
        o = stall_run(args, workdir, stall)
        lat = o["latency_us"]
        if stall:
            # Every call due during the pause waits for its end: the last one
            # sent before it waits about 50 ms, and rate x 50 ms calls (0.25%
            # at 5k/s) wait more than nothing, so p99.9 is tens of ms.
            good = lat["max"] >= 0.9 * STALL_S * 1e6 and lat["p99.9"] >= 0.25 * STALL_S * 1e6
        else:
            good = lat["max"] < 0.5 * STALL_S * 1e6 or lat["p99.9"] < 0.1 * STALL_S * 1e6
        ok &= good
        print(f"open loop {args.stall_rate}/s over 16 connections, "
              f"{'server stopped for 50 ms' if stall else 'no stall'}: achieved "
              f"{o['achieved_rate']:.0f}, p50 {lat['p50']:.0f} us, p99 {lat['p99']:.0f}, "
              f"p99.9 {lat['p99.9']:.0f}, max {lat['max']:.0f} ({o['measured']} calls timed) "
              f"{'ok' if good else 'FAIL'}")
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--core", required=True)
    ap.add_argument("--openloop", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--stall-rate", type=int, default=5000)
    ap.add_argument("--server-cpus", default="0-3")
    ap.add_argument("--load-cpus", default="4")
    args = ap.parse_args()
    workdir = tempfile.mkdtemp(prefix="kelm-openloop-check-")
    with open(os.path.join(workdir, "body.bin"), "wb") as f:
        f.write(bench.REQUEST)
    print(f"# {time.strftime('%Y-%m-%d %H:%M %Z')}: core on CPUs {args.server_cpus}, "
          f"the load (one thread) on {args.load_cpus}; load average {benchlib.loadavg()}")
    try:
        ok = closed_loop(args, workdir)
        ok = stalled(args, workdir) and ok
    except (bench.Invalid, latency.Invalid) as e:
        print(f"INVALID: {e}")
        ok = False
    shutil.rmtree(workdir)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
