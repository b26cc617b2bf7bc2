"""The row of fresh boot queries beside clients that pipeline: PIPELINE_CLIENTS connections each
keep PIPELINE_DEPTH boot queries in flight (a new one for every answer read), while a helper
process times PIPELINE_PROBES fresh boot queries, each on a new connection."""

import json
import subprocess
import threading
import time

from http_exchange import closeAll
from stalled_rows import connectClients
from workload import BOOT_REQUEST, PIPELINE_CLIENTS, PIPELINE_DEPTH, PIPELINE_PROBES

PIPELINE_ROWS = [
    ("pipeline-p50", f"fresh boot query beside {PIPELINE_CLIENTS} clients pipelining "
     f"{PIPELINE_DEPTH:,} each, p50", "ms", False),
    ("pipeline-p99", "  same, p99", "ms", False),
    ("pipeline-worst", "  same, worst", "ms", False),
]
STATUS_LINE = b"HTTP/1.1 200 "


def keepPipelineFull(sock, stop, answered):
    """Sends PIPELINE_DEPTH queries, then one more for every answer read, until `stop`."""
    tail = b""
    try:
        sock.sendall(BOOT_REQUEST * PIPELINE_DEPTH)
        while not stop.is_set():
            data = sock.recv(1 << 18)
            if not data:
                return
            # Answers are counted by their status lines, one split by a read included.
            data = tail + data
            count = data.count(STATUS_LINE)
            tail = data[-(len(STATUS_LINE) - 1):]
            if count:
                answered[0] += count
                sock.sendall(BOOT_REQUEST * count)
    except OSError:
        return


def pipelineRow(server, probeCommand):
    """p50, p99 and worst of the fresh queries, the pipelining clients' answers per second, and
    notes (failed fresh queries, clients that were not served)."""
    socks = connectClients(server.port, PIPELINE_CLIENTS, None)
    stop = threading.Event()
    counters = [[0] for _ in socks]
    threads = [threading.Thread(target=keepPipelineFull, args=(s, stop, c), daemon=True)
               for s, c in zip(socks, counters)]
    values, notes = {}, []
    try:
        for t in threads:
            t.start()
        time.sleep(0.5)  # the pipelines are full and the server busy with them
        started = time.monotonic()
        before = sum(c[0] for c in counters)
        probe = subprocess.run(probeCommand + [str(server.port), str(PIPELINE_PROBES), "0.01"],
                               capture_output=True, text=True, timeout=600)
        rate = (sum(c[0] for c in counters) - before) / (time.monotonic() - started)
        latency = json.loads(probe.stdout or "{}")
        for key in ("p50", "p99", "worst"):
            values["pipeline-" + key] = latency.get(key + "_ms")
        if latency.get("failures", 1):
            notes.append(f"pipeline: {latency.get('failures', 'all')} fresh boot queries failed")
        idle = sum(1 for c in counters if c[0] == 0)
        notes.append(f"pipeline: {rate:,.0f} pipelined answers/s meanwhile"
                     + (f", {idle} clients never answered" if idle else ""))
    finally:
        stop.set()
        closeAll(socks)
        for t in threads:
            t.join(timeout=5)
    return values, notes, set()
