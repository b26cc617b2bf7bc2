"""Throughput and latency rows, driven by wrk."""

import os
import re
import resource
import subprocess

from workload import BOOT_PATH, CORES, SECONDS, SMALL_FILES

# Reports wrk's summary on one line: status counts every answer outside 2xx and 3xx. With a
# path file, every request names one of its paths at random.
WRK_SCRIPT = r"""
local pathFile = os.getenv("BENCH_PATH_FILE")
local requests = {}
function init(args)
  if pathFile then
    for line in io.lines(pathFile) do requests[#requests + 1] = wrk.format(nil, line) end
    math.randomseed(os.time())
  end
end
if pathFile then
  request = function() return requests[math.random(#requests)] end
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d bytes=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d p99_us=%d\n",
    summary.requests, summary.bytes, summary.duration, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(99)))
end
"""


class LoadRow:
    """`duties`: the service's duties (the kickstart lookup, the boot query's log lines, a kept
    file's stat) weigh on the row, so the service built without them runs it too."""

    def __init__(self, key, label, path, connections, metrics, headers=(), paths=None,
                 duties=False):
        self.key, self.label, self.path, self.connections = key, label, path, connections
        self.metrics, self.headers, self.paths, self.duties = metrics, headers, paths, duties


def loadRows():
    small = [f"/netinstall/small/file-{i:04d}.rpm" for i in range(SMALL_FILES)]
    rows = []
    for c in (1, 16, 256):
        rows.append(LoadRow(f"boot-{c}", f"boot query, keep-alive, {c} conn", BOOT_PATH, c,
                            ("req/s", "p99 ms"), duties=True))
    for c in (16, 256):
        rows.append(LoadRow(f"small-{c}", f"4 KiB files (random of 1,000), {c} conn", small[0],
                            c, ("req/s",), paths=small, duties=True))
    rows.append(LoadRow("listing-16", "1,000-entry listing, 16 conn", "/netinstall/listing/", 16,
                        ("req/s",)))
    for name in ("100MiB", "1GiB"):
        for c in (1, 16):
            clients = "1 client" if c == 1 else f"{c} clients"
            rows.append(LoadRow(f"download-{name}-{c}", f"{name} download, {clients}",
                                f"/netinstall/large/{name}.img", c, ("MB/s",)))
    rows.append(LoadRow("close-16", "new connection per request (boot query), 16 clients",
                        BOOT_PATH, 16, ("req/s",), headers=("Connection: close",),
                        duties=True))
    return rows


def runWrk(port, row, tmp):
    env = dict(os.environ)
    if row.paths:
        pathFile = os.path.join(tmp, f"{row.key}.paths")
        with open(pathFile, "w") as f:
            f.write("\n".join(row.paths) + "\n")
        env["BENCH_PATH_FILE"] = pathFile
    script = os.path.join(tmp, "report.lua")
    command = ["wrk", "-t", str(min(row.connections, CORES)), "-c", str(row.connections),
               "-d", f"{max(1, round(SECONDS))}s", "--timeout", "60s", "--latency", "-s", script]
    for header in row.headers:
        command += ["-H", header]
    command.append(f"http://127.0.0.1:{port}{row.path}")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(command, env=env, capture_output=True, text=True,
                         timeout=SECONDS + 120).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    match = re.search(r"^RESULT (.*)$", out, re.M)
    if not match:
        raise RuntimeError(f"wrk printed no result:\n{out}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in match.group(1).split())}
    seconds = r["duration_us"] / 1e6
    values = {"req/s": r["requests"] / seconds, "p99 ms": r["p99_us"] / 1000,
              "MB/s": r["bytes"] / seconds / 1e6, "requests": r["requests"],
              # wrk's own CPU time per second of its run: how many cores it kept busy itself
              "wrk cores": (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
              / seconds}
    errors = {k: r[k] for k in ("connect", "read", "write", "status", "timeout") if r[k]}
    return values, errors
