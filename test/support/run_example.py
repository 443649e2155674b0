#!/usr/bin/python3
"""Runs one of examples/ against a real core on a port of the system's choosing.

Usage: run_example.py CORE [--require PROGRAM]... [--module NAME]... [--expect REGEX]...
                      [--log REGEX]... -- CMD...
Every "{port}" in CMD becomes the server's port, and CORE_ADDR in its environment
is 127.0.0.1:<port>. The example must exit 0 and its
standard output match each --expect; the server's log must then match each --log.
Exits 77 (skipped) when a --require program or a --module of Debian's Python is missing.
"""

import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import core_peer  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("core")
    p.add_argument("--require", action="append", default=[])
    p.add_argument("--module", action="append", default=[])
    p.add_argument("--expect", action="append", default=[])
    p.add_argument("--log", action="append", default=[])
    p.add_argument("cmd", nargs="+")
    args = p.parse_args()

    missing = [r for r in args.require if shutil.which(r) is None]
    missing += [m for m in args.module if importlib.util.find_spec(m) is None]
    if missing:
        print("example skipped: not installed: %s" % " ".join(missing), file=sys.stderr)
        return 77

    # The examples talk to the server directly, as the README shows them.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    core = core_peer.Core(args.core)
    try:
        cmd = [a.replace("{port}", str(core.port)) for a in args.cmd]
        env["CORE_ADDR"] = "127.0.0.1:%d" % core.port
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        out = r.stdout.decode(errors="replace")
        sys.stdout.write(out)
        sys.stderr.write(r.stderr.decode(errors="replace"))
        if r.returncode != 0:
            print("example exited with %d: %s" % (r.returncode, cmd), file=sys.stderr)
            return 1
        failed = False
        for pattern in args.expect:
            if not re.search(pattern, out, re.M):
                print("output does not match %r" % pattern, file=sys.stderr)
                failed = True
        for pattern in args.log:
            # The log reaches us through a pipe: wait a little for it.
            if core._wait_for(re.compile(pattern.encode(), re.M), 10) is None:
                entries = b"\n".join(core.entries()).decode(errors="replace")
                print("server log does not match %r:\n%s" % (pattern, entries[-2000:]),
                      file=sys.stderr)
                failed = True
        return 1 if failed else 0
    finally:
        core.stop()


if __name__ == "__main__":
    sys.exit(main())
