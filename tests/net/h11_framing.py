#!/usr/bin/python3
"""Where Python's h11 (Debian's python3-h11), a strict reference parser, ends the first request of
each input.

Reads one JSON string per line (the request's bytes as Latin-1 text) and prints one line per input:
"end N" (the first request, head and body, takes N bytes), "error" (refused) or "incomplete" (more
bytes are needed).
"""
import json
import sys

import h11


def first_request_end(data):
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    try:
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                return "incomplete"
            if isinstance(event, h11.EndOfMessage):
                unread, _closed = conn.trailing_data
                return f"end {len(data) - len(unread)}"
    except h11.RemoteProtocolError:
        return "error"


for line in sys.stdin:
    print(first_request_end(json.loads(line).encode("latin-1")))
