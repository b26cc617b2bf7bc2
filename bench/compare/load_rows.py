"""Throughput and latency rows, driven by wrk."""

import os
import re
import resource
import subprocess

from workload import BOOT_PATH, CLIENT_THREADS, SECONDS, SMALL_FILES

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
    """`boot`: a boot-query row, which the service with install-once on runs too. `client`: the
    load tool ("wrk", "h2load", or "download", the client reading 1 MiB a call); `threads` its
    threads (None: one per client core, at most one per connection)."""

    def __init__(self, key, label, path, connections, metrics, headers=(), paths=None,
                 boot=False, client="wrk", threads=None):
        self.key, self.label, self.path, self.connections = key, label, path, connections
        self.metrics, self.headers, self.paths, self.boot = metrics, headers, paths, boot
        self.client, self.threads = client, threads

    def clientThreads(self, factor=1):
        if self.client == "download":
            return self.connections  # a thread per connection, always
        return min(self.connections, (self.threads or CLIENT_THREADS) * factor)


def smallPaths():
    return [f"/netinstall/small/file-{i:04d}.rpm" for i in range(SMALL_FILES)]


def loadRows():
    small = smallPaths()
    rows = []
    for c in (1, 16, 256):
        rows.append(LoadRow(f"boot-{c}", f"boot query, keep-alive, {c} conn (wrk)", BOOT_PATH, c,
                            ("req/s", "p99 ms"), boot=True))
    for c in (16, 256):
        rows.append(LoadRow(f"boot-{c}-h2load", f"boot query, keep-alive, {c} conn (h2load)",
                            BOOT_PATH, c, ("req/s",), boot=True, client="h2load"))
    rows.append(LoadRow("boot-16-one-thread", "boot query, 16 conn, one client thread (wrk)",
                        BOOT_PATH, 16, ("req/s",), boot=True, threads=1))
    for c in (16, 256):
        rows.append(LoadRow(f"small-{c}", f"4 KiB files (random of 1,000), {c} conn (wrk)",
                            small[0], c, ("req/s",), paths=small))
        rows.append(LoadRow(f"small-{c}-h2load", f"4 KiB files (1,000 in turn), {c} conn (h2load)",
                            small[0], c, ("req/s",), paths=small, client="h2load"))
    rows.append(LoadRow("small-16-one-thread", "4 KiB files, 16 conn, one client thread (wrk)",
                        small[0], 16, ("req/s",), paths=small, threads=1))
    rows.append(LoadRow("listing-16", "1,000-entry listing, 16 conn", "/netinstall/listing/", 16,
                        ("req/s",)))
    for name in ("100MiB", "1GiB"):
        for c in (1, 16):
            clients = "1 client" if c == 1 else f"{c} clients"
            for client, tool in (("download", "1 MiB reads"), ("wrk", "wrk")):
                rows.append(LoadRow(f"download-{name}-{c}-{client}",
                                    f"{name} download, {clients} ({tool})",
                                    f"/netinstall/large/{name}.img", c, ("MB/s",),
                                    client=client))
    rows.append(LoadRow("close-16", "new connection per request (boot query), 16 clients",
                        BOOT_PATH, 16, ("req/s",), headers=("Connection: close",), boot=True))
    return rows


