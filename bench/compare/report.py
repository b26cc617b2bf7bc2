"""The table: medians of the rounds and their spread, the ratio to the best peer of each set,
and the run's setting."""

import os
import platform
import statistics
import subprocess

from cost import COST_FIGURES, COST_ROWS
from load_rows import loadRows
from metrics_rows import METRICS_ROWS
from pipeline_row import PIPELINE_ROWS
from rack_row import RACK_ROWS
from servers import INSTALL_ONCE
from stalled_rows import STALLED_ROWS
from workload import (CLIENT_BOUND_GAIN, CLIENT_CPUS, HOLDING_PEERS, IDLE_CONNECTIONS, ROUNDS,
                      SECONDS, SERVER_CPUS, SLOW_BYTE_INTERVAL, SLOW_CLIENTS, SLOW_SECONDS,
                      UNFINISHED_CLIENTS, cpuText, roundOrder)


# The rows measured outside the peers' loop: key, label, unit, whether higher is better
OTHER_ROWS = METRICS_ROWS + [
    ("idle", f"{IDLE_CONNECTIONS:,} idle keep-alive conn, RSS each", "KB", False),
    ("slow-rss", f"{SLOW_CLIENTS:,} slow-header clients (+{IDLE_CONNECTIONS:,} idle), RSS each",
     "KB", False),
    ("slow-p99", "  fresh boot query meanwhile, p99", "ms", False),
    ("unfinished", f"{UNFINISHED_CLIENTS} unfinished 1 MB heads, RSS per byte held", "B/B", False),
]
for stalled in STALLED_ROWS:
    OTHER_ROWS += [
        (stalled.key + "-rss", stalled.label + ", RSS each", "KB", False),
        (stalled.key + "-threads", "  server threads meanwhile", "threads", False),
        (stalled.key + "-p99", "  fresh boot query meanwhile, p99", "ms", False),
    ]
OTHER_ROWS += PIPELINE_ROWS + RACK_ROWS


def formatValue(v):
    if v is None:
        return "n/a"
    if v >= 10000:
        return f"{v / 1000:.1f}k"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def figures(cells):
    """Each server's figures from the rounds that gave one."""
    return {n: [v for v in values if v is not None] for n, values in cells.items()}


def medians(cells):
    """The median of each server's rounds; None where no round gave a figure."""
    return {n: statistics.median(v) if v else None for n, v in figures(cells).items()}


def spreadText(values):
    """How far the rounds lie apart: (highest - lowest) / median, or the range itself where the
    median is not above 0 (memory growth can be nothing). Blank for a single figure."""
    if len(values) < 2:
        return ""
    low, high, middle = min(values), max(values), statistics.median(values)
    if middle > 0:
        return f" ({(high - low) / middle * 100:.0f}%)"
    return f" ({formatValue(low)}–{formatValue(high)})"


def clientText(results, key):
    """The client's own CPU beside the best peer, and what twice its threads gave that peer."""
    gain = results.get((key, "client gain"))
    cores = medians(results.get((key, "client cores"), {}))
    if not cores:
        return ""
    if not gain:
        best = max((n for n in cores if cores[n] is not None), key=cores.get, default=None)
        return f"{cores[best]:.1f} (most)" if best else ""
    (best, (value,)), = gain.items()
    bound = " **client-bound**" if value > CLIENT_BOUND_GAIN else ""
    return f"{cores.get(best) or 0:.1f}; 2× threads {value * 100:+.0f} %{bound}"


def tableLines(results, marks):
    """(label, unit, higher is better, figures per server, mark per server, client) per table
    line."""
    lines = []
    for row in loadRows():
        for metric in row.metrics:
            cells = results.get((row.key, metric))
            if cells:
                label = row.label if metric != "p99 ms" else "  same, p99 latency"
                flagged = {name: " ⚠" for name in marks.get(row.key, {})}
                client = clientText(results, row.key) if metric != "p99 ms" else ""
                lines.append((label, metric.split()[-1], metric != "p99 ms", figures(cells),
                              flagged, client))
    for key, label, unit, higher in OTHER_ROWS:
        cells = results.get((key, None))
        if cells:
            flagged = {name: " ⚠" for name in marks.get(key, {})}
            lines.append((label, unit, higher, figures(cells), flagged, ""))
    return lines


def costText(results, servers):
    """The cost table: per request at the same offered load, and CPU per GB sent."""
    lines = ["| workload | per request | " + " | ".join(servers) + " |",
             "|---|---|" + "---|" * len(servers)]
    for row in COST_ROWS:
        if (row.key, "cost cpu-us") not in results:
            continue
        for n, (figure, unit) in enumerate(COST_FIGURES):
            cells = medians(results.get((row.key, "cost " + figure), {}))
            lines.append(f"| {row.label if n == 0 else ''} | {unit} | "
                         + " | ".join(formatValue(cells.get(s)) for s in servers) + " |")
    for row in loadRows():
        cells = results.get((row.key, "cost cpu-ms-per-gb"))
        if cells:
            cells = medians(cells)
            lines.append(f"| {row.label} | CPU ms per GB sent | "
                         + " | ".join(formatValue(cells.get(s)) for s in servers) + " |")
    if len(lines) == 2:
        return ""
    return ("\nCost (`perf stat` on each server's processes over the measurement, CPU time from "
            "/proc where perf cannot trace; the request rows at the same offered load for every "
            "server, h2load at a fixed rate per connection):\n\n" + "\n".join(lines) + "\n")


def ratioText(cells, peers, higher, name="service"):
    """The median of `name` (the service) divided by the best peer's of `peers`."""
    best = [cells[p] for p in peers if cells.get(p) is not None]
    if not best or cells.get(name) is None:
        return "n/a"
    best = max(best) if higher else min(best)
    return f"{cells[name] / best:.2f}×" if best > 0 else "n/a"


