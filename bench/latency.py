"""Latency at a given load: each server driven open-loop by bench/openloop at
fixed rates, on two CPU layouts, with every answer and the log checked.

For each layout, core's maximum is first taken from a closed-loop run of
openloop (16 connections x 16 streams) unless given; then every server is run
fresh at each rate (default 10k and 30k calls/s, and 50% and 90% of core's
maximum on that layout): a warm-up whose calls are not timed, then the measured
seconds. A call is timed from when it was due, so a server that falls behind
is charged for every call it delays; a point whose achieved rate is below 95%
of the target is marked as not held, one above 105% as behind (it was
answering calls due before the measured seconds). Output: a Markdown table on standard
output, the figures as JSON, and a plot of p50, p99 and p99.9 against rate.
Run through bench/latency.sh.
"""

import argparse
import datetime
import json
import os
import shutil
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

# name -> (server CPUs, load CPUs), taskset's list form.
LAYOUTS = {"2 CPUs": ("0,1", "0,1"), "4+2": ("0-3", "4,5")}
HELD = 0.95  # achieved / target below this: the server did not keep up
BEHIND = 1.05  # above this: it was still answering calls due in the warm-up
CLIP_MS = 1000  # the plot's top, where rates not held are marked

LOG_META = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d metadata: \[2\.0\.1\]$", re.M)
LOG_SDK = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d SDK Version: 0\.4\.2$", re.M)
LOG_LISTEN = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d server listening at .*$", re.M)


class Invalid(Exception):
    """A run whose answers or log are wrong: its figures do not count."""


def pinned(cpus, argv):
    return ["taskset", "-c", cpus] + argv if cpus else argv


def run_openloop(tool, port, load_cpus=None, rate=None, closed=None, connections=16,
                 warmup=1.0, duration=5.0, threads=2, drain=2.0):
    """Runs the generator once; returns its JSON figures and exit status."""
    argv = [tool, "--connections", str(connections), "--warmup", str(warmup),
            "--duration", str(duration), "--threads", str(threads), "--drain", str(drain),
            "--json"]
    argv += ["--closed", str(closed)] if closed else ["--rate", str(rate)]
    argv.append(f"127.0.0.1:{port}")
    proc = subprocess.run(pinned(load_cpus, argv), capture_output=True, text=True,
                          timeout=warmup + duration + drain + 60)
    if not proc.stdout.strip():
        raise Invalid(f"openloop printed nothing (exit {proc.returncode}): "
                      + proc.stderr.strip()[-400:])
    r = json.loads(proc.stdout)
    r["exit"] = proc.returncode
    r["stderr"] = proc.stderr.strip()
    return r


def check_answers(r):
    """Exit 1: a wrong answer or a failed call. Exit 3 (calls still open after
    the drain) is a server that did not keep up, judged by the rate."""
    if r["exit"] not in (0, 3) or r["errors"]:
        raise Invalid(f"openloop: {r['errors']} error(s) {r['error_kinds']}: {r['stderr']}")


def check_log(path, answered, sent):
    """One listening line, then one metadata and one SDK line per call the
    server took: every answered call, and at most the calls sent."""
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise Invalid("log does not end with a line feed")
    lines = data.count(b"\n")
    meta, sdk = len(LOG_META.findall(data)), len(LOG_SDK.findall(data))
    listen = len(LOG_LISTEN.findall(data))
    # A server stopped with calls open (it did not keep up) may have logged the
    # first line of a call and not the second.
    whole = meta == sdk if answered == sent else answered <= sdk <= meta <= sent
    if not whole or not answered <= meta <= sent or listen != 1 or lines != meta + sdk + 1:
        raise Invalid(f"log: {meta} metadata and {sdk} SDK lines for {answered} answered and "
                      f"{sent} sent calls, {listen} listening line(s), "
                      f"{lines - meta - sdk - listen} other line(s)")


def measure(kind, argv, tool, workdir, layout, prewarm=0.0, **load):
    """One run on a fresh server, stderr to a file. Returns openloop's figures.
    `prewarm` seconds of closed-loop calls at 16 x 16 go first (a JVM's JIT)."""
    server_cpus, load_cpus = LAYOUTS[layout]
    port = benchlib.free_port()
    log_path = os.path.join(workdir, f"{kind}.log")
    server = benchlib.Server(kind, pinned(server_cpus, argv(port)), port, stderr_path=log_path)
    warm = {"answered": 0, "sent": 0}
    try:
        if prewarm > 0:
            warm = run_openloop(tool, port, load_cpus=load_cpus, closed=16, connections=16,
                                warmup=0, duration=prewarm, threads=load.get("threads", 2))
            check_answers(warm)
        r = run_openloop(tool, port, load_cpus=load_cpus, **load)
        if not server.alive():
            raise Invalid(f"{kind} died during the run")
    finally:
        server.stop()
    try:
        check_answers(r)
        check_log(log_path, warm["answered"] + r["answered"], warm["sent"] + r["sent"])
    finally:
        os.unlink(log_path)
    return r


