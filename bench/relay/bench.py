#!/usr/bin/env python3
"""Relay benchmark: prints figures, asserts nothing.

Measures, on loopback, the time from sending an event until a registered listener has it, p50/p99 over N
events, for three paths measured the same way in the same run:

  * the floor: the event record POSTed straight to the listener (no relay at all);
  * today's path: the event record POSTed to `korva relay run`'s /event (durable outbox, no signature);
  * a signed Forgejo issue_comment webhook POSTed to `korva relay run`'s /forgejo (signature check,
    payload translation, durable outbox);
  * and, as the floor under a durable outbox, a durable replace of a small file alone (write, sync,
    rename, sync the directory) in the same data directory.

The relay's data directory is made under --data-root (default: the build directory), so the outbox's
syncs hit the same disk the relay would use there, not a tmpfs.

Usage: bench.py [--korva build/korva] [--events 300] [--data-root build]
"""
import argparse
import hashlib
import hmac
import http.client
import json
import os
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import RELAY_SECRET, free_port, start_relay  # noqa: E402


class Listener:
    """A listener at /wakeup that notes when each event, named by its "comment", arrived."""

    def __init__(self):
        arrivals = self.arrivals = {}
        self.changed = threading.Condition()
        changed = self.changed

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                now = time.perf_counter()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                with changed:
                    arrivals[json.loads(body).get("comment", "")] = now
                    changed.notify_all()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/wakeup"

    def wait_for(self, key, timeout=10):
        with self.changed:
            if not self.changed.wait_for(lambda: key in self.arrivals, timeout):
                sys.exit(f"event {key!r} never arrived")
            return self.arrivals[key]


def post(port, path, body, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", path, body=body, headers=headers)
    answer = connection.getresponse()
    answer.read()
    connection.close()
    if answer.status >= 300:
        sys.exit(f"{path} answered {answer.status}")


def record(text):
    return json.dumps({"event": "issue_comment", "repo": "opsowner/korva", "issue": 42, "title": "Bench",
                       "user": "alice", "comment": text}).encode()


def webhook(text, comment_id):
    payload = {"action": "created", "issue": {"number": 42, "title": "Bench"},
               "comment": {"id": comment_id, "body": text, "user": {"login": "alice"}},
               "repository": {"full_name": "opsowner/korva"}, "sender": {"login": "alice"}, "is_pull": False}
    body = json.dumps(payload, indent=2).encode()
    signature = hmac.new(RELAY_SECRET.encode(), body, hashlib.sha256).hexdigest()
    return body, {"Content-Type": "application/json", "X-Forgejo-Event": "issue_comment",
                  "X-Forgejo-Event-Type": "issue_comment", "X-Forgejo-Delivery": str(uuid.uuid4()),
                  "X-Forgejo-Signature": signature}


def report(name, times):
    times.sort()
    p50, p99 = times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{name}: n={len(times)} p50={p50:.3f} ms p99={p99:.3f} ms", flush=True)
    return p50, p99


def measure(name, listener, send, events):
    times = []
    for i in range(events):
        key = f"{name} {i}"
        started = time.perf_counter()
        send(key, i)
        times.append((listener.wait_for(key) - started) * 1000)
    return report(name, times)


def durable_replace(directory, events):
    times = []
    for i in range(events):
        started = time.perf_counter()
        temporary = os.path.join(directory, "replace.tmp")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, record(str(i)))
        os.fsync(fd)
        os.close(fd)
        os.rename(temporary, os.path.join(directory, "replace.json"))
        fd = os.open(directory, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        times.append((time.perf_counter() - started) * 1000)
    return report("durable file replace alone", times)


def register(port, url):
    post(port, "/register", json.dumps({"repo": "opsowner/korva", "url": url}), {"Content-Type": "application/json"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default="build/korva")
    parser.add_argument("--events", type=int, default=300)
    parser.add_argument("--data-root", default=None)
    args = parser.parse_args()
    data_root = args.data_root or os.path.dirname(os.path.abspath(args.korva))

    listener = Listener()
    listener_port, relay_port = listener.server.server_address[1], free_port()
    with tempfile.TemporaryDirectory(dir=data_root) as data:
        relay = start_relay(args.korva, relay_port, data)
        try:
            register(relay_port, listener.url)
            json_headers = {"Content-Type": "application/json"}
            direct = measure("listener alone", listener,
                             lambda key, i: post(listener_port, "/wakeup", record(key), json_headers), args.events)
            today = measure("relay run /event", listener,
                            lambda key, i: post(relay_port, "/event", record(key), json_headers), args.events)
            signed = measure("relay run /forgejo", listener,
                             lambda key, i: post(relay_port, "/forgejo", *webhook(key, 100000 + i)), args.events)
            durable_replace(data, args.events)
            print(f"signed webhook p50 over today's path: {signed[0] - today[0]:+.3f} ms "
                  f"(the relay with its outbox over the listener alone {today[0] - direct[0]:+.3f} ms)")
        finally:
            relay.terminate()
            relay.wait(timeout=10)


if __name__ == "__main__":
    main()
