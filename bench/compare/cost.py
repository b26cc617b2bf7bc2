"""What a server's processes spend over one load measurement: system calls, CPU time and context
switches, counted by `perf stat` attached to them. When perf cannot trace, CPU time alone from
/proc (user + system time) and the other two stay blank. The request rows of the cost table run
every server at the same offered load (h2load's fixed rate per connection), so each does the
same work; CPU per GB comes from the download rows with the client reading 1 MiB a call."""

import functools
import os
import signal
import subprocess
import time

from servers import cpuSeconds

from load_rows import LoadRow, smallPaths
from workload import BOOT_PATH

# Requests a second asked of every server in the cost rows: 16 connections at this rate each,
# well below what any of them answers at most.
COST_RATE = 2500
COST_CONNECTIONS = 16
COST_ROWS = [
    LoadRow("cost-boot", f"boot query at {COST_CONNECTIONS * COST_RATE:,} req/s", BOOT_PATH,
            COST_CONNECTIONS, ("req/s",), client="h2load"),
    LoadRow("cost-small", f"4 KiB files at {COST_CONNECTIONS * COST_RATE:,} req/s",
            smallPaths()[0], COST_CONNECTIONS, ("req/s",), paths=smallPaths(), client="h2load"),
]
# (key, label): counts per request in the table
COST_FIGURES = [("syscalls", "system calls"), ("cpu-us", "CPU µs"),
                ("switches", "context switches")]
EVENTS = "raw_syscalls:sys_enter,task-clock,context-switches"


@functools.cache
def perfTraces():
    try:
        return subprocess.run(["perf", "stat", "-e", EVENTS, "--", "true"], capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class CostWatch:
    """Started before a measurement, stopped after it; `perf` is None when it cannot trace."""

    def __init__(self, server, tmp):
        self.root = server.process.pid
        self.cpuBefore = cpuSeconds(self.root)
        self.perf, self.out = None, os.path.join(tmp, "perf.csv")
        if perfTraces():
            pids = ",".join(str(p) for p in server.pids())
            self.perf = subprocess.Popen(["perf", "stat", "-x", ",", "-o", self.out, "-e", EVENTS,
                                          "-p", pids], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(0.5)  # attached before the load begins

    def stop(self):
        """{"syscalls", "cpu-s", "switches"} over the measurement (None where not counted)."""
        cost = {"syscalls": None, "cpu-s": cpuSeconds(self.root) - self.cpuBefore, "switches": None}
        if self.perf is None:
            return cost
        self.perf.send_signal(signal.SIGINT)
        try:
            self.perf.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.perf.kill()
            self.perf.wait()
            return cost
        counts = {}
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0].replace(".", "").isdigit():
                    counts[fields[2]] = float(fields[0])
        cost["syscalls"] = counts.get("raw_syscalls:sys_enter")
        cost["switches"] = counts.get("context-switches")
        if "task-clock" in counts:
            cost["cpu-s"] = counts["task-clock"] / 1000  # perf gives milliseconds
        return cost

    def pid(self):
        return self.perf.pid if self.perf else None
