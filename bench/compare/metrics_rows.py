"""What counting and install tracking cost: the keep-alive boot query and the 4 KiB files at 16
connections against the service built without METRICS_PORT and built with it, in alternation (which goes first turns every round), the
page scraped once a second during the counting build's measurement as Prometheus would scrape
it."""

import re
import threading
import time
import urllib.request

from load_rows import LoadRow, loadRows, runWrk
from workload import BOOT_PATH

METRICS_ROWS = [
    ("metrics-off", "boot query, keep-alive, 16 conn, metrics off", "req/s", True),
    ("metrics-on", "  same, metrics on (page scraped every second)", "req/s", True),
    ("metrics-small-off", "4 KiB files (random of 1,000), 16 conn, metrics off", "req/s", True),
    ("metrics-small-on", "  same, metrics on (page scraped every second)", "req/s", True),
]

BOOT_ANSWERS = re.compile(r'^pixiecore_api_boot_answers_total\{kickstart="yes"\} (\S+)$', re.M)


# Straight to the port, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def scrape(port):
    with OPENER.open(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
        return answer.read().decode()


class Scraper(threading.Thread):
    """Asks for the page every second until stopped; counts the failed scrapes."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.failures, self.done = port, 0, threading.Event()

    def run(self):
        while not self.done.wait(1.0):
            try:
                scrape(self.port)
            except OSError:
                self.failures += 1


def pairRows():
    """The boot-16 and small-16 rows, as the pair measures them: (key prefix, row)."""
    small = next(row for row in loadRows() if row.key == "small-16")
    return [("metrics", LoadRow("metrics", METRICS_ROWS[0][1], BOOT_PATH, 16, ("req/s",))),
            ("metrics-small", small)]


def countedRun(counted, metricsPort, row, tmp):
    """The counting build's measurement, its page scraped meanwhile; its figures and errors."""
    answeredBefore = float(BOOT_ANSWERS.search(scrape(metricsPort)).group(1))
    scraper = Scraper(metricsPort)
    scraper.start()
    try:
        on, errors = runWrk(counted.port, row, tmp)
    finally:
        scraper.done.set()
        scraper.join()
    errors = {"metrics " + k: v for k, v in errors.items()}
    if scraper.failures:
        errors["failed scrapes"] = scraper.failures
    # The page must have counted every answer wrk received (and those it did not wait for).
    tally = float(BOOT_ANSWERS.search(scrape(metricsPort)).group(1)) - answeredBefore
    if row.path == BOOT_PATH and tally < on["requests"]:
        errors["boot answers counted"] = f"{tally:.0f} of {on['requests']}"
    return on, errors


def metricsRows(plain, counted, metricsPort, tmp, countedFirst):
    """One round: req/s of each row of the pair, off and on, and the errors of all."""
    values, errors = {}, {}
    for prefix, row in pairRows():
        if countedFirst:
            on, onErrors = countedRun(counted, metricsPort, row, tmp)
        off, offErrors = runWrk(plain.port, row, tmp)
        if not countedFirst:
            on, onErrors = countedRun(counted, metricsPort, row, tmp)
        errors.update({f"{prefix} {k}": v for k, v in offErrors.items()})
        errors.update({f"{prefix} {k}": v for k, v in onErrors.items()})
        values[prefix + "-off"], values[prefix + "-on"] = off["req/s"], on["req/s"]
    return values, errors
