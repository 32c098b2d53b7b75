#!/usr/bin/env python3
"""Checks the dispatcher's Kubernetes manifests for the fields that must agree with each other.

Usage: check_manifests.py <directory>. Prints one line per problem and exits 1 when there is any.
With --json before the directory it prints the Kubernetes objects as one JSON array instead.
"""
import glob
import json
import os
import re
import sys

import yaml

MEMORY_UNITS = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "K": 10**3, "M": 10**6, "G": 10**9, "": 1}


def memory_bytes(text):
    match = re.fullmatch(r"(\d+)([KMG]i?)?", str(text))
    if not match:
        return None
    return int(match.group(1)) * MEMORY_UNITS[match.group(2) or ""]


def arg_value(args, flag):
    for i, arg in enumerate(args):
        if arg.startswith(flag + "="):
            return arg[len(flag) + 1:]
        if arg == flag and i + 1 < len(args):
            return args[i + 1]
    return None


class Checker:
    def __init__(self, directory):
        self.directory = directory
        self.problems = []
        self.objects = {}  # (kind, name) -> object
        self.files = {}  # file name -> kinds in it

    def fail(self, text):
        self.problems.append(text)

    def load(self):
        for path in sorted(glob.glob(os.path.join(self.directory, "*.yaml"))):
            name = os.path.basename(path)
            with open(path, encoding="utf-8") as f:
                docs = [d for d in yaml.safe_load_all(f) if d is not None]
            self.files[name] = [d.get("kind") for d in docs]
            for doc in docs:
                kind = doc.get("kind")
                if not doc.get("apiVersion") or not kind:
                    self.fail(f"{name}: a document without apiVersion or kind")
                    continue
                if kind == "Kustomization":
                    self.objects[(kind, name)] = doc
                    continue
                meta_name = (doc.get("metadata") or {}).get("name")
                if not meta_name:
                    self.fail(f"{name}: {kind} without metadata.name")
                    continue
                self.objects[(kind, meta_name)] = doc

    def only(self, kind):
        found = [o for (k, _), o in self.objects.items() if k == kind]
        if len(found) != 1:
            self.fail(f"expected one {kind}, found {len(found)}")
            return None
        return found[0]

    def check(self):
        self.load()
        deployment, service = self.only("Deployment"), self.only("Service")
        pvc, secret = self.only("PersistentVolumeClaim"), self.only("Secret")
        kustomization = self.only("Kustomization")
        if None in (deployment, service, pvc, secret, kustomization):
            return
        self.check_kustomization(kustomization)
        spec = deployment.get("spec", {})
        if spec.get("replicas") != 1:
            self.fail(f"Deployment replicas is {spec.get('replicas')!r}, not 1")
        if spec.get("strategy", {}).get("type") != "Recreate":
            self.fail("Deployment strategy is not Recreate")
        template = spec.get("template", {})
        labels = template.get("metadata", {}).get("labels", {})
        selector = spec.get("selector", {}).get("matchLabels", {})
        if not selector or any(labels.get(k) != v for k, v in selector.items()):
            self.fail("Deployment selector does not match the pod template's labels")
        service_selector = service.get("spec", {}).get("selector", {})
        if not service_selector or any(labels.get(k) != v for k, v in service_selector.items()):
            self.fail("Service selector does not match the pod template's labels")
        containers = template.get("spec", {}).get("containers", [])
        if len(containers) != 1:
            self.fail(f"expected one container, found {len(containers)}")
            return
        container = containers[0]
        ports = {p.get("name"): p.get("containerPort") for p in container.get("ports", [])}
        service_ports = service.get("spec", {}).get("ports", [])
        if len(service_ports) != 1:
            self.fail("Service must have one port")
            return
        service_port = service_ports[0]
        target = service_port.get("targetPort")
        container_port = ports.get(target, target if target in ports.values() else None)
        if container_port is None:
            self.fail(f"Service targetPort {target!r} is not a container port")
        args = container.get("command", []) + container.get("args", [])
        self.check_args(args, service, service_port, container_port)
        self.check_probes(container, ports)
        self.check_env(container, secret)
        self.check_state(container, template, pvc, args)
        self.check_resources(container)

    def check_kustomization(self, kustomization):
        listed = kustomization.get("resources", [])
        for entry in listed:
            if entry not in self.files:
                self.fail(f"kustomization lists {entry}, which does not exist")
        for name, kinds in self.files.items():
            if name not in listed and "Kustomization" not in kinds and "Secret" not in kinds:
                self.fail(f"{name} is not listed in the kustomization")

    def check_args(self, args, service, service_port, container_port):
        if args[:3] != ["/usr/bin/korva", "dispatcher", "run"]:
            self.fail(f"the container does not run /usr/bin/korva dispatcher run: {args[:3]}")
        self_url = arg_value(args, "--self-url")
        name = service["metadata"]["name"]
        expected = f"http://{name}.$(POD_NAMESPACE).svc.cluster.local:{service_port.get('port')}"
        if self_url != expected:
            self.fail(f"--self-url is {self_url!r}, expected {expected!r}")
        port = arg_value(args, "--port")
        if str(port if port is not None else 18081) != str(container_port):
            self.fail(f"the dispatcher listens on {port or 18081}, the container port is {container_port}")
        if arg_value(args, "--slot") is None:
            self.fail("no --slot argument")
        for arg in args:
            if "token" in arg:
                self.fail(f"a token on the command line: {arg}")

    def check_probes(self, container, ports):
        for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/livez")):
            get = container.get(probe, {}).get("httpGet", {})
            if get.get("path") != path:
                self.fail(f"{probe} does not GET {path}")
            if get.get("port") not in ports and get.get("port") not in ports.values():
                self.fail(f"{probe} port {get.get('port')!r} is not a container port")

    def check_env(self, container, secret):
        names = [e.get("name") for e in container.get("env", [])]
        keys = set(secret.get("stringData", {}) or {}) | set(secret.get("data", {}) or {})
        refs = 0
        for entry in container.get("env", []):
            ref = entry.get("valueFrom", {}).get("secretKeyRef")
            if not ref:
                continue
            refs += 1
            if ref.get("name") != secret["metadata"]["name"]:
                self.fail(f"{entry['name']} refers to Secret {ref.get('name')!r}, which is not defined")
            elif ref.get("key") not in keys:
                self.fail(f"{entry['name']} refers to key {ref.get('key')!r}, which the Secret lacks")
        if "FORGEJO_TOKEN" not in names or refs == 0:
            self.fail("FORGEJO_TOKEN does not come from the Secret")
        used = set(re.findall(r"\$\((\w+)\)", " ".join(container.get("args", []))))
        for var in used - set(names):
            self.fail(f"the arguments use $({var}), which the container does not define")

    def check_state(self, container, template, pvc, args):
        state_file = arg_value(args, "--state-file")
        volumes = {v.get("name"): v for v in template.get("spec", {}).get("volumes", [])}
        for mount in container.get("volumeMounts", []):
            claim = volumes.get(mount.get("name"), {}).get("persistentVolumeClaim", {}).get("claimName")
            if claim == pvc["metadata"]["name"] and state_file and \
                    state_file.startswith(mount.get("mountPath", "").rstrip("/") + "/"):
                return
        self.fail(f"--state-file {state_file!r} is not on the PersistentVolumeClaim's mount")

    def check_resources(self, container):
        resources = container.get("resources", {})
        request = memory_bytes(resources.get("requests", {}).get("memory", ""))
        limit = memory_bytes(resources.get("limits", {}).get("memory", ""))
        if request is None or limit is None or request > limit:
            self.fail("memory request and limit must both be set, the request not above the limit")


def main():
    args = sys.argv[1:]
    as_json = args[:1] == ["--json"]
    if as_json:
        args = args[1:]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    checker = Checker(args[0])
    if as_json:
        checker.load()
        objects = [o for (kind, _), o in checker.objects.items() if kind != "Kustomization"]
        print(json.dumps(objects))
        return 1 if checker.problems else 0
    checker.check()
    for problem in checker.problems:
        print(problem)
    return 1 if checker.problems else 0


if __name__ == "__main__":
    sys.exit(main())
