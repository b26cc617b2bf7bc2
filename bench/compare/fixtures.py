"""The one file tree all three servers serve, made once: the same URL path names the same bytes."""

import json
import os
import random

from workload import LISTING_ENTRIES, MAC, MIB, OS_NAME, SMALL_FILES


def bootAnswerStandIn():
    """300 bytes of JSON shaped like the boot answer, served by the peers as a plain file."""
    base = "http://127.0.0.1:8080/netinstall/" + OS_NAME
    doc = {"kernel": base + "/images/pxeboot/vmlinuz",
           "initrd": [base + "/images/pxeboot/initrd.img"], "cmdline": {"inst.repo": ""}}
    fill = 300 - len(json.dumps(doc, separators=(",", ":")))
    doc["cmdline"]["inst.repo"] = (base + "/" + "x" * fill)[:fill]
    text = json.dumps(doc, separators=(",", ":"))
    assert len(text) == 300, len(text)
    return text.encode()


def writeFile(path, size, block):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = block[: min(left, len(block))]
            out.write(piece)
            left -= len(piece)


def makeFixtures(root):
    """One tree served by all three servers: the same URL path names the same bytes on each."""
    stamp = os.path.join(root, ".complete")
    if os.path.exists(stamp):
        return
    print(f"making fixtures in {root}", flush=True)
    rng = random.Random(8)
    block = rng.randbytes(8 * MIB)
    pxe = os.path.join(root, "netinstall", OS_NAME, "images", "pxeboot")
    os.makedirs(pxe, exist_ok=True)
    writeFile(os.path.join(pxe, "vmlinuz"), 12 * MIB, block)
    writeFile(os.path.join(pxe, "initrd.img"), 90 * MIB, block)
    large = os.path.join(root, "netinstall", "large")
    os.makedirs(large, exist_ok=True)
    writeFile(os.path.join(large, "100MiB.img"), 100 * MIB, block)
    writeFile(os.path.join(large, "1GiB.img"), 1024 * MIB, block)
    small = os.path.join(root, "netinstall", "small")
    os.makedirs(small, exist_ok=True)
    for i in range(SMALL_FILES):
        writeFile(os.path.join(small, f"file-{i:04d}.rpm"), 4096, rng.randbytes(4096))
    listing = os.path.join(root, "netinstall", "listing")
    os.makedirs(listing, exist_ok=True)
    for i in range(LISTING_ENTRIES):
        name = f"package-{i:04d}-1.fc43.x86_64.rpm"
        writeFile(os.path.join(listing, name), 100 + i, block)
    kickstarts = os.path.join(root, "kickstarts")
    os.makedirs(kickstarts, exist_ok=True)
    with open(os.path.join(kickstarts, MAC + ".ks"), "w") as out:
        out.write("text\nlang en_US.UTF-8\nkeyboard us\ntimezone UTC\nreboot\n")
    boot = os.path.join(root, "v1", "boot")
    os.makedirs(boot, exist_ok=True)
    with open(os.path.join(boot, MAC), "wb") as out:
        out.write(bootAnswerStandIn())
    open(stamp, "w").close()


def warmPageCache(root):
    for dirpath, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(dirpath, name), "rb") as f:
                while f.read(8 * MIB):
                    pass
