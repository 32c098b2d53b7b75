#!/usr/bin/env python3
"""Dispatchers over etcd bench: prints figures, asserts nothing.

1. What keeping the state in etcd costs an event: a dispatcher with a state file and one over a three-member
   etcd cluster on loopback, each with a fake slot busy on one issue; each event is a follow-up comment with a
   fresh delivery id, sent to the two in turn; the figure is the time until the dispatcher acknowledges it (its
   200 answer: routed to the slot, state saved, id recorded). p50 and p99 of each, and the ratio at p50
   (goal: etcd at most 3x the file).
2. Failover: three dispatchers over the cluster; the acting one is SIGKILLed, the time until another answers
   /readyz 200 is measured, and the killed one starts again as a standby; p50 and max over the kills
   (goal: max <= lease + 2 s).

Usage: etcd.py [--korva build/korva] [--events 500] [--kills 20] [--lease 5]
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import FakeForgejo, FakeSlot, percentile, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import free_port, timed_post  # noqa: E402
from common import wait_for as wait_until  # noqa: E402

ETCD = "/usr/bin/etcd"
ISSUE = 1


class EtcdCluster:
    def __init__(self, work, members=3):
        self.clients = [free_port() for _ in range(members)]
        peers = [free_port() for _ in range(members)]
        cluster = ",".join("m%d=http://127.0.0.1:%d" % (i, p) for i, p in enumerate(peers))
        self.processes = []
        for i in range(members):
            client = "http://127.0.0.1:%d" % self.clients[i]
            peer = "http://127.0.0.1:%d" % peers[i]
            self.processes.append(subprocess.Popen(
                [ETCD, "--name", "m%d" % i, "--data-dir", os.path.join(work, "m%d" % i),
                 "--listen-client-urls", client, "--advertise-client-urls", client, "--listen-peer-urls", peer,
                 "--initial-advertise-peer-urls", peer, "--initial-cluster", cluster, "--initial-cluster-token",
                 work, "--logger", "zap", "--log-level", "error"], stderr=subprocess.DEVNULL))
        if not wait_until(lambda: all(self.healthy(port) for port in self.clients), 30):
            sys.exit("the etcd cluster did not come up")

    @staticmethod
    def healthy(port):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=2) as answer:
                return json.load(answer).get("health") == "true"
        except OSError:
            return False

    @property
    def endpoints(self):
        return ",".join("127.0.0.1:%d" % port for port in self.clients)

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()


class Dispatcher:
    def __init__(self, korva, forgejo, slot, store_flags):
        self.port = free_port()
        self.argv = [korva, "dispatcher", "run", "--no-relay", "--port", str(self.port), "--self-url",
                     "http://127.0.0.1:%d" % self.port, "--forgejo-url", forgejo.url, "--forgejo-token", "bench",
                     "--slot", "slot-1=" + slot.url] + store_flags
        self.start()

    def start(self):
        self.process = subprocess.Popen(self.argv, stderr=subprocess.DEVNULL)
        wait_for("http://127.0.0.1:%d" % self.port)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)

    def acting(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
            conn.request("GET", "/readyz")
            return conn.getresponse().status == 200
        except OSError:
            return False

    def post(self, event):
        return timed_post(self.conn, "/wakeup", event)

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)


def comment(i, text):
    return {"event": "issue_comment", "repo": "opsowner/korva", "issue": ISSUE, "user": "u", "comment": text,
            "delivery": "bench-%d" % i}


def acknowledged(args, work, cluster, forgejo):
    slots = [FakeSlot("slot-1"), FakeSlot("slot-1")]
    file_store = Dispatcher(args.korva, forgejo, slots[0], ["--state-file", os.path.join(work, "state.json")])
    over_etcd = Dispatcher(args.korva, forgejo, slots[1], ["--etcd", cluster.endpoints, "--etcd-prefix", "/bench/ack/",
                                                          "--etcd-lease", "%ds" % args.lease])
    try:
        if not wait_until(over_etcd.acting, 30):
            sys.exit("the dispatcher over etcd does not act")
        for dispatcher in (file_store, over_etcd):
            dispatcher.post(comment(-1, "/claude start"))
        times = {"file": [], "etcd": []}
        for i in range(args.events):
            times["file"].append(file_store.post(comment(i, "/claude step %d" % i)))
            times["etcd"].append(over_etcd.post(comment(i, "/claude step %d" % i)))
        p50 = {k: percentile(v, 50) for k, v in times.items()}
        p99 = {k: percentile(v, 99) for k, v in times.items()}
        print("dispatcher, event acknowledged (POST /wakeup to its answer), %d follow-ups each, load average %.2f"
              % (args.events, os.getloadavg()[0]))
        print("  etcd (3 members, loopback): p50 %.3f ms, p99 %.3f ms" % (p50["etcd"], p99["etcd"]))
        print("  state file: p50 %.3f ms, p99 %.3f ms" % (p50["file"], p99["file"]))
        print("  ratio at p50: %.2fx (goal <= 3x)" % (p50["etcd"] / p50["file"]))
    finally:
        file_store.stop()
        over_etcd.stop()


def failover(args, cluster, forgejo):
    slot = FakeSlot("slot-1")
    flags = ["--etcd", cluster.endpoints, "--etcd-prefix", "/bench/failover/", "--etcd-lease", "%ds" % args.lease]
    dispatchers = [Dispatcher(args.korva, forgejo, slot, flags) for _ in range(3)]
    times = []
    try:
        for _ in range(args.kills):
            acting = None
            if not wait_until(lambda: any(d.acting() for d in dispatchers), 30):
                sys.exit("no dispatcher acts")
            acting = next(d for d in dispatchers if d.acting())
            killed = time.monotonic()
            acting.kill()
            others = [d for d in dispatchers if d is not acting]
            if not wait_until(lambda: any(d.acting() for d in others), 30):
                sys.exit("no dispatcher took over")
            times.append((time.monotonic() - killed) * 1000)
            acting.start()
        print("failover: acting dispatcher SIGKILLed %d times, lease %d s, load average %.2f"
              % (len(times), args.lease, os.getloadavg()[0]))
        print("  until another acts: p50 %.0f ms, max %.0f ms (goal: max <= %d ms)"
              % (percentile(times, 50), max(times), (args.lease + 2) * 1000))
    finally:
        for dispatcher in dispatchers:
            dispatcher.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default=os.environ.get("KORVA", "build/korva"))
    parser.add_argument("--events", type=int, default=500)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--lease", type=int, default=5)
    args = parser.parse_args()
    if not os.access(ETCD, os.X_OK):
        print("etcd bench skipped: %s is not installed" % ETCD)
        return

    work = tempfile.mkdtemp(prefix="korva-bench-etcd-")
    forgejo = FakeForgejo()
    cluster = EtcdCluster(work)
    try:
        acknowledged(args, work, cluster, forgejo)
        failover(args, cluster, forgejo)
    finally:
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
