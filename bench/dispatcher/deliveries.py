#!/usr/bin/env python3
"""Delivery-id bench: prints figures, asserts nothing.

What remembering delivery ids costs an event: two `korva dispatcher run --no-relay` side by side, each with a
state file and a fake slot busy on one issue, one starting with 10,000 delivery ids remembered (its journal
beside the state file filled beforehand) and one with none. Each event is a follow-up comment with a fresh
delivery id, sent to the two in turn; the figure is the time until the dispatcher acknowledges it (its 200
answer: routed to the slot, state saved, id recorded). p50 and p99 of each and the ratio (goal: p50 within
1.2x), and for reference the same event without a delivery id.

Usage: deliveries.py [--korva build/korva] [--events 1000] [--remembered 10000]
"""
import argparse
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import FakeForgejo, FakeSlot, percentile, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import free_port, timed_post  # noqa: E402

ISSUE = 1


class Dispatcher:
    def __init__(self, korva, work, name, remembered, forgejo):
        self.slot = FakeSlot("slot-1")
        self.port = free_port()
        state = os.path.join(work, name + ".json")
        if remembered:
            fd = os.open(state + ".deliveries", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, "".join("%s-old-%d\n" % (name, i) for i in range(remembered)).encode())
            os.close(fd)
        self.process = subprocess.Popen(
            [korva, "dispatcher", "run", "--no-relay", "--port", str(self.port), "--self-url",
             "http://127.0.0.1:%d" % self.port, "--forgejo-url", forgejo.url, "--forgejo-token", "bench",
             "--state-file", state, "--slot", "slot-1=" + self.slot.url], stderr=subprocess.DEVNULL)
        wait_for("http://127.0.0.1:%d" % self.port)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)
        self.post({"event": "issue_comment", "repo": "opsowner/korva", "issue": ISSUE, "user": "u",
                   "comment": "/claude start"})

    def post(self, event):
        return timed_post(self.conn, "/wakeup", event)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)


def follow_up(i, delivery):
    event = {"event": "issue_comment", "repo": "opsowner/korva", "issue": ISSUE, "user": "u",
             "comment": "/claude step %d" % i}
    if delivery:
        event["delivery"] = delivery
    return event


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default=os.environ.get("KORVA", "build/korva"))
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--remembered", type=int, default=10000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="korva-bench-deliveries-")
    forgejo = FakeForgejo()
    dispatchers = []
    try:
        none = Dispatcher(args.korva, work, "none", 0, forgejo)
        dispatchers.append(none)
        full = Dispatcher(args.korva, work, "full", args.remembered, forgejo)
        dispatchers.append(full)
        times = {"none": [], "full": [], "no id": []}
        for i in range(args.events):
            times["none"].append(none.post(follow_up(i, "new-%d" % i)))
            times["full"].append(full.post(follow_up(i, "new-%d" % i)))
            times["no id"].append(none.post(follow_up(i, None)))
        p50 = {k: percentile(v, 50) for k, v in times.items()}
        p99 = {k: percentile(v, 99) for k, v in times.items()}
        print("dispatcher, event acknowledged (POST /wakeup to its answer), %d follow-ups each, load average %.2f"
              % (args.events, os.getloadavg()[0]))
        print("  %d delivery ids remembered: p50 %.3f ms, p99 %.3f ms" % (args.remembered, p50["full"], p99["full"]))
        print("  no delivery ids remembered: p50 %.3f ms, p99 %.3f ms" % (p50["none"], p99["none"]))
        print("  ratio at p50: %.2fx (goal <= 1.2x)" % (p50["full"] / p50["none"]))
        print("  reference, events without a delivery id: p50 %.3f ms, p99 %.3f ms" % (p50["no id"], p99["no id"]))
    finally:
        for dispatcher in dispatchers:
            dispatcher.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