def childCpu(before, after):
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def runClient(command, env=None, timeout=None):
    """The command's standard output, and the CPU seconds it used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(command, env=env, capture_output=True, text=True,
                         timeout=timeout or SECONDS + 120).stdout
    return out, childCpu(before, resource.getrusage(resource.RUSAGE_CHILDREN))


def runLoad(port, row, tmp, factor=1, downloadClient=None):
    """{"req/s", "p99 ms", "MB/s", "requests", "bytes", "client cores"} and errors."""
    if row.client == "h2load":
        return runH2load(port, row, tmp, factor)
    if row.client == "download":
        return runDownloads(port, row, downloadClient)
    return runWrk(port, row, tmp, factor)


def pathFile(row, tmp):
    path = os.path.join(tmp, f"{row.key}.paths")
    with open(path, "w") as f:
        f.write("\n".join(row.paths) + "\n")
    return path


def runWrk(port, row, tmp, factor=1):
    env = dict(os.environ)
    if row.paths:
        env["BENCH_PATH_FILE"] = pathFile(row, tmp)
    script = os.path.join(tmp, "report.lua")
    command = ["wrk", "-t", str(row.clientThreads(factor)), "-c", str(row.connections),
               "-d", f"{max(1, round(SECONDS))}s", "--timeout", "60s", "--latency", "-s", script]
    for header in row.headers:
        command += ["-H", header]
    command.append(f"http://127.0.0.1:{port}{row.path}")
    out, cpu = runClient(command, env)
    match = re.search(r"^RESULT (.*)$", out, re.M)
    if not match:
        raise RuntimeError(f"wrk printed no result:\n{out}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in match.group(1).split())}
    seconds = r["duration_us"] / 1e6
    values = {"req/s": r["requests"] / seconds, "p99 ms": r["p99_us"] / 1000,
              "MB/s": r["bytes"] / seconds / 1e6, "requests": r["requests"], "bytes": r["bytes"],
              # the client's own CPU time per second of its run: how many cores it kept busy
              "client cores": cpu / seconds}
    errors = {k: r[k] for k in ("connect", "read", "write", "status", "timeout") if r[k]}
    return values, errors


def runH2load(port, row, tmp, factor=1, rate=None):
    """h2load over HTTP/1.1; `rate`: requests a second per connection (an offered load)."""
    command = ["h2load", "--h1", "-c", str(row.connections), "-t", str(row.clientThreads(factor)),
               "-D", str(max(1, round(SECONDS)))]
    for header in row.headers:
        command += ["-H", header]
    if rate:
        command += ["--rps", str(rate)]
    if row.paths:
        with open(pathFile(row, tmp)) as f:
            urls = [f"http://127.0.0.1:{port}{line.strip()}" for line in f if line.strip()]
        with open(os.path.join(tmp, f"{row.key}.urls"), "w") as f:
            f.write("\n".join(urls) + "\n")
        command += ["-i", os.path.join(tmp, f"{row.key}.urls")]
    else:
        command.append(f"http://127.0.0.1:{port}{row.path}")
    out, cpu = runClient(command)
    finished = re.search(r"^finished in ([\d.]+)s, ([\d.]+) req/s", out, re.M)
    counts = re.search(r"^requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, "
                       r"(\d+) failed, (\d+) errored, (\d+) timeout", out, re.M)
    codes = re.search(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out, re.M)
    if not (finished and counts and codes):
        raise RuntimeError(f"h2load printed no result:\n{out}")
    seconds = float(finished.group(1))
    done = int(codes.group(1)) + int(codes.group(2))
    values = {"req/s": done / seconds, "requests": done, "bytes": 0, "p99 ms": None,
              "MB/s": None, "client cores": cpu / seconds}
    errors = {name: int(counts.group(i)) for i, name in ((4, "failed"), (5, "errored"),
                                                         (6, "timeout")) if int(counts.group(i))}
    outside = int(codes.group(3)) + int(codes.group(4))
    if outside:
        errors["status"] = outside
    return values, errors


def runDownloads(port, row, client):
    command = [client, str(port), row.path, str(row.connections), str(max(1, round(SECONDS)))]
    out, _ = runClient(command)
    match = re.search(r"^RESULT (.*)$", out, re.M)
    if not match:
        raise RuntimeError(f"the download client printed no result:\n{out}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in match.group(1).split())}
    seconds = r["duration_us"] / 1e6
    values = {"req/s": r["requests"] / seconds, "p99 ms": None, "MB/s": r["bytes"] / seconds / 1e6,
              "requests": r["requests"], "bytes": r["bytes"],
              "client cores": r["cpu_us"] / 1e6 / seconds}
    errors = {"errors": r["errors"]} if r["errors"] else {}
    return values, errors
