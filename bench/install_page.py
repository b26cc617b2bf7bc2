#!/usr/bin/env python3
"""The operations page with many machines: drives a running service with N machines from their own
loopback addresses (127.0.x.y; the boot queries, as Pixiecore's, from 127.0.0.1), then loads the
page in headless Chromium over the DevTools protocol and prints its timings: the first paint, the
first paint with rows, and each update (fetch and JSON, drawing, the frame after it).

    bench/install_page.py --port 8080 --metrics-port 9464 --kickstarts /srv/kickstarts \\
        --machines 10000 [--screenshot page.png --width 800]

The service must be built with METRICS_PORT and KICKSTART_DIR matching. Kickstart files are
written for most machines (every 20th has none, so it shows by address alone). Machines are
mixed: answered only, at the installer, installing, and (after a minute, so that it is a boot of
its own) booted again with a burst of three boot queries. Run it as root for --no-sandbox.
"""

import argparse
import base64
import concurrent.futures
import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
TREE = "/netinstall/Fedora-43/"


def ask(source, port, path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: boot\r\nConnection: close\r\n\r\n".encode())
        while s.recv(65536):
            pass


def mac(i):
    return "52:54:00:%02x:%02x:%02x" % (i >> 16 & 255, i >> 8 & 255, i & 255)


def address(i):
    return "127.0.%d.%d" % (1 + i // 250, 2 + i % 250)


def firstRound(i, port):
    ask("127.0.0.1", port, "/v1/boot/" + mac(i))
    kind = i % 10
    if kind == 1:
        return  # answered only: stuck after 10 min
    if i % 20:
        ask(address(i), port, f"/kickstarts/{mac(i)}.ks")
    ask(address(i), port, TREE + ".treeinfo")
    if kind == 2:
        return  # at the installer
    ask(address(i), port, TREE + "repodata/repomd.xml")
    for _ in range(3):
        ask(address(i), port, TREE + "Packages/a.rpm")


def bootAgain(i, port):
    for _ in range(3):
        ask("127.0.0.1", port, "/v1/boot/" + mac(i))


def drive(args):
    for i in range(args.machines):
        if i % 20:
            with open(os.path.join(args.kickstarts, mac(i) + ".ks"), "w") as f:
                f.write("text\n")
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda i: firstRound(i, args.port), range(args.machines)))
        if args.boot_again:
            time.sleep(61)
            list(pool.map(lambda i: bootAgain(i, args.port),
                          [i for i in range(args.machines) if i % 10 == 3]))


def high(fd):
    """`fd` moved to 10 or above, so that dup2 onto 3 and 4 never meets it there."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


class Browser:
    """Chromium with the DevTools protocol on a pipe (fd 3 in, fd 4 out, NUL-terminated JSON)."""

    def __init__(self, width):
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        toBrowser, self.writeEnd = map(high, os.pipe())
        self.readEnd, fromBrowser = map(high, os.pipe())
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + self.profile,
                 "--remote-debugging-pipe", f"--window-size={width},900", "--hide-scrollbars"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")

        def fds():
            os.dup2(toBrowser, 3)
            os.dup2(fromBrowser, 4)

        # close_fds would close 3 and 4 again after preexec_fn.
        self.process = subprocess.Popen([CHROMIUM] + flags + ["about:blank"], preexec_fn=fds,
                                        close_fds=False, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(toBrowser)
        os.close(fromBrowser)
        self.buffer = b""
        self.next = 0
        self.session = None

    def send(self, method, params=None, session=True):
        self.next += 1
        message = {"id": self.next, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.writeEnd, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.receive()
            if reply.get("id") == self.next:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def receive(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.readEnd, 1 << 20)
            if not chunk:
                raise RuntimeError("chromium went away")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        return result["result"].get("value")

    def close(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


# Records when the first rows were painted: after the mutation, the next frame and a task.
ROWS_PAINTED = """
new MutationObserver((list, observer) => {
  if (!document.querySelector("#rows tr")) return;
  observer.disconnect();
  requestAnimationFrame(() => setTimeout(() => { window.rowsPainted = performance.now(); }, 0));
}).observe(document, {subtree: true, childList: true});
"""

# One update as the page's own timer makes it, timed in its parts.
ONE_UPDATE = """
(async () => {
  const t0 = performance.now();
  const answer = await fetch("/machines", {cache: "no-store"});
  const d = await answer.json();
  const t1 = performance.now();
  render(d);
  const t2 = performance.now();
  await new Promise(done => requestAnimationFrame(() => setTimeout(done, 0)));
  const t3 = performance.now();
  return [t1 - t0, t2 - t1, t3 - t2, d.machine_count];
})()
"""


def durations(browser):
    """The page's running totals of script, style and layout time, in seconds."""
    metrics = browser.send("Performance.getMetrics")["metrics"]
    return {m["name"]: m["value"] for m in metrics
            if m["name"] in ("ScriptDuration", "RecalcStyleDuration", "LayoutDuration")}


def measure(args):
    browser = Browser(args.width)
    try:
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        browser.session = browser.send("Target.attachToTarget",
                                       {"targetId": target, "flatten": True})["sessionId"]
        for method in ("Page.enable", "Runtime.enable", "Performance.enable"):
            browser.send(method)
        # The probes are the protocol's own, outside the page's policy.
        browser.send("Page.setBypassCSP", {"enabled": True})
        browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": ROWS_PAINTED})
        browser.send("Page.navigate", {"url": f"http://127.0.0.1:{args.metrics_port}/"})
        for _ in range(600):
            if browser.evaluate("window.rowsPainted || 0"):
                break
            time.sleep(0.05)
        paint = browser.evaluate(
            "JSON.stringify(performance.getEntriesByType('paint').map(e => [e.name, e.startTime]))")
        print("paint entries (ms since navigation):", paint)
        print("first rows painted (ms since navigation): %.0f" % browser.evaluate("window.rowsPainted"))
        for n in range(args.updates):
            before = durations(browser)
            fetchMs, renderMs, frameMs, count = browser.evaluate(ONE_UPDATE)
            spent = {k: (v - before[k]) * 1000 for k, v in durations(browser).items()}
            print(f"update {n + 1}: {count} machines, fetch and JSON {fetchMs:.0f} ms, "
                  f"drawing {renderMs:.0f} ms, frame after it {frameMs:.0f} ms; of these "
                  f"script {spent['ScriptDuration']:.0f} ms, style "
                  f"{spent['RecalcStyleDuration']:.0f} ms, layout {spent['LayoutDuration']:.0f} ms")
        metrics = {m["name"]: m["value"] for m in browser.send("Performance.getMetrics")["metrics"]}
        print("DOM nodes: %d, JS heap used: %.1f MB" % (metrics["Nodes"],
                                                        metrics["JSHeapUsedSize"] / 1e6))
        if args.screenshot:
            shot = browser.send("Page.captureScreenshot", {"format": "png"})["data"]
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot))
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--metrics-port", type=int, required=True)
    parser.add_argument("--kickstarts", required=True)
    parser.add_argument("--machines", type=int, default=10000)
    parser.add_argument("--no-drive", action="store_true", help="measure only")
    parser.add_argument("--no-boot-again", dest="boot_again", action="store_false")
    parser.add_argument("--updates", type=int, default=5)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    if not os.access(CHROMIUM, os.X_OK):
        sys.exit(f"no {CHROMIUM}")
    if not args.no_drive:
        started = time.monotonic()
        drive(args)
        print(f"drove {args.machines} machines in {time.monotonic() - started:.0f} s")
    measure(args)


if __name__ == "__main__":
    main()
