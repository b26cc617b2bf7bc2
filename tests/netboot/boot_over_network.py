"""A virtual machine boots from the network the way Pixiecore boots machines from this service:
the boot answer for its MAC address becomes an iPXE script, iPXE fetches the kernel and initrd
the answer names, and the booted initramfs fetches the kickstart and the repository's .treeinfo
from its command line and reports them on the serial console. Then the guest reports its
install done (POST /v1/installed/<MAC>, install-once) and reboots; the second boot's query must
be answered 404, so the emulated Pixiecore ignores the machine and its firmware finds nothing to
boot. Afterwards the operations port's /machines must show the guest's MAC `installed`, linked
to the address its fetches came from (the relay's, on loopback).

The service is built for the run in its own build directory, with BASE_URL set to the address
the guest reaches it at, METRICS_PORT set, so install tracking is on, and INSTALL_STATE_DIR set
to a folder of the run. The guest reaches nothing else: QEMU's user-mode network is restricted,
and one forwarded address carries every guest connection to the service's loopback port.

Exit status: 0 passed, 1 failed, 77 skipped (a tool or file the boot needs is missing).
"""

import argparse
import base64
import ctypes
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import boot_fixture

SKIP = 77
BOOT_LIMIT = 240  # seconds for the whole boot, iPXE to power-off
BUILD_LIMIT = 900  # seconds for building the service (the first build compiles everything)
ANSWER_LIMIT = 5  # seconds; Pixiecore gives up on a slower boot answer
GUEST_ADDRESS = "10.0.2.100"  # where the guest finds the service
# Where the boot query comes from, as from Pixiecore's host: not 127.0.0.1, which the guest's own
# fetches come from through the relay, since install tracking links no machine to Pixiecore's host.
PIXIECORE_ADDRESS = "127.0.0.2"
QEMU = "qemu-system-x86_64"
FIRMWARE_GAVE_UP = b"No bootable device"
IPXE_ROM = Path("/usr/lib/ipxe/qemu/pxe-e1000.rom")
HERE = Path(__file__).resolve().parent


class Failure(Exception):
    pass


def killWithParent():
    """Run in a child before exec: the child dies when this script does, even by SIGKILL."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def freePort():
    """A port free on all local addresses, as the service binds them."""
    family, anywhere = ((socket.AF_INET6, "::") if socket.has_ipv6 else (socket.AF_INET, ""))
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((anywhere, 0))
        return probe.getsockname()[1]


def buildService(args, work, port, metricsPort, fixture, stateDir):
    """Configures and builds the service for this run; only start-up code depends on the
    settings that change between runs, so later builds recompile little."""
    buildDir = work / "service"
    log = work / "service-build.log"
    configure = [
        "cmake", "-S", args.source, "-B", str(buildDir), "-G", args.generator,
        f"-DCMAKE_CXX_COMPILER={args.cxxCompiler}", f"-DCMAKE_BUILD_TYPE={args.buildType}",
        "-DBUILD_TESTING=OFF", f"-DBASE_URL=http://{GUEST_ADDRESS}:{port}", f"-DPORT={port}",
        f"-DNETINSTALL_DIR={fixture.netinstallDir}", f"-DKICKSTART_DIR={fixture.kickstartDir}",
        f"-DMETRICS_PORT={metricsPort}", f"-DINSTALL_STATE_DIR={stateDir}",
    ]
    build = ["cmake", "--build", str(buildDir), "--target", "pixiecore-api", "-j", "2"]
    with open(log, "w") as out:
        for command in (configure, build):
            try:
                done = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                      timeout=BUILD_LIMIT, preexec_fn=killWithParent)
            except subprocess.TimeoutExpired:
                raise Failure(f"building the service took over {BUILD_LIMIT} s; see {log}")
            if done.returncode != 0:
                raise Failure(f"building the service failed:\n{log.read_text()[-4000:]}")
    return buildDir / "pixiecore-api"


def listensOn(pid, port):
    """Whether process pid itself holds a listening TCP socket on port: its socket descriptors
    matched against the kernel's tables of listening sockets, so that another process on the
    port does not count."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed in the meantime
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            columns = row.split()
            local, state, inode = columns[1], columns[3], columns[9]
            if state == "0A" and inode in inodes and int(local.rsplit(":", 1)[1], 16) == port:
                return True
    return False


