#!/usr/bin/python3
"""Stands in for systemctl where no systemd runs as PID 1: it records each call, one line in
$STUB_LOG, and keeps core.service as a real process (the installed /usr/bin/core on $STUB_PORT,
its PID in $STUB_DIR/core.pid), so a test can see the package's maintainer scripts start, restart
and stop the server. Calls that only touch unit files (enable, disable, is-enabled) go to the
real systemctl, which does those without a running manager."""
import os
import signal
import subprocess
import sys
import time

REAL = "/usr/bin/systemctl"
UNIT = "core.service"
PIDFILE = os.path.join(os.environ["STUB_DIR"], "core.pid")


def pid():
    try:
        with open(PIDFILE) as f:
            p = int(f.read())
    except FileNotFoundError:
        return None
    try:
        with open("/proc/%d/stat" % p) as f:
            # A zombie has ended: nobody waits for it, so it lingers until its parent goes.
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return None
    except FileNotFoundError:
        return None
    return p


def start():
    if pid():
        return
    log = open(os.path.join(os.environ["STUB_DIR"], "core.log"), "ab")
    p = subprocess.Popen(["/usr/bin/core", "-port", os.environ["STUB_PORT"]],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(PIDFILE, "w") as f:
        f.write(str(p.pid))


def stop():
    p = pid()
    if p:
        os.kill(p, signal.SIGTERM)
        for _ in range(500):
            if not pid():
                break
            time.sleep(0.01)
    if os.path.exists(PIDFILE):
        os.unlink(PIDFILE)


def main(argv):
    args = [a for a in argv if not a.startswith("-")]
    with open(os.environ["STUB_LOG"], "a") as f:
        f.write(" ".join(args) + "\n")
    verb, units = (args[0], args[1:]) if args else ("", [])
    if verb in ("enable", "disable", "is-enabled"):
        os.execv(REAL, [REAL] + argv)
    if verb == "daemon-reload":
        return 0
    if units != [UNIT]:
        return 5  # systemctl's "unit not loaded"
    if verb == "is-active":
        return 0 if pid() else 3
    if verb == "start":
        start()
    elif verb == "stop":
        stop()
    elif verb in ("restart", "try-restart"):
        if pid() or verb == "restart":
            stop()
            start()
    else:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
