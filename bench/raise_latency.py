#!/usr/bin/python3
"""Raise latency of the panel: how long after another window becomes active the real program's
panel is on top of the window manager's stacking order (_NET_CLIENT_LIST_STACKING) again.

Run it inside a desktop harness, which picks the desktop from NORVANE_DESKTOP:
    NORVANE_DESKTOP=mutter tests/harness/with-desktop /usr/bin/python3 bench/raise_latency.py \\
        [--trials 30] [build]

Two other windows take turns: a keep-above window (overlay_test_peer), which the window manager
stacks over the panel when it is activated, and an ordinary window made full screen (a video
call). Each trial activates one of them with `wmctrl -i -a` and times, from the moment the window
manager reports it active, until the panel is the topmost managed window again (0 when the panel
was never covered). `xprop -root -spy` reports each change of the root window's properties as it
happens, so nothing is polled. Prints the median, p95 and maximum per kind of window.
"""

import argparse
import os
import queue
import re
import statistics
import subprocess
import sys
import threading
import time


SETTLE_S = 1.5  # well beyond a promotion and the window manager's restack


def ids(line):
    return [int(x, 16) for x in re.findall(r"0x[0-9a-f]+", line.split("#", 1)[-1])]


class RootSpy:
    """The root window's active window and stacking order, as the window manager changes them."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "xprop", "-root", "-spy", "_NET_ACTIVE_WINDOW",
             "_NET_CLIENT_LIST_STACKING"],
            stdout=subprocess.PIPE, text=True)
        self.changes = queue.Queue()
        self.active = None
        self.stacking = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.changes.put((time.monotonic(), line))

    def wait(self, done, limit=10.0, seen=lambda at, a, s: None):
        """Takes in changes, showing each state to seen(time, active, stacking), until
        done(active, stacking) holds; returns when that was, or None after `limit` seconds."""
        end = time.monotonic() + limit
        while not done(self.active, self.stacking):
            if time.monotonic() > end:
                return None
            try:
                at, line = self.changes.get(timeout=max(end - time.monotonic(), 0.001))
            except queue.Empty:
                return None
            if line.startswith("_NET_ACTIVE_WINDOW"):
                found = ids(line)
                self.active = found[0] if found else 0
            elif line.startswith("_NET_CLIENT_LIST_STACKING"):
                self.stacking = ids(line)
            seen(at, self.active, self.stacking)
            if done(self.active, self.stacking):
                return at
        return time.monotonic()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def start_window(command):
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return proc, int(line.split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--trials", type=int, default=30)
    args = parser.parse_args()
    program = os.path.join(args.build, "desktop/shell/app/norvane")
    peer = os.path.join(args.build, "desktop/shell/overlay/overlay_test_peer")

    spy = RootSpy()
    started = []
    try:
        norvane = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(norvane)
        panel = None
        end = time.monotonic() + 60
        while panel is None and time.monotonic() < end:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(norvane.pid)],
                                 capture_output=True, text=True).stdout.split()
            panel = int(out[0]) if out else None
            time.sleep(0.2)
        if panel is None:
            sys.exit("the panel never appeared")
        time.sleep(2)  # past the delayed promotion

        above, above_id = start_window([peer])
        started.append(above)
        call, call_id = start_window([peer, "--plain"])
        started.append(call)
        subprocess.run(["wmctrl", "-i", "-r", hex(call_id), "-b", "add,fullscreen"], check=True)

        def on_top(_active, stacking):
            return bool(stacking) and stacking[-1] == panel

        results = {"keep-above window": [], "full-screen window": []}
        for trial in range(args.trials * 2):
            name, target = (("keep-above window", above_id) if trial % 2 == 0 else
                            ("full-screen window", call_id))
            spy.wait(lambda a, s: False, limit=0.3)  # take in what is left of the last trial
            subprocess.run(["wmctrl", "-i", "-a", hex(target)], check=True)
            active_at = spy.wait(lambda a, s: a == target)
            if active_at is None:
                sys.exit(f"{name} never became active")
            # Every state for a while after the activation: the panel may be covered a moment
            # after the window manager names the new active window.
            states = [(active_at, on_top(spy.active, spy.stacking))]
            spy.wait(lambda a, s: False, limit=SETTLE_S,
                     seen=lambda at, a, s: states.append((at, on_top(a, s))))
            if not states[-1][1]:
                results[name].append(float("inf"))
            elif all(top for _, top in states):
                results[name].append(0.0)
            else:
                last_covered = max(i for i, (_, top) in enumerate(states) if not top)
                results[name].append((states[last_covered + 1][0] - active_at) * 1000)

        desktop = os.environ.get("NORVANE_DESKTOP", "openbox")
        for name, values in results.items():
            values.sort()
            missed = sum(1 for v in values if v == float("inf"))
            kept = [v for v in values if v != float("inf")]
            p95 = kept[min(len(kept) - 1, int(round(0.95 * (len(kept) - 1))))] if kept else 0
            print(f"{desktop}, {name}: {len(values)} trials, median {statistics.median(kept):.0f} ms,"
                  f" p95 {p95:.0f} ms, max {max(kept):.0f} ms, covered in "
                  f"{sum(1 for v in kept if v > 0)}, never raised in {missed}")
    finally:
        for proc in reversed(started):
            proc.terminate()
            proc.wait()
        spy.stop()


if __name__ == "__main__":
    main()
