#!/usr/bin/env python3
"""Cost against the size of the work: each path at two sizes, beside a simple reference run on the same
bytes in the same run, so that growth faster than the work shows as a ratio that grows with the size.

  bench.py [--korva build/korva] [--quick]

Paths: `secret grant` reading one long value (reference: cat of the value); answers of any size
(matrix-read of a large history, where the HTTP client's answer bound shows); decoding of `issue list`,
`matrix-read`, `logs`, `search` and `codesearch` answers (reference: curl fetching the same bytes from the
same fake); `artifact save` of a large input (reference: cat > file); the /thoughts replay of a long
transcript (reference: cat of the transcript). Each run's wall time and peak resident memory are measured
by the kernel (wait4); one line per run:

  cost <path> size=<MB> MB time=<s> s peak=<MB> MB ref=<what> time=<s> s peak=<MB> MB time/ref=<x>
       peak/size=<x> exit=<status> cpu=<s> s ref_cpu=<s> s

Prints figures and asserts nothing.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import free_port, start_relay, wait_port  # noqa: E402

MB = 1 << 20


def measure(argv, env=None, stdin=None):
    """Wall time in seconds, peak RSS in MB, exit status, last line of standard error and CPU seconds (user
    and system: steadier than wall time on a busy machine) of one run.

    GNU time starts the run: a child forked from this process would count this process's memory as its own
    peak (the kernel carries the peak over fork and exec)."""
    with tempfile.NamedTemporaryFile() as peak, open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-q", "-f", "%M %U %S", "-o", peak.name] + argv, env=env,
                           stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        kib, user, system = open(peak.name).read().split()[-3:]
    stderr = p.stderr.decode(errors="replace").strip().splitlines()
    return elapsed, int(kib) / 1024, p.returncode, (stderr[-1] if stderr else ""), float(user) + float(system)


def report(path, size, run, ref_name, ref):
    t, peak, status, err, cpu = run
    rt, rpeak, rcpu = ref[0], ref[1], ref[4]
    print(f"cost {path} size={size / MB:.1f} MB time={t:.3f} s peak={peak:.1f} MB "
          f"ref={ref_name} time={rt:.3f} s peak={rpeak:.1f} MB "
          f"time/ref={t / rt:.1f}x peak/size={peak * MB / size:.2f}x exit={status} cpu={cpu:.2f} s "
          f"ref_cpu={rcpu:.2f} s" + (f" ({err[:100]})" if status else ""), flush=True)


class Answers(http.server.BaseHTTPRequestHandler):
    """Serves fixed bodies by path (query ignored) for any method; HTTP/1.1 with keep-alive."""
    protocol_version = "HTTP/1.1"
    bodies = {}

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = self.bodies.get(urllib.parse.unquote(self.path.split("?")[0]), b'{"hits":[],"found":0}')
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


def serve(bodies, context=None):
    Answers.bodies = bodies
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answers)
    server.daemon_threads = True
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def filled(make, size):
    """A JSON array of make(i) records, about `size` bytes long."""
    parts, total, i = [], 2, 0
    while total < size:
        part = json.dumps(make(i))
        parts.append(part)
        total += len(part) + 1
        i += 1
    return "[" + ",".join(parts) + "]"


def forgejo_issue(i):
    user = {"id": 7, "login": "alice", "login_name": "", "full_name": "Alice", "email": "alice@korva.internal",
            "avatar_url": "https://forge.korva.internal/avatars/7", "language": "", "is_admin": False,
            "created": "2024-01-01T00:00:00Z", "restricted": False, "active": True, "username": "alice"}
    return {"id": 1000 + i, "url": f"https://forge.korva.internal/api/v1/repos/team/tool/issues/{i}",
            "html_url": f"https://forge.korva.internal/team/tool/issues/{i}", "number": i, "user": user,
            "original_author": "", "original_author_id": 0, "title": f"Relay drops event {i} under load",
            "body": ("The relay loses the event when the dispatcher restarts. " * 12), "ref": "", "assets": [],
            "labels": [{"id": 3, "name": "bug", "color": "ee0701", "description": "", "exclusive": False}],
            "milestone": None, "assignee": None, "assignees": None, "state": "open", "is_locked": False,
            "comments": 3, "created_at": "2024-05-01T23:30:00-04:00", "updated_at": "2024-05-02T10:00:00Z",
            "closed_at": None, "due_date": None, "pull_request": None,
            "repository": {"id": 1, "name": "tool", "owner": "team", "full_name": "team/tool"}}


def matrix_history(size):
    def event(i):
        return {"type": "m.room.message", "sender": "@alice:korva.internal", "origin_server_ts": 1714600000000 + i,
                "event_id": f"$event{i}:korva.internal", "room_id": "!ops:korva.internal",
                "content": {"msgtype": "m.text", "body": f"build {i} finished: all 412 tests passed on main"},
                "unsigned": {"age": 1234}}
    return '{"chunk":' + filled(event, size) + ',"start":"s1","end":"s0"}'


def loki_answer(size):
    values, total, i = [], 0, 0
    while total < size:
        line = f'["{1714600000000000000 + i}", "level=info msg=\\"wakeup delivered\\" event={i} slot=korva-slot-1"]'
        values.append(line)
        total += len(line) + 1
        i += 1
    half = len(values) // 2
    streams = [{"pod": "kube-slot-1-0", "container": "agent"}, {"pod": "kube-slot-2-0", "container": "agent"}]
    result = ",".join('{"stream":%s,"values":[%s]}' % (json.dumps(s), ",".join(part))
                      for s, part in zip(streams, (values[:half], values[half:])))
    return ('{"status":"success","data":{"resultType":"streams","result":[%s],"stats":{}}}' % result), i


def typesense_answer(size):
    def hit(i):
        return {"document": {"id": str(i), "repo": "team/tool", "kind": "issue", "title": f"Relay timeout {i}",
                             "state": "open", "url": f"https://forge.korva.internal/team/tool/issues/{i}",
                             "body": "The relay times out when the dispatcher is slow to answer. " * 4},
                "highlights": [], "text_match": 578730123365187705}
    hits = filled(hit, size)
    return '{"facet_counts":[],"found":%d,"hits":%s,"out_of":100000,"page":1,"search_time_ms":3}' % (
        hits.count('"document"'), hits)


def sourcebot_answer(size):
    def file(i):
        chunk = {"content": "func main() {\n\tlog.Println(\"relay\")\n}\n", "contentStart":
                 {"byteOffset": 0, "column": 1, "lineNumber": 10 + i},
                 "matchRanges": [{"start": {"byteOffset": 1, "column": 1, "lineNumber": 10 + i},
                                  "end": {"byteOffset": 5, "column": 5, "lineNumber": 10 + i}}]}
        return {"fileName": {"text": f"cmd/relay/main{i}.go", "matchRanges": []}, "repository": "team/tool",
                "repositoryId": 1, "webUrl": f"https://forge.korva.internal/team/tool/src/main/main{i}.go",
                "language": "Go", "branches": ["main"], "chunks": [chunk, chunk]}
    files = filled(file, size)
    return ('{"files":%s,"isSearchExhaustive":true,"stats":{"actualMatchCount":1,"totalMatchCount":1,'
            '"fileCount":1,"duration":1}}' % files)


def tls(work):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", f"{work}/key.pem",
                    "-out", f"{work}/cert.pem"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{work}/cert.pem", f"{work}/key.pem")
    return context, f"{work}/cert.pem"


def answers(args, work, env, sizes):
    context, ca = tls(work)
    env = dict(env, SSL_CERT_FILE=ca, FORGEJO_TOKEN="t", MATRIX_TOKEN="t", TYPESENSE_API_KEY="t",
               SOURCEBOT_TOKEN="t")
    for size in sizes:
        logs, lines = loki_answer(size)
        bodies = {
            "/api/v1/repos/team/tool/issues": filled(forgejo_issue, size),
            "/_matrix/client/v3/rooms/!ops:korva.internal/messages": matrix_history(size),
            "/loki/api/v1/query_range": logs,
            "/collections/forgejo_issues/documents/search": typesense_answer(size),
            "/api/search": sourcebot_answer(size),
        }
        bodies = {path: body.encode() for path, body in bodies.items()}
        https, http_ = serve(bodies, context), serve(bodies)
        hs, hp = f"127.0.0.1:{https.server_address[1]}", f"http://127.0.0.1:{http_.server_address[1]}"
        cases = [
            ("issue list", [args.korva, "issue", "list", "--repo", "team/tool", "--host", hs],
             f"https://{hs}/api/v1/repos/team/tool/issues"),
            ("matrix-read", [args.korva, "matrix-read", "!ops:korva.internal", "--homeserver", hp, "--limit", "1000000"],
             f"{hp}/_matrix/client/v3/rooms/!ops:korva.internal/messages"),
            ("logs", [args.korva, "logs", "-n", "agents", "--loki-url", hp, "--limit", str(lines)],
             f"{hp}/loki/api/v1/query_range"),
            ("logs --limit 1000", [args.korva, "logs", "-n", "agents", "--loki-url", hp, "--limit", "1000"],
             f"{hp}/loki/api/v1/query_range"),
            ("search", [args.korva, "search", "relay", "--forgejo", "--host", hp[len("http://"):], "--per-page",
                        "250"], f"{hp}/collections/forgejo_issues/documents/search"),
            ("codesearch", [args.korva, "codesearch", "--host", hs, "search", "relay"], f"https://{hs}/api/search"),
        ]
        for name, argv, url in cases:
            path = "/" + url.split("/", 3)[3].split("?")[0]
            length = len(bodies[path])
            ref = measure(["curl", "-s", "--cacert", ca, "-o", "/dev/null", url])
            report(f"decode {name}", length, measure(argv, env), "curl", ref)
        https.shutdown()
        http_.shutdown()


def unbounded(args, work, env, sizes):
    """The HTTP client's answer bound: matrix-read of a history far beyond any usual answer."""
    for size in sizes:
        body = matrix_history(size).encode()
        server = serve({"/_matrix/client/v3/rooms/!ops:korva.internal/messages": body})
        url = f"http://127.0.0.1:{server.server_address[1]}"
        ref = measure(["curl", "-s", "-o", "/dev/null", f"{url}/_matrix/client/v3/rooms/!ops:korva.internal/messages"])
        run = measure([args.korva, "matrix-read", "!ops:korva.internal", "--homeserver", url, "--limit", "1000000"],
                      dict(env, MATRIX_TOKEN="t"))
        report("unbounded matrix-read", len(body), run, "curl", ref)
        server.shutdown()


