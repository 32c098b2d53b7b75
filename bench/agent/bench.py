#!/usr/bin/env python3
"""Slot-side benchmark: prints figures, asserts nothing.

Runs the whole loop on loopback — relay_standin, `korva dispatcher run` with one slot, and that slot's
`korva agent wakeup` — with a fake Forgejo comments endpoint (Python, in this process), then measures:

  * event-to-WAKEUP latency through the whole loop: from POSTing an issue_comment to the relay stand-in until
    the dispatch's WAKEUP line is in the listener's log file, p50/p99 over N events (the first reaches a free
    slot, the rest are follow-ups to the busy slot);
  * hop by hop: the event POSTed straight to the dispatcher's /wakeup until the WAKEUP line, and the fake
    Forgejo alone (it must not be what the loop waits for), and a durable replace of a small file alone;
  * the listener's own share: a dispatch POSTed straight to its /wakeup until the WAKEUP line;
  * SSE line latency: from appending a transcript line until its data item arrives on /thoughts, p50/p99;
  * the listener's idle RSS.

Usage: bench.py [--korva build/korva] [--relay build/relay_standin] [--events 1000] [--sse-lines 200]
"""
import argparse
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b"{}"
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def http_ok(port, path):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        conn.request("GET", path)
        return conn.getresponse().status == 200
    except OSError:
        return False


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def figures(name, seconds):
    ms = [s * 1000 for s in seconds]
    print(f"{name}: n={len(ms)} p50={percentile(ms, 50):.2f} ms p99={percentile(ms, 99):.2f} ms "
          f"max={max(ms):.2f} ms")


