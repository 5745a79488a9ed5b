#!/usr/bin/python3
"""Start-up and memory of the desktop program next to Debian's MiniBrowser on the same page.

For each program, RUNS times: the time from process start to the first paint of the loaded page
(the page's load event, then two animation frames), then, 3 s later, the resident memory (RSS)
and proportional memory (PSS) of the whole process tree (the program and WebKit's children).
Run on a display with a window manager and compositor:

    tests/harness/with-desktop /usr/bin/python3 bench/shell_startup.py [build/desktop/shell/app/norvane]

MiniBrowser shows web/dist served over loopback HTTP with the same paint probe injected, at
index.html?shell=overlay; norvane shows its embedded copy of the same files.
"""
import http.server
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests/harness"))
from proctree import descendants  # noqa: E402

NORVANE = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/desktop/shell/app/norvane")
MINIBROWSER = Path("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
RUNS = int(os.environ.get("RUNS", "5"))
SETTLE = 3.0
# A script file and an image request of the page's own origin: the page's Content-Security-Policy
# allows neither inline scripts nor fetches to this server.
PROBE = b'<script src="/__probe.js"></script>'
PROBE_JS = (b'addEventListener("load",()=>requestAnimationFrame(()=>requestAnimationFrame('
            b'()=>{new Image().src="/__painted";})),{once:true});')


def tree_memory(pid):
    rss = pss = 0
    tree = [pid] + descendants(pid)
    for p in tree:
        try:
            text = Path(f"/proc/{p}/smaps_rollup").read_text()
        except OSError:
            continue
        rss += int(re.search(r"^Rss:\s+(\d+)", text, re.M).group(1))
        pss += int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
    return rss / 1024, pss / 1024, len(tree)


def end(proc):
    tree = [proc.pid] + descendants(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    for p in tree:  # WebKit's helpers leave a moment after their program
        for _ in range(100):
            if not Path(f"/proc/{p}").exists():
                break
            time.sleep(0.05)


def wait_for(check, limit=60):
    end_at = time.monotonic() + limit
    while time.monotonic() < end_at:
        value = check()
        if value is not None:
            return value
        time.sleep(0.02)
    raise RuntimeError("timed out")


def start_norvane(work):
    """Starts the program; returns it and its time from start to first paint (ms)."""
    log = Path(os.environ["XDG_STATE_HOME"]) / "com.norvane.app/logs/Norvane.log"
    seen = log.read_text().count("first paint") if log.exists() else 0
    proc = subprocess.Popen([str(NORVANE)], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def painted():
        if not log.exists():
            return None
        found = re.findall(r"first paint (\d+) ms after process start", log.read_text())
        return int(found[-1]) if len(found) > seen else None

    return proc, wait_for(painted)


def run_norvane(work):
    proc, ms = start_norvane(work)
    time.sleep(SETTLE)
    memory = tree_memory(proc.pid)
    end(proc)
    return ms, memory


class Page(http.server.SimpleHTTPRequestHandler):
    painted = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=str(ROOT / "web/dist"), **kwargs)

    def send(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path in ("/", "/index.html"):
            body = (ROOT / "web/dist/index.html").read_bytes().replace(b"</head>", PROBE + b"</head>")
            self.send(body, "text/html")
        elif path == "/__probe.js":
            self.send(PROBE_JS, "text/javascript")
        elif path == "/__painted":
            Page.painted.append(time.monotonic())
            self.send_response(204)
            self.end_headers()
        else:
            super().do_GET()

    def log_message(self, *args):
        pass


def start_minibrowser(work, port):
    """Starts MiniBrowser on the page; returns it and its time from start to first paint (ms)."""
    count = len(Page.painted)
    start = time.monotonic()
    proc = subprocess.Popen([str(MINIBROWSER), f"http://127.0.0.1:{port}/index.html?shell=overlay"],
                            cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    at = wait_for(lambda: Page.painted[count] if len(Page.painted) > count else None)
    return proc, round((at - start) * 1000)


def run_minibrowser(work, port):
    proc, ms = start_minibrowser(work, port)
    time.sleep(SETTLE)
    memory = tree_memory(proc.pid)
    end(proc)
    return ms, memory


def summary(name, results):
    paint = [r[0] for r in results]
    rss = statistics.median(r[1][0] for r in results)
    pss = statistics.median(r[1][1] for r in results)
    procs = results[0][1][2]
    print(f"| {name} | {statistics.median(paint):.0f} ms ({min(paint)}–{max(paint)}) "
          f"| {rss:.0f} MiB | {pss:.0f} MiB | {procs} |")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as work:
        # One unmeasured start of each warms the page cache for both.
        run_norvane(work)
        run_minibrowser(work, server.server_port)
        norvane, mini = [], []
        for _ in range(RUNS):
            norvane.append(run_norvane(work))
            mini.append(run_minibrowser(work, server.server_port))
    server.shutdown()
    print(f"{RUNS} runs each, median (min–max)")
    print("| program | process start → first paint | RSS of the tree | PSS of the tree | processes |")
    print("|---|---|---|---|---|")
    summary("norvane", norvane)
    summary("MiniBrowser", mini)


if __name__ == "__main__":
    main()
