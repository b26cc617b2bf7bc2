"""The rack row: RACK_MACHINES machines booting at once, each fetching what a network install
fetches, driven by the C++ client rack_boot_client (one thread per machine)."""

import os
import re
import subprocess

from fixtures import rackRepoFiles
from workload import INITRD_PATH, KERNEL_PATH, OS_PATH, RACK_MACHINES, RACK_MACS

RACK_ROWS = [
    ("rack-last", f"rack boot ({RACK_MACHINES} machines at once), last machine done", "s", False),
    ("rack-median", "  median machine done", "s", False),
]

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


def writeRackPlan(fixtures, path):
    with open(path, "w") as f:
        for mac in RACK_MACS:
            f.write("\n".join(planLines(fixtures, mac)) + "\n")


def rackBoot(client, port, plan):
    """Seconds until the last and the median machine were done; errors when machines failed."""
    run = subprocess.run([client, str(port), plan], capture_output=True, text=True, timeout=900)
    match = re.search(r"^RESULT (.*)$", run.stdout, re.M)
    if not match:
        raise RuntimeError(f"the rack client printed no result:\n{run.stdout}{run.stderr}")
    r = dict(kv.split("=") for kv in match.group(1).split())
    values = {"rack-last": float(r["last_s"]), "rack-median": float(r["median_s"])}
    errors = {}
    if int(r["failed"]):
        errors = {"failed machines": int(r["failed"]), "first": run.stderr.strip().splitlines()[:3]}
    return values, errors
