#!/usr/bin/env python3
"""Waits for the service that `make run` is starting and checks its boot answer.

    boot_query.py PORT PID

PID is the `make run` process: when it ends before an answer came, the wait ends too. The
service serves the tree that scripts/ci/fresh_machine.sh makes (one OS, one kickstart).
Exits 0 when the answer is the expected document, else with a message.
"""
import json
import sys
import time
import urllib.error
import urllib.request

MAC = "52:54:00:12:34:56"
# The first run installs packages and compiles the service.
WAIT_SECONDS = 600


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def boot_answer(base, pid):
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        try:
            with urllib.request.urlopen(f"{base}/v1/boot/{MAC}", timeout=5) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as error:
            sys.exit(f"make run answered the boot query with {error.code}")
        except OSError:
            pass
        if not running(pid):
            sys.exit("make run stopped before it answered a boot query")
        if time.monotonic() > deadline:
            sys.exit("make run did not answer a boot query within 10 minutes")
        time.sleep(1)


def main():
    port, pid = sys.argv[1], sys.argv[2]
    base = f"http://127.0.0.1:{port}"
    document = boot_answer(base, pid)
    tree = f"{base}/netinstall/Fresh-OS/"
    expected = {"kernel": tree + "images/pxeboot/vmlinuz",
                "initrd": [tree + "images/pxeboot/initrd.img"],
                "cmdline": {"inst.ks": f"{base}/kickstarts/{MAC}.ks", "inst.repo": tree}}
    if document != expected:
        sys.exit(f"make run answered {document}\nnot {expected}")


if __name__ == "__main__":
    main()
