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

from http_exchange import closeAll, connectMany, establishedQueues, exchangeAll, readAnswer
from workload import (BOOT_PATH, BOOT_REQUEST, IDLE_CONNECTIONS, SLOW_BYTE_INTERVAL,
                      SLOW_CLIENTS, SLOW_SECONDS, UNFINISHED_CLIENTS, UNFINISHED_HEAD_BYTES)


def percentile(times, share):
    """The smallest of the sorted `times` that at least `share` percent of them do not exceed,
    in ms."""
    return times[max(0, -(-len(times) * share // 100) - 1)] * 1000 if times else None


def probeLatency(port, seconds, interval, count=None):
    """Times fresh boot queries (connect, ask, full answer) one after another for `seconds`, or
    `count` of them; prints JSON."""
    times, failures = [], 0
    deadline = time.monotonic() + seconds
    while (len(times) + failures < count) if count else time.monotonic() < deadline:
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
    print(json.dumps({"count": len(times), "failures": failures, "p50_ms": percentile(times, 50),
                      "p99_ms": percentile(times, 99), "worst_ms": percentile(times, 100)}))


def serverUnreadBytes(port):
    """Bytes the kernel holds for the server's established sockets, not yet read by it."""
    return sum(received for local, _, _, received in establishedQueues(port) if local == port)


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


def holdIdle(server, values, notes, flagged):
    """Opens the idle keep-alive connections, one answered boot query each; returns them."""
    base = server.rss()
    idle = []
    try:
        for first in range(0, IDLE_CONNECTIONS, 500):
            group = connectMany(server.port, min(500, IDLE_CONNECTIONS - first))
            idle += group
            answered = exchangeAll(group, BOOT_REQUEST, 30)
            if answered != len(group):
                notes.append(f"idle: {len(group) - answered} of a group of {len(group)} unanswered")
                flagged.add("idle")
        settle(server.port)
    except OSError:
        closeAll(idle)
        raise
    values["idle"] = (server.rss() - base) / IDLE_CONNECTIONS
    return idle


def holdSlowClients(server, probeCommand, values, notes, flagged):
    """Slow-header clients beside the idle ones, while a helper process times fresh queries."""
    base = server.rss()
    slow = connectMany(server.port, SLOW_CLIENTS)
    try:
        probe = subprocess.Popen(probeCommand + [str(server.port), str(SLOW_SECONDS), "0.01"],
                                 stdout=subprocess.PIPE, text=True)
        try:
            dripSlowClients(slow, SLOW_SECONDS)
            out, _ = probe.communicate(timeout=60)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
        values["slow-rss"] = (server.rss() - base) / SLOW_CLIENTS
        latency = json.loads(out or "{}")
        values["slow-p99"] = latency.get("p99_ms")
        if latency.get("failures", 1):
            notes.append(f"slow: {latency.get('failures', 'all')} fresh boot queries failed")
            flagged.add("slow-p99")
        dropped = sum(not stillOpen(s) for s in slow)
        if dropped:
            notes.append(f"slow: {dropped} slow clients closed by the server")
            flagged.add("slow-rss")
    finally:
        closeAll(slow)


def holdUnfinishedHeads(server, values, notes):
    base = server.rss()
    heads = connectMany(server.port, UNFINISHED_CLIENTS)
    try:
        sent = sendUnfinishedHeads(heads, 30)
        settle(server.port)
        held = sum(sent[s] - unsentBytes(s) for s in heads if stillOpen(s))
        held -= serverUnreadBytes(server.port)
        refused = sum(not stillOpen(s) for s in heads)
        if held > 0:
            values["unfinished"] = (server.rss() - base) * 1024 / held
        if refused:
            notes.append(f"unfinished: {refused} of {UNFINISHED_CLIENTS} clients refused")
    finally:
        closeAll(heads)


def waitingRows(server, probeCommand):
    """Idle keep-alive, slow-header and unfinished-head figures of one server, with notes on
    what went wrong and the keys of the figures that are therefore suspect."""
    values, notes, flagged = {}, [], set()
    idle = holdIdle(server, values, notes, flagged)
    try:
        holdSlowClients(server, probeCommand, values, notes, flagged)
        answered = sum(exchangeAll(idle[i : i + 1000], BOOT_REQUEST, 30)
                       for i in range(0, len(idle), 1000))
        if answered != IDLE_CONNECTIONS:
            notes.append(f"idle: only {answered} of {IDLE_CONNECTIONS} answered afterwards")
            flagged.add("idle")
    finally:
        closeAll(idle)
    time.sleep(2)
    holdUnfinishedHeads(server, values, notes)
    time.sleep(1)
    return values, notes, flagged
