"""The Kubernetes manifests parse, hang together (selectors, ports, the kustomization) and keep
what running core safely needs: the probe, the locked-down container and sized resources."""
import argparse
import os
import sys
import unittest

ARGS = None
PROBE = ["/usr/bin/core-probe", "-addr", "127.0.0.1:50051", "-timeout", "1s", "-version", "kube-probe"]
UNITS = {"": 1, "m": 1e-3, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30}


def quantity(q):
    q = str(q)
    for suffix in sorted(UNITS, key=len, reverse=True):
        if suffix and q.endswith(suffix):
            return float(q[:-len(suffix)]) * UNITS[suffix]
    return float(q)


class ManifestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs, cls.files = [], sorted(f for f in os.listdir(ARGS.dir) if f.endswith(".yaml"))
        for name in cls.files:
            with open(os.path.join(ARGS.dir, name)) as f:
                cls.docs += [(name, d) for d in yaml.safe_load_all(f) if d is not None]

    def kind(self, kind):
        return [d for _, d in self.docs if d.get("kind") == kind]

    def test_every_document_names_its_kind_and_the_kustomization_lists_every_file(self):
        for name, d in self.docs:
            with self.subTest(file=name):
                self.assertTrue(d.get("apiVersion") and d.get("kind"), d)
        (k,) = self.kind("Kustomization")
        self.assertEqual(sorted(k["resources"]), [f for f in self.files if f != "kustomization.yaml"])

    def test_deployment(self):
        (dep,) = self.kind("Deployment")
        spec = dep["spec"]
        pod = spec["template"]["spec"]
        labels = spec["template"]["metadata"]["labels"]
        self.assertEqual(spec["replicas"], 3)
        self.assertLessEqual(spec["selector"]["matchLabels"].items(), labels.items())
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])
        self.assertNotEqual(pod["securityContext"].get("runAsUser"), 0)
        (c,) = pod["containers"]
        # A command would replace the image's entrypoint (tini) and leave core as process 1.
        self.assertNotIn("command", c)
        self.assertEqual(c["args"][0], "/usr/bin/core")
        port = {p["name"]: p["containerPort"] for p in c["ports"]}
        self.assertEqual(port, {"grpc": 50051})
        for probe in ("livenessProbe", "readinessProbe"):
            with self.subTest(probe=probe):
                self.assertEqual(c[probe]["exec"]["command"], PROBE)
                # The probe's own deadline must end before the kubelet gives up on it.
                self.assertGreater(c[probe]["timeoutSeconds"], 1)
        sc = c["securityContext"]
        self.assertIs(sc["readOnlyRootFilesystem"], True)
        self.assertIs(sc["allowPrivilegeEscalation"], False)
        self.assertEqual(sc["capabilities"]["drop"], ["ALL"])
        self.assertNotIn("add", sc["capabilities"])
        res = c["resources"]
        self.assertGreater(quantity(res["requests"]["cpu"]), 0)
        self.assertLessEqual(quantity(res["requests"]["memory"]), quantity(res["limits"]["memory"]))

    def test_services_reach_the_pods_port(self):
        (dep,) = self.kind("Deployment")
        labels = dep["spec"]["template"]["metadata"]["labels"]
        services = self.kind("Service")
        self.assertTrue(services)
        for svc in services:
            with self.subTest(service=svc["metadata"]["name"]):
                self.assertLessEqual(svc["spec"]["selector"].items(), labels.items())
                (p,) = svc["spec"]["ports"]
                self.assertEqual((p["port"], p["targetPort"]), (50051, "grpc"))
                self.assertIn(p["appProtocol"], ("kubernetes.io/h2c", "grpc", "h2c"))
        for pdb in self.kind("PodDisruptionBudget"):
            self.assertLessEqual(pdb["spec"]["selector"]["matchLabels"].items(), labels.items())
            self.assertLess(pdb["spec"]["minAvailable"], dep["spec"]["replicas"])


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    ARGS, rest = p.parse_known_args()
    try:
        import yaml
    except ImportError:
        print("skipped: needs python3-yaml")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