def parse_rates(text, core_max):
    rates = []
    for item in text.split(","):
        if item.endswith("%"):
            rates.append((item, round(core_max * float(item[:-1]) / 100 / 1000) * 1000))
        else:
            rates.append((f"{int(float(item)) // 1000}k", int(float(item))))
    return rates


def plot(points, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    layouts = [lay for lay in LAYOUTS if any(p["layout"] == lay for p in points)]
    fig, axes = plt.subplots(1, len(layouts), figsize=(6.5 * len(layouts), 4.8), squeeze=False)
    colors = {"core": "tab:blue", "peer": "tab:red", "java": "tab:green",
              "java-direct": "tab:olive"}
    styles = [("p50", "-", "o"), ("p99", "--", "s"), ("p99.9", ":", "^")]
    for ax, layout in zip(axes[0], layouts):
        for kind in dict.fromkeys(p["kind"] for p in points):
            pts = sorted((p for p in points if p["layout"] == layout and p["kind"] == kind),
                         key=lambda p: p["target_rate"])
            if not pts:
                continue
            held = [p for p in pts if p["held"]]
            xs = [p["target_rate"] / 1000 for p in held]
            for q, line, marker in styles:
                ax.plot(xs, [p["latency_us"][q] / 1000 for p in held], line,
                        color=colors.get(kind), marker=marker, markersize=4, label=f"{kind} {q}")
            # A rate not held has latencies that grow with the run: marked at the top.
            bad = [p["target_rate"] / 1000 for p in pts if not p["held"]]
            if bad:
                top = CLIP_MS * 0.8 ** list(colors).index(kind) if kind in colors else CLIP_MS
                ax.plot(bad, [top] * len(bad), "x", color=colors.get(kind), markersize=10,
                        markeredgewidth=2, label=f"{kind} not held")
        ax.set_yscale("log")
        ax.set_ylim(top=CLIP_MS * 1.5)
        ax.set_xlabel("offered rate, thousand calls/s (x at the top: not held)")
        ax.set_ylabel("latency from when the call was due, ms")
        ax.set_title(f"{layout}: servers on CPUs {LAYOUTS[layout][0]}, "
                     f"load on {LAYOUTS[layout][1]}")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--core", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--java", help="the grpc-java peer's launcher (kind java), when built")
    ap.add_argument("--openloop", required=True)
    ap.add_argument("--kinds", default="core,peer,java,java-direct")
    ap.add_argument("--layouts", default=",".join(LAYOUTS))
    ap.add_argument("--rates", default="10000,30000,50%,90%",
                    help="calls/s, or a share of core's maximum on the layout")
    ap.add_argument("--core-max", action="append", default=[], metavar="LAYOUT=RATE",
                    help="core's maximum on a layout, instead of measuring it")
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=2, help="openloop --threads")
    ap.add_argument("--warmup", type=float, default=2.0)
    ap.add_argument("--java-prewarm", type=float, default=4.0,
                    help="seconds of closed-loop calls at 16 x 16 before each java point")
    ap.add_argument("--duration", type=float, default=5.0)
    ap.add_argument("--run-all", action="store_true",
                    help="also run a server at rates above one it did not hold")
    ap.add_argument("--json", help="write all figures here")
    ap.add_argument("--plot", help="write the plot here (PNG)")
    args = ap.parse_args()

    servers = {
        "core": lambda port: [args.core, "-port", str(port)],
        "peer": lambda port: [args.peer, "-port", str(port)],
    }
    if args.java:
        servers["java"] = lambda port: [args.java, "-port", str(port)]
        servers["java-direct"] = lambda port: [args.java, "-direct-executor", "-port", str(port)]
    kinds = [k for k in args.kinds.split(",") if k in servers]
    layouts = args.layouts.split(",")
    given_max = dict(item.split("=", 1) for item in args.core_max)
    workdir = tempfile.mkdtemp(prefix="kelm-latency-")
    started = datetime.datetime.now().astimezone()
    print(f"# {started:%Y-%m-%d %H:%M %Z}  {os.cpu_count()} CPUs, "
          f"load average {benchlib.loadavg()}")
    print(f"# openloop: {args.connections} connections, {args.threads} threads, "
          f"{args.warmup:g} s warm-up + {args.duration:g} s measured per point; java first "
          f"gets {args.java_prewarm:g} s of closed-loop calls at 16 x 16")
    points, failures, maxima, skipped = [], [], {}, []
    t0 = time.monotonic()
    for layout in layouts:
        if layout in given_max:
            maxima[layout] = {"rate": float(given_max[layout]), "measured": False}
        else:
            r = measure("core", servers["core"], args.openloop, workdir, layout, closed=16,
                        connections=16, warmup=1.0, duration=3.0, threads=args.threads)
            maxima[layout] = {"rate": r["achieved_rate"], "measured": True,
                              "mean_us": r["latency_us"]["mean"]}
        print(f"# core's maximum on {layout}: {maxima[layout]['rate']:.0f} calls/s"
              + (" (closed loop, 16 x 16)" if maxima[layout]["measured"] else " (given)"))
        not_held = {}  # kind -> the lowest rate it did not hold on this layout
        for label, rate in sorted(parse_rates(args.rates, maxima[layout]["rate"]),
                                  key=lambda lr: lr[1]):
            for kind in kinds:
                if kind in not_held and not args.run_all:
                    skipped.append({"kind": kind, "layout": layout, "label": label,
                                    "target_rate": rate, "after": not_held[kind]})
                    continue
                prewarm = args.java_prewarm if kind.startswith("java") else 0.0
                try:
                    r = measure(kind, servers[kind], args.openloop, workdir, layout, rate=rate,
                                prewarm=prewarm, connections=args.connections, warmup=args.warmup,
                                duration=args.duration, threads=args.threads)
                except (Invalid, RuntimeError) as e:
                    failures.append((kind, layout, rate, str(e)))
                    print(f"INVALID {kind} {layout} {rate}: {e}", file=sys.stderr)
                    continue
                share = r["achieved_rate"] / rate
                r.update(kind=kind, layout=layout, label=label,
                         held=share >= HELD and r["unfinished"] == 0,
                         behind=share > BEHIND)
                points.append(r)
                if not r["held"]:
                    not_held.setdefault(kind, rate)
                lat = r["latency_us"]
                print(f"  {layout:6} {kind:5} {rate:7d}/s: achieved {r['achieved_rate']:8.0f}"
                      f"  p50 {lat['p50']:8.1f}  p99 {lat['p99']:9.1f}  p99.9 {lat['p99.9']:9.1f}"
                      f"  max {lat['max']:9.1f} us  (our lag p99 {r['late_us']['p99']:.0f})"
                      + ("" if r["held"] else "  NOT HELD") + ("  BEHIND" if r["behind"] else ""),
                      file=sys.stderr)
    print(f"# load average at end: {benchlib.loadavg()}; took {time.monotonic() - t0:.0f} s")
    print()
    print("latency in us from when each call was due to the end of its trailers; our lag:"
          " how late openloop's own loop saw calls fall due (p99)")
    print()
    print("| server | layout | rate | achieved | p50 | p90 | p99 | p99.9 | max | our lag |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for layout in layouts:
        for kind in kinds:
            rows = [p for p in points + skipped if p["layout"] == layout and p["kind"] == kind]
            for p in sorted(rows, key=lambda p: p["target_rate"]):
                head = f"| {kind} | {layout} | {p['target_rate']:.0f} ({p['label']}) |"
                if "after" in p:
                    print(f"{head} not run: did not hold {p['after']} | | | | | | |")
                    continue
                lat = p["latency_us"]
                held = "" if p["held"] else " (not held)"
                held += " (behind)" if p.get("behind") else ""
                print(f"{head} {p['achieved_rate']:.0f}{held} | {lat['p50']:.0f} | "
                      f"{lat['p90']:.0f} | {lat['p99']:.0f} | {lat['p99.9']:.0f} | "
                      f"{lat['max']:.0f} | {p['late_us']['p99']:.0f} |")
    if failures:
        print()
        print(f"{len(failures)} INVALID point(s): their figures are left out")
        for kind, layout, rate, text in failures:
            print(f"- {kind} {layout} {rate}: {text}")
    for p in points:
        p.pop("stderr", None)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": started.isoformat(), "layouts": LAYOUTS, "core_max": maxima,
                       "points": points, "skipped": skipped, "failures": failures}, f,
                      indent=1)
    if args.plot and points:
        plot(points, args.plot)
    shutil.rmtree(workdir)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
