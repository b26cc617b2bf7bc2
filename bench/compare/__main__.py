"""Drives the service, nginx, h2o and lighttpd with the same workloads on the same files; one table.

Started by ../compare_servers.sh (`make bench`), which builds the binary and the rack client
first. Standard library only. Subcommands: `run` (the whole comparison), `free-port`,
`probe-latency` and `probe-count` (a helper process that times fresh boot queries, for a time or
a number of them, while the main process holds slow, stalled or pipelining clients).
"""

import argparse
import datetime
import os
import resource
import signal
import subprocess
import sys
import tempfile

from cost import COST_ROWS, CostWatch
from fixtures import makeFixtures, warmPageCache
from http_exchange import fetchStatus
from load_rows import WRK_SCRIPT, loadRows, runWrk
from metrics_rows import metricsRows
from pipeline_row import pipelineRow
from rack_row import rackBoot, writeRackPlan
from report import formatValue, reportText
from servers import Server, freePort, h2oServer, lighttpdServer, nginxServer
from stalled_rows import STALLED_ROWS, stalledRow
from waiting_rows import probeLatency, waitingRows
from workload import PASSES, PERF, ROW_FILTER, wanted


def stopOnSignal(signum, frame):
    raise KeyboardInterrupt


def recordPids(servers, path, *others):
    """Lets the calling script stop what is still running should this process die."""
    with open(path, "w") as f:
        f.writelines(f"{s.process.pid}\n" for s in servers.values() if s.running())
        f.writelines(f"{pid}\n" for pid in others if pid)


def add(results, key, name, value):
    results.setdefault(key, {}).setdefault(name, []).append(value)


def measureLoadRows(servers, tmp, pidsFile, results, marks):
    for row in loadRows():
        if not wanted(row.key):
            continue
        for passNo in range(PASSES):
            for name, server in servers.items():
                status = fetchStatus(server.port, row.path, "Range: bytes=0-0\r\n")
                watch = CostWatch(server, tmp) if PERF and row.key in COST_ROWS else None
                try:
                    if watch:
                        recordPids(servers, pidsFile, watch.pid())
                    values, errors = runWrk(server.port, row, tmp)
                finally:
                    cost = watch and watch.stop()
                    if watch:
                        recordPids(servers, pidsFile)
                if status is None or not 200 <= status < 400:
                    errors["check"] = status
                for metric in row.metrics:
                    add(results, (row.key, metric), name, values[metric])
                if cost:
                    requests = max(values["requests"], 1)
                    cost["cpu-us"] = cost.pop("cpu-s") * 1e6
                    for figure, total in cost.items():
                        add(results, (row.key, "cost " + figure), name,
                            None if total is None else total / requests)
                    add(results, (row.key, "cost wrk-cores"), name, values["wrk cores"])
                if errors:
                    marks.setdefault(row.key, {}).setdefault(name, []).append(errors)
                print(f"{row.key:>20} pass {passNo + 1} {name:>8}: "
                      + ", ".join(f"{formatValue(values[m])} {m}" for m in row.metrics)
                      + (f"  ERRORS {errors}" if errors else ""), flush=True)


def measureMetrics(plain, counted, metricsPort, tmp, results, marks):
    """The metrics row pair: the service without and with its metrics page, the latter started
    for these rows only."""
    for passNo in range(PASSES):
        values, errors = metricsRows(plain, counted, metricsPort, tmp)
        for key, value in values.items():
            add(results, (key, None), "service", value)
            if errors:
                marks.setdefault(key, {}).setdefault("service", []).append(errors)
        print(f"{'metrics':>20} pass {passNo + 1} {'service':>8}: "
              + ", ".join(f"{k} {formatValue(v)} req/s" for k, v in values.items())
              + (f"  ERRORS {errors}" if errors else ""), flush=True)


def measureRestarted(servers, pidsFile, key, measure, results, marks, notes):
    """Rows measured on a freshly started server each: `measure(server)` gives values by key,
    notes, and the keys of the values made doubtful by them."""
    for passNo in range(PASSES):
        for name, server in servers.items():
            # A fresh process each time: memory kept from earlier rows would hide the growth.
            server.stop()
            server.start()
            recordPids(servers, pidsFile)
            try:
                values, found, flagged = measure(server)
            except OSError as e:
                values, found, flagged = {}, [f"stopped by an error: {e}"], set()
            for valueKey, value in values.items():
                add(results, (valueKey, None), name, value)
            for valueKey in flagged:
                marks.setdefault(valueKey, {}).setdefault(name, []).append(found)
            notes.setdefault(name, []).extend(found)
            print(f"{key:>20} pass {passNo + 1} {name:>8}: "
                  + ", ".join(f"{k} {formatValue(v)}" for k, v in values.items())
                  + (f"  ({'; '.join(found)})" if found else ""), flush=True)


