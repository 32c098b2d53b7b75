#!/usr/bin/env python3
"""Slot-side benchmark: prints figures, asserts nothing.

Runs the whole loop on loopback — `korva relay run`, `korva dispatcher run` with one slot, and that slot's
`korva agent wakeup` — with a fake Forgejo comments endpoint (Python, in a process of its own so that it never
holds this process's interpreter lock while a latency is being taken), then measures:

  * event-to-WAKEUP latency through the whole loop: from POSTing an issue_comment event record to the relay's
    /event until the dispatch's WAKEUP line is in the listener's log, p50/p99 over N events (the first reaches a
    free slot, the rest are follow-ups to the busy slot), and until the relay's answer (the event acknowledged:
    durable in the relay's outbox, from where it is delivered to every registration);
  * hop by hop: the event POSTed straight to the dispatcher's /wakeup until the WAKEUP line and until its
    answer, the fake Forgejo alone (it must not be what the loop waits for), and a durable replace of a small
    file alone (the floor under an acknowledgement);
  * the listener's own share: a dispatch POSTed straight to its /wakeup until the WAKEUP line;
  * SSE line latency: from appending a transcript line until its data item arrives on /thoughts, p50/p99;
  * the listener's idle RSS.

The listener's log is polled every 50 µs, so a line is seen within that of being written.

Usage: bench.py [--korva build/korva] [--events 1000] [--sse-lines 200]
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
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import free_port, start_relay, wait_for  # noqa: E402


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


class LogFile:
    """The listener's log, read as it grows: counts its lines, polling until the wanted one arrives. (The listener
    takes only a regular file as its log, so a named pipe cannot stand in for it.)"""

    def __init__(self, path):
        self.path = path
        self.fd = None
        self.lines = 0

    def wait_lines(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.lines < n:
            if self.fd is None and os.path.exists(self.path):
                self.fd = os.open(self.path, os.O_RDONLY)
            data = os.read(self.fd, 65536) if self.fd is not None else b""
            if data:
                self.lines += data.count(b"\n")
                continue
            if time.monotonic() > deadline:
                return False
            time.sleep(0.00005)
        return True


def serve_fake_forgejo():
    forgejo = ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    print(forgejo.server_address[1], flush=True)
    forgejo.serve_forever()


def timed_events(conn, path, pipe, bodies):
    """POSTs each body and returns (seconds until its WAKEUP line, seconds until the answer) per event."""
    wakeups, answers = [], []
    for body in bodies:
        start = time.perf_counter()
        conn.request("POST", path, body, {"Content-Type": "application/json"})
        if not pipe.wait_lines(pipe.lines + 1):
            print(f"an event to {path} never reached the log", file=sys.stderr)
            break
        wakeups.append(time.perf_counter() - start)
        conn.getresponse().read()
        answers.append(time.perf_counter() - start)
    return wakeups, answers


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default="build/korva")
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--sse-lines", type=int, default=200)
    parser.add_argument("--fake-forgejo", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.fake_forgejo:
        return serve_fake_forgejo()

    work = tempfile.mkdtemp(prefix="korva-agent-bench-")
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
        forgejo = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--fake-forgejo"],
                                   stdout=subprocess.PIPE, text=True)
        processes.append(forgejo)
        forgejo_port = int(forgejo.stdout.readline())
        pipe = LogFile(log)
        processes.append(start_relay(args.korva, relay_port, os.path.join(work, "relay"), env))
        spawn([args.korva, "dispatcher", "run", "--port", str(dispatcher_port), "--self-url",
               f"http://127.0.0.1:{dispatcher_port}", "--relay", f"http://127.0.0.1:{relay_port}",
               "--forgejo-url", f"http://127.0.0.1:{forgejo_port}", "--forgejo-token", "t",
               "--state-file", os.path.join(work, "state.json"), "--slot",
               f"{slot}=http://127.0.0.1:{slot_port}"])
        wait_for(lambda: http_ok(dispatcher_port, "/healthz"))
        listener = spawn([args.korva, "agent", "wakeup", "--all", "--relay", f"http://127.0.0.1:{relay_port}",
                          "--url", f"http://127.0.0.1:{slot_port}/wakeup", "--port", str(slot_port), "--slot",
                          slot, "--log-file", log, "--events", "dispatch"])
        wait_for(lambda: http_ok(slot_port, "/healthz"))
        time.sleep(1)
        print(f"listener idle RSS: {rss_kib(listener.pid) / 1024:.1f} MiB")

        def comments(label):
            return [json.dumps({"event": "issue_comment", "repo": "opsowner/korva", "issue": 1, "user": "alice",
                                "comment": f"/claude {label} {i}"}) for i in range(args.events)]

        wakeups, answers = timed_events(http.client.HTTPConnection("127.0.0.1", relay_port), "/event", pipe,
                                        comments("step"))
        figures("loop event-to-WAKEUP", wakeups)
        figures("loop event-to-acknowledged", answers)

        # Hop by hop: the same event POSTed straight to the dispatcher's /wakeup (no relay), and the fake
        # Forgejo alone, which must not be what the loop waits for.
        wakeups, answers = timed_events(http.client.HTTPConnection("127.0.0.1", dispatcher_port), "/wakeup", pipe,
                                        comments("hop"))
        figures("dispatcher POST /wakeup-to-WAKEUP", wakeups)
        figures("dispatcher POST /wakeup-to-answer", answers)
        fake = http.client.HTTPConnection("127.0.0.1", forgejo_port)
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

        # The listener's own share: a dispatch POSTed straight to its /wakeup until the WAKEUP line.
        own, _ = timed_events(http.client.HTTPConnection("127.0.0.1", slot_port), "/wakeup", pipe,
                              [json.dumps({"event": "dispatch", "intent": f"direct {i}", "issue": 1})
                               for i in range(args.events)])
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


if __name__ == "__main__":
    main()