def shownServers(sets, results):
    """The table's server columns: both sets, the service, and the service with install-once
    on when it ran in any row."""
    servers = [name for peers in sets.values() for name in peers] + ["service"]
    ran = any(INSTALL_ONCE in cells for cells in results.values())
    return servers + ([INSTALL_ONCE] if ran else [])


def renderTable(lines, sets, servers):
    # The ratios of each build of the service shown; only peers are ever the best of a set.
    builds = [("service", "service")]
    if INSTALL_ONCE in servers:
        builds.append((INSTALL_ONCE, "install-once"))
    out = ["| workload | unit | " + " | ".join(servers) + " | "
           + " | ".join(f"{short} / best {label}" for _, short in builds for label in sets)
           + " | client cores |",
           "|---|---|" + "---|" * (len(servers) + len(builds) * len(sets) + 1)]
    for label, unit, higher, found, marks, client in lines:
        middle = {n: statistics.median(v) if v else None for n, v in found.items()}
        shown = [formatValue(middle.get(s)) + marks.get(s, "") + spreadText(found.get(s, []))
                 for s in servers]
        ratios = [ratioText(middle, peers, higher, name) for name, _ in builds
                  for peers in sets.values()]
        arrow = "↑" if higher else "↓"
        out.append(f"| {label} | {unit} {arrow} | " + " | ".join(shown + ratios + [client])
                   + " |")
    return "\n".join(out)


def machineText():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) // 1024 // 1024
    return (f"{os.cpu_count()} cores ({model}), {memory} GiB RAM, Linux {platform.release()}; "
            f"servers on cores {cpuText(SERVER_CPUS)}, load clients on {cpuText(CLIENT_CPUS)}")


def versionText():
    def first(command):
        try:
            r = subprocess.run(command, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"
    # The commit that last changed the service's sources, not the benchmark's.
    commit = first(["git", "log", "-1", "--format=%h", "--", "http", "boot", "files", "cmd",
                    "CMakeLists.txt"])
    changed = subprocess.run(["git", "status", "--porcelain", "--", "http", "boot", "files", "cmd"],
                             capture_output=True, text=True).stdout
    if changed:
        commit += " with local changes"
    return (f"service sources at {commit}; {first(['nginx', '-v'])}; "
            f"{first(['h2o', '--version'])}; {first(['lighttpd', '-v'])}; {first(['wrk', '-v'])}; "
            f"{first(['h2load', '--version'])}")


def roundsText(servers):
    return "\n".join(f"- round {n + 1}: " + ", ".join(roundOrder(servers, n))
                     for n in range(ROUNDS))


def installOnceText(servers):
    """What the service with install-once on is, when it ran."""
    if INSTALL_ONCE not in servers:
        return ""
    return f"""
"{INSTALL_ONCE}": the service built with INSTALL_STATE_DIR set to a temporary folder, so each
boot query for a machine with a kickstart also looks for its record file there. It is no peer:
its own ratios have columns of their own ("install-once / best ..."). It runs in the boot-query
rows, last in the order above turned the same way.
"""


def reportText(started, loadBefore, sets, results, marks, notes):
    servers = shownServers(sets, results)
    compared = [name for name in servers if name != INSTALL_ONCE]
    table = renderTable(tableLines(results, marks), sets, servers)
    setsText = "; ".join(f'"{label}" ({", ".join(peers)})' for label, peers in sets.items())
    text = f"""# Server comparison, {started:%Y-%m-%d %H:%M}

Machine: {machineText()}; load average {loadBefore[0]:.1f} before the run, {os.getloadavg()[0]:.1f} after.
Versions: {versionText()}.
Peers in two sets: {setsText}.
"+duties": an access-log line per request, in the server's default format, to a file, and no
stale file status (lighttpd's stat cache off).
Each cell is the median of {ROUNDS} rounds, in brackets their spread ((highest - lowest) / median).
{SECONDS:g} s per load measurement, {SLOW_SECONDS:g} s of slow-header clients (so
{SLOW_SECONDS / SLOW_BYTE_INTERVAL:.0f} bytes sent by each). The servers of a row run in turn, in
this order each round (rows run against fewer servers turn their own list the same way):
{roundsText(compared)}
{installOnceText(servers)}
The waiting and stalled-client rows ran against BENCH_HOLDING_PEERS={HOLDING_PEERS} and the
service. ↑ higher is better, ↓ lower is better; the "service / best ..." columns divide the
service's median by the best median of each set of peers. "client cores": the load client's own
CPU beside the best peer (cores kept busy), and what twice the client's threads gave that peer
once more; a row where that gained more than {CLIENT_BOUND_GAIN * 100:.0f} % is client-bound and
not to be judged. Every peer has as many workers or threads as the service has loops
({len(SERVER_CPUS)}). MB = 10^6 bytes, KB = 1024 bytes.

{table}
{costText(results, servers)}"""
    errors = [f"- ⚠ {key}, {name}: {found}" for key, byName in marks.items()
              for name, found in byName.items()]
    if errors:
        text += ("\nRows with errors (answers outside 2xx/3xx, socket errors, failed check, "
                 "unanswered, failed rack machines):\n")
        text += "\n".join(errors) + "\n"
    remarks = [f"- {name}: {note}" for name, found in notes.items() for note in sorted(set(found))]
    if remarks:
        text += ("\nNotes from the waiting-connection, pipelining and stalled-client rows, and the "
                 "access logs of the \"same duties\" peers:\n"
                 + "\n".join(remarks) + "\n")
    return text
