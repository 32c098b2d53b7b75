#!/usr/bin/env python3
"""Dispatcher benchmark: prints figures, asserts nothing.

Starts nginx (the reference) and `korva dispatcher run --no-relay` side by side on loopback, with four fake
slot listeners and a fake Forgejo comments endpoint (Python, in this process), then measures:

  * throughput and p99 latency of GET /healthz and GET /slots with wrk, dispatcher against nginx serving
    the same bytes (ratios dispatcher / nginx), as medians of alternating runs;
  * event-to-slot latency: from sending an issue_comment to the dispatcher's /wakeup until the fake slot
    has received the dispatch message, p50/p99 over N events, for new work (identity check + delivery)
    and for follow-ups to the busy slot (delivery only);
  * GET /healthz while thousands of idle connections are open, and the server's thread count then;
  * the dispatcher's idle memory: RSS, PSS and private memory (/proc/PID/smaps_rollup), and its threads.

Usage: bench.py [--korva build/korva] [--events 1000] [--duration 5] [--connections 32]
                [--idle-connections 3000] [--nginx-workers 2] [--rounds 3]
"""
import argparse
import http.client
import json
import os
import resource
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import free_port  # noqa: E402


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One segment per answer, sent at once: otherwise Nagle and delayed ACKs add ~40 ms per call.
    disable_nagle_algorithm = True
    wbufsize = 65536

    def log_message(self, *args):
        pass