def secret_grant(args, work, env, sizes):
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "kubectl"), "w") as f:
        f.write("#!/bin/sh\ncat > /dev/null\n")
    os.chmod(os.path.join(bin_dir, "kubectl"), 0o755)
    env = dict(env, PATH=bin_dir + ":" + env.get("PATH", ""))
    for size in sizes:
        value = os.path.join(work, "value")
        with open(value, "wb") as f:
            f.write(b"v" * size + b"\n")
        ref = measure(["cat", value])
        run = measure([args.korva, "secret", "grant", "experimental-bench/x", "--key", "k"], env, stdin=value)
        report("secret grant", size, run, "cat", ref)


def artifact_save(args, work, env, sizes):
    """`artifact save` refuses a directory with nothing mounted on it: a tmpfs stands in for quillfs (root only)."""
    mount = os.path.join(work, "quillfs")
    os.makedirs(mount, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "korva-bench", mount], stderr=subprocess.PIPE, text=True)
    if mounted.returncode != 0:
        print(f"cost artifact save skipped: cannot mount a tmpfs at {mount} ({mounted.stderr.strip()})", flush=True)
        return
    try:
        for size in sizes:
            source = os.path.join(work, "artifact")
            with open(source, "wb") as f:
                chunk = (b"All work and no play makes the relay a dull daemon.\n" * 20000)
                while f.tell() < size:
                    f.write(chunk[:size - f.tell()])
            os.makedirs(os.path.join(mount, "artifacts"))
            ref = measure(["sh", "-c", f'cat > "{mount}/artifact.copy"'], stdin=source)
            run = measure([args.korva, "artifact", "save", "--title", "bench", "--type", "note", "--quillfs-mount",
                           mount], env, stdin=source)
            report("artifact save", size, run, "cat > file", ref)
            shutil.rmtree(os.path.join(mount, "artifacts"))
            os.remove(os.path.join(mount, "artifact.copy"))
    finally:
        subprocess.run(["umount", mount])


