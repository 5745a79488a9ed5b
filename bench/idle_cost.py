#!/usr/bin/python3
"""Idle cost of the desktop program next to Debian's MiniBrowser showing the same page.

Each program is started, shown until its first paint and SETTLE s more, then left alone for SECONDS
s while nothing changes on the desktop (SETTLE_IDLE, SECONDS_IDLE and ROUNDS in the environment
change them). Over that span, summed over every thread of the whole process tree (the program and
WebKit's children): time on CPU (schedstat, nanoseconds) and wake-ups (voluntary context switches:
each is a sleep that ended). ROUNDS rounds, the programs alternating; medians. The browser runs
twice per round: as it comes, and with WebKit's system memory monitor off, as the program runs its
own WebKit. Run on a display with a window manager:

    tests/harness/with-desktop /usr/bin/python3 bench/idle_cost.py [build/desktop/shell/app/norvane]

The page is the same as in shell_startup.py: web/dist at index.html?shell=overlay, from the
program's embedded copy or over loopback HTTP for MiniBrowser.
"""
import http.server
import os
import re
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from shell_startup import Page, descendants, end, start_minibrowser, start_norvane

SECONDS = float(os.environ.get("SECONDS_IDLE", "60"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SETTLE = float(os.environ.get("SETTLE_IDLE", "5"))
MONITOR_OFF = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"
QUIET_BROWSER = "MiniBrowser, memory monitor off"


def tree_counters(pid):
    """Time on CPU (ms) and voluntary context switches of every thread of the tree, by thread."""
    counters = {}
    for p in [pid] + descendants(pid):
        for task in Path(f"/proc/{p}/task").glob("[0-9]*"):
            try:
                on_cpu_ns = int((task / "schedstat").read_text().split()[0])
                status = (task / "status").read_text()
            except OSError:
                continue
            switches = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
            counters[task.name] = (on_cpu_ns / 1e6, switches)
    return counters


def idle_cost(proc):
    """CPU ms and wake-ups per minute of the idle tree; threads that ended in between count for
    what they did before."""
    time.sleep(SETTLE)
    before = tree_counters(proc.pid)
    time.sleep(SECONDS)
    after = tree_counters(proc.pid)
    end(proc)
    cpu = sum(a[0] - before.get(tid, (0, 0))[0] for tid, a in after.items())
    wakeups = sum(a[1] - before.get(tid, (0, 0))[1] for tid, a in after.items())
    per_minute = 60.0 / SECONDS
    return cpu * per_minute, wakeups * per_minute, len(after)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    results = {"norvane": [], "MiniBrowser": [], QUIET_BROWSER: []}
    with tempfile.TemporaryDirectory() as work:
        for _ in range(ROUNDS):
            results["norvane"].append(idle_cost(start_norvane(work)[0]))
            results["MiniBrowser"].append(idle_cost(start_minibrowser(work, server.server_port)[0]))
            # The program turns WebKit's system memory monitor off for itself; the same browser
            # without it shows what the rest of the program costs.
            os.environ[MONITOR_OFF] = "1"
            results[QUIET_BROWSER].append(idle_cost(start_minibrowser(work, server.server_port)[0]))
            del os.environ[MONITOR_OFF]
    server.shutdown()
    desktop = os.environ.get("NORVANE_DESKTOP", "openbox")
    print(f"{desktop}: {ROUNDS} rounds of {SECONDS:.0f} s each, medians (min–max), per minute")
    print("| program | CPU of the tree | wake-ups of the tree | threads |")
    print("|---|---|---|---|")
    for name, rounds in results.items():
        cpu = [r[0] for r in rounds]
        wakeups = [r[1] for r in rounds]
        print(f"| {name} | {statistics.median(cpu):.0f} ms ({min(cpu):.0f}–{max(cpu):.0f}) "
              f"| {statistics.median(wakeups):.0f} ({min(wakeups):.0f}–{max(wakeups):.0f}) "
              f"| {rounds[0][2]} |")
    norvane = statistics.median(r[0] for r in results["norvane"])
    for browser in ("MiniBrowser", QUIET_BROWSER):
        ratio = norvane / max(statistics.median(r[0] for r in results[browser]), 1e-9)
        print(f"CPU, norvane / {browser}: {ratio:.2f}")


if __name__ == "__main__":
    sys.exit(main())
