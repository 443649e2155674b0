"""What ships: the install rules and the Debian package built from them.

InstallTest and DebTest look at the files: the programs, the unit naming the installed binary,
man pages, copyright and changelog as Debian has them, the deploy notes and examples with links
that resolve, Depends from the linked libraries. LintianTest runs lintian on the .deb.
LifecycleTest installs, upgrades and removes it on this machine (as root, purging it after):
where systemd is not PID 1, the maintainer scripts run once as they would without systemd and
once with /run/systemd/system present in a private mount namespace and systemctl_stub.py as
systemctl, which keeps core.service as a real process, so a restart is seen as a new PID."""
import argparse
import gzip
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
DOC = "usr/share/doc/core"
DEP5 = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
MAN_PAGES = ["usr/share/man/man1/core.1.gz", "usr/share/man/man1/core-probe.1.gz"]


def run(*cmd, **kw):
    kw.setdefault("timeout", 240)
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def installed_files(root):
    out = []
    for d, _, files in os.walk(root):
        out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(out)


def exec_start(unit_text):
    lines = [l for l in unit_text.splitlines() if l.startswith("ExecStart=")]
    return lines[0][len("ExecStart="):] if len(lines) == 1 else None


def build_deb(out_dir, version=None):
    cmd = [ARGS.cpack, "-G", "DEB", "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"),
           "-B", out_dir]
    run(*(cmd + (["-R", version] if version else [])))
    debs = [os.path.join(out_dir, f) for f in os.listdir(out_dir) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return debs[0]


def usage_flags(binary):
    r = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return re.findall(r"^  (-[a-z-]+)", r.stderr, re.M)


def deploy_files():
    src = os.path.join(ARGS.source_dir, "deploy")
    return [os.path.relpath(f, src) for f in (os.path.join(d, n) for d, _, ns in os.walk(src)
                                              for n in ns)]


class InstallTest(unittest.TestCase):
    def test_install_puts_programs_unit_and_documents_in_the_prefix(self):
        tmp = tempfile.mkdtemp(prefix="core-install-")
        self.addCleanup(shutil.rmtree, tmp)
        prefix = os.path.join(tmp, "prefix")
        run(ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix)
        programs = ["core"] + (["core-probe"] if ARGS.probe == "1" else [])
        expected = (["bin/" + p for p in programs] +
                    ["lib/systemd/system/core.service", "share/lintian/overrides/core"] +
                    [p[len("usr/"):] for p in MAN_PAGES] +
                    ["share/doc/core/" + f for f in ("README.md", "changelog.Debian.gz",
                                                     "copyright")] +
                    ["share/doc/core/deploy/" + f for f in deploy_files()])
        self.assertEqual(installed_files(prefix), sorted(expected))
        with open(os.path.join(prefix, "lib/systemd/system/core.service")) as f:
            self.assertEqual(exec_start(f.read()), prefix + "/bin/core -port 50051")
        self.assertIn("-port", usage_flags(os.path.join(prefix, "bin/core")))


class DebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="core-deb-")
        cls.deb = build_deb(os.path.join(cls.tmp, "out"))
        cls.root = os.path.join(cls.tmp, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.control = os.path.join(cls.tmp, "control")
        run("dpkg-deb", "-e", cls.deb, cls.control)
        cls.fields = {f: run("dpkg-deb", "-f", cls.deb, f).stdout.strip()
                      for f in ("Package", "Version", "Depends", "Maintainer", "Description")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_programs_unit_fields_and_nothing_from_the_test_trees(self):
        files = installed_files(self.root)
        for p in ("core", "core-probe"):
            self.assertIn("usr/bin/" + p, files)
        self.assertFalse([p for p in files if re.search(r"test|bench|fuzz", p)], files)
        with open(self.path("usr/lib/systemd/system/core.service")) as f:
            self.assertEqual(exec_start(f.read()), "/usr/bin/core -port 50051")
        # A stripped binary that lost something it needs would fail here, not on a host.
        self.assertIn("-port", usage_flags(self.path("usr/bin/core")))
        self.assertEqual(self.fields["Package"], "core")
        self.assertRegex(self.fields["Version"], r"^\d+\.\d+\.\d+-\d+$")
        for lib in ("libnghttp2", "libprotobuf", "libc6", "libstdc++6"):
            self.assertIn(lib, self.fields["Depends"])
        self.assertRegex(self.fields["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$")
        self.assertNotRegex(self.fields["Maintainer"], r"\.(invalid|example|test|localhost)>")

    def test_compressed_documents_are_gzip_9n(self):
        for rel in MAN_PAGES + [DOC + "/changelog.Debian.gz"]:
            with self.subTest(file=rel), open(self.path(rel), "rb") as f:
                head = f.read(10)
                # magic, deflate, no flags (so no name), no time stamp, XFL 2: "best".
                self.assertEqual((head[:4], head[4:8], head[8]),
                                 (b"\x1f\x8b\x08\x00", b"\0\0\0\0", 2), head)

    def test_copyright_is_machine_readable_apache_and_matches_license(self):
        with open(self.path(DOC + "/copyright")) as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        header, files = paragraphs[0], paragraphs[1]
        self.assertIn("Format: " + DEP5, header)
        self.assertIn("Upstream-Contact: " + self.fields["Maintainer"], header)
        self.assertRegex(files, r"(?m)^Files: \*$")
        self.assertRegex(files, r"(?m)^License: Apache-2\.0$")
        (text,) = [p for p in paragraphs[2:] if p.startswith("License: Apache-2.0\n")]
        self.assertIn("/usr/share/common-licenses/Apache-2.0", text)
        with open(os.path.join(ARGS.source_dir, "LICENSE")) as f:
            license_text = f.read()
        self.assertIn("Apache License\n                           Version 2.0, January 2004",
                      license_text)
        self.assertIn("END OF TERMS AND CONDITIONS", license_text)

    def test_changelog_names_this_version_and_the_maintainer(self):
        with gzip.open(self.path(DOC + "/changelog.Debian.gz"), "rt") as f:
            text = f.read()
        self.assertTrue(text.startswith("core (%s) " % self.fields["Version"]), text[:60])
        trailer = re.search(r"(?m)^ -- (.+ <.+>)  \w{3}, \d\d \w{3} \d{4} [\d:]{8} [+-]\d{4}$",
                            text)
        self.assertIsNotNone(trailer, text)
        self.assertEqual(trailer.group(1), self.fields["Maintainer"])

    def test_man_pages_render_cleanly_and_document_every_flag(self):
        if shutil.which("man") is None:
            self.skipTest("needs man (man-db)")
        for program, rel in zip(("core", "core-probe"), MAN_PAGES):
            with self.subTest(program=program):
                r = subprocess.run(["man", "--warnings", "-l", self.path(rel)], capture_output=True,
                                   text=True, timeout=60, env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                flags = usage_flags(self.path("usr/bin/" + program))
                self.assertTrue(flags)
                for flag in flags + ["EXIT STATUS"]:
                    # Some locales render - and \- as U+2010 and U+2212: compare plainly.
                    plain = r.stdout.replace("\u2010", "-").replace("\u2212", "-")
                    self.assertIn(flag, plain)

    def test_deploy_tree_is_installed_as_documents_and_links_resolve(self):
        for rel in deploy_files():
            with self.subTest(file=rel):
                mode = os.stat(self.path(DOC + "/deploy/" + rel)).st_mode
                self.assertEqual(stat.S_IMODE(mode), 0o644)
        links = 0
        for d, _, names in os.walk(self.path(DOC)):
            for name in (n for n in names if n.endswith(".md")):
                with open(os.path.join(d, name)) as f:
                    for target in re.findall(r"\]\(([^)\s]+)\)", f.read()):
                        if re.match(r"[a-z]+:|#", target):
                            continue
                        links += 1
                        resolved = os.path.normpath(os.path.join(d, target.split("#")[0]))
                        with self.subTest(file=name, link=target):
                            self.assertTrue(os.path.exists(resolved), resolved)
        self.assertGreater(links, 0)  # README links to deploy/README.md at least

    def test_maintainer_scripts_are_there_and_executable(self):
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(self.control, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                run("sh", "-n", path)


class LintianTest(unittest.TestCase):
    def test_lintian_reports_no_error_or_warning(self):
        tmp = tempfile.mkdtemp(prefix="core-lintian-")
        self.addCleanup(shutil.rmtree, tmp)
        deb = build_deb(tmp)
        r = subprocess.run(["lintian", "--pedantic", "--display-info", deb], capture_output=True,
                           text=True, timeout=280)
        tags = [l for l in r.stdout.splitlines() if re.match(r"[EW]: ", l)]
        self.assertEqual(tags, [], r.stdout + r.stderr)
        self.assertNotIn("unused-override", r.stdout)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
    except FileNotFoundError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LifecycleTest(unittest.TestCase):
    """Every step goes through apt-get, which waits for the dpkg lock another user may hold."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="core-lifecycle-")
        cls.old = build_deb(os.path.join(cls.tmp, "old"))
        major, minor, patch = [int(x) for x in run("dpkg-deb", "-f", cls.old, "Version")
                               .stdout.strip().split("-")[0].split(".")]
        cls.new = build_deb(os.path.join(cls.tmp, "new"), "%d.%d.%d" % (major, minor, patch + 1))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.addCleanup(self.purge)
        # A stand-in systemd: /run/systemd/system exists in the namespace, systemctl is the stub.
        self.stub = tempfile.mkdtemp(prefix="stub-", dir=self.tmp)
        os.makedirs(os.path.join(self.stub, "run/system"))
        os.makedirs(os.path.join(self.stub, "bin"))
        os.symlink(os.path.join(HERE, "systemctl_stub.py"), os.path.join(self.stub, "bin/systemctl"))
        for name, status in (("allow", 0), ("deny", 101)):
            with open(os.path.join(self.stub, name), "w") as f:
                f.write("#!/bin/sh\nexit %d\n" % status)
            os.chmod(os.path.join(self.stub, name), 0o755)
        self.log = os.path.join(self.stub, "calls")
        self.port = free_port()
        self.env = dict(os.environ, STUB_LOG=self.log, STUB_DIR=self.stub, STUB_PORT=str(self.port),
                        PATH=os.path.join(self.stub, "bin") + ":" + os.environ["PATH"],
                        DEBIAN_FRONTEND="noninteractive")
        self.addCleanup(self.stop_server)

    def apt(self, *args, systemd, policy="allow"):
        # apt gives dpkg a PATH of its own, which would hide the stub.
        cmd = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120",
               "-o", "DPkg::Path=" + self.env["PATH"]] + list(args)
        if systemd:
            # An image's policy-rc.d (exit 101: start nothing) would stop deb-systemd-invoke,
            # as it should: the namespace sees one that says what the test wants.
            cmd = ["unshare", "--mount", "sh", "-c",
                   'mount --bind "$0/run" /run/systemd && '
                   'if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$0/$1" /usr/sbin/policy-rc.d; '
                   'elif [ "$1" = deny ]; then exit 99; fi && shift && exec "$@"',
                   self.stub, policy] + cmd
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=240, env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def calls(self):
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        open(self.log, "w").close()
        return lines

    def systemctl(self, *args):
        return subprocess.run([os.path.join(self.stub, "bin/systemctl")] + list(args),
                              capture_output=True, text=True, timeout=30, env=self.env)

    def server_pid(self):
        try:
            with open(os.path.join(self.stub, "core.pid")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def stop_server(self):
        if self.server_pid():
            self.systemctl("stop", "core.service")

    def purge(self):
        subprocess.run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120", "purge", "core"],
                       capture_output=True, timeout=240, env=dict(os.environ,
                                                                   DEBIAN_FRONTEND="noninteractive"))

    def probe(self):
        deadline = time.monotonic() + 10
        while True:
            r = subprocess.run(["/usr/bin/core-probe", "-addr", "127.0.0.1:%d" % self.port],
                               capture_output=True, text=True, timeout=30)
            if r.returncode == 0 or time.monotonic() > deadline:
                return r.returncode, r.stderr
            time.sleep(0.05)

    def enabled(self):
        return subprocess.run(["systemctl", "is-enabled", "core.service"], capture_output=True,
                              text=True, timeout=30).stdout.strip()

    def test_without_systemd_scripts_call_no_systemctl_and_remove_disables(self):
        self.apt("install", self.old, systemd=False)
        self.assertEqual(self.enabled(), "disabled")
        self.apt("install", self.new, systemd=False)
        # The admin enables it; removal takes the link away, as the unit file goes.
        run("systemctl", "enable", "core.service")
        self.assertEqual(self.enabled(), "enabled")
        self.apt("remove", "core", systemd=False)
        self.assertFalse(os.path.lexists("/etc/systemd/system/multi-user.target.wants/core.service"))
        self.apt("purge", "core", systemd=False)
        self.assertEqual(self.calls(), [])
        self.assertFalse(os.path.exists("/var/lib/systemd/deb-systemd-helper-enabled/"
                                        "core.service.dsh-also"))

    def test_with_systemd_install_reloads_upgrade_restarts_remove_stops(self):
        self.apt("install", self.old, systemd=True)
        self.assertEqual(self.calls(), ["daemon-reload"])  # and no start: it stays disabled
        self.assertEqual(self.enabled(), "disabled")
        self.assertIsNone(self.server_pid())

        # An upgrade of a stopped service leaves it stopped.
        self.apt("install", "--reinstall", self.old, systemd=True)
        self.assertEqual(self.calls(), ["daemon-reload", "try-restart core.service"])
        self.assertIsNone(self.server_pid())

        self.systemctl("start", "core.service")
        self.calls()
        before = self.server_pid()
        self.assertEqual(self.probe(), (0, ""))
        self.apt("install", self.new, systemd=True)
        self.assertEqual(self.calls(), ["daemon-reload", "try-restart core.service"])
        after = self.server_pid()
        self.assertNotIn(after, (None, before))
        self.assertFalse(alive(before))
        # The new process runs the new file, not the one the upgrade replaced.
        self.assertEqual(os.readlink("/proc/%d/exe" % after), "/usr/bin/core")
        self.assertEqual(self.probe(), (0, ""))
        self.assertIn("core", run("dpkg-query", "-W", "core").stdout)

        # Where policy-rc.d says no (an image being built), the server is left alone.
        if os.path.exists("/usr/sbin/policy-rc.d"):
            self.apt("install", "--reinstall", self.new, systemd=True, policy="deny")
            self.assertEqual(self.calls(), ["daemon-reload"])
            self.assertEqual(self.server_pid(), after)

        self.apt("remove", "core", systemd=True)
        self.assertEqual(self.calls(), ["stop core.service", "daemon-reload"])
        self.assertFalse(alive(after))
        self.apt("purge", "core", systemd=True)
        self.assertEqual(self.calls(), ["daemon-reload"])


# What each class needs beyond dpkg-deb; without it that class's ctest entry is skipped (77).
NEEDS = {
    "InstallTest": [],
    "DebTest": ["dpkg-shlibdeps", "file"],
    "LintianTest": ["dpkg-shlibdeps", "file", "lintian"],
    "LifecycleTest": ["dpkg-shlibdeps", "file", "dpkg", "apt-get", "unshare", "mount"],
}


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--cmake", required=True)
    p.add_argument("--cpack", required=True)
    p.add_argument("--probe", default="0", help="1 when core-probe is built and installed")
    ARGS, rest = p.parse_known_args()
    classes = [a for a in rest if a in NEEDS] or list(NEEDS)
    missing = sorted({t for c in classes for t in ["dpkg-deb"] + NEEDS[c] if not shutil.which(t)})
    if missing:
        print("skipped: needs " + ", ".join(missing) + " (dpkg-dev, file, lintian)")
        sys.exit(77)
    if "LifecycleTest" in classes:
        if os.geteuid() != 0:
            print("skipped: installing the package needs root")
            sys.exit(77)
        if subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "core"],
                          capture_output=True, text=True).stdout == "installed":
            print("skipped: a package core is installed here already, which this would replace")
            sys.exit(77)
        if os.path.exists("/run/systemd/system"):
            # A real systemd: the stub would not be what the scripts talk to.
            print("skipped: systemd runs here; the lifecycle is checked against a stand-in")
            sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
