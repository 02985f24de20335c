#!/usr/bin/env python3
"""A small HTTPS (or plain HTTP) server on 127.0.0.1 for tests of the web requests.

    server.py --dir DIR [--mode NAME] [--plain]

It makes its own certificate for 127.0.0.1 and localhost in DIR (cert.pem, key.pem) with
`openssl req -x509`, binds port 0 and prints one JSON line {"port": N, "cert": PATH} on standard
output once it listens. Every request is appended to DIR/requests.jsonl as
{"method", "path", "headers", "body"}; a mode may replace a secret header's value before that.

Answers come from the mode: the module NAME_mode.py beside this file, whose
handle(req) answers a request (see Request below). The built-in "basic" mode serves the paths
the transfer tests need. A mode may also define `redact(headers)` returning the headers to log.
"""
import argparse
import importlib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))


class Request:
    """What a mode sees of one request, and the ways it may answer."""

    def __init__(self, handler, body):
        self._h = handler
        self.method = handler.command
        self.path = handler.path
        self.headers = handler.headers
        self.body = body
        self.state = handler.server.state

    def reply(self, status, body=b"", headers=None, chunked=False, length=True):
        h = self._h
        if isinstance(body, str):
            body = body.encode()
        h.send_response(status)
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        if chunked:
            h.send_header("Transfer-Encoding", "chunked")
        elif length:
            h.send_header("Content-Length", str(len(body)))
        else:
            h.send_header("Connection", "close")
            h.close_connection = True
        h.end_headers()
        if self.method == "HEAD":
            return
        if chunked:
            step = 65536
            for i in range(0, len(body), step):
                part = body[i : i + step]
                h.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            h.wfile.write(b"0\r\n\r\n")
        else:
            h.wfile.write(body)

    def reply_json(self, status, value, headers=None):
        hs = {"Content-Type": "application/json"}
        hs.update(headers or {})
        self.reply(status, json.dumps(value), hs)

    def drop(self):
        """Closes the connection without any answer."""
        h = self._h
        h.close_connection = True
        try:
            h.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def sleep(self, secs):
        time.sleep(secs)


def basic_handle(req):
    """/status/N, /bytes/N[?chunked|?close], /redirect/N?to=URL, /slow/SECS, /drop, anything else: echo."""
    path, _, query = req.path.partition("?")
    parts = path.strip("/").split("/")
    if parts[0] == "status":
        return req.reply(int(parts[1]), "status %s\n" % parts[1])
    if parts[0] == "bytes":
        n = int(parts[1])
        return req.reply(200, b"x" * n, chunked=(query == "chunked"), length=(query != "close"))
    if parts[0] == "redirect":
        to = query[3:] if query.startswith("to=") else "/"
        return req.reply(int(parts[1]), b"", {"Location": to, "Content-Length": "0"}, length=False)
    if parts[0] == "length":
        # A HEAD answer announcing a length of its own choosing.
        return req.reply(200, b"", {"Content-Length": parts[1]}, length=False)
    if parts[0] == "slow":
        req.sleep(float(parts[1]))
        return req.reply(200, "late\n")
    if parts[0] == "drop":
        return req.drop()
    echo = {
        "method": req.method,
        "path": req.path,
        "headers": [[k, v] for k, v in req.headers.items()],
        "body": req.body.decode("utf-8", "replace"),
    }
    return req.reply_json(200, echo)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        mode = self.server.mode
        headers = [[k, v] for k, v in self.headers.items()]
        if hasattr(mode, "redact"):
            headers = mode.redact(headers)
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
        try:
            mode.handle(Request(self, body))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    do_GET = do_POST = do_HEAD = do_PUT = _serve


class BasicMode:
    handle = staticmethod(basic_handle)


def make_cert(d):
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--mode", default="basic")
    ap.add_argument("--plain", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    if a.mode == "basic":
        mode = BasicMode
    else:
        sys.path.insert(0, HERE)
        mode = importlib.import_module(a.mode + "_mode")
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.mode = mode
    srv.state = {"dir": a.dir, "lock": threading.Lock(), "counts": {}}
    srv.log_path = os.path.join(a.dir, "requests.jsonl")
    srv.log_lock = threading.Lock()
    cert = None
    if not a.plain:
        cert, key = make_cert(a.dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(json.dumps({"port": srv.server_address[1], "cert": cert}), flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
