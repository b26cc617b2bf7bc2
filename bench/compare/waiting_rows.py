"""Rows about connections that merely wait: idle keep-alive, slow heads, unfinished heads."""

import fcntl
import json
import selectors
import socket
import struct
import subprocess
import sys
import termios
import time

from http_exchange import closeAll, connectMany, exchangeAll, readAnswer
from workload import (BOOT_PATH, BOOT_REQUEST, IDLE_CONNECTIONS, SLOW_BYTE_INTERVAL,
                      SLOW_CLIENTS, SLOW_SECONDS, UNFINISHED_CLIENTS, UNFINISHED_HEAD_BYTES)


def probeLatency(port, seconds, interval):
    """Times fresh boot queries (connect, ask, full answer) one after another; prints JSON."""
    times, failures = [], 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(BOOT_REQUEST)
                status = readAnswer(s)[0]
            if status == 200:
                times.append(time.perf_counter() - start)
            else:
                failures += 1
        except OSError:
            failures += 1
        time.sleep(interval)
    times.sort()
    p99 = times[max(0, -(-len(times) * 99 // 100) - 1)] * 1000 if times else None
    print(json.dumps({"count": len(times), "failures": failures, "p99_ms": p99}))


def serverUnreadBytes(port):
    """Bytes the kernel holds for the server's established sockets, not yet read by it."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                    total += int(fields[4].split(":")[1], 16)
    return total


def unsentBytes(sock):
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def stillOpen(sock):
    """True while the server keeps the connection without answering or closing it."""
    try:
        sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        return False  # an answer (a refusal) or the end of the connection
    except BlockingIOError:
        return True
    except OSError:
        return False


def dripSlowClients(socks, seconds):
    """Each client sends its head one byte every SLOW_BYTE_INTERVAL s, the clients staggered."""
    head = b"GET " + BOOT_PATH.encode() + b" HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 4096
    step = SLOW_BYTE_INTERVAL / len(socks)
    sent = [0] * len(socks)
    start = time.monotonic()
    for n in range(int(seconds / step)):
        delay = start + n * step - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        i = n % len(socks)
        try:
            socks[i].send(head[sent[i] : sent[i] + 1])
            sent[i] += 1
        except OSError:
            pass
    return sum(sent) / len(socks)


def sendUnfinishedHeads(socks, timeout):
    """Sends each socket the same unfinished head of UNFINISHED_HEAD_BYTES; returns bytes sent."""
    head = b"GET " + BOOT_PATH.encode() + b" HTTP/1.1\r\nHost: bench\r\n"
    head += b"a:\r\n" * ((UNFINISHED_HEAD_BYTES - len(head)) // 4)
    sent = {s: 0 for s in socks}
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.monotonic() + timeout
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                sent[s] += s.send(head[sent[s] : sent[s] + 65536])
            except BlockingIOError:
                continue
            except OSError:
                sel.unregister(s)
                continue
            if sent[s] == len(head):
                sel.unregister(s)
    sel.close()
    return sent


def settle(port, seconds=5):
    """Waits until the server has read what its clients sent (bounded), then a little more."""
    deadline = time.monotonic() + seconds
    while serverUnreadBytes(port) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)


def waitingRows(server, self_path):
    """Idle keep-alive, slow-header and unfinished-head measurements for one server."""
    values, notes = {}, []
    base = server.rss()
    idle = []
    slow = []
    try:
        for first in range(0, IDLE_CONNECTIONS, 500):
            group = connectMany(server.port, min(500, IDLE_CONNECTIONS - first))
            idle += group
            answered = exchangeAll(group, BOOT_REQUEST, 30)
            if answered != len(group):
                notes.append(f"idle: {len(group) - answered} of a group of {len(group)} unanswered")
        settle(server.port)
        withIdle = server.rss()
        values["idle"] = (withIdle - base) / IDLE_CONNECTIONS

        slow = connectMany(server.port, SLOW_CLIENTS)
        probe = subprocess.Popen([sys.executable, self_path, "probe-latency", str(server.port),
                                  str(SLOW_SECONDS), "0.01"], stdout=subprocess.PIPE, text=True)
        try:
            perClient = dripSlowClients(slow, SLOW_SECONDS)
            out, _ = probe.communicate(timeout=60)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
        latency = json.loads(out)
        values["slow-rss"] = (server.rss() - withIdle) / SLOW_CLIENTS
        values["slow-p99"] = latency["p99_ms"]
        if latency["failures"]:
            notes.append(f"slow: {latency['failures']} fresh boot queries failed")
        dropped = sum(not stillOpen(s) for s in slow)
        if dropped:
            notes.append(f"slow: {dropped} slow clients closed by the server")
        closeAll(slow)
        slow = []
        notes.append(f"slow: {perClient:.0f} B sent per slow client")

        answered = sum(exchangeAll(idle[i : i + 1000], BOOT_REQUEST, 30)
                       for i in range(0, len(idle), 1000))
        if answered != IDLE_CONNECTIONS:
            notes.append(f"idle: only {answered} of {IDLE_CONNECTIONS} answered afterwards")
    finally:
        closeAll(idle + slow)

    time.sleep(2)
    base = server.rss()
    heads = connectMany(server.port, UNFINISHED_CLIENTS)
    try:
        sent = sendUnfinishedHeads(heads, 30)
        settle(server.port)
        held = sum(sent[s] - unsentBytes(s) for s in heads if stillOpen(s))
        held -= serverUnreadBytes(server.port)
        if held > 0:
            values["unfinished"] = (server.rss() - base) * 1024 / held
        else:
            notes.append("unfinished: every such client was refused")
        refused = sum(not stillOpen(s) for s in heads)
        if refused and held > 0:
            notes.append(f"unfinished: {refused} clients refused")
    finally:
        closeAll(heads)
    time.sleep(1)
    return values, notes
