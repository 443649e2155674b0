"""deploy/container: build.sh makes the image from the .deb built here, tagged as the Kubernetes
manifests name it; the image runs core as a user other than root with the manifests' probe as
its health check, answers that probe in a locked-down container without a network, and stops
at once on SIGTERM (137, a SIGKILL after the stop timeout, would mean process 1 ignored it).

Everything lives in a podman store of its own under a temporary directory, removed at the end.
Where this host's limits need it, the test's containers.conf says so (see engine_conf)."""
import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
NAME = "core-image-test"


def engine_conf():
    lines = ["[containers]"]
    # podman asks for rlimits above this process's hard limits by default; without
    # CAP_SYS_RESOURCE (some sandboxes drop it) the runtime cannot set them.
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    nproc = min(resource.getrlimit(resource.RLIMIT_NPROC)[1], 32768)
    lines.append('default_ulimits = ["nofile=%d:%d", "nproc=%d:%d"]' % (nofile, nofile, nproc, nproc))
    # crun (Debian 12's 1.8) refuses a hybrid cgroup hierarchy; runc works there.
    if os.path.isdir("/sys/fs/cgroup/unified") and shutil.which("runc"):
        lines += ["[engine]", 'runtime = "runc"']
    return "\n".join(lines) + "\n"


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="core-image-")
        conf = os.path.join(cls.tmp, "containers.conf")
        with open(conf, "w") as f:
            f.write(engine_conf())
        storage = os.path.join(cls.tmp, "storage.conf")
        with open(storage, "w") as f:
            f.write('[storage]\ndriver = "overlay"\ngraphroot = "%s/graph"\nrunroot = "%s/run"\n'
                    % (cls.tmp, cls.tmp))
        cls.env = dict(os.environ, CONTAINERS_CONF=conf, CONTAINERS_STORAGE_CONF=storage)
        try:
            out = os.path.join(cls.tmp, "deb")
            subprocess.run([ARGS.cpack, "-G", "DEB", "--config",
                            os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-B", out],
                           check=True, capture_output=True, timeout=240)
            (deb,) = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]
            cls.version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], check=True,
                                         capture_output=True, text=True).stdout.strip()
            started = time.monotonic()
            r = subprocess.run(["sh", os.path.join(ARGS.source_dir, "deploy/container/build.sh"),
                                deb], capture_output=True, text=True, timeout=900, env=cls.env)
            print("image built in %.0f s" % (time.monotonic() - started), file=sys.stderr)
            if r.returncode != 0:
                engine = [l for l in r.stderr.splitlines() if "OCI" in l or "runtime" in l]
                if engine:  # the engine cannot run a container here: nothing about the image
                    raise unittest.SkipTest("podman cannot run containers here: " + engine[-1])
            assert r.returncode == 0, r.stdout + r.stderr
            cls.image = r.stdout.strip().splitlines()[-1]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["podman", "system", "reset", "--force"], capture_output=True, timeout=240,
                       env=cls.env)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def podman(self, *args, check=True, timeout=120):
        r = subprocess.run(["podman"] + list(args), capture_output=True, text=True,
                           timeout=timeout, env=self.env)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def manifest_container(self):
        with open(os.path.join(ARGS.source_dir, "deploy/kubernetes/deployment.yaml")) as f:
            (dep,) = [d for d in yaml.safe_load_all(f) if d and d.get("kind") == "Deployment"]
        (c,) = dep["spec"]["template"]["spec"]["containers"]
        return dep["spec"]["template"]["spec"], c

    def test_image_is_what_the_manifests_run(self):
        pod, c = self.manifest_container()
        self.assertEqual(c["image"], self.image)
        self.assertEqual(self.image, "localhost/core:" + self.version.split("-")[0])
        (image,) = json.loads(self.podman("image", "inspect", self.image).stdout)
        config = image["Config"]
        self.assertEqual(config["User"], "%d:%d" % (pod["securityContext"]["runAsUser"],
                                                    pod["securityContext"]["runAsGroup"]))
        self.assertEqual(image["Healthcheck"]["Test"], ["CMD"] + c["livenessProbe"]["exec"]["command"])
        self.assertEqual(config["Entrypoint"], ["/usr/bin/tini", "--"])
        self.assertEqual(config["Cmd"], ["/usr/bin/core", "-port", "50051"])
        r = self.podman("run", "--rm", "--entrypoint", "dpkg-query", self.image, "-W", "core")
        self.assertEqual(r.stdout.split(), ["core", self.version])

    def test_runs_as_the_manifests_say_healthy_and_stops_on_sigterm(self):
        self.addCleanup(self.podman, "rm", "--force", NAME, check=False)
        _, c = self.manifest_container()
        (image,) = json.loads(self.podman("image", "inspect", self.image).stdout)
        # Kubernetes' rule: command replaces the entrypoint (and drops the image's Cmd), args
        # replace Cmd.
        entrypoint = c.get("command", image["Config"]["Entrypoint"])
        cmd = c.get("args", [] if "command" in c else image["Config"]["Cmd"])
        # Locked down as the manifests have it: read-only, no capabilities, no privilege gain.
        # No network but its own loopback, where the health check and the probes call it.
        self.podman("run", "--detach", "--name", NAME, "--network", "none", "--read-only",
                    "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                    "--health-interval", "disable", "--entrypoint", json.dumps(entrypoint),
                    self.image, *cmd)
        deadline = time.monotonic() + 30
        while "server listening at [::]:50051" not in self.podman("logs", NAME).stderr:
            self.assertLess(time.monotonic(), deadline, self.podman("logs", NAME).stderr)
            time.sleep(0.1)
        self.assertEqual(self.podman("healthcheck", "run", NAME, check=False).returncode, 0)
        r = self.podman("exec", NAME, *c["readinessProbe"]["exec"]["command"], "-version",
                        "image-test", check=False)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.podman("exec", NAME, *c["lifecycle"]["preStop"]["exec"]["command"][:1], "0")
        self.assertEqual(self.podman("exec", NAME, "id", "-u").stdout.strip(), "65532")
        self.assertIn("SDK Version: image-test", self.podman("logs", NAME).stderr)

        self.podman("stop", "--time", "20", NAME, timeout=60)
        state = json.loads(self.podman("inspect", NAME).stdout)[0]["State"]
        self.assertEqual(state["ExitCode"], 128 + 15, state)


def main():
    global ARGS, yaml
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--cpack", required=True)
    ARGS, rest = p.parse_known_args()
    missing = [t for t in ("podman", "mmdebstrap", "dpkg-deb", "dpkg-shlibdeps")
               if shutil.which(t) is None]
    if missing:
        print("skipped: needs " + ", ".join(missing) + " (podman, mmdebstrap, dpkg-dev)")
        sys.exit(77)
    if os.geteuid() != 0:
        print("skipped: builds and runs the image with rootful podman, which needs root")
        sys.exit(77)
    try:
        import yaml
    except ImportError:
        print("skipped: needs python3-yaml")
        sys.exit(77)
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    if result.testsRun == 0 and result.skipped:  # the whole image was skipped: say so to CTest
        print("skipped: " + result.skipped[0][1])
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
