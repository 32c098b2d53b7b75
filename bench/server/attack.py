#!/usr/bin/env python3
"""The daemons' HTTP engine under attack, side by side with nginx: prints figures, asserts nothing.

Starts `korva dispatcher run --no-relay` (with fake slots) and nginx serving the same paths on loopback, then
for each of them:

  * slow readers: 64 clients pipeline GET /slots and never read; GET /healthz probes from a fresh
    connection meanwhile (p50 and worst, a probe that gets no answer in 10 s counts as 10 s);
  * trickled bodies: a POST body sent one byte a second; how long the server keeps the connection
    (up to 40 s), and whether another address is still served while one address opens 5,000 connections;
  * unfinished heads: 400 connections each sending 1 MiB of head without its end; the server's memory
    growth (all nginx processes together);
and for `korva agent wakeup` alone: the replay of a transcript of 10^6 lines through /thoughts (against
`cat` of the same file) and the shutdown time with 256 /thoughts streams open (against its 5 s limit).

Usage: attack.py [--korva build/korva] [--quick]
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dispatcher"))
from bench import FakeForgejo, FakeSlot, free_port, percentile, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import start_relay  # noqa: E402


def rss_total_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def family(pid):
    """The process and its children (nginx's workers)."""
    children = subprocess.run(["pgrep", "-P", str(pid)], stdout=subprocess.PIPE, text=True).stdout.split()
    return [pid] + [int(c) for c in children]


def probe_ms(port, source="127.0.0.1", timeout=10.0):
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            if not s.recv(64).startswith(b"HTTP/1.1 200"):
                return timeout * 1000
    except OSError:
        return timeout * 1000
    return (time.perf_counter() - start) * 1000


def slow_readers(port, clients=64):
    pipelined = b"GET /slots HTTP/1.1\r\nHost: x\r\n\r\n" * 30000
    held = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(pipelined)
        except OSError:
            pass
        held.append(s)
    time.sleep(1.0)
    times = [probe_ms(port) for _ in range(20)]
    for s in held:
        s.close()
    return percentile(times, 50), max(times)


def trickled_body_seconds(port, limit=40.0):
    """How long a server keeps a connection whose body arrives one byte a second (up to `limit`)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
    start = time.monotonic()
    s.settimeout(1.0)
    try:
        while time.monotonic() - start < limit:
            s.send(b" ")
            try:
                s.recv(4096)  # an answer or the end of the stream: the server gave up on the body
                break
            except socket.timeout:
                continue
    except OSError:
        pass
    finally:
        s.close()
    return time.monotonic() - start


def one_address_floods(port, count=5000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 1000)), hard))
    held = []
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    time.sleep(1.0)
    open_ones = 0
    for s in held:
        s.setblocking(False)
        try:
            open_ones += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            open_ones += 1
        except OSError:
            pass
    other = probe_ms(port, source="127.0.0.2", timeout=5.0)
    for s in held:
        s.close()
    return open_ones, other


def unfinished_heads_mb(port, pids, count=400):
    before = rss_total_kb(pids)
    head = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (1 << 20)
    held = []

    def send(s):
        try:
            s.sendall(head)
        except OSError:
            pass

    senders = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        held.append(s)
        t = threading.Thread(target=send, args=(s,), daemon=True)
        t.start()
        senders.append(t)
    for t in senders:
        t.join(timeout=20)
    time.sleep(1.0)
    grown = (rss_total_kb(pids) - before) / 1024.0
    for s in held:
        s.close()
    return grown


def nginx_conf(work, port, slots_body):
    with open(os.path.join(work, "slots.json"), "w") as f:
        f.write(slots_body)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 2;
daemon off;
pid %(work)s/nginx.pid;
error_log %(work)s/nginx-error.log;
worker_rlimit_nofile 20000;
events { worker_connections 10000; }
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
    location = /slots { default_type application/json; alias %(work)s/slots.json; }
    location = /wakeup { client_max_body_size 64k; proxy_pass http://127.0.0.1:9; }
  }
}
""" % {"work": work, "port": port})
    return conf