class FakeSlot:
    """A slot listener: /healthz answers its name, /wakeup records when each dispatch arrived."""

    def __init__(self, name):
        self.name = name
        self.arrivals = []  # perf_counter_ns of each dispatch message
        self.lock = threading.Lock()
        slot = self

        class Handler(QuietHandler):
            def do_GET(self):
                body = json.dumps({"slot": slot.name, "status": "ok"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                now = time.perf_counter_ns()
                if b'"event":"dispatch"' in data:
                    with slot.lock:
                        slot.arrivals.append(now)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]


class FakeForgejo:
    def __init__(self):
        class Handler(QuietHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(201)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]


def wait_for(url, deadline=10.0):
    end = time.time() + deadline
    while time.time() < end:
        try:
            host, port = url.split("//")[1].split(":")
            conn = http.client.HTTPConnection(host, int(port), timeout=1)
            conn.request("GET", "/healthz")
            conn.getresponse().read()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("not serving: " + url)


def wrk(url, duration, connections):
    out = subprocess.run(
        ["wrk", "-t2", "-c%d" % connections, "-d%ds" % duration, "--latency", url],
        capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"\s99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return rps, float(m.group(1)) * scale


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def event_latencies(port, slot, events, follow_up):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Content-Type": "application/json"}

    def post(path, body):
        conn.request("POST", path, body=json.dumps(body), headers=headers)
        answer = conn.getresponse()
        answer.read()
        return answer.status

    latencies = []
    if follow_up:
        post("/wakeup", {"event": "issue_comment", "repo": "opsowner/korva", "issue": 1, "user": "u",
                         "comment": "/claude start"})
    for i in range(events):
        issue = 1 if follow_up else 1000 + i
        with slot.lock:
            before = len(slot.arrivals)
        start = time.perf_counter_ns()
        post("/wakeup", {"event": "issue_comment", "repo": "opsowner/korva", "issue": issue, "user": "u",
                         "comment": "/claude step %d" % i})
        with slot.lock:
            if len(slot.arrivals) != before + 1:
                sys.exit("event %d was not delivered" % i)
            latencies.append((slot.arrivals[-1] - start) / 1e6)
        if not follow_up:
            post("/slot/free", {"slot": slot.name})
    post("/slot/free", {"slot": slot.name})
    return latencies


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def memory_kb(pid):
    """RSS, PSS and private memory in kB, from /proc/PID/smaps_rollup."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                fields[m.group(1)] = int(m.group(2))
    return (fields.get("Rss", 0), fields.get("Pss", 0),
            fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0))


def threads(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"Threads:\s+(\d+)", status.read()).group(1))


def healthz_ms(port, samples=50):
    """Median and worst time of GET /healthz on a fresh connection each time."""
    times = []
    for _ in range(samples):
        start = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/healthz")
        conn.getresponse().read()
        conn.close()
        times.append((time.perf_counter() - start) * 1000.0)
    return percentile(times, 50), max(times)


def with_idle_connections(port, count, measure):
    """Runs measure() while `count` idle connections to the port are open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))
    held = []
    try:
        for _ in range(count):
            held.append(socket.create_connection(("127.0.0.1", port)))
        time.sleep(1.0)  # let the server take them in
        return measure()
    finally:
        for s in held:
            s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default=os.environ.get("KORVA", "build/korva"))
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--idle-connections", type=int, default=3000)
    parser.add_argument("--nginx-workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3, help="alternating wrk runs per server and path")
    args = parser.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(tool + " is not installed (scripts/bootstrap installs it)")

    work = tempfile.mkdtemp(prefix="korva-bench-")
    slots = [FakeSlot("slot-%d" % i) for i in range(1, 5)]
    forgejo = FakeForgejo()
    port = free_port()
    cmd = [args.korva, "dispatcher", "run", "--no-relay", "--port", str(port), "--self-url",
           "http://127.0.0.1:%d" % port, "--forgejo-url", forgejo.url, "--forgejo-token", "bench",
           "--state-file", os.path.join(work, "state.json")]
    for slot in slots:
        cmd += ["--slot", "%s=%s" % (slot.name, slot.url)]
    dispatcher = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    nginx = None
    try:
        wait_for("http://127.0.0.1:%d" % port)
        time.sleep(1.0)
        idle_rss = rss_kb(dispatcher.pid)
        idle_memory = memory_kb(dispatcher.pid)
        idle_threads = threads(dispatcher.pid)

        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/slots")
        slots_body = conn.getresponse().read().decode()
        nginx_port = free_port()
        # The same bytes from memory, as the dispatcher answers them (from a file, nginx opens and reads it
        # for every request: a slower reference, and in this closed loop on shared cores the slower server
        # also gets the shorter tail). nginx expands variables in the text, so none may appear in it.
        if "$" in slots_body:
            sys.exit("the /slots answer holds a '$', which nginx's return would take for a variable")
        slots_literal = slots_body.replace("\\", "\\\\").replace("'", "\\'")
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes %(workers)d;
daemon off;
pid %(work)s/nginx.pid;
error_log %(work)s/nginx-error.log;
events { worker_connections %(connections)d; }
http {
  access_log off;
  client_body_temp_path %(work)s;
  proxy_temp_path %(work)s;
  fastcgi_temp_path %(work)s;
  uwsgi_temp_path %(work)s;
  scgi_temp_path %(work)s;
  server {
    listen 127.0.0.1:%(port)d;
    location = /healthz { return 200 ""; }
    location = /slots { default_type application/json; return 200 '%(slots)s'; }
  }
}
""" % {"work": work, "port": nginx_port, "workers": args.nginx_workers,
       "connections": args.idle_connections + 1024, "slots": slots_literal})
        nginx = subprocess.Popen(["nginx", "-c", conf], stderr=subprocess.DEVNULL)
        wait_for("http://127.0.0.1:%d" % nginx_port)

        print("dispatcher benchmark (loopback, wrk -t2 -c%d -d%ds; nginx %d worker(s) as reference; "
              "load average %.2f)" % (args.connections, args.duration, args.nginx_workers, os.getloadavg()[0]))
        for path in ("/healthz", "/slots"):
            # Alternating runs, medians: the machine's other load shifts a single run by 10% or more.
            n_runs, d_runs = [], []
            for _ in range(args.rounds):
                n_runs.append(wrk("http://127.0.0.1:%d%s" % (nginx_port, path), args.duration, args.connections))
                d_runs.append(wrk("http://127.0.0.1:%d%s" % (port, path), args.duration, args.connections))
            ratios = [d[0] / n[0] for n, d in zip(n_runs, d_runs)]
            n_rps, n_p99 = percentile([r for r, _ in n_runs], 50), percentile([p for _, p in n_runs], 50)
            d_rps, d_p99 = percentile([r for r, _ in d_runs], 50), percentile([p for _, p in d_runs], 50)
            print("  %-8s nginx %9.0f req/s p99 %6.2f ms | dispatcher %9.0f req/s p99 %6.2f ms | "
                  "throughput ratio %.2fx (target >= 1.0x, p99 <= nginx's + 0.5 ms; medians of %d alternating "
                  "runs, ratios %.2f-%.2fx)"
                  % (path, n_rps, n_p99, d_rps, d_p99, d_rps / n_rps, args.rounds, min(ratios), max(ratios)))

        if args.idle_connections > 0:
            n_p50, n_max = with_idle_connections(nginx_port, args.idle_connections, lambda: healthz_ms(nginx_port))

            def dispatcher_figures():
                p50, worst = healthz_ms(port)
                return p50, worst, threads(dispatcher.pid)

            d_p50, d_max, d_threads = with_idle_connections(port, args.idle_connections, dispatcher_figures)
            print("  /healthz with %d idle connections open: nginx p50 %.2f ms max %.2f ms | dispatcher p50 %.2f ms "
                  "max %.2f ms, %d threads (target <= 5 ms, threads bounded)"
                  % (args.idle_connections, n_p50, n_max, d_p50, d_max, d_threads))

        for follow_up, label in ((False, "new work (identity check + delivery)"),
                                 (True, "follow-up (delivery only)")):
            lat = event_latencies(port, slots[0], args.events, follow_up)
            print("  event-to-slot, %s, %d events: p50 %.2f ms, p99 %.2f ms (target p99 <= 5 ms)"
                  % (label, len(lat), percentile(lat, 50), percentile(lat, 99)))
        print("  idle RSS: %.1f MB (target <= 8 MB)" % (idle_rss / 1024.0))
        print("  idle memory: RSS %.1f MB, PSS %.1f MB, private %.1f MB, %d threads (target private <= 4 MB)"
              % (idle_memory[0] / 1024.0, idle_memory[1] / 1024.0, idle_memory[2] / 1024.0, idle_threads))
    finally:
        for process in (nginx, dispatcher):
            if process:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
