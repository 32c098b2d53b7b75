#!/usr/bin/env python3
"""Slot-side delivery soak: prints figures, asserts nothing.

Runs `korva agent wakeup` with an event pipe read by a stand-in session that stalls and recovers, an
on-dispatch command that records what it ran, and Matrix credentials pointing at a stand-in homeserver
(reached through an HTTPS CONNECT proxy, since the homeserver URL is a build setting; the listener trusts
a CA made for the run). Sends N work events, dispatches POSTed to /wakeup and Matrix room messages
interleaved, kills the listener with SIGKILL twice along the way and starts it again (POSTs are retried
until answered, as the relay does). At the end the session drains /pending. Then prints:

  * how many events each of session, command and the drained queue got, how many got to none and how
    many to more than one (duplicates), and whether each consumer saw each source's events in order;
  * the listener's thread count and RSS after the first and the last quarter of the events (the
    reference is the first figure: flat means a ratio near 1).

Usage: delivery_soak.py [--korva build/korva] [--events 1000]
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import free_port, wait_for  # noqa: E402

HOMESERVER_HOST = "matrix.korva.internal"  # the build's default homeserver host
TOKEN = "soak-token"
BOT = "@slot:korva.internal"
ROOM = "!soak:korva.internal"
PADDING = 2000


class Homeserver:
    """The sync, whoami, joined_rooms and join calls for one account in one room; long polls held."""

    def __init__(self):
        self.cond = threading.Condition()
        self.events = []  # (position, sender, body)

    def push(self, body):
        with self.cond:
            self.events.append((len(self.events) + 1, "@alice:korva.internal", body))
            self.cond.notify_all()

    def answer(self, since, timeout_ms):
        with self.cond:
            if since is not None:
                self.cond.wait_for(lambda: len(self.events) > since, timeout_ms / 1000.0)
                new = [e for e in self.events if e[0] > since]
            else:
                new = list(self.events)  # history: the loop must not deliver it
            timeline = [{"type": "m.room.message", "sender": s, "event_id": f"$e{p}",
                         "content": {"msgtype": "m.text", "body": b}} for p, s, b in new]
            return {"next_batch": str(len(self.events)),
                    "rooms": {"join": {ROOM: {"timeline": {"events": timeline}}}}}


def serve_homeserver(homeserver, cert, key):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, value):
            body = json.dumps(value).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urlparse(self.path)
            query = parse_qs(url.query)
            if url.path.endswith("/account/whoami"):
                return self.reply({"user_id": BOT})
            if url.path.endswith("/joined_rooms"):
                return self.reply({"joined_rooms": [ROOM]})
            since = int(query["since"][0]) if "since" in query else None
            return self.reply(homeserver.answer(since, int(query.get("timeout", ["0"])[0])))

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.reply({})

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def serve_connect_proxy(target_port):
    """Tunnels every CONNECT to the stand-in homeserver."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def tunnel(client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return client.close()
            head += chunk
        upstream = socket.create_connection(("127.0.0.1", target_port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=tunnel, args=(client,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


class Session:
    """Reads the event pipe, stalling (not reading) while `stalled` is set; records the lines it got."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.stalled = threading.Event()
        self.lines = []
        self.stop = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        rest = b""
        while not self.stop.is_set():
            if self.stalled.is_set():
                time.sleep(0.01)
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                time.sleep(0.002)
                continue
            rest += data
            *whole, rest = rest.split(b"\n")
            for line in whole:
                self.lines.append(json.loads(line)["message"]["content"])
            if not data:
                time.sleep(0.002)


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def make_certificates(directory):
    ca_key, ca, key, csr, cert = (os.path.join(directory, n) for n in ("ca.key", "ca.pem", "s.key", "s.csr", "s.pem"))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "1", "-subj", "/CN=soak CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", f"/CN={HOMESERVER_HOST}"], **quiet)
    ext = os.path.join(directory, "ext.cnf")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{HOMESERVER_HOST}\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "1", "-extfile", ext], **quiet)
    return ca, cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default="build/korva")
    parser.add_argument("--events", type=int, default=1000)
    args = parser.parse_args()
    korva = os.path.abspath(args.korva)

    work = tempfile.mkdtemp(prefix="korva-soak-")
    try:
        ca, cert, key = make_certificates(work)
        homeserver = Homeserver()
        homeserver.push("history before the listener starts")
        proxy_port = serve_connect_proxy(serve_homeserver(homeserver, cert, key))
        relay_port = free_port()
        relay = ThreadingHTTPServer(("127.0.0.1", relay_port), type("R", (BaseHTTPRequestHandler,), {
            "protocol_version": "HTTP/1.1", "log_message": lambda *a: None,
            "do_POST": lambda self: (self.rfile.read(int(self.headers.get("Content-Length", 0))),
                                     self.send_response(201), self.send_header("Content-Length", "0"),
                                     self.end_headers()),
            "do_DELETE": lambda self: (self.send_response(204), self.end_headers())}))
        threading.Thread(target=relay.serve_forever, daemon=True).start()

        slot = "korva-slot-9"
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".config/korva"))
        with open(os.path.join(home, ".config/korva/credentials.json"), "w") as f:
            json.dump({slot: {"matrix_token": TOKEN, "matrix_mxid": BOT}}, f)
        os.chmod(os.path.join(home, ".config/korva/credentials.json"), 0o600)
        fifo = os.path.join(work, "events.fifo")
        os.mkfifo(fifo)
        runs = os.path.join(work, "runs")
        log = os.path.join(work, "wakeup.log")
        port = free_port()
        env = {"PATH": os.environ["PATH"], "HOME": home, "HTTPS_PROXY": f"http://127.0.0.1:{proxy_port}",
               "SSL_CERT_FILE": ca, "KORVA_SLOT": slot}
        argv = [korva, "agent", "wakeup", "--all", "--relay", f"http://127.0.0.1:{relay_port}", "--url",
                f"http://127.0.0.1:{port}/wakeup", "--port", str(port), "--slot", slot, "--log-file", log,
                "--listen-address", "127.0.0.1", "--event-pipe", fifo,
                "--on-dispatch", f'echo "$DISPATCH_INTENT" >> {runs}']
        session = Session(fifo)
        errors = open(os.path.join(work, "stderr"), "w")

        starts = []

        def start():
            starts.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=errors))
            # Serving and following the room (after an initial sync, or resumed).
            wait_for(lambda: open(errors.name).read().count("entering loop") >= len(starts)
                     or starts[-1].poll() is not None, timeout=20.0)
            return starts[-1]

        def post(body):
            while True:
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    conn.request("POST", "/wakeup", body, {"Content-Type": "application/json"})
                    if conn.getresponse().status == 200:
                        return
                except OSError:
                    pass
                time.sleep(0.05)

        listener = start()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/pending")  # the session starts by draining what it missed
        conn.getresponse().read()
        figures = {}
        n = args.events
        for i in range(n):
            name = f"e{i:05d}"
            text = name + " " + "x" * PADDING  # the stalled pipe fills within a few dozen events
            if i % 2:
                homeserver.push(text)
            else:
                # As the dispatcher sends work: with the delivery id a retry is recognised by.
                post(json.dumps({"event": "dispatch", "intent": text, "delivery": name}))
            if i % 100 == 30:
                session.stalled.set()  # the session stops reading for a while
            if i % 100 == 60:
                session.stalled.clear()
            if i in (n // 3, 2 * n // 3):
                listener.kill()
                listener.wait()
                listener = start()
            if i == n // 4 or i == n - 1:
                time.sleep(0.5)
                figures[i] = (status_field(listener.pid, "Threads"), status_field(listener.pid, "VmRSS"))
            time.sleep(0.002)

        session.stalled.clear()
        names = {f"e{i:05d}" for i in range(n)}
        got = lambda: [(l.split("\n")[1] if l.startswith("[Matrix") else l.split("] ")[1]).split()[0]
                       for l in list(session.lines)]
        commanded = lambda: open(runs).read().split()[::2] if os.path.exists(runs) else []
        wait_for(lambda: len(set(got()) | set(commanded())) >= n, timeout=60)
        time.sleep(1)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/pending")
        queued = [(e.get("intent") or e.get("comment")).split()[0] for e in json.loads(conn.getresponse().read())]
        listener.terminate()
        listener.wait(timeout=20)
        session.stop.set()

        to_session, to_command = got(), commanded()
        counts = {}
        for who in (to_session, to_command):
            for name in who:
                counts[name] = counts.get(name, 0) + 1
        print(f"events: {n} (dispatches {sum(1 for i in range(n) if i % 2 == 0)}, Matrix messages {n // 2}), "
              f"listener killed twice")
        print(f"handed to session: {len(to_session)}, to command: {len(to_command)}; also queued for a session "
              f"that starts later (/pending): {len(queued)}, of them taken by neither: "
              f"{len(set(queued) - set(counts))}")
        print(f"to neither session nor command: {len(names - set(counts))} "
              f"(of them not queued either: {len(names - set(counts) - set(queued))}), "
              f"to both or twice: {sum(1 for c in counts.values() if c > 1)}, "
              f"history delivered: {sum(1 for l in to_session + to_command if 'history' in l)}")
        print("twice:", sorted(k for k, c in counts.items() if c > 1))
        for who, seen in (("session", to_session), ("command", to_command)):
            for parity, source in ((0, "dispatches"), (1, "Matrix")):
                seq = [x for x in seen if x in names and int(x[1:]) % 2 == parity]
                print(f"{who} {source} in order: {seq == sorted(seq)} ({len(seq)})")
        first, last = figures[n // 4], figures[n - 1]
        print(f"threads: {first[0]} after a quarter, {last[0]} at the end ({last[0] / first[0]:.2f}x)")
        print(f"RSS: {first[1]} KiB after a quarter, {last[1]} KiB at the end ({last[1] / first[1]:.2f}x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