def attack_rows(name, port, pids, quick):
    p50, worst = slow_readers(port)
    print("  %-10s slow readers: /healthz probe p50 %.1f ms, worst %.1f ms" % (name, p50, worst), flush=True)
    trickle = trickled_body_seconds(port, limit=10.0 if quick else 40.0)
    print("  %-10s trickled body: connection kept %.1f s" % (name, trickle), flush=True)
    held, other = one_address_floods(port)
    print("  %-10s one address opens 5000 connections: %d kept open; another address's probe %.1f ms"
          % (name, held, other), flush=True)
    grown = unfinished_heads_mb(port, pids)
    print("  %-10s 400 unfinished 1 MiB heads: memory grew %.1f MB" % (name, grown), flush=True)


def listener_rows(korva, work):
    relay_port, port = free_port(), free_port()
    relay = start_relay(korva, relay_port, os.path.join(work, "relay"))
    slot = "bench-thoughts-%d" % os.getpid()
    transcript = "/tmp/claude-%s.log" % slot
    line = b'{"type":"assistant","message":{"content":[{"type":"text","text":"thinking about the work"}]}}\n'
    with open(transcript, "wb") as f:
        f.write(line * 1000000)
    listener = None
    try:
        listener = subprocess.Popen(
            [korva, "agent", "wakeup", "--all", "--relay", "http://127.0.0.1:%d" % relay_port, "--url",
             "http://127.0.0.1:%d/wakeup" % port, "--port", str(port), "--slot", slot, "--log-file",
             os.path.join(work, "wakeup.log")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("http://127.0.0.1:%d" % port)
        start = time.perf_counter()
        subprocess.run(["cat", transcript], stdout=subprocess.DEVNULL, check=True)
        cat_s = time.perf_counter() - start
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n")
            seen = 0
            while seen < 1000000:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                seen += chunk.count(b"\ndata: ") + (1 if chunk.startswith(b"data: ") else 0)
        replay_s = time.perf_counter() - start
        print("  listener   /thoughts replay of 10^6 lines: %.2f s (cat %.3f s)" % (replay_s, cat_s), flush=True)

        streams = []
        for _ in range(256):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n")
            streams.append(s)
        time.sleep(0.5)
        start = time.perf_counter()
        listener.send_signal(signal.SIGTERM)
        listener.wait(timeout=60)
        stop_s = time.perf_counter() - start
        print("  listener   shutdown with 256 /thoughts streams: %.2f s (limit 5 s)" % stop_s, flush=True)
        for s in streams:
            s.close()
        return replay_s, cat_s, stop_s
    finally:
        for p in (listener, relay):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
        os.unlink(transcript)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default=os.environ.get("KORVA", "build/korva"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="korva-attack-")
    slots = [FakeSlot("slot-%d" % i) for i in range(1, 3)]
    forgejo = FakeForgejo()
    port, nginx_port = free_port(), free_port()
    cmd = [args.korva, "dispatcher", "run", "--no-relay", "--port", str(port), "--self-url",
           "http://127.0.0.1:%d" % port, "--forgejo-url", forgejo.url, "--forgejo-token", "bench",
           "--state-file", os.path.join(work, "state.json")]
    for slot in slots:
        cmd += ["--slot", "%s=%s" % (slot.name, slot.url)]
    dispatcher = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    nginx = None
    try:
        wait_for("http://127.0.0.1:%d" % port)
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/slots")
        slots_body = conn.getresponse().read().decode()
        conn.close()
        nginx = subprocess.Popen(["nginx", "-c", nginx_conf(work, nginx_port, slots_body)], stderr=subprocess.DEVNULL)
        wait_for("http://127.0.0.1:%d" % nginx_port)
        print("HTTP engine under attack (loopback; load average %.2f)" % os.getloadavg()[0], flush=True)
        attack_rows("nginx", nginx_port, family(nginx.pid), args.quick)
        attack_rows("dispatcher", port, [dispatcher.pid], args.quick)
        start = time.perf_counter()
        dispatcher.send_signal(signal.SIGTERM)
        dispatcher.wait(timeout=60)
        print("  dispatcher shutdown: %.2f s" % (time.perf_counter() - start), flush=True)
        listener_rows(args.korva, work)
    finally:
        for process in (nginx, dispatcher):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
