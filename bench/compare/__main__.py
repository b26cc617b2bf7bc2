"""Drives the service and two sets of nginx, h2o and lighttpd (as fast as they go, and with the
service's duties) with the same workloads on the same files, in rounds; one table. Beside them,
in the boot-query rows, the service built with install-once on. The servers run on cores of
their own and every load client on the others.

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
import statistics
import subprocess
import sys
import tempfile

from cost import COST_RATE, COST_ROWS, CostWatch
from fixtures import makeFixtures, warmPageCache
from http_exchange import fetchStatus
from load_rows import WRK_SCRIPT, loadRows, runH2load, runLoad, runWrk
from metrics_rows import metricsRows
from pipeline_row import pipelineRow
from rack_row import rackBoot, writeRackPlan
from report import formatValue, reportText
from servers import DUTIES, FAST, INSTALL_ONCE, Server, freePort, peerSets
from stalled_rows import STALLED_ROWS, stalledRow
from waiting_rows import probeLatency, waitingRows
from workload import (CLIENT_BOUND_GAIN, CLIENT_CPUS, HOLDING_PEERS, RACK_SIZES, ROUNDS,
                      ROW_FILTER, roundOrder, wanted)


def stopOnSignal(signum, frame):
    raise KeyboardInterrupt


def recordPids(servers, path, *others):
    """Lets the calling script stop what is still running should this process die."""
    with open(path, "w") as f:
        f.writelines(f"{s.process.pid}\n" for s in servers.values() if s.running())
        f.writelines(f"{pid}\n" for pid in others if pid)


def add(results, key, name, value):
    results.setdefault(key, {}).setdefault(name, []).append(value)


def comparedNames(servers):
    """Both sets of peers and the service: the servers of every row."""
    return [name for name in servers if name != INSTALL_ONCE]


def loadNames(servers, row):
    """A load row's servers: the compared ones, and the service with install-once on in the
    boot-query rows."""
    extra = [INSTALL_ONCE] if row.boot and INSTALL_ONCE in servers else []
    return comparedNames(servers) + extra


def measureOnce(server, row, tmp, pidsFile, servers, args, watched):
    """One measurement of `row` against `server`: values, errors, and the server's cost when
    `watched`."""
    watch = CostWatch(server, tmp) if watched else None
    try:
        if watch:
            recordPids(servers, pidsFile, watch.pid())
        if row.key.startswith("cost-"):
            values, errors = runH2load(server.port, row, tmp, rate=COST_RATE)
        else:
            values, errors = runLoad(server.port, row, tmp, downloadClient=args.download_client)
    finally:
        cost = watch and watch.stop()
        if watch:
            recordPids(servers, pidsFile)
    return values, errors, cost


def addCost(results, key, name, values, cost):
    requests = max(values["requests"], 1)
    cost["cpu-us"] = cost["cpu-s"] * 1e6
    for figure in ("syscalls", "cpu-us", "switches"):
        total = cost[figure]
        add(results, (key, "cost " + figure), name, None if total is None else total / requests)
    if values["bytes"]:
        add(results, (key, "cost cpu-ms-per-gb"), name, cost["cpu-s"] * 1e3 / (values["bytes"] / 1e9))


def measureRow(row, servers, tmp, args, results, marks):
    watched = row.key.startswith("cost-") or row.client == "download"
    for roundNo in range(ROUNDS):
        for name in roundOrder(loadNames(servers, row), roundNo):
            server = servers[name]
            status = fetchStatus(server.port, row.path, "Range: bytes=0-0\r\n")
            values, errors, cost = measureOnce(server, row, tmp, args.pids_file, servers, args,
                                               watched)
            if status is None or not 200 <= status < 400:
                errors["check"] = status
            for metric in row.metrics + ("client cores",):
                add(results, (row.key, metric), name, values[metric])
            if cost:
                addCost(results, row.key, name, values, cost)
            if errors:
                marks.setdefault(row.key, {}).setdefault(name, []).append(errors)
            print(f"{row.key:>28} round {roundNo + 1} {name:>24}: "
                  + ", ".join(f"{formatValue(values[m])} {m}" for m in row.metrics)
                  + f", client {values['client cores']:.2f} cores"
                  + (f"  ERRORS {errors}" if errors else ""), flush=True)


def checkClient(row, servers, tmp, args, results):
    """The best peer's row once more with twice the client threads: the gain, kept under
    (row.key, "client gain"). Rows whose client cannot have more threads are not checked."""
    metric = row.metrics[0]
    if row.client == "download" or row.clientThreads(2) == row.clientThreads():
        return
    cells = results.get((row.key, metric), {})
    peers = [n for n in comparedNames(servers) if n != "service" and cells.get(n)]
    if not peers:
        return
    median = {n: statistics.median(v for v in cells[n] if v is not None) for n in peers}
    best = max(peers, key=median.get)
    runner = runH2load if row.client == "h2load" else runWrk
    values, _ = runner(servers[best].port, row, tmp, 2)
    gain = values[metric] / median[best] - 1
    results[(row.key, "client gain")] = {best: [gain]}
    print(f"{row.key:>28} check {best:>24}: twice the client threads, {values[metric]:.0f} "
          f"{metric} ({gain * 100:+.1f} %)" + (" CLIENT-BOUND" if gain > CLIENT_BOUND_GAIN else ""),
          flush=True)


def measureLoadRows(servers, tmp, args, results, marks):
    for row in loadRows() + COST_ROWS:
        if not wanted(row.key):
            continue
        measureRow(row, servers, tmp, args, results, marks)
        if not row.key.startswith("cost-"):
            checkClient(row, servers, tmp, args, results)


def measureMetrics(plain, counted, metricsPort, tmp, results, marks):
    """The metrics row pair: the service without and with its metrics page, the latter started
    for these rows only."""
    for roundNo in range(ROUNDS):
        # Every second round the counting build goes first.
        values, errors = metricsRows(plain, counted, metricsPort, tmp, roundNo % 2 == 1)
        for key, value in values.items():
            add(results, (key, None), "service", value)
            if errors:
                marks.setdefault(key, {}).setdefault("service", []).append(errors)
        print(f"{'metrics':>20} round {roundNo + 1} {'service':>15}: "
              + ", ".join(f"{k} {formatValue(v)} req/s" for k, v in values.items())
              + (f"  ERRORS {errors}" if errors else ""), flush=True)


def measureRestarted(servers, names, pidsFile, key, measure, results, marks, notes):
    """Rows measured on a freshly started server each (of `names`): `measure(server)` gives
    values by key, notes, and the keys of the values made doubtful by them."""
    for roundNo in range(ROUNDS):
        for name in roundOrder(names, roundNo):
            server = servers[name]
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
            print(f"{key:>20} round {roundNo + 1} {name:>15}: "
                  + ", ".join(f"{k} {formatValue(v)}" for k, v in values.items())
                  + (f"  ({'; '.join(found)})" if found else ""), flush=True)


def measureRack(servers, client, plan, machines, results, marks):
    for roundNo in range(ROUNDS):
        for name in roundOrder(comparedNames(servers), roundNo):
            values, errors = rackBoot(client, servers[name].port, plan, machines)
            for key, value in values.items():
                add(results, (key, None), name, value)
                if errors:
                    marks.setdefault(key, {}).setdefault(name, []).append(errors)
            print(f"{'rack ' + str(machines):>20} round {roundNo + 1} {name:>15}: "
                  + ", ".join(f"{k} {formatValue(v)} s" for k, v in values.items())
                  + (f"  ERRORS {errors}" if errors else ""), flush=True)


def holdingNames(sets):
    """The servers of the rows that hold thousands of connections: BENCH_HOLDING_PEERS's set(s)
    of peers, and the service."""
    chosen = {"fast": [FAST], "duties": [DUTIES], "all": [FAST, DUTIES]}.get(HOLDING_PEERS)
    if chosen is None:
        raise SystemExit(f"BENCH_HOLDING_PEERS={HOLDING_PEERS}: fast, duties or all")
    return [name for label in chosen for name in sets[label]] + ["service"]


def measureMetricsPair(servers, args, tmp, serviceLog, results, marks):
    counted = Server("service with metrics", [args.metrics_binary], args.metrics_binary_port,
                     serviceLog)
    try:
        counted.start()
        recordPids(servers, args.pids_file, counted.process.pid)
        measureMetrics(servers["service"], counted, args.metrics_port, tmp, results, marks)
    finally:
        counted.stop()
        recordPids(servers, args.pids_file)


def measureAll(servers, sets, args, tmp, serviceLog, found):
    """Every wanted row, in the order of the table's groups; `found` = (results, marks, notes)."""
    results, marks, notes = found
    measureLoadRows(servers, tmp, args, results, marks)
    if wanted("metrics"):
        measureMetricsPair(servers, args, tmp, serviceLog, results, marks)
    probe = [sys.executable, os.path.dirname(os.path.abspath(__file__)), "probe-latency"]
    holding = holdingNames(sets)
    if wanted("waiting"):
        measureRestarted(servers, holding, args.pids_file, "waiting",
                         lambda server: waitingRows(server, probe), *found)
    if wanted("pipeline"):
        probeCount = probe[:-1] + ["probe-count"]
        measureRestarted(servers, comparedNames(servers), args.pids_file, "pipeline",
                         lambda server: pipelineRow(server, probeCount), *found)
    for row in STALLED_ROWS:
        if wanted(row.key):
            measureRestarted(servers, holding, args.pids_file, row.key,
                             lambda server: stalledRow(server, row, probe), *found)
    if wanted("rack"):
        for machines in RACK_SIZES:
            plan = os.path.join(tmp, f"rack-{machines}.plan")
            writeRackPlan(plan, machines, args.fixtures)
            measureRack(servers, args.rack_client, plan, machines, results, marks)


