#!/usr/bin/env python3
"""Drives the uring_pass prototype: its ways alternated round by round in one run, at 16 and
256 connections, for the boot row and the 4 KiB row; prints requests/s, CPU and system calls
per request as medians with their spread. Loopback only.

    python3 bench/uring_pass/run.py --binary B --fixtures DIR [--rounds 5] [--seconds 5]
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import tempfile
import time

WAYS = ("epoll", "uring", "uring-sync-check")
PORT = 18440
TICKS = os.sysconf("SC_CLK_TCK")

# wrk: one of the 1,000 small files at random per request.
PATHS_SCRIPT = r"""
local paths = {}
for i = 0, 999 do paths[#paths + 1] = string.format("/netinstall/small/file-%04d.rpm", i) end
request = function() return wrk.format(nil, paths[math.random(#paths)]) end
"""


def cpuSeconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def waitForPort(port, path):
    for _ in range(100):
        url = f"http://127.0.0.1:{port}{path}"
        if subprocess.run(["curl", "-s", "-f", "-m", "5", "-o", "/dev/null", url]).returncode == 0:
            return
        time.sleep(0.05)
    raise RuntimeError("the prototype did not start")


def measure(args, way, row, connections, script):
    server = subprocess.Popen([args.binary, "--way", way, "--row", row, "--port", str(PORT),
                               "--fixtures", args.fixtures], stderr=subprocess.DEVNULL)
    try:
        counts = os.path.join(os.path.dirname(script), "perf.out")
        perf = subprocess.Popen(["perf", "stat", "-x", ";", "-o", counts, "-e",
                                 "raw_syscalls:sys_enter,context-switches", "-p", str(server.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        before = cpuSeconds(server.pid)
        path = "/netinstall/small/file-0000.rpm" if row == "small" else "/v1/boot/52:54:00:12:34:56"
        waitForPort(PORT, path)
        command = ["wrk", "-t", "2", "-c", str(connections), "-d", f"{args.seconds}s"]
        if row == "small":
            command += ["-s", script]
        out = subprocess.run(command + [f"http://127.0.0.1:{PORT}{path}"], capture_output=True,
                             text=True).stdout
        cpu = cpuSeconds(server.pid) - before
        perf.send_signal(signal.SIGINT)
        perf.wait()
    finally:
        server.terminate()
        server.wait()
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    seconds = float(re.search(r"requests in ([\d.]+)s", out).group(1))
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"errors:\n{out}")
    values = {"req/s": requests / seconds, "CPU µs/req": cpu * 1e6 / requests}
    for line in open(counts):
        parts = line.split(";")
        if len(parts) > 2 and parts[0].replace(".", "").isdigit():
            name = "syscalls/req" if "sys_enter" in parts[2] else "switches/req"
            values[name] = float(parts[0]) / requests
    return values


def spread(values):
    m = statistics.median(values)
    return (max(values) - min(values)) / m if m else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--ways", default=",".join(WAYS))
    parser.add_argument("--rows", default="boot,small")
    parser.add_argument("--connections", default="16,256")
    args = parser.parse_args()
    ways = args.ways.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "paths.lua")
        with open(script, "w") as f:
            f.write(PATHS_SCRIPT)
        for row in args.rows.split(","):
            for connections in map(int, args.connections.split(",")):
                got = {w: [] for w in ways}
                for r in range(args.rounds):
                    order = ways[r % len(ways):] + ways[:r % len(ways)]  # who goes first turns
                    for way in order:
                        got[way].append(measure(args, way, row, connections, script))
                        print(f"# {row}-{connections} round {r + 1} {way}: "
                              f"{got[way][-1]['req/s']:.0f} req/s", flush=True)
                report(row, connections, got)


def report(row, connections, got):
    print(f"\n{row}, {connections} connections (median, spread)")
    for way, runs in got.items():
        cells = []
        for key in ("req/s", "CPU µs/req", "syscalls/req", "switches/req"):
            values = [r[key] for r in runs if key in r]
            if values:
                cells.append(f"{key} {statistics.median(values):.2f} ({spread(values):.0%})")
        print(f"  {way:>17}: " + ", ".join(cells))
    base = statistics.median(r["req/s"] for r in got[next(iter(got))])
    for way, runs in got.items():
        ratios = sorted(r["req/s"] for r in runs)
        print(f"  {way:>17} / first: {statistics.median(ratios) / base:.2f}x")
    print(flush=True)


if __name__ == "__main__":
    main()