class LogFollower:
    """Counts the lines of a growing file, waking the waiter as each arrives."""

    def __init__(self, path):
        self.path = path
        self.lines = 0
        self.cond = threading.Condition()
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not os.path.exists(self.path):
            time.sleep(0.001)
        with open(self.path, "rb") as f:
            while not self.done:
                chunk = f.read()
                if chunk:
                    with self.cond:
                        self.lines += chunk.count(b"\n")
                        self.cond.notify_all()
                else:
                    time.sleep(0.0001)

    def wait_lines(self, n, timeout=10.0):
        with self.cond:
            return self.cond.wait_for(lambda: self.lines >= n, timeout)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default="build/korva")
    parser.add_argument("--relay", default="build/relay_standin")
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--sse-lines", type=int, default=200)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="korva-agent-bench-")
    forgejo = ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    threading.Thread(target=forgejo.serve_forever, daemon=True).start()
    relay_port, dispatcher_port, slot_port = free_port(), free_port(), free_port()
    slot = f"korva-bench-slot-{os.getpid()}"
    log = os.path.join(work, "wakeup.log")
    transcript = f"/tmp/claude-{slot}.log"
    env = dict(os.environ, HOME=work)
    processes = []

    def spawn(argv):
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(p)
        return p

    try:
        spawn([args.relay, "--port", str(relay_port)])
        wait_for(lambda: http_ok(relay_port, "/registrations"))
        spawn([args.korva, "dispatcher", "run", "--port", str(dispatcher_port), "--self-url",
               f"http://127.0.0.1:{dispatcher_port}", "--relay", f"http://127.0.0.1:{relay_port}",
               "--forgejo-url", f"http://127.0.0.1:{forgejo.server_address[1]}", "--forgejo-token", "t",
               "--state-file", os.path.join(work, "state.json"), "--slot",
               f"{slot}=http://127.0.0.1:{slot_port}"])
        wait_for(lambda: http_ok(dispatcher_port, "/healthz"))
        listener = spawn([args.korva, "agent", "wakeup", "--all", "--relay", f"http://127.0.0.1:{relay_port}",
                          "--url", f"http://127.0.0.1:{slot_port}/wakeup", "--port", str(slot_port), "--slot",
                          slot, "--log-file", log, "--events", "dispatch"])
        wait_for(lambda: http_ok(slot_port, "/healthz"))
        time.sleep(1)
        print(f"listener idle RSS: {rss_kib(listener.pid) / 1024:.1f} MiB")

        follower = LogFollower(log)
        relay = http.client.HTTPConnection("127.0.0.1", relay_port)
        latencies = []
        for i in range(args.events):
            body = json.dumps({"event": "issue_comment", "repo": "opsowner/korva", "issue": 1, "user": "alice",
                               "comment": f"/claude step {i}"})
            start = time.perf_counter()
            relay.request("POST", "/event", body, {"Content-Type": "application/json"})
            relay.getresponse().read()
            if not follower.wait_lines(i + 1):
                print(f"event {i} never reached the log", file=sys.stderr)
                break
            latencies.append(time.perf_counter() - start)
        figures("loop event-to-WAKEUP", latencies)

        # Hop by hop: the same event POSTed straight to the dispatcher's /wakeup (no relay) until the WAKEUP
        # line, and the fake Forgejo alone, which must not be what the loop waits for.
        dispatcher = http.client.HTTPConnection("127.0.0.1", dispatcher_port)
        via_dispatcher = []
        for i in range(args.events):
            body = json.dumps({"event": "issue_comment", "repo": "opsowner/korva", "issue": 1, "user": "alice",
                               "comment": f"/claude hop {i}"})
            start = time.perf_counter()
            dispatcher.request("POST", "/wakeup", body, {"Content-Type": "application/json"})
            dispatcher.getresponse().read()
            if not follower.wait_lines(len(latencies) + i + 1):
                break
            via_dispatcher.append(time.perf_counter() - start)
        figures("dispatcher POST /wakeup-to-WAKEUP", via_dispatcher)
        fake = http.client.HTTPConnection("127.0.0.1", forgejo.server_address[1])
        fake_alone = []
        for i in range(args.events):
            start = time.perf_counter()
            fake.request("POST", "/api/v1/repos/opsowner/korva/issues/1/comments", '{"body":"x"}',
                         {"Content-Type": "application/json"})
            fake.getresponse().read()
            fake_alone.append(time.perf_counter() - start)
        figures("fake Forgejo alone POST comment", fake_alone)
        # The floor under the dispatcher's hop: replacing a small file durably (write, fsync, rename, fsync of
        # the directory), as the state file is saved before an event is answered.
        replace = []
        for i in range(args.events):
            start = time.perf_counter()
            tmp = os.path.join(work, "replace.tmp")
            with open(tmp, "wb") as f:
                f.write(b"x" * 256)
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, os.path.join(work, "replace.json"))
            d = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(d)
            os.close(d)
            replace.append(time.perf_counter() - start)
        figures("durable file replace alone", replace)
        seen = len(latencies) + len(via_dispatcher)

        # The listener's own share: a dispatch POSTed straight to its /wakeup until the WAKEUP line.
        direct = http.client.HTTPConnection("127.0.0.1", slot_port)
        own = []
        for i in range(args.events):
            body = json.dumps({"event": "dispatch", "intent": f"direct {i}", "issue": 1})
            start = time.perf_counter()
            direct.request("POST", "/wakeup", body, {"Content-Type": "application/json"})
            direct.getresponse().read()
            if not follower.wait_lines(seen + i + 1):
                break
            own.append(time.perf_counter() - start)
        follower.done = True
        figures("listener alone POST /wakeup-to-WAKEUP", own)

        with open(transcript, "w"):
            pass
        sock = socket.create_connection(("127.0.0.1", slot_port))
        sock.sendall(b"GET /thoughts HTTP/1.1\r\nHost: bench\r\n\r\n")
        received = b""
        while b": connected\n\n" not in received:
            received += sock.recv(65536)
        sse = []
        with open(transcript, "a") as out:
            for i in range(args.sse_lines):
                start = time.perf_counter()
                out.write(json.dumps({"type": "result", "subtype": "success", "result": f"r{i}"}) + "\n")
                out.flush()
                wanted = f'"result":"r{i}"'.encode()
                while wanted not in received:
                    received += sock.recv(65536)
                sse.append(time.perf_counter() - start)
                received = received[received.index(wanted):]
        sock.close()
        figures("SSE line", sse)
        print(f"listener RSS after the runs: {rss_kib(listener.pid) / 1024:.1f} MiB")
    finally:
        for p in reversed(processes):
            p.send_signal(signal.SIGTERM)
        for p in processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.path.exists(transcript):
            os.unlink(transcript)
        forgejo.shutdown()


if __name__ == "__main__":
    main()