def startService(binary, port, logPath):
    """Starts the service and waits until it listens on port. None when the port was taken in
    the meantime, so the caller can try another. The port is compiled into the service (its
    boot answers name it), so the service cannot take port 0 and report it: instead the
    listener must belong to the service's own process, as another program may hold the port."""
    log = open(logPath, "wb")
    process = subprocess.Popen([str(binary)], stdin=subprocess.DEVNULL, stdout=log,
                               stderr=log, preexec_fn=killWithParent)
    log.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            text = Path(logPath).read_text(errors="replace")
            if "address already in use" in text:
                return None
            raise Failure(f"the service exited with status {process.returncode}:\n{text}")
        if listensOn(process.pid, port):
            return process
        time.sleep(0.1)
    stop(process)
    raise Failure(f"the service did not listen on port {port} within 10 s")


def askBoot(port, mac):
    """GET /v1/boot/<mac> as Pixiecore sends it: the status and body."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_LIMIT,
                                            source_address=(PIXIECORE_ADDRESS, 0))
    try:
        connection.request("GET", f"/v1/boot/{mac}")
        response = connection.getresponse()
        body = response.read()
    except (OSError, http.client.HTTPException) as error:
        raise Failure(f"boot query failed: {error}")
    finally:
        connection.close()
    if time.monotonic() - started > ANSWER_LIMIT:
        raise Failure(f"boot answer took over {ANSWER_LIMIT} s")
    return response.status, body


def fetchBootAnswer(port, mac):
    """GET /v1/boot/<mac> as Pixiecore sends it, checked as Pixiecore checks it."""
    status, body = askBoot(port, mac)
    if status != 200:
        raise Failure(f"boot answer has status {status}, only 200 boots: {body!r}")
    try:
        answer = json.loads(body)
    except ValueError as error:
        raise Failure(f"boot answer is not JSON ({error}): {body!r}")
    wellFormed = (isinstance(answer, dict) and isinstance(answer.get("kernel"), str)
                  and isinstance(answer.get("initrd"), list)
                  and all(isinstance(url, str) for url in answer["initrd"])
                  and isinstance(answer.get("cmdline"), dict)
                  and all(isinstance(v, str) for v in answer["cmdline"].values()))
    if not wellFormed:
        raise Failure(f"boot answer lacks a kernel string, an initrd list or a cmdline object "
                      f"of strings: {body!r}")
    return answer


def ipxeScript(answer):
    """The script Pixiecore would render from a boot answer."""
    lines = ["#!ipxe", f"kernel --name kernel {answer['kernel']}"]
    lines += [f"initrd --name initrd{i} {url}" for i, url in enumerate(answer["initrd"])]
    args = "".join(f' {key}="{answer["cmdline"][key]}"' for key in sorted(answer["cmdline"]))
    lines.append(f"boot kernel{args}")
    return "\n".join(lines) + "\n"


def bootMachine(work, port, mac):
    """Boots QEMU from the network until the guest powers off or the time is up; returns the
    serial console's bytes."""
    tftp = work / "tftp"
    serial = work / "serial.log"
    # Firmware text (SeaBIOS, iPXE) is mirrored to the serial port when this names the port.
    sercon = work / "sercon-port"
    sercon.write_bytes((0x3F8).to_bytes(2, "little"))
    relay = f"{shlex.quote(sys.executable)} {shlex.quote(str(HERE / 'guest_relay.py'))} {port}"

    def value(text):  # a comma inside a QEMU option value is written twice
        return str(text).replace(",", ",,")

    netdev = (f"user,id=net0,restrict=on,tftp={value(tftp)},bootfile=boot.ipxe,"
              f"guestfwd=tcp:{GUEST_ADDRESS}:{port}-cmd:{value(relay)}")
    command = [
        QEMU, "-machine", "pc,accel=tcg", "-m", "256", "-smp", "1", "-nodefaults",
        "-no-user-config", "-display", "none", "-vga", "none", "-no-reboot", "-boot", "order=n",
        "-serial", f"file:{serial}", "-fw_cfg", f"name=etc/sercon-port,file={value(sercon)}",
        "-netdev", netdev,
        "-device", f"e1000,netdev=net0,mac={mac},romfile={value(IPXE_ROM)}",
    ]
    with open(work / "qemu.log", "wb") as log:
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                preexec_fn=killWithParent)
        deadline = time.monotonic() + BOOT_LIMIT
        try:
            # The firmware waits for ever once nothing booted; no use waiting with it.
            while qemu.poll() is None and time.monotonic() < deadline:
                if serial.exists() and FIRMWARE_GAVE_UP in serial.read_bytes():
                    break
                time.sleep(1)
        finally:
            stop(qemu)
    return serial.read_bytes() if serial.exists() else b""


