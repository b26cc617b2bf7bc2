#!/usr/bin/env python3
"""The soak test's trees: one OS with a kernel and ramdisk large enough that downloads take a
while, a kickstart per client MAC, and a directory with many entries for listings."""
import os
import sys

MACS = [f"52:54:00:00:00:{i:02x}" for i in range(16)]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path) or os.path.getsize(path) != len(data):
        with open(path, "wb") as f:
            f.write(data)


def main(root):
    pxe = os.path.join(root, "netinstall", "Fedora-Soak", "images", "pxeboot")
    write(os.path.join(pxe, "vmlinuz"), bytes(range(256)) * (16 * 1024))  # 4 MiB
    write(os.path.join(pxe, "initrd.img"), b"initrd-" * 150000)
    for i in range(300):
        write(os.path.join(root, "netinstall", "Fedora-Soak", "Packages", f"pkg-{i:03d}.rpm"),
              b"rpm")
    for mac in MACS:
        write(os.path.join(root, "kickstarts", mac + ".ks"), f"# {mac}\ntext\n".encode())


if __name__ == "__main__":
    main(sys.argv[1])
