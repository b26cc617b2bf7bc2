"""The rack rows: for each of RACK_SIZES, that many machines booting at once, each fetching what a
network install fetches, driven by the C++ client rack_boot_client (one thread per machine)."""

import os
import re
import subprocess

from fixtures import rackRepoFiles
from workload import INITRD_PATH, KERNEL_PATH, OS_PATH, RACK_SIZES, rackMacs

RACK_ROWS = [row for machines in RACK_SIZES for row in (
    (f"rack-{machines}-last", f"rack boot ({machines:,} machines at once), last machine done",
     "s", False),
    (f"rack-{machines}-median", "  median machine done", "s", False),
)]

# Two of the repository files are fetched in part: one range (a resumed download), and several
# ranges at once, as dnf asks for pieces of a file. Index in rackRepoFiles() -> ranges.
RANGED = {10: [(65536, 131071)], 19: [(0, 16383), (131072, 262143), (1048576, 1179647)]}


def planLines(fixtures, mac):
    """One machine's steps: <new|keep> <status> <body bytes> <path> [<ranges>]."""
    def size(path):
        return os.path.getsize(fixtures + path)

    steps = [f"new 200 * /v1/boot/{mac}"] * 3  # the boot answer differs by server
    steps += [f"new 200 {size(p)} {p}" for p in (KERNEL_PATH, INITRD_PATH)]
    steps += [f"keep 200 {size(p)} {p}" for p in (f"/kickstarts/{mac}.ks", OS_PATH + "/.treeinfo")]
    for i, (path, length) in enumerate(rackRepoFiles()):
        ranges = RANGED.get(i)
        if ranges is None:
            steps.append(f"keep 200 {length} {path}")
            continue
        # One range comes back as exactly its bytes, several as a multipart body around them.
        least = sum(b - a + 1 for a, b in ranges)
        bytes = str(least) if len(ranges) == 1 else f">={least}"
        steps.append(f"keep 206 {bytes} {path} " + ",".join(f"{a}-{b}" for a, b in ranges))
    return [f"machine {mac}"] + steps


def writeRackPlan(path, machines, fixtures):
    with open(path, "w") as f:
        for mac in rackMacs(machines):
            f.write("\n".join(planLines(fixtures, mac)) + "\n")


def rackBoot(client, port, plan, machines):
    """Seconds until the last and the median machine were done; errors when machines failed."""
    # A guard against a hung run only: a machine fetches about 125 MB.
    run = subprocess.run([client, str(port), plan], capture_output=True, text=True,
                         timeout=600 + machines)
    match = re.search(r"^RESULT (.*)$", run.stdout, re.M)
    if not match:
        raise RuntimeError(f"the rack client printed no result:\n{run.stdout}{run.stderr}")
    r = dict(kv.split("=") for kv in match.group(1).split())
    values = {f"rack-{machines}-last": float(r["last_s"]),
              f"rack-{machines}-median": float(r["median_s"])}
    errors = {}
    if int(r["failed"]):
        errors = {"failed machines": int(r["failed"]), "first": run.stderr.strip().splitlines()[:3]}
    return values, errors
