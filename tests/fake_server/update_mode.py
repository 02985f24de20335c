"""Update mode of the fake server: manifests and installers from DIR/files.

    /files/NAME            the file, with its length
    /files/NAME?nolength   the file without a length (the connection closes at its end)
    /files/NAME?slow       the file in 64 KiB pieces, 50 ms apart, with its length
    /huge/N                N bytes of zeros without a length, made as they are sent
    /announce/N            a length of N announced, then only a few bytes
    /to-http/NAME          a redirect to the same file over plain http (port from DIR/http_port)
    anything else          404
"""
import os
import time

STEP = 65536


def _start(req, status, headers):
    h = req._h
    h.send_response(status)
    for k, v in headers.items():
        h.send_header(k, v)
    h.end_headers()
    return h


def _stream_zeros(req, n):
    h = _start(req, 200, {"Connection": "close"})
    h.close_connection = True
    if req.method == "HEAD":
        return
    block = b"\0" * STEP
    sent = 0
    try:
        while sent < n:
            part = block[: min(STEP, n - sent)]
            h.wfile.write(part)
            sent += len(part)
    except (BrokenPipeError, ConnectionResetError):
        pass


def handle(req):
    path, _, query = req.path.partition("?")
    parts = path.strip("/").split("/", 1)
    root = os.path.join(req.state["dir"], "files")
    if parts[0] == "files" and len(parts) == 2:
        name = os.path.basename(parts[1])
        full = os.path.join(root, name)
        if not os.path.isfile(full):
            return req.reply(404, "not found\n")
        with open(full, "rb") as f:
            body = f.read()
        if query == "nolength":
            return req.reply(200, body, {"Content-Type": "application/octet-stream"}, length=False)
        if query == "slow":
            h = _start(req, 200, {"Content-Length": str(len(body))})
            if req.method == "HEAD":
                return
            for i in range(0, len(body), STEP):
                h.wfile.write(body[i : i + STEP])
                h.wfile.flush()
                time.sleep(0.05)
            return
        return req.reply(200, body, {"Content-Type": "application/octet-stream"})
    if parts[0] == "huge" and len(parts) == 2:
        return _stream_zeros(req, int(parts[1]))
    if parts[0] == "announce" and len(parts) == 2:
        h = _start(req, 200, {"Content-Length": parts[1], "Connection": "close"})
        h.close_connection = True
        if req.method != "HEAD":
            try:
                h.wfile.write(b"\0" * 16)
            except (BrokenPipeError, ConnectionResetError):
                pass
        return
    if parts[0] == "to-http" and len(parts) == 2:
        with open(os.path.join(req.state["dir"], "http_port")) as f:
            port = f.read().strip()
        to = "http://127.0.0.1:%s/files/%s" % (port, os.path.basename(parts[1]))
        return req.reply(302, b"", {"Location": to})
    return req.reply(404, "not found\n")
