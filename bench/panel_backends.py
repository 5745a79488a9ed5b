#!/usr/bin/python3
"""Start-up to first paint and idle CPU of the program with the panel as a layer-shell surface
next to the same program with the panel as an X11 (XWayland) window, on one KWin session.

RUNS starts of each backend, alternating (one unmeasured start of each first), record the time
from process start to first paint; then ROUNDS rounds, alternating, leave each alone for
SECONDS_IDLE s, SETTLE_IDLE s after its first paint, and sum the CPU time and wake-ups of its whole
process tree (as idle_cost.py does). Run inside a KWin session of the harness:

    NORVANE_DESKTOP=kwin tests/harness/with-desktop /usr/bin/python3 bench/panel_backends.py \\
        build/desktop/shell/app/norvane
"""
import os
import statistics
import sys
import tempfile

from idle_cost import idle_cost
from shell_startup import end, start_norvane

RUNS = int(os.environ.get("RUNS", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
BACKENDS = ("layer-shell", "x11")


def started(backend, work):
    os.environ["NORVANE_PANEL_BACKEND"] = backend
    return start_norvane(work)


def spread(values, unit):
    return f"{statistics.median(values):.0f} {unit} ({min(values):.0f}–{max(values):.0f})"


def main():
    paint = {b: [] for b in BACKENDS}
    idle = {b: [] for b in BACKENDS}
    with tempfile.TemporaryDirectory() as work:
        for backend in BACKENDS:
            end(started(backend, work)[0])
        for _ in range(RUNS):
            for backend in BACKENDS:
                proc, ms = started(backend, work)
                paint[backend].append(ms)
                end(proc)
        for _ in range(ROUNDS):
            for backend in BACKENDS:
                idle[backend].append(idle_cost(started(backend, work)[0]))
    desktop = os.environ.get("NORVANE_DESKTOP", "openbox")
    print(f"{desktop}: {RUNS} starts and {ROUNDS} idle rounds each, medians (min–max)")
    print("| panel | process start → first paint | idle CPU of the tree, per minute | wake-ups |")
    print("|---|---|---|---|")
    for b in BACKENDS:
        print(f"| {b} | {spread(paint[b], 'ms')} | {spread([r[0] for r in idle[b]], 'ms')} "
              f"| {spread([r[1] for r in idle[b]], '')} |")
    for what, table, pick in (("first paint", paint, lambda r: r), ("idle CPU", idle, lambda r: r[0])):
        ratio = statistics.median(map(pick, table["layer-shell"])) / max(
            statistics.median(map(pick, table["x11"])), 1e-9)
        print(f"{what}, layer-shell / x11: {ratio:.2f}")


if __name__ == "__main__":
    sys.exit(main())
