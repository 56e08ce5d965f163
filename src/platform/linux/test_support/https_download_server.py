#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the model download tests and benchmark.

It serves the bytes of one file (--body) in the ways a model host can behave, chosen by
the request's path, prints "PORT <n>" once it listens, and appends one JSON line per
request (method, path, headers) to --log. The test stops it by its process id.

Paths:
  /ok                 200 with Content-Length
  /close-delimited    200 without Content-Length, ended by a clean TLS close
  /chunked            200 in chunks
  /status/<code>      that status with a short body
  /sequence/<key>/<c1>,<c2>,...  the n-th request of <key> answers <cn> (200: the body);
                      the last code repeats
  /redirect?to=<url>  302 to <url>
  /stall              Content-Length, half the body, then nothing until stopped
  /drop               Content-Length, half the body, then the connection is cut
  /short-length-lie   Content-Length beyond the body, the body, then a clean close
  /endless            200 without Content-Length and bytes without end
  /garbage-chunks     chunked with chunk sizes that are no numbers
  /slow               Content-Length, the body in 16 KiB blocks 10 ms apart
"""

import argparse
import http.server
import json
import mmap
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

BLOCK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, headers):
        lines = ["HTTP/1.1 %d Test" % status] + ["%s: %s" % item for item in headers] + ["Connection: close", "", ""]
        self.wfile.write("\r\n".join(lines).encode())

    def send_bytes(self, data, block=BLOCK, pause=0.0):
        view = memoryview(data)
        for start in range(0, len(view), block):
            self.wfile.write(view[start:start + block])
            if pause:
                time.sleep(pause)

    def clean_close(self):
        try:
            self.wfile.flush()
            self.connection.unwrap()
        except (OSError, ValueError):
            pass

    def cut(self):
        try:
            self.wfile.flush()
            raw = socket.socket(fileno=self.connection.detach())
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            raw.close()
        except OSError:
            pass

    def do_GET(self):
        server = self.server
        with server.lock:
            server.log.write(json.dumps({"method": self.command, "path": self.path,
                                         "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
            server.log.flush()
        self.close_connection = True
        parsed = urllib.parse.urlsplit(self.path)
        parts = parsed.path.strip("/").split("/")
        body = server.body
        try:
            self.answer(parts, urllib.parse.parse_qs(parsed.query), body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def answer(self, parts, query, body):
        route = parts[0]
        if route == "ok":
            self.head(200, [("Content-Length", len(body))])
            self.send_bytes(body)
        elif route == "close-delimited":
            self.head(200, [])
            self.send_bytes(body)
            self.clean_close()
        elif route == "chunked":
            self.head(200, [("Transfer-Encoding", "chunked")])
            view = memoryview(body)
            for start in range(0, len(view), BLOCK):
                block = view[start:start + BLOCK]
                self.wfile.write(b"%x\r\n" % len(block))
                self.wfile.write(block)
                self.wfile.write(b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif route == "status":
            text = b"no model here"
            self.head(int(parts[1]), [("Content-Length", len(text))])
            self.wfile.write(text)
        elif route == "sequence":
            codes = [int(code) for code in parts[2].split(",")]
            with self.server.lock:
                seen = self.server.sequences.get(parts[1], 0)
                self.server.sequences[parts[1]] = seen + 1
            code = codes[min(seen, len(codes) - 1)]
            if code == 200:
                self.head(200, [("Content-Length", len(body))])
                self.send_bytes(body)
            else:
                text = b"try later"
                self.head(code, [("Content-Length", len(text))])
                self.wfile.write(text)
        elif route == "redirect":
            self.head(302, [("Location", query["to"][0]), ("Content-Length", 0)])
        elif route == "stall":
            self.head(200, [("Content-Length", len(body))])
            self.send_bytes(memoryview(body)[:len(body) // 2])
            self.wfile.flush()
            while True:
                time.sleep(3600)
        elif route == "drop":
            self.head(200, [("Content-Length", len(body))])
            self.send_bytes(memoryview(body)[:len(body) // 2])
            self.cut()
        elif route == "short-length-lie":
            self.head(200, [("Content-Length", len(body) + 1000)])
            self.send_bytes(body)
            self.clean_close()
        elif route == "endless":
            self.head(200, [])
            block = b"x" * 65536
            while True:
                self.wfile.write(block)
        elif route == "garbage-chunks":
            self.head(200, [("Transfer-Encoding", "chunked")])
            self.wfile.write(b"zz-not-a-size\r\n" + bytes(body[:100]) + b"\r\n0\r\n\r\n")
            self.clean_close()
        elif route == "slow":
            self.head(200, [("Content-Length", len(body))])
            self.send_bytes(body, block=16384, pause=0.01)
        else:
            self.head(404, [("Content-Length", 0)])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, body, log):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.body = body
        self.log = log
        self.lock = threading.Lock()
        self.sequences = {}

    def get_request(self):
        connection, address = self.socket.accept()
        # The handshake runs on the connection's own thread, so one stuck client holds
        # up nobody else.
        return self.context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--body", required=True)
    parser.add_argument("--log", required=True)
    arguments = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    with open(arguments.body, "rb") as source:
        # Mapped, not read: the benchmark serves a file of a gigabyte.
        body = mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ) if os.path.getsize(arguments.body) else b""
    with open(arguments.log, "a", encoding="utf-8") as log:
        server = Server(context, body, log)
        print("PORT %d" % server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
