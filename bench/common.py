"""What the benches share: free loopback ports, waiting for a condition or for a listener, timed event posts, and
the relay."""
import json
import os
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit(f"nothing listens on port {port}")


def timed_post(conn, path, event):
    """POSTs event as JSON on the kept-alive connection and returns the milliseconds until its whole answer,
    which must be 200."""
    body = json.dumps(event)
    start = time.perf_counter_ns()
    conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    elapsed = (time.perf_counter_ns() - start) / 1e6
    if answer.status != 200:
        sys.exit("event answered %d" % answer.status)
    return elapsed


RELAY_SECRET = "bench-secret"


def start_relay(korva, port, data_dir, env=None):
    """`korva relay run` on 127.0.0.1:port with its data in data_dir and catch-up off, checking webhooks against
    RELAY_SECRET; returns the process once it serves."""
    env = dict(env if env is not None else os.environ, KORVA_WEBHOOK_SECRET=RELAY_SECRET)
    env.pop("KORVA_EVENT_TOKEN", None)
    relay = subprocess.Popen([korva, "relay", "run", "--listen-address", "127.0.0.1", "--port", str(port),
                              "--data-dir", data_dir, "--reconcile-interval", "0"], env=env,
                             stderr=subprocess.DEVNULL)
    wait_port(port)
    return relay
