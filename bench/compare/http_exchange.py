"""Plain HTTP/1.1 exchanges over many sockets at once, for checks and held connections."""

import re
import selectors
import socket
import time

from workload import request


def readAnswer(sock):
    """Reads one answer with a Content-Length body; returns (status, total bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head ended")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    got = len(body)
    while got < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed inside the body")
        got += len(chunk)
    return status, len(head) + 4 + got


def fetchStatus(port, path, extra=""):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(request(path, extra))
            return readAnswer(s)[0]
    except (OSError, ValueError, IndexError):
        return None


def answerComplete(data):
    """Status when `data` holds one whole answer with a Content-Length body, else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    match = re.search(rb"\r\ncontent-length:\s*(\d+)", data[:end], re.I)
    if len(data) - end - 4 < (int(match.group(1)) if match else 0):
        return None
    return int(data.split(b" ", 2)[1])


def exchangeAll(socks, message, timeout):
    """Sends `message` on every socket and reads one answer from each; counts 2xx answers."""
    sel = selectors.DefaultSelector()
    pending = {}
    for s in socks:
        try:
            s.send(message)
        except OSError:
            continue
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
    ok = 0
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            status = None
            if chunk:
                pending[s] += chunk
                status = answerComplete(pending[s])
                if status is None:
                    continue
            ok += status is not None and 200 <= status < 300
            sel.unregister(s)
            del pending[s]
    sel.close()
    return ok


def connectMany(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        socks.append(s)
    return socks


def closeAll(socks):
    for s in socks:
        s.close()


def establishedQueues(port):
    """(local port, remote port, send queue, receive queue) of each established TCP socket on
    this machine that has `port` at either end, from /proc/net."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local = int(fields[1].rsplit(":", 1)[1], 16)
                remote = int(fields[2].rsplit(":", 1)[1], 16)
                if port in (local, remote) and fields[3] == "01":
                    sent, received = fields[4].split(":")
                    yield local, remote, int(sent, 16), int(received, 16)
