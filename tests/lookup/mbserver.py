# SPDX-License-Identifier: GPL-3.0-or-later
"""A stand-in for the MusicBrainz web service and the Cover Art Archive on
127.0.0.1, for the lookup tests: it replays the recorded answers of
answers/ (one file per disc id, 404 for any other), or misbehaves as asked,
and records every request it gets with its time and User-Agent."""

import json
import os
import socket
import struct
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ANSWERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "answers")


def png(width, height, rgb=(200, 30, 30)):
    """A plain picture, as the archive's 250 px fronts are small pictures."""
    row = b"\0" + bytes(rgb) * width
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


class Server:
    """behaviour: "replay", "hang", "503", "429", "reset", "empty",
    "malformed", "404", "huge". Retry-After is `retry_after` seconds; a
    replayed answer comes `delay` seconds late. cover: "png", "garbage" (no
    picture at all) or "giant" (a picture that claims 30 000 pixels a side).
    `answers` is the folder of answers replayed."""

    def __init__(self, behaviour="replay", retry_after=1, delay=0, cover="png", answers=ANSWERS):
        self.behaviour = behaviour
        self.answers = answers
        self.delay = delay
        self.cover = cover
        self.retry_after = retry_after
        self.requests = []
        self.lock = threading.Lock()
        self.release = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with outer.lock:
                    outer.requests.append({"path": self.path, "time": time.monotonic(),
                                           "user-agent": self.headers.get("User-Agent", "")})
                outer.answer(self)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def __enter__(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def send(self, handler, status, body, kind="application/json", headers=()):
        handler.send_response(status)
        handler.send_header("Content-Type", kind)
        handler.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(body)

    def answer(self, handler):
        path = urlsplit(handler.path).path
        if path.startswith("/release/"):
            body = {"png": png(250, 250), "garbage": b"\x89PNG\r\n\x1a\nnot a picture",
                    "giant": png(30000, 1)[:16] + struct.pack(">II", 30000, 30000)
                    + png(30000, 1)[24:]}[self.cover]
            return self.send(handler, 200, body, "image/png")
        behaviour = self.behaviour
        if behaviour == "hang":
            self.release.wait(30)
            return
        if behaviour == "reset":
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
            handler.connection.close()
            handler.close_connection = True
            return
        if behaviour in ("503", "429"):
            return self.send(handler, int(behaviour), b"",
                             headers=[("Retry-After", str(self.retry_after))])
        if behaviour == "empty":
            return self.send(handler, 200, b"")
        if behaviour == "malformed":
            return self.send(handler, 200, b'{"id": "x", "releases": [{"title": "T"')
        if behaviour == "huge":
            return self.send(handler, 200, b'{"releases": [' + b" " * (3 * 1024 * 1024) + b"]}")
        disc = path.rsplit("/", 1)[-1]
        answer = os.path.join(self.answers, disc + ".json")
        if behaviour == "404" or not os.path.exists(answer):
            return self.send(handler, 404, json.dumps({"error": "Not Found"}).encode())
        if self.release.wait(self.delay):
            return
        with open(answer, "rb") as f:
            self.send(handler, 200, f.read())
