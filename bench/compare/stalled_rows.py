"""Rows about clients that stop half-way: downloads nobody reads, request bodies that never end.

Each holds STALLED_CLIENTS connections in that state on a freshly started server, then times fresh
boot queries beside them and reads the server's memory growth and thread count."""

import collections
import json
import select
import socket
import subprocess
import time

from http_exchange import closeAll, establishedQueues
from workload import (BOOT_PATH, SECONDS, STALLED_BODY_LENGTH, STALLED_BODY_SENT, STALLED_CLIENTS,
                      STALLED_WINDOW, request)


class StalledRow:
    def __init__(self, key, label, message, window, expected):
        # expected: the status every client must see, or None when any answer will do
        self.key, self.label, self.message = key, label, message
        self.window, self.expected = window, expected


UNFINISHED_POST = (f"POST {BOOT_PATH} HTTP/1.1\r\nHost: bench\r\n"
                   f"Content-Length: {STALLED_BODY_LENGTH}\r\n\r\n").encode() + b"x" * STALLED_BODY_SENT

STALLED_ROWS = [
    StalledRow("stalled-readers", f"{STALLED_CLIENTS:,} stalled readers (1 GiB each, "
               f"{STALLED_WINDOW // 1024} KiB window)", request("/netinstall/large/1GiB.img"),
               STALLED_WINDOW, "200"),
    StalledRow("stalled-bodies", f"{STALLED_CLIENTS:,} stalled bodies ({STALLED_BODY_SENT} of "
               f"{STALLED_BODY_LENGTH:,} bytes)",
               UNFINISHED_POST, None, None),
]


def queuedBytes(port):
    """Bytes waiting in the send and receive queues of the established connections of `port`."""
    return sum(sent + received for _, _, sent, received in establishedQueues(port))


def settleQueues(port, limit=20):
    """Waits, at most `limit` s, until the bytes queued between server and clients stay put."""
    last = None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        now = queuedBytes(port)
        if now == last:
            return
        last = now
        time.sleep(1)


def connectClients(port, count, window):
    """`count` connections; with `window`, each receive buffer is set to it before connecting."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(s)
            if window:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
    except OSError:
        closeAll(socks)
        raise
    return socks


def serverSaid(socks):
    """Status codes the server has sent so far ("none" for no answer yet), read without taking
    anything from the sockets, and how many connections it has closed."""
    statuses = collections.Counter()
    for s in socks:
        try:
            head = s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT).split(b" ")
        except OSError:
            head = []
        answered = len(head) > 1 and head[0].startswith(b"HTTP/")
        statuses[head[1].decode() if answered else "none"] += 1
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLRDHUP)
    closed = len(poller.poll(0))
    return statuses, closed


def stalledRow(server, row, probeCommand):
    """RSS growth per client, threads and a fresh query's p99 of one server with the row's
    clients stalled; with notes on what the server answered and the keys of doubtful figures."""
    values, notes, flagged = {}, [], set()
    base = server.rss()
    socks = connectClients(server.port, STALLED_CLIENTS, row.window)
    try:
        for s in socks:
            s.sendall(row.message)
            s.setblocking(False)  # from here on only peeked at, never waited on
        settleQueues(server.port)
        probe = subprocess.Popen(probeCommand + [str(server.port), str(SECONDS), "0.01"],
                                 stdout=subprocess.PIPE, text=True)
        try:
            out, _ = probe.communicate(timeout=SECONDS + 60)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
        values[row.key + "-rss"] = (server.rss() - base) / STALLED_CLIENTS
        values[row.key + "-threads"] = server.threads()
        latency = json.loads(out or "{}")
        values[row.key + "-p99"] = latency.get("p99_ms")
        if latency.get("failures", 1):
            notes.append(f"{row.key}: {latency.get('failures', 'all')} fresh boot queries failed")
            flagged.add(row.key + "-p99")
        statuses, closed = serverSaid(socks)
        said = ", ".join(f"{n} {'without answer' if code == 'none' else code}"
                         for code, n in sorted(statuses.items()))
        if row.expected is None or closed or statuses[row.expected] != STALLED_CLIENTS:
            notes.append(f"{row.key}: {said}; {closed} ended from the server's side")
        if row.expected is not None and (closed or statuses[row.expected] != STALLED_CLIENTS):
            flagged.add(row.key + "-rss")
    finally:
        closeAll(socks)
    time.sleep(1)
    return values, notes, flagged
