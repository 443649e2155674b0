"""Installs the build into a temp prefix and builds the Debian package from it, then checks
what each holds: the programs and the unit, nothing from the test or benchmark trees, a unit
that names the installed binary, and Depends found from the libraries the binary links."""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=240, **kw)


def installed_files(root):
    out = []
    for d, _, files in os.walk(root):
        out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(out)


def exec_start(unit_text):
    lines = [l for l in unit_text.splitlines() if l.startswith("ExecStart=")]
    return lines[0][len("ExecStart="):] if len(lines) == 1 else None


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="core-package-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.programs = ["core"] + (["core-probe"] if ARGS.probe == "1" else [])

    def check_usage(self, binary):
        # A stripped binary that lost something it needs would fail here, not on a host.
        r = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("-port int", r.stderr)

    def test_install_puts_only_the_programs_unit_and_readme_in_the_prefix(self):
        prefix = os.path.join(self.tmp, "prefix")
        run(ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix)
        expected = sorted(["bin/" + p for p in self.programs] +
                          ["lib/systemd/system/core.service", "share/doc/core/README.md"])
        self.assertEqual(installed_files(prefix), expected)
        with open(os.path.join(prefix, "lib/systemd/system/core.service")) as f:
            self.assertEqual(exec_start(f.read()), prefix + "/bin/core -port 50051")
        self.check_usage(os.path.join(prefix, "bin/core"))

    def test_deb_holds_programs_and_unit_and_depends_on_linked_libraries(self):
        run(ARGS.cpack, "-G", "DEB", "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"),
            "-B", self.tmp)
        debs = glob.glob(os.path.join(self.tmp, "*.deb"))
        self.assertEqual(len(debs), 1, debs)
        deb = debs[0]

        listing = run("dpkg-deb", "-c", deb).stdout
        paths = {line.split()[-1] for line in listing.splitlines()}
        for p in self.programs:
            self.assertIn("./usr/bin/" + p, paths)
        self.assertIn("./usr/lib/systemd/system/core.service", paths)
        self.assertFalse([p for p in paths if "test" in p or "bench" in p or "fuzz" in p], paths)

        fields = {f: run("dpkg-deb", "-f", deb, f).stdout.strip()
                  for f in ("Package", "Depends", "Maintainer", "Description")}
        self.assertEqual(fields["Package"], "core")
        for lib in ("libnghttp2", "libprotobuf", "libc6", "libstdc++6"):
            self.assertIn(lib, fields["Depends"])
        self.assertIn("@", fields["Maintainer"])
        self.assertTrue(fields["Description"])

        root = os.path.join(self.tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        with open(os.path.join(root, "usr/lib/systemd/system/core.service")) as f:
            self.assertEqual(exec_start(f.read()), "/usr/bin/core -port 50051")
        self.check_usage(os.path.join(root, "usr/bin/core"))


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", required=True)
    p.add_argument("--cmake", required=True)
    p.add_argument("--cpack", required=True)
    p.add_argument("--probe", default="0", help="1 when core-probe is built and installed")
    ARGS, rest = p.parse_known_args()
    missing = [t for t in ("dpkg-deb", "dpkg-shlibdeps", "file") if shutil.which(t) is None]
    if missing:
        print("skipped: needs " + ", ".join(missing) + " (dpkg-dev, file)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