def run(args):
    signal.signal(signal.SIGTERM, stopOnSignal)
    # Every load client, held connection and probe runs from here or its children: all on the
    # clients' cores (the servers are started on theirs).
    os.sched_setaffinity(0, CLIENT_CPUS)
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
    # The table's columns, and the order of the first round: both sets of peers, the service.
    peers = peerSets(tmp, args.fixtures)
    sets = {label: list(byName) for label, byName in peers.items()}
    servers = {name: server for byName in peers.values() for name, server in byName.items()}
    servers["service"] = Server("service", [args.binary], args.port, serviceLog)
    # Started only when a row it runs in is wanted; it logs to the service's log.
    if any(row.boot and wanted(row.key) for row in loadRows()):
        servers[INSTALL_ONCE] = Server(INSTALL_ONCE, [args.install_once_binary],
                                       args.install_once_port, serviceLog)
    results, marks, notes = {}, {}, {}
    try:
        for server in servers.values():
            server.start()
            recordPids(servers, args.pids_file)
        measureAll(servers, sets, args, tmp, serviceLog, (results, marks, notes))
    finally:
        for server in servers.values():
            server.stop()
            lines = server.accessLines()
            if lines is not None:
                notes.setdefault(server.name, []).append(f"access log: {lines:,} lines")
        recordPids(servers, args.pids_file)
        subprocess.run(["rm", "-rf", tmp])

    report = reportText(started, loadBefore, sets, results, marks, notes)
    print("\n" + report)
    os.makedirs(args.results, exist_ok=True)
    # A run of some rows only never replaces the day's full table.
    only = f"-only-{ROW_FILTER.replace(',', '-')}" if ROW_FILTER else ""
    # A second run on the same day is kept beside the first, never over it.
    path = os.path.join(args.results, f"{started:%Y-%m-%d}{only}.md")
    again = 2
    while os.path.exists(path):
        path = os.path.join(args.results, f"{started:%Y-%m-%d}{only}-{again}.md")
        again += 1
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
    for name in ("binary", "metrics-binary", "install-once-binary", "rack-client",
                 "download-client", "fixtures", "work", "pids-file", "results"):
        p.add_argument("--" + name, required=True)
    for name in ("port", "metrics-binary-port", "metrics-port", "install-once-port"):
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