def measureRack(servers, client, plan, results, marks):
    for passNo in range(PASSES):
        for name, server in servers.items():
            values, errors = rackBoot(client, server.port, plan)
            for key, value in values.items():
                add(results, (key, None), name, value)
                if errors:
                    marks.setdefault(key, {}).setdefault(name, []).append(errors)
            print(f"{'rack':>20} pass {passNo + 1} {name:>8}: "
                  + ", ".join(f"{k} {formatValue(v)} s" for k, v in values.items())
                  + (f"  ERRORS {errors}" if errors else ""), flush=True)


def run(args):
    signal.signal(signal.SIGTERM, stopOnSignal)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    makeFixtures(args.fixtures)
    warmPageCache(args.fixtures)
    loadBefore = os.getloadavg()
    started = datetime.datetime.now()
    tmp = tempfile.mkdtemp(prefix="bench-servers-")
    with open(os.path.join(tmp, "report.lua"), "w") as f:
        f.write(WRK_SCRIPT)
    serviceLog = os.path.join(args.work, "service.log")
    open(serviceLog, "w").close()
    # Order of each row: the peers, then the service.
    servers = {
        "nginx": nginxServer(tmp, args.fixtures),
        "h2o": h2oServer(tmp, args.fixtures),
        "lighttpd": lighttpdServer(tmp, args.fixtures),
        "service": Server("service", [args.binary], args.port, serviceLog),
    }
    results, marks, notes = {}, {}, {}
    try:
        for server in servers.values():
            server.start()
            recordPids(servers, args.pids_file)
        measureLoadRows(servers, tmp, args.pids_file, results, marks)
        if wanted("metrics"):
            counted = Server("service with metrics", [args.metrics_binary],
                             args.metrics_binary_port, serviceLog)
            try:
                counted.start()
                recordPids(servers, args.pids_file, counted.process.pid)
                measureMetrics(servers["service"], counted, args.metrics_port, tmp, results,
                               marks)
            finally:
                counted.stop()
                recordPids(servers, args.pids_file)
        probe = [sys.executable, os.path.dirname(os.path.abspath(__file__)), "probe-latency"]
        if wanted("waiting"):
            measureRestarted(servers, args.pids_file, "waiting",
                             lambda server: waitingRows(server, probe), results, marks, notes)
        if wanted("pipeline"):
            probeCount = probe[:-1] + ["probe-count"]
            measureRestarted(servers, args.pids_file, "pipeline",
                             lambda server: pipelineRow(server, probeCount), results, marks,
                             notes)
        for row in STALLED_ROWS:
            if wanted(row.key):
                measureRestarted(servers, args.pids_file, row.key,
                                 lambda server: stalledRow(server, row, probe), results, marks,
                                 notes)
        if wanted("rack"):
            plan = os.path.join(tmp, "rack.plan")
            writeRackPlan(args.fixtures, plan)
            measureRack(servers, args.rack_client, plan, results, marks)
    finally:
        for server in servers.values():
            server.stop()
        recordPids(servers, args.pids_file)
        subprocess.run(["rm", "-rf", tmp])

    report = reportText(started, loadBefore, list(servers), results, marks, notes)
    print("\n" + report)
    os.makedirs(args.results, exist_ok=True)
    # A run of some rows only never replaces the day's full table.
    only = f"-only-{ROW_FILTER.replace(',', '-')}" if ROW_FILTER else ""
    path = os.path.join(args.results, f"{started:%Y-%m-%d}{only}.md")
    with open(path, "w") as f:
        f.write(report)
    print(f"written to {path}; service log in {serviceLog}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("free-port")
    p.add_argument("preferred", type=int)
    p = sub.add_parser("probe-latency")
    p.add_argument("port", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("interval", type=float)
    p = sub.add_parser("probe-count")
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p.add_argument("interval", type=float)
    p = sub.add_parser("run")
    for name in ("binary", "metrics-binary", "rack-client", "fixtures", "work", "pids-file",
                 "results"):
        p.add_argument("--" + name, required=True)
    for name in ("port", "metrics-binary-port", "metrics-port"):
        p.add_argument("--" + name, type=int, required=True)
    args = parser.parse_args()
    if args.command == "free-port":
        print(freePort(args.preferred))
    elif args.command == "probe-latency":
        probeLatency(args.port, args.seconds, args.interval)
    elif args.command == "probe-count":
        probeLatency(args.port, 0, args.interval, args.count)
    else:
        try:
            run(args)
        except KeyboardInterrupt:
            print("interrupted; every server stopped", file=sys.stderr)
            sys.exit(130)


if __name__ == "__main__":
    main()