def peak_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def thoughts(args, work, env, counts):
    """The listener's /thoughts replaying a transcript already written: time until the last line's event."""
    slot = f"korva-cost-bench-{os.getpid()}"
    transcript = f"/tmp/claude-{slot}.log"
    relay_port, port = free_port(), free_port()
    relay = start_relay(args.korva, relay_port, os.path.join(work, "relay"))
    try:
        for count in counts:
            with open(transcript, "w") as f:
                for i in range(count):
                    f.write(json.dumps({"type": "result", "subtype": "success", "result": f"r{i}"}) + "\n")
            size = os.path.getsize(transcript)
            listener = subprocess.Popen(
                [args.korva, "agent", "wakeup", "--all", "--relay", f"http://127.0.0.1:{relay_port}", "--url",
                 f"http://127.0.0.1:{port}/wakeup", "--port", str(port), "--slot", slot,
                 "--log-file", os.path.join(work, "wakeup.log")],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_port(port)
                wanted = f'"result":"r{count - 1}"'.encode()
                start = time.perf_counter()
                sock = socket.create_connection(("127.0.0.1", port))
                sock.sendall(b"GET /thoughts HTTP/1.1\r\nHost: bench\r\n\r\n")
                tail = b""
                deadline = start + 600
                while wanted not in tail and time.perf_counter() < deadline:
                    data = sock.recv(1 << 20)
                    if not data:
                        break
                    tail = (tail + data)[-4096:]
                elapsed = time.perf_counter() - start
                sock.close()
                with open(f"/proc/{listener.pid}/stat") as f:
                    ticks = sum(int(v) for v in f.read().rsplit(")", 1)[1].split()[11:13])
                run = (elapsed, peak_mb(listener.pid), 0 if wanted in tail else 1, "last line not seen",
                       ticks / os.sysconf("SC_CLK_TCK"))
            finally:
                listener.send_signal(signal.SIGTERM)
                try:
                    listener.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    listener.kill()
            report("/thoughts replay", size, run, "cat", measure(["cat", transcript]))
    finally:
        relay.send_signal(signal.SIGTERM)
        relay.wait(timeout=10)
        if os.path.exists(transcript):
            os.remove(transcript)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korva", default="build/korva")
    parser.add_argument("--quick", action="store_true", help="smaller sizes")
    parser.add_argument("--only", default="", help="comma-separated: secret,answers,unbounded,artifact,thoughts")
    args = parser.parse_args()
    args.korva = os.path.abspath(args.korva)
    work = tempfile.mkdtemp(prefix="korva-cost-bench-")
    env = dict(os.environ, HOME=work)
    scale = 4 if args.quick else 1
    only = set(filter(None, args.only.split(",")))
    try:
        if not only or "secret" in only:
            secret_grant(args, work, env, [256 * 1024, MB])
        if not only or "answers" in only:
            answers(args, work, env, [10 * MB // scale, 50 * MB // scale])
        if not only or "unbounded" in only:
            unbounded(args, work, env, [32 * MB // scale, 128 * MB // scale])
        if not only or "artifact" in only:
            artifact_save(args, work, env, [64 * MB // scale, 256 * MB // scale])
        if not only or "thoughts" in only:
            thoughts(args, work, env, [100_000 // scale, 400_000 // scale])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
