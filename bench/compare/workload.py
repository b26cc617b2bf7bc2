"""What every workload shares: the queried MAC, the sizes and counts, the durations."""

import os

MAC = "52:54:00:12:34:56"
BOOT_PATH = "/v1/boot/" + MAC
OS_NAME = "Fedora-Server-43-netinstall-ssacli"
OS_PATH = "/netinstall/" + OS_NAME
KERNEL_PATH = OS_PATH + "/images/pxeboot/vmlinuz"
INITRD_PATH = OS_PATH + "/images/pxeboot/initrd.img"
SMALL_FILES = 1000
LISTING_ENTRIES = 1000
IDLE_CONNECTIONS = 10000
SLOW_CLIENTS = 1000
SLOW_BYTE_INTERVAL = 2.0
UNFINISHED_CLIENTS = 32
UNFINISHED_HEAD_BYTES = 1_000_000
STALLED_CLIENTS = 1000
STALLED_WINDOW = 4096
STALLED_BODY_LENGTH = 1_000_000
STALLED_BODY_SENT = 10
PIPELINE_CLIENTS = 4
PIPELINE_DEPTH = 2000
PIPELINE_PROBES = 150
RACK_REPO_FILES = 20
MIB = 1 << 20


def cpuList(text):
    """CPU numbers of a taskset-style list ("0-6,9")."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


# The servers run on cores of their own and the load clients on the others, as on a network
# (BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS: taskset lists; default the first half of the cores this
# runs on for the servers, the rest for the clients). Every server gets as many threads as it
# has cores: the service a loop each, nginx and lighttpd a worker each, h2o a thread each.
_ALL_CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS = cpuList(os.environ.get("BENCH_SERVER_CPUS", "")) if os.environ.get(
    "BENCH_SERVER_CPUS") else _ALL_CPUS[:max(1, len(_ALL_CPUS) // 2)]
CLIENT_CPUS = cpuList(os.environ.get("BENCH_CLIENT_CPUS", "")) if os.environ.get(
    "BENCH_CLIENT_CPUS") else [c for c in _ALL_CPUS if c not in SERVER_CPUS] or _ALL_CPUS
SERVER_THREADS = len(SERVER_CPUS)
CLIENT_THREADS = len(CLIENT_CPUS)
# A row where the best peer gains more than this with twice the client threads was measured
# against the client's limit: it is marked and not judged.
CLIENT_BOUND_GAIN = 0.05

SECONDS = float(os.environ.get("BENCH_SECONDS", "4"))
SLOW_SECONDS = float(os.environ.get("BENCH_SLOW_SECONDS", "10"))
ROW_FILTER = os.environ.get("BENCH_ROWS", "")
ROW_PARTS = [part for part in ROW_FILTER.split(",") if part]
# Each row runs its servers in turn, ROUNDS times over, in an order changed from round to round.
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", "3")))
# Rack sizes: one row pair per number of machines booting at once ("100,1000" for both).
RACK_SIZES = [int(n) for n in os.environ.get("BENCH_RACK_MACHINES", "100,1000").split(",") if n]
# Which peers the rows that hold thousands of connections on restarted servers (waiting and
# stalled) run against: "fast", "duties" or "all" (see bench/README.md).
HOLDING_PEERS = os.environ.get("BENCH_HOLDING_PEERS", "fast")


def cpuText(cpus):
    return ",".join(str(c) for c in cpus)


def rackMacs(machines):
    return [f"52:54:00:ab:{i // 256:02x}:{i % 256:02x}" for i in range(machines)]


def wanted(key):
    """Whether BENCH_ROWS (pieces of row keys, or group names, separated by commas) asks for
    the row or group `key`."""
    return not ROW_PARTS or any(part in key for part in ROW_PARTS)


def roundOrder(names, roundNo):
    """The servers of round `roundNo`: the list turned by an even share of its length each round,
    so that a different server goes first, and backwards in every second round, so that each
    follows a different neighbour."""
    names = list(names)
    turn = roundNo * len(names) // ROUNDS % len(names) if names else 0
    order = names[turn:] + names[:turn]
    return order[::-1] if roundNo % 2 else order


def request(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\n{extra}\r\n".encode()


BOOT_REQUEST = request(BOOT_PATH)
