"""The systemd unit: systemd-analyze finds nothing to complain about, the sandbox holds, and
the server, traced while it serves calls, uses no system call or address family the unit
forbids (which systemd would answer with EPERM or a kill, far from any test)."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# What a network daemon that touches no files must have; each line is one the server passes.
REQUIRED = {
    "DynamicUser": "yes",
    "NoNewPrivileges": "yes",
    "ProtectSystem": "strict",
    "ProtectHome": "yes",
    "PrivateTmp": "yes",
    "PrivateDevices": "yes",
    "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
    "CapabilityBoundingSet": "",
    "Restart": "on-failure",
    "StandardError": "journal",
}
# systemd-analyze security's score, 0 (locked down) to 10; 1.2 when this was written.
MAX_EXPOSURE = 2.0


def parse_unit(text):
    entries = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;[":
            continue
        key, _, value = line.partition("=")
        entries.setdefault(key, []).append(value)
    return entries


def expand_syscall_group(name, cache={}):
    if name not in cache:
        out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                             capture_output=True, text=True).stdout
        names = set()
        for line in out.splitlines()[1:]:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            names |= expand_syscall_group(line) if line.startswith("@") else {line}
        cache[name] = names
    return cache[name]


def allowed_syscalls(entries):
    allowed, denied = set(), set()
    for value in entries.get("SystemCallFilter", []):
        deny = value.startswith("~")
        for item in value.lstrip("~").split():
            names = expand_syscall_group(item) if item.startswith("@") else {item}
            (denied if deny else allowed).update(names)
    return allowed - denied


class UnitTest(unittest.TestCase):
    def setUp(self):
        with open(ARGS.unit) as f:
            self.text = f.read()
        self.entries = parse_unit(self.text)
        self.tmp = tempfile.mkdtemp(prefix="core-unit-")
        self.addCleanup(shutil.rmtree, self.tmp)
        # verify wants the command to exist; the built binary stands in for /usr/bin/core.
        self.local_unit = os.path.join(self.tmp, "core.service")
        with open(self.local_unit, "w") as f:
            f.write(self.text.replace("ExecStart=/usr/bin/core ", "ExecStart=%s " % os.path.abspath(ARGS.binary)))

    def test_verify_reports_nothing(self):
        self.assertEqual(self.entries["ExecStart"], ["/usr/bin/core -port 50051"])
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", self.local_unit],
                           capture_output=True, text=True, timeout=60)
        # Unknown keys and bad values are only warnings: any output counts as a failure.
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_sandbox(self):
        for key, value in REQUIRED.items():
            with self.subTest(key=key):
                self.assertEqual(self.entries.get(key), [value])
        self.assertIn("@system-service", self.entries["SystemCallFilter"])
        r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                            self.local_unit], capture_output=True, text=True, timeout=60)
        m = re.search(r"Overall exposure level for core\.service: ([0-9.]+)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLessEqual(float(m.group(1)), MAX_EXPOSURE)

    def test_serving_stays_inside_the_filters(self):
        if shutil.which("strace") is None:
            self.skipTest("needs strace")
        try:
            import grpc
        except ImportError:
            self.skipTest("needs python3-grpcio")
        trace = os.path.join(self.tmp, "trace")
        proc = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, ARGS.binary, "-port", "0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            line = proc.stderr.readline()
            m = re.search(r"server listening at \S*:(\d+)$", line.strip())
            self.assertIsNotNone(m, line)
            for _ in range(2):  # two connections, a few calls each, one with a deadline
                with grpc.insecure_channel("127.0.0.1:" + m.group(1)) as ch:
                    check = ch.unary_unary("/core.Core/Check")
                    for timeout in (None, 5, None):
                        self.assertEqual(check(b"\x0a\x050.4.2", timeout=timeout or 30,
                                               metadata=[("version", "2.0.1")]),
                                         b"\x08\x01\x12\x02ok")
        finally:
            # strace ignores SIGTERM while it runs a command: end the server itself, whose
            # PID opens the trace.
            with open(trace) as f:
                server = int(f.readline().split()[0])
            os.kill(server, signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(server, signal.SIGKILL)
                proc.kill()
                proc.wait(timeout=30)
            proc.stderr.close()
        with open(trace) as f:
            lines = f.read().splitlines()
        calls = set()
        families = set()
        for l in lines:
            m = re.match(r"\d+\s+([a-z0-9_]+)\(", l)
            if m:
                calls.add(m.group(1))
            families.update(re.findall(r"\bsocket\((AF_[A-Z0-9]+)", l))
        self.assertIn("accept4", calls)  # the trace saw the serving threads
        self.assertEqual(calls - allowed_syscalls(self.entries), set())
        allowed_families = set(self.entries["RestrictAddressFamilies"][0].split())
        self.assertEqual(families - allowed_families, set())


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--unit", required=True)
    p.add_argument("--binary", required=True)
    ARGS, rest = p.parse_known_args()
    if shutil.which("systemd-analyze") is None:
        print("skipped: needs systemd-analyze (Debian package systemd)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
