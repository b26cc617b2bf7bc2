"""Builds the trees a test machine boots from: a netinstall root with one OS directory holding
this host's Linux kernel and a small busybox initramfs, and a kickstart root with the machine's
kickstart. A fresh random token goes into the initramfs, the kickstart and the .treeinfo, so a
file left over from an earlier run cannot pass for this one.

Run alone to look at the trees: python3 boot_fixture.py OUT_DIR
"""

import gzip
import lzma
import os
import re
import secrets
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

OS_NAME = "Fedora-Server-43-netinstall-ssacli"
MAC = "52:54:00:12:34:56"
DRIVER = "e1000"  # the network card the test machine gets
HERE = Path(__file__).resolve().parent


class Missing(Exception):
    """A host tool or file the boot needs is not installed."""


@dataclass
class Fixture:
    token: str
    netinstallDir: Path
    kickstartDir: Path
    kickstart: bytes
    treeinfo: bytes


def findKernel():
    """The newest readable /boot/vmlinuz-<version>, with its version."""
    def versionOrder(path):
        parts = re.split(r"(\d+)", path.name)
        return [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in parts]

    images = [p for p in Path("/boot").glob("vmlinuz-*") if os.access(p, os.R_OK)]
    if not images:
        raise Missing("no readable kernel image /boot/vmlinuz-* (install linux-image-amd64)")
    newest = max(images, key=versionOrder)
    return newest, newest.name[len("vmlinuz-"):]


def findStaticBusybox():
    for path in (Path("/bin/busybox"), Path("/usr/bin/busybox")):
        if path.is_file() and isStaticElf(path.read_bytes()):
            return path
    raise Missing("no statically linked busybox (install busybox-static)")


def isStaticElf(data):
    """True for a 64-bit little-endian ELF without a program interpreter."""
    if data[:6] != b"\x7fELF\x02\x01":
        return False
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    PT_INTERP = 3
    return all(struct.unpack_from("<I", data, phoff + i * phentsize)[0] != PT_INTERP
               for i in range(phnum))


def driverModules(version):
    """(name, bytes) of the network driver and the modules it needs, in loading order; empty
    when the driver is built into the kernel."""
    moddir = Path("/lib/modules") / version
    builtin = moddir / "modules.builtin"
    pattern = re.compile(rf"(^|/){DRIVER}\.ko(\.xz|\.zst|\.gz)?$")
    if builtin.is_file() and any(pattern.search(line) for line in builtin.read_text().split()):
        return []
    deps = {}
    depfile = moddir / "modules.dep"
    if depfile.is_file():
        for line in depfile.read_text().splitlines():
            name, _, rest = line.partition(":")
            deps[name] = rest.split()
    target = next((name for name in deps if pattern.search(name)), None)
    if target is None:
        raise Missing(f"kernel {version} has no {DRIVER} driver built in nor a module for it "
                      f"under {moddir}")
    # modules.dep lists every module the target needs, the one loaded last first.
    order = list(reversed(deps[target])) + [target]
    return [(moduleFileName(name), readModule(moddir / name)) for name in order]


def moduleFileName(name):
    return re.sub(r"\.(xz|zst|gz)$", "", Path(name).name)


def readModule(path):
    if path.suffix == ".xz":
        return lzma.decompress(path.read_bytes())
    if path.suffix == ".gz":
        return gzip.decompress(path.read_bytes())
    if path.suffix == ".zst":
        if shutil.which("zstd") is None:
            raise Missing(f"{path} is zstd-compressed (install zstd)")
        return subprocess.run(["zstd", "-dc", str(path)], check=True, capture_output=True).stdout
    return path.read_bytes()


def newcArchive(entries):
    """A cpio archive in the kernel's initramfs format. Entries are (path, mode, data) or, for a
    device node, (path, mode, (major, minor))."""
    out = bytearray()

    def add(name, mode, data=b"", rdev=(0, 0)):
        nameBytes = name.encode() + b"\0"
        fields = [len(out) // 110 + 1, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(nameBytes), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields) + nameBytes)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for path, mode, data in entries:
        if isinstance(data, tuple):
            add(path, mode, rdev=data)
        else:
            add(path, mode, data)
    add("TRAILER!!!", 0)
    return bytes(out)


def buildInitramfs(token, busybox, modules):
    directory, regular, chardev = 0o040755, 0o100755, 0o020600
    entries = [(d, directory, b"") for d in
               ("bin", "dev", "etc", "lib", "lib/modules", "proc", "sys", "tmp")]
    entries += [
        ("dev/console", chardev, (5, 1)),
        ("init", regular, (HERE / "guest_init.sh").read_bytes()),
        ("bin/busybox", regular, busybox.read_bytes()),
        ("etc/udhcpc.script", regular, (HERE / "udhcpc.sh").read_bytes()),
        ("etc/netboot-token", 0o100644, token.encode() + b"\n"),
    ]
    if modules:
        entries += [(f"lib/modules/{name}", 0o100644, data) for name, data in modules]
        order = "".join(f"{name}\n" for name, _ in modules).encode()
        entries.append(("lib/modules/order", 0o100644, order))
    return gzip.compress(newcArchive(entries), compresslevel=6)


def build(outDir):
    """Makes outDir/netinstall and outDir/kickstarts afresh and returns what was put there."""
    kernel, version = findKernel()
    busybox = findStaticBusybox()
    modules = driverModules(version)
    token = secrets.token_hex(16)

    outDir = Path(outDir)
    netinstall, kickstarts = outDir / "netinstall", outDir / "kickstarts"
    for tree in (netinstall, kickstarts):
        shutil.rmtree(tree, ignore_errors=True)
    pxeboot = netinstall / OS_NAME / "images" / "pxeboot"
    pxeboot.mkdir(parents=True)
    kickstarts.mkdir(parents=True)

    shutil.copyfile(kernel, pxeboot / "vmlinuz")
    (pxeboot / "initrd.img").write_bytes(buildInitramfs(token, busybox, modules))
    treeinfo = (f"[general]\nfamily = Fedora\nversion = 43\narch = x86_64\n"
                f"name = Fedora-Server-43 netboot check {token}\n"
                f"[images-x86_64]\nkernel = images/pxeboot/vmlinuz\n"
                f"initrd = images/pxeboot/initrd.img\n").encode()
    (netinstall / OS_NAME / ".treeinfo").write_bytes(treeinfo)
    kickstart = (f"# Kickstart for {MAC}, netboot check {token}\n"
                 f"text\nlang en_US.UTF-8\nkeyboard us\ntimezone UTC\nreboot\n").encode()
    (kickstarts / f"{MAC}.ks").write_bytes(kickstart)
    return Fixture(token, netinstall, kickstarts, kickstart, treeinfo)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUT_DIR")
    try:
        fixture = build(sys.argv[1])
    except Missing as missing:
        sys.exit(f"cannot build the boot trees: {missing}")
    print(f"netinstall root {fixture.netinstallDir}\nkickstart root {fixture.kickstartDir}\n"
          f"token {fixture.token}")
