"""Carries one connection of the test machine to the service: QEMU starts this once per
connection the guest opens to the forwarded address, with that connection on standard input and
output. Bytes go both ways unchanged, and each side's end of sending is passed on as a half-close.

Usage: guest_relay.py PORT
"""

import os
import selectors
import socket
import sys
import time

IDLE_LIMIT = 60  # seconds without a byte either way
LIFE_LIMIT = 300  # seconds in all; the boot it serves is bounded well below this


def halfClose(fd):
    try:
        socket.socket(fileno=os.dup(fd)).shutdown(socket.SHUT_WR)
    except OSError:
        pass


def writeAll(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def relay(port):
    service = socket.create_connection(("127.0.0.1", port), timeout=5)
    service.settimeout(None)
    guestIn, guestOut = 0, 1
    selector = selectors.DefaultSelector()
    selector.register(guestIn, selectors.EVENT_READ, "guest")
    selector.register(service, selectors.EVENT_READ, "service")
    deadline = time.monotonic() + LIFE_LIMIT
    openSides = 2
    while openSides and time.monotonic() < deadline:
        ready = selector.select(IDLE_LIMIT)
        if not ready:
            return
        for key, _ in ready:
            if key.data == "guest":
                data = os.read(guestIn, 65536)
                if data:
                    service.sendall(data)
                    continue
                service.shutdown(socket.SHUT_WR)
            else:
                data = service.recv(65536)
                if data:
                    writeAll(guestOut, data)
                    continue
                halfClose(guestOut)
            selector.unregister(key.fileobj)
            openSides -= 1


if __name__ == "__main__":
    try:
        relay(int(sys.argv[1]))
    except (OSError, ValueError, IndexError):
        # Standard error is the guest's connection too: end quietly, the guest sees a close.
        sys.exit(1)
