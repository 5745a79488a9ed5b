#!/usr/bin/python3
"""Peak memory of norvane-server under many password sign-ins at once.

Starts the server on a fresh database (one user, added beforehand so the start itself hashes
nothing), then sends CLIENTS password sign-ins with unknown user names at the same moment, each
on its own connection, and reads the server's peak resident memory (VmHWM) afterwards. While the
sign-ins run, /healthz is asked every 100 ms and the slowest answer is reported.

    bench/login_memory.py [SERVER] [--clients 64] [--one-address]

By default every client comes from its own loopback address (127.0.0.2, 127.0.0.3, ...), so the
per-address throttle does not hold the burst back and what is measured is the bound on password
hashes at once; --one-address sends them all from 127.0.0.1.
"""
import argparse
import collections
import http.client
import json
import re
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def proc_status(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])  # KiB
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server", nargs="?", default=str(ROOT / "build/server/norvane-server"))
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--one-address", action="store_true")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        db = str(Path(tmp) / "norvane.db")
        subprocess.run([args.server, "--db", db, "--password-stdin", "user", "add", "bench"],
                       input="bench-password-0123\n", text=True, check=True,
                       capture_output=True, timeout=60)
        server = subprocess.Popen([args.server, "--db", db, "--listen", "127.0.0.1:0",
                                   "--no-speech"], stderr=subprocess.PIPE, text=True)
        try:
            port = None
            deadline = time.monotonic() + 30
            while port is None and time.monotonic() < deadline:
                line = server.stderr.readline()
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
                if m:
                    port = int(m.group(1))
            if port is None:
                raise SystemExit("the server did not start")
            threading.Thread(target=lambda: server.stderr.read(), daemon=True).start()
            run(server.pid, port, args)
        finally:
            server.terminate()
            server.wait(timeout=30)


def run(pid, port, args):
    start_rss = proc_status(pid, "VmRSS")
    barrier = threading.Barrier(args.clients)
    statuses = collections.Counter()
    lock = threading.Lock()

    def sign_in(i):
        source = ("127.0.0.1" if args.one_address else f"127.0.{(i + 2) // 256}.{(i + 2) % 256}", 0)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=source)
        body = json.dumps({"username": f"nobody-{i}", "password": "not-the-password"})
        conn.connect()
        barrier.wait()
        try:
            conn.request("POST", "/auth/demo/login", body, {"Content-Type": "application/json"})
            status = conn.getresponse().status
        except OSError as e:
            status = type(e).__name__
        with lock:
            statuses[status] += 1
        conn.close()

    slowest = [0.0]
    done = threading.Event()

    def health():
        while not done.is_set():
            t = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("GET", "/healthz")
                conn.getresponse().read()
                conn.close()
            except OSError:
                pass
            slowest[0] = max(slowest[0], time.monotonic() - t)
            done.wait(0.1)

    threads = [threading.Thread(target=sign_in, args=(i,)) for i in range(args.clients)]
    checker = threading.Thread(target=health)
    t0 = time.monotonic()
    for t in threads:
        t.start()
    checker.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0
    done.set()
    checker.join()
    peak = proc_status(pid, "VmHWM")
    print(f"clients {args.clients} ({'one address' if args.one_address else 'one address each'})")
    print(f"answers {dict(sorted(statuses.items(), key=str))} in {elapsed:.1f} s")
    print(f"resident before {start_rss / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB")
    print(f"slowest /healthz during the burst {slowest[0] * 1000:.0f} ms")


if __name__ == "__main__":
    main()
