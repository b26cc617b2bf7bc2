#!/usr/bin/env python3
"""Mixed client load against a running service, then a check that it recovered.

Many client threads pick scenarios at random until the time is up: boot queries, whole and
ranged downloads, small files (one of them rewritten in place), listings, conditional requests,
malformed heads, smuggling attempts, clients sending a byte at a time, clients vanishing
mid-body or mid-download, clients that stop reading or stop in the middle of a body for a while,
and idle connections.
A sampler records the service's descriptors, threads and RSS. Afterwards the service must
answer, and those figures must come back near where they started."""
import argparse
import collections
import json
import os
import random
import socket
import struct
import sys
import threading
import time

from make_fixture import MACS

IO_TIMEOUT = 15.0
KERNEL = "/netinstall/Fedora-Soak/images/pxeboot/vmlinuz"
KERNEL_SIZE = 4 * 1024 * 1024
FD_MARGIN = 2
THREAD_MARGIN = 2
RSS_MARGIN_KIB = 16 * 1024


class Failure(Exception):
    """An answer that the service must never give."""


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = collections.Counter()
        self.errors = collections.Counter()

    def ok(self, kind, n=1):
        with self.lock:
            self.requests[kind] += n

    def error(self, kind):
        with self.lock:
            self.errors[kind] += 1


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def vanish(s):
    """Closes with a reset, as a client that crashed or lost its link."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Failure("connection closed before the answer was complete")
        self.buf += data

    def until(self, marker):
        while marker not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(marker, 1)
        return head

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self, head_only=False):
        """Status, header fields (lower-case names) and body of one answer."""
        lines = self.until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if head_only or status in (204, 304) or 100 <= status < 200:
            return status, fields, b""
        if fields.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self.until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self.until(b"\r\n")
                    return status, fields, body
                body += self.take(size)
                self.take(2)
        if "content-length" in fields:
            return status, fields, self.take(int(fields["content-length"]))
        while True:  # framed by the end of the connection
            try:
                self.fill()
            except Failure:
                body, self.buf = self.buf, b""
                return status, fields, body


def expect(status, want, what):
    if status != want:
        raise Failure(f"{what}: status {status}, wanted {want}")


def get(target, fields=""):
    return f"GET {target} HTTP/1.1\r\nHost: soak\r\n{fields}\r\n".encode()


# Scenarios: each takes the port and the stats and returns when its connection is done.
def boot_queries(port, stats):
    with connect(port) as s:
        r = Reader(s)
        for _ in range(random.randint(1, 5)):
            mac = random.choice(MACS + ["aa:bb:cc:dd:ee:ff"])
            s.sendall(get("/v1/boot/" + mac))
            status, _, body = r.response()
            expect(status, 200, "boot query")
            doc = json.loads(body)
            if not doc["kernel"].endswith("/vmlinuz"):
                raise Failure("boot document without the kernel")
            stats.ok("boot query")


def whole_download(port, stats):
    with connect(port) as s:
        s.sendall(get(KERNEL))
        status, fields, body = Reader(s).response()
        expect(status, 200, "download")
        if len(body) != KERNEL_SIZE or body[:256] != bytes(range(256)):
            raise Failure("download: wrong bytes")
        stats.ok("whole download")


def ranged_download(port, stats):
    with connect(port) as s:
        r = Reader(s)
        start = random.randrange(KERNEL_SIZE - 1000)
        s.sendall(get(KERNEL, f"Range: bytes={start}-{start + 999}\r\n"))
        status, _, body = r.response()
        expect(status, 206, "single range")
        if body != bytes((start + i) % 256 for i in range(1000)):
            raise Failure("single range: wrong bytes")
        s.sendall(get(KERNEL, "Range: bytes=0-9,-10\r\n"))
        status, fields, body = r.response()
        expect(status, 206, "multiple ranges")
        if not fields["content-type"].startswith("multipart/byteranges; boundary="):
            raise Failure("multiple ranges: not multipart")
        stats.ok("ranged download", 2)


def listing(port, stats):
    with connect(port) as s:
        r = Reader(s)
        s.sendall(get("/netinstall/Fedora-Soak/Packages/"))
        status, _, body = r.response()
        expect(status, 200, "listing")
        if body.count(b"<a href=") != 300:
            raise Failure("listing: wrong number of entries")
        s.sendall(get("/kickstarts/", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"))
        status, _, _ = r.response()
        expect(status, 304, "listing not modified")
        stats.ok("listing", 2)


def small_files(port, stats):
    """Kickstarts and packages, whose bytes the service keeps once they have settled, and a
    file of this client's own that it rewrites in place with the same size: the next answer
    must have the new bytes."""
    with connect(port) as s:
        r = Reader(s)
        mac = random.choice(MACS)
        s.sendall(get(f"/kickstarts/{mac}.ks"))
        status, _, body = r.response()
        expect(status, 200, "kickstart")
        if body != f"# {mac}\ntext\n".encode():
            raise Failure("kickstart: wrong bytes")
        s.sendall(get(f"/netinstall/Fedora-Soak/Packages/pkg-{random.randrange(300):03d}.rpm",
                      "Range: bytes=1-\r\n"))
        status, _, body = r.response()
        expect(status, 206, "package range")
        if body != b"pm":
            raise Failure("package range: wrong bytes")
        stats.ok("small file", 2)
        if not FIXTURE:
            return
        name = f"changing-{threading.get_ident()}.ks"
        path = os.path.join(FIXTURE, "kickstarts", name)
        text = f"{random.randrange(10**8):08d}".encode()
        with open(path, "r+b" if os.path.exists(path) else "wb") as f:
            f.write(text)
        s.sendall(get(f"/kickstarts/{name}"))
        status, _, body = r.response()
        expect(status, 200, "rewritten file")
        if body != text:
            raise Failure("rewritten file: old bytes")
        stats.ok("rewritten small file")


def malformed(port, stats):
    heads = [
        (b"GET /x HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400),
        (b"GET /x HTTP/9.9\r\n\r\n", 505),
        (b"\x00\xff\xfe garbage\r\n\r\n", 400),
        (b"GET /netinstall/%zz HTTP/1.1\r\nHost: soak\r\n\r\n", 400),
        (b"GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400),
        (b"GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400),
    ]
    head, want = random.choice(heads)
    with connect(port) as s:
        s.sendall(head)
        status, _, _ = Reader(s).response()
        expect(status, want, "malformed head")
        stats.ok("malformed")


def smuggling(port, stats):
    # Each is answered once; the service must not take the bytes after it for a request.
    heads = [
        (b"POST /v1/boot/aa HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: chunked\r\n"
         b"Content-Length: 30\r\n\r\n0\r\n\r\nGET /v1/boot/bb HTTP/1.1\r\n\r\n", 200),
        (b"POST /v1/boot/aa HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         b"0\r\n\r\n", 200),
        (b"POST /v1/boot/aa HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         b"0\r\n\r\n", 501),
    ]
    head, want = random.choice(heads)
    with connect(port) as s:
        s.sendall(head)
        s.shutdown(socket.SHUT_WR)
        status, _, _ = Reader(s).response()
        expect(status, want, "smuggling attempt")
        stats.ok("smuggling attempt")


def slow_client(port, stats):
    with connect(port) as s:
        for byte in get("/v1/boot/" + random.choice(MACS)):
            s.send(bytes([byte]))
            time.sleep(0.005)
        status, _, _ = Reader(s).response()
        expect(status, 200, "slow client")
        stats.ok("slow client")


def vanish_mid_body(port, stats):
    s = connect(port)
    s.sendall(b"POST /v1/boot/aa HTTP/1.1\r\nHost: soak\r\nContent-Length: 100000\r\n\r\n")
    s.sendall(b"x" * random.randint(0, 5000))
    vanish(s) if random.random() < 0.5 else s.close()
    stats.ok("vanished mid-body")


def vanish_mid_download(port, stats):
    s = connect(port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.sendall(get(KERNEL))
    Reader(s).until(b"\r\n\r\n")
    s.recv(random.randint(1, 65536))
    vanish(s) if random.random() < 0.5 else s.close()
    stats.ok("vanished mid-download")


def stalled_reader(port, stats):
    # Takes nothing for a while with a small receive buffer, then the whole download: the
    # answer must go on where it stopped.
    s = connect(port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    with s:
        s.sendall(get(KERNEL))
        time.sleep(random.uniform(1, 5))
        status, _, body = Reader(s).response()
        expect(status, 200, "stalled reader")
        if len(body) != KERNEL_SIZE or body[-256:] != bytes(range(256)):
            raise Failure("stalled reader: wrong bytes")
        stats.ok("stalled reader")


def stalled_body(port, stats):
    # A body that stops for a while: below the drain allowance it is waited for and the
    # connection carries the next request; far above it the answer closes at once.
    mac = random.choice(MACS)
    with connect(port) as s:
        r = Reader(s)
        if random.random() < 0.5:
            s.sendall(f"POST /v1/boot/{mac} HTTP/1.1\r\nHost: soak\r\n"
                      "Content-Length: 100\r\n\r\n".encode() + b"x" * 10)
            time.sleep(random.uniform(0.5, 3))
            s.sendall(b"y" * 90 + get("/v1/boot/" + mac))
            for _ in range(2):
                status, _, _ = r.response()
                expect(status, 200, "stalled body")
        else:
            s.sendall(f"POST /v1/boot/{mac} HTTP/1.1\r\nHost: soak\r\n"
                      "Content-Length: 1000000\r\n\r\n".encode() + b"x" * 10)
            status, fields, _ = r.response()
            expect(status, 200, "stalled large body")
            if fields.get("connection") != "close":
                raise Failure("stalled large body: connection kept")
        stats.ok("stalled body")


def idle(port, stats):
    with connect(port) as s:
        if random.random() < 0.5:
            s.sendall(b"GET /v1/boot/aa HTTP/1.1\r\nHo")  # half a head, then nothing
        time.sleep(random.uniform(1, 5))
    stats.ok("idle connection")


SCENARIOS = [
    (boot_queries, 30), (whole_download, 4), (ranged_download, 10), (listing, 8),
    (malformed, 8), (smuggling, 6), (slow_client, 4), (vanish_mid_body, 6),
    (vanish_mid_download, 6), (idle, 4), (stalled_reader, 3), (stalled_body, 4),
    (small_files, 10),
]
FIXTURE = None  # the fixture tree, for files that clients change


def client(port, stats, deadline, seed):
    rnd = random.Random(seed)
    funcs, weights = zip(*SCENARIOS)
    while time.monotonic() < deadline:
        scenario = rnd.choices(funcs, weights)[0]
        try:
            scenario(port, stats)
        except Failure as e:
            stats.error(f"{scenario.__name__}: {e}")
        except (OSError, ValueError) as e:
            stats.error(f"{scenario.__name__}: {type(e).__name__}")


def sample(pid):
    # Regular files of the trees stay open between requests while unchanged, one descriptor per
    # file at most: counted apart, so that what must come back is every other descriptor.
    fds = kept = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if FIXTURE and target.startswith(FIXTURE + "/"):
            kept += 1
        else:
            fds += 1
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"fds": fds, "kept_files": kept, "threads": threads, "rss_kib": rss}


def wait_until_serving(port):
    for _ in range(200):
        try:
            boot_queries(port, Stats())
            return
        except (OSError, Failure):
            time.sleep(0.05)
    sys.exit("the service never answered")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--fixture")
    args = ap.parse_args()
    global FIXTURE
    FIXTURE = args.fixture

    wait_until_serving(args.port)
    for warm in (whole_download, ranged_download, listing, malformed):
        warm(args.port, Stats())  # lasting state: the media-type table
    before = sample(args.pid)
    peak = dict(before)
    stats = Stats()
    deadline = time.monotonic() + args.seconds
    workers = [threading.Thread(target=client, args=(args.port, stats, deadline, i))
               for i in range(args.clients)]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        now = sample(args.pid)
        peak = {k: max(peak[k], now[k]) for k in peak}
        time.sleep(1)
    for w in workers:
        w.join()

    # Connection threads end once their clients have gone; give them a moment.
    for _ in range(100):
        after = sample(args.pid)
        if after["fds"] <= before["fds"] + FD_MARGIN and \
                after["threads"] <= before["threads"] + THREAD_MARGIN:
            break
        time.sleep(0.1)
    final = Stats()
    boot_queries(args.port, final)
    whole_download(args.port, final)

    total = sum(stats.requests.values())
    print(f"soak: {args.seconds:.0f} s, {args.clients} clients, {total} requests and "
          f"connections, {sum(stats.errors.values())} errors")
    for kind, n in sorted(stats.requests.items()):
        print(f"  {kind:24} {n}")
    for kind, n in sorted(stats.errors.items()):
        print(f"  error: {kind:40} {n}")
    for key in ("fds", "kept_files", "threads", "rss_kib"):
        print(f"  {key:10} before {before[key]:8} peak {peak[key]:8} after {after[key]:8}")

    problems = []
    if after["fds"] > before["fds"] + FD_MARGIN:
        problems.append("descriptors did not come back")
    if FIXTURE and after["kept_files"] > sum(len(f) for _, _, f in os.walk(FIXTURE)):
        problems.append("more files held open than the trees have")
    if after["threads"] > before["threads"] + THREAD_MARGIN:
        problems.append("threads did not come back")
    if after["rss_kib"] > before["rss_kib"] + RSS_MARGIN_KIB:
        problems.append("memory did not come back")
    if stats.errors:
        problems.append("clients saw errors")
    if problems:
        sys.exit("soak failed: " + "; ".join(problems))
    print("soak passed")


if __name__ == "__main__":
    main()
