#!/usr/bin/env python3
"""Memory soak of both daemons: prints figures, asserts nothing.

Runs `korva dispatcher run --no-relay` with four slots for --minutes: three fake slot listeners (Python, in
this process) and one real `korva agent wakeup` listener. Posters send issue comments to the dispatcher
without pause; each slot reports itself free once its dispatch arrived (the real listener's WAKEUP lines
are followed in its log file). The resident set size of both daemons is sampled every --every seconds;
the figures compare the first and the last minute, so that a leak shows as growth.

Usage: soak.py [--korva build/korva] [--minutes 10] [--every 10] [--posters 4]
"""
import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the fakes and helpers of the dispatcher benchmark)


def post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        return conn.getresponse().status
    except OSError:
        return -1
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default=os.environ.get("KORVA", "build/korva"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--every", type=float, default=10)
    parser.add_argument("--posters", type=int, default=4)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="korva-soak-")
    fakes = [bench.FakeSlot("slot-%d" % i) for i in range(1, 4)]
    forgejo = bench.FakeForgejo()  # also serves as the listener's relay: every POST is 201
    port = bench.free_port()
    listener_port = bench.free_port()
    listener_log = os.path.join(work, "wakeup.log")
    env = dict(os.environ, HOME=work)
    listener = subprocess.Popen(
        [args.korva, "agent", "wakeup", "--all", "--relay", forgejo.url, "--url",
         "http://127.0.0.1:%d/wakeup" % listener_port, "--port", str(listener_port), "--slot", "slot-4",
         "--log-file", listener_log], stderr=subprocess.DEVNULL, env=env)
    cmd = [args.korva, "dispatcher", "run", "--no-relay", "--port", str(port), "--self-url",
           "http://127.0.0.1:%d" % port, "--forgejo-url", forgejo.url, "--forgejo-token", "soak",
           "--state-file", os.path.join(work, "state.json")]
    for slot in fakes:
        cmd += ["--slot", "%s=%s" % (slot.name, slot.url)]
    cmd += ["--slot", "slot-4=http://127.0.0.1:%d" % listener_port]
    dispatcher_log = open(os.path.join(work, "dispatcher.log"), "w")
    dispatcher = subprocess.Popen(cmd, stderr=dispatcher_log, env=env)
    print("dispatcher log: " + dispatcher_log.name, flush=True)

    stop = threading.Event()
    counts = {"events": 0, "frees": 0}
    lock = threading.Lock()

    def count(key):
        with lock:
            counts[key] += 1

    def poster(first):
        issue = first
        while not stop.is_set():
            post(port, "/wakeup", {"event": "issue_comment", "repo": "opsowner/korva", "issue": issue,
                                   "user": "soak", "comment": "/claude soak %d" % issue})
            count("events")
            issue += args.posters

    def busy_slots():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("GET", "/slots")
            view = json.loads(conn.getresponse().read())
            return {name for name, slot in view["slots"].items() if slot["status"] == "busy"}
        except (OSError, ValueError, http.client.HTTPException):
            return set()
        finally:
            conn.close()

    def freer():
        # A slot reports itself free once it received a dispatch and the dispatcher shows it busy (an
        # agent's `agent done` comes after the dispatcher recorded the assignment); the queue then drains
        # into it.
        seen = {slot.name: 0 for slot in fakes}
        seen["slot-4"] = 0
        while not stop.is_set():
            arrivals = {}
            for slot in fakes:
                with slot.lock:
                    arrivals[slot.name] = len(slot.arrivals)
            try:
                with open(listener_log) as f:
                    arrivals["slot-4"] = sum(1 for line in f if '"event":"dispatch"' in line)
            except OSError:
                arrivals["slot-4"] = 0
            busy = busy_slots()
            for name, arrived in arrivals.items():
                if arrived > seen[name] and name in busy:
                    seen[name] = arrived
                    post(port, "/slot/free", {"slot": name})
                    count("frees")
            time.sleep(0.005)

    samples = []
    try:
        bench.wait_for("http://127.0.0.1:%d" % listener_port)
        bench.wait_for("http://127.0.0.1:%d" % port)
        threads = [threading.Thread(target=poster, args=(i + 1,), daemon=True) for i in range(args.posters)]
        threads.append(threading.Thread(target=freer, daemon=True))
        for t in threads:
            t.start()
        start = time.time()
        end = start + args.minutes * 60
        while time.time() < end:
            time.sleep(args.every)
            with lock:
                done = dict(counts)
            samples.append((time.time() - start, bench.rss_kb(dispatcher.pid), bench.rss_kb(listener.pid), done))
            print("  t=%4.0fs dispatcher %6.1f MB  listener %6.1f MB  events %d frees %d" % (
                samples[-1][0], samples[-1][1] / 1024.0, samples[-1][2] / 1024.0, done["events"], done["frees"]),
                flush=True)
        stop.set()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/slots")
        print("final /slots: " + conn.getresponse().read().decode().strip())
    finally:
        stop.set()
        for proc in (dispatcher, listener):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()

    per_minute = max(1, int(round(60 / args.every)))
    first, last = samples[:per_minute], samples[-per_minute:]
    for name, column in (("dispatcher", 1), ("listener", 2)):
        early = max(s[column] for s in first) / 1024.0
        late = max(s[column] for s in last) / 1024.0
        peak = max(s[column] for s in samples) / 1024.0
        print("%s RSS: first minute max %.1f MB, last minute max %.1f MB, peak %.1f MB, growth %+.1f MB" % (
            name, early, late, peak, late - early))
    total = samples[-1][3]
    print("operations: %d events, %d frees in %.0f s" % (total["events"], total["frees"], samples[-1][0]))


if __name__ == "__main__":
    main()
