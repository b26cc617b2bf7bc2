"""What every workload shares: the queried MAC, the sizes and counts, the durations."""

import os

MAC = "52:54:00:12:34:56"
BOOT_PATH = "/v1/boot/" + MAC
OS_NAME = "Fedora-Server-43-netinstall-ssacli"
SMALL_FILES = 1000
LISTING_ENTRIES = 1000
IDLE_CONNECTIONS = 10000
SLOW_CLIENTS = 1000
SLOW_BYTE_INTERVAL = 2.0
UNFINISHED_CLIENTS = 32
UNFINISHED_HEAD_BYTES = 1_000_000
PASSES = 2
MIB = 1 << 20
CORES = len(os.sched_getaffinity(0))

SECONDS = float(os.environ.get("BENCH_SECONDS", "4"))
SLOW_SECONDS = float(os.environ.get("BENCH_SLOW_SECONDS", "10"))
ROW_FILTER = os.environ.get("BENCH_ROWS", "")


def request(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\n{extra}\r\n".encode()


BOOT_REQUEST = request(BOOT_PATH)