def consoleLines(raw):
    """The serial console as plain lines: terminal escapes and backspaced text removed."""
    text = raw.decode("utf-8", errors="replace").replace("\r", "")
    text = re.sub(r"\x1b(\[[0-9;?]*[A-Za-z]|.)", "", text)
    text = re.sub(r"[^\n\x08]\x08", "", text).replace("\x08", "")
    return [line for line in text.split("\n") if line.strip()]


def block(lines, name):
    """The bytes the guest printed base64-encoded between its markers for name, or None."""
    begin, end = f"NETBOOT-{name}-BEGIN", f"NETBOOT-{name}-END"
    if begin not in lines or end not in lines[lines.index(begin):]:
        return None
    first = lines.index(begin) + 1
    try:
        return base64.b64decode("".join(lines[first:lines.index(end, first)]), validate=True)
    except ValueError:
        return None


def checkBoot(lines, fixture, answer, baseUrl):
    """The reasons the boot did not show what it must; empty when it passed."""
    problems = []
    # Firmware text may still stand on the line the guest starts on.
    if not any(line.endswith(f"NETBOOT-START {fixture.token}") for line in lines):
        problems.append("the guest never ran this run's initramfs (no start marker with the "
                        "token)")
    cmdline = next((l[len("NETBOOT-CMDLINE "):] for l in lines
                    if l.startswith("NETBOOT-CMDLINE ")), None)
    if cmdline is None:
        problems.append("the guest reported no command line")
    else:
        words = dict(w.split("=", 1) for w in cmdline.split() if "=" in w)
        for key in ("inst.ks", "inst.repo"):
            value = words.get(key, "").strip('"')
            if not value.startswith(baseUrl + "/") or value != answer["cmdline"].get(key):
                problems.append(f"the guest's command line has {key}={value!r}, not the boot "
                                f"answer's {answer['cmdline'].get(key)!r} under {baseUrl}/")
    for name, expected in (("KICKSTART", fixture.kickstart), ("TREEINFO", fixture.treeinfo),
                           ("REPORT", b"recorded\n")):
        got = block(lines, name)
        if got != expected:
            shown = "nothing" if got is None else repr(got)
            problems.append(f"the guest fetched {shown} as {name.lower()}, expected "
                            f"{expected!r}")
    if "NETBOOT-DONE" not in lines:
        problems.append("the guest did not finish")
    return problems


def trackedMachine(metricsPort, mac):
    """The guest's object in the operations port's /machines, or None."""
    connection = http.client.HTTPConnection("127.0.0.1", metricsPort, timeout=10)
    try:
        connection.request("GET", "/machines")
        machines = json.loads(connection.getresponse().read())["machines"]
    finally:
        connection.close()
    return next((m for m in machines if m["mac"] == mac), None)


def checkTracking(machine):
    """The reasons the operations port did not show the guest as it must; empty when it did."""
    if machine is None:
        return ["/machines on the operations port does not list the guest's MAC"]
    problems = []
    if machine["stage"] != "installed":
        problems.append(f"/machines shows the guest at {machine['stage']!r}, not installed")
    if not machine["address"]:
        problems.append("/machines shows the guest's MAC linked to no address")
    return problems


