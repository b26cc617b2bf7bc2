"""The one file tree every server serves: the same URL path names the same bytes on each."""

import json
import os
import random

from workload import (INITRD_PATH, KERNEL_PATH, LISTING_ENTRIES, MAC, MIB, OS_NAME, OS_PATH,
                      RACK_REPO_FILES, RACK_SIZES, SMALL_FILES, rackMacs)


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


def rackBootAnswer(mac):
    """The boot answer of a rack machine with a kickstart, as the peers serve it (a plain file)."""
    base = "http://127.0.0.1:8080"
    doc = {"kernel": base + KERNEL_PATH, "initrd": [base + INITRD_PATH],
           "cmdline": {"inst.ks": f"{base}/kickstarts/{mac}.ks", "inst.repo": base + OS_PATH + "/"}}
    return json.dumps(doc, separators=(",", ":")).encode()


def kickstartText(mac):
    return f"""text
lang en_US.UTF-8
keyboard us
timezone UTC --utc
network --bootproto=dhcp --hostname=rack-{mac.replace(":", "")}
rootpw --lock
user --name=admin --groups=wheel --lock
zerombr
clearpart --all --initlabel
autopart --type=lvm
bootloader --append="console=ttyS0,115200"
reboot
%packages
@^server-product-environment
%end
"""


TREEINFO = """[header]
type = productmd.treeinfo
version = 1.2

[release]
name = Fedora
short = Fedora
version = 43

[tree]
arch = x86_64
platforms = x86_64
variants = Server

[images-x86_64]
kernel = images/pxeboot/vmlinuz
initrd = images/pxeboot/initrd.img

[variant-Server]
id = Server
name = Server
packages = Packages
repository = .
type = variant
"""


def rackRepoFiles():
    """(URL path, size) of the repository files a rack machine fetches: 64 KiB up to 2 MiB."""
    last = RACK_REPO_FILES - 1
    return [(f"{OS_PATH}/Packages/rack-{i:02d}-1.fc43.x86_64.rpm",
             int(64 * 1024 * 32 ** (i / last))) for i in range(RACK_REPO_FILES)]


def writeFile(path, size, block):
    """Writes `size` bytes of `block` over and over, unless the file already has that size."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = block[: min(left, len(block))]
            out.write(piece)
            left -= len(piece)


def writeText(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode())


def makeFixtures(root):
    """One tree served by all servers: the same URL path names the same bytes on each. Files that
    already have their size are kept, so a tree made by an earlier version only gains what it
    lacks."""
    print(f"checking fixtures in {root}", flush=True)
    rng = random.Random(8)
    block = rng.randbytes(8 * MIB)
    netinstall = os.path.join(root, "netinstall")
    pxe = os.path.join(netinstall, OS_NAME, "images", "pxeboot")
    os.makedirs(pxe, exist_ok=True)
    writeFile(root + KERNEL_PATH, 16 * MIB, block)
    writeFile(root + INITRD_PATH, 96 * MIB, block)
    large = os.path.join(netinstall, "large")
    os.makedirs(large, exist_ok=True)
    writeFile(os.path.join(large, "100MiB.img"), 100 * MIB, block)
    writeFile(os.path.join(large, "1GiB.img"), 1024 * MIB, block)
    small = os.path.join(netinstall, "small")
    os.makedirs(small, exist_ok=True)
    for i in range(SMALL_FILES):
        writeFile(os.path.join(small, f"file-{i:04d}.rpm"), 4096, rng.randbytes(4096))
    listing = os.path.join(netinstall, "listing")
    os.makedirs(listing, exist_ok=True)
    for i in range(LISTING_ENTRIES):
        name = f"package-{i:04d}-1.fc43.x86_64.rpm"
        writeFile(os.path.join(listing, name), 100 + i, block)
    writeText(os.path.join(root, "kickstarts", MAC + ".ks"),
              "text\nlang en_US.UTF-8\nkeyboard us\ntimezone UTC\nreboot\n")
    writeText(os.path.join(root, "v1", "boot", MAC), bootAnswerStandIn())
    # The rack: its machines' kickstarts and boot answers, the tree's description and the
    # repository files, all in the OS directory above.
    writeText(os.path.join(netinstall, OS_NAME, ".treeinfo"), TREEINFO)
    os.makedirs(os.path.join(netinstall, OS_NAME, "Packages"), exist_ok=True)
    for path, size in rackRepoFiles():
        writeFile(root + path, size, block)
    for mac in rackMacs(max(RACK_SIZES, default=0)):
        writeText(os.path.join(root, "kickstarts", mac + ".ks"), kickstartText(mac))
        writeText(os.path.join(root, "v1", "boot", mac), rackBootAnswer(mac))


def warmPageCache(root):
    for dirpath, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(dirpath, name), "rb") as f:
                while f.read(8 * MIB):
                    pass