def checkSecondBoot(status, body, lines):
    """The reasons the machine's second boot did not go to its disk; empty when it did."""
    problems = []
    if (status, body) != (404, b"installed\n"):
        problems.append(f"the second boot query got {status} {body!r}, not 404 b'installed\\n'")
    if any("NETBOOT-START" in line for line in lines):
        problems.append("the machine was booted from the network again")
    if not any(FIRMWARE_GAVE_UP.decode() in line for line in lines):
        problems.append("the second boot did not end at the firmware's 'No bootable device'")
    return problems


def run(args):
    if shutil.which(QEMU) is None:
        raise boot_fixture.Missing(f"no {QEMU} (install qemu-system-x86)")
    if not IPXE_ROM.is_file():
        raise boot_fixture.Missing(f"no iPXE ROM {IPXE_ROM} (install ipxe-qemu)")
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    for stale in ("tftp", "serial.log", "serial-first.log", "qemu.log", "service.log", "state"):
        path = work / stale
        shutil.rmtree(path) if path.is_dir() else path.unlink(missing_ok=True)
    fixture = boot_fixture.build(work / "trees")
    stateDir = work / "state"
    stateDir.mkdir()

    service = None
    try:
        for _ in range(3):
            port, metricsPort = freePort(), freePort()
            if port == metricsPort:
                continue
            binary = buildService(args, work, port, metricsPort, fixture, stateDir)
            service = startService(binary, port, work / "service.log")
            if service is not None:
                break
        else:
            raise Failure("every port tried was taken before the service could listen on it")
        baseUrl = f"http://{GUEST_ADDRESS}:{port}"
        answer = fetchBootAnswer(port, boot_fixture.MAC)
        script = ipxeScript(answer)
        (work / "tftp").mkdir()
        (work / "tftp" / "boot.ipxe").write_text(script)
        started = time.monotonic()
        lines = consoleLines(bootMachine(work, port, boot_fixture.MAC))
        elapsed = time.monotonic() - started
        # The reboot: Pixiecore asks again, gets 404 and ignores the machine, so it offers no
        # boot script and the firmware finds nothing to boot.
        secondStatus, secondBody = askBoot(port, boot_fixture.MAC)
        if secondStatus == 200:
            (work / "tftp" / "boot.ipxe").write_text(ipxeScript(json.loads(secondBody)))
        else:
            (work / "tftp" / "boot.ipxe").unlink()
        (work / "serial.log").rename(work / "serial-first.log")
        secondLines = consoleLines(bootMachine(work, port, boot_fixture.MAC))
        machine = trackedMachine(metricsPort, boot_fixture.MAC)
    finally:
        stop(service)

    problems = (checkBoot(lines, fixture, answer, baseUrl)
                + checkSecondBoot(secondStatus, secondBody, secondLines) + checkTracking(machine))
    if problems:
        serviceLog = (work / "service.log").read_text(errors="replace")
        qemuLog = (work / "qemu.log").read_text(errors="replace")
        raise Failure("\n".join(
            ["the machine did not boot as it should:"] + [f"  - {p}" for p in problems]
            + ["--- iPXE script", script.rstrip(), "--- console (iPXE, then the guest)"]
            + lines + ["--- console of the second boot"] + secondLines
            + ["--- QEMU", qemuLog.rstrip(), "--- service log", serviceLog.rstrip()]))
    print(f"network boot passed in {elapsed:.0f} s: the guest booted this run's kernel and "
          f"initrd, fetched the kickstart and .treeinfo from {baseUrl} and reported its "
          f"install; the second boot got 404 and went to the firmware; /machines shows it "
          f"{machine['stage']} from {machine['address']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, help="top of the source tree")
    parser.add_argument("--work", required=True, help="directory for this test's files")
    parser.add_argument("--generator", default="Ninja")
    parser.add_argument("--cxx-compiler", dest="cxxCompiler", default="c++")
    parser.add_argument("--build-type", dest="buildType", default="RelWithDebInfo")
    args = parser.parse_args()
    # An interrupted run still stops what it started (the finally clauses run).
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda *_: sys.exit(1))
    try:
        run(args)
    except boot_fixture.Missing as missing:
        print(f"SKIPPED: cannot boot a machine here: {missing}")
        return SKIP
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
