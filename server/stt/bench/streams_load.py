#!/usr/bin/python3
"""Memory and responsiveness of norvane-server under many speech streams at once.

Usage: streams_load.py NORVANE_SERVER [STREAMS [SECONDS]] [-- SERVER_FLAGS...]

Starts the given norvane-server on loopback with a temporary database, signs one user in, takes
the speech key from /live/stt-credentials and opens STREAMS (default 40) speech streams at once,
each sending Debian's goforward.raw over and over in real time for SECONDS (default 30). Meanwhile
it samples the server's resident memory and the time /healthz takes to answer, twice a second.
After all streams close it waits 5 s and samples the memory again. Prints one line per figure.
The server is ended by its process id when the run is over."""
import asyncio
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import json

import websockets

AUDIO = "/usr/share/pocketsphinx/test/data/goforward.raw"
FRAME = 3200  # 100 ms of 16 kHz 16-bit mono
QUERY = ("encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true"
         "&endpointing=900")
PASSWORD = "bench-password-long-enough"


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def request(base, path, body=None, token=None):
    req = urllib.request.Request(base + path, data=body)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def healthz_seconds(base):
    start = time.monotonic()
    try:
        urllib.request.urlopen(base + "/healthz", timeout=10).read()
    except Exception:  # noqa: BLE001 - a failure counts as the whole timeout
        return 10.0
    return time.monotonic() - start


async def stream(url, key, audio, seconds, outcome):
    try:
        ws = await websockets.connect(url + "/v1/listen?" + QUERY,
                                      extra_headers={"Authorization": "Token " + key},
                                      max_size=2**20, ping_interval=None, open_timeout=120)
    except websockets.exceptions.InvalidStatusCode as e:
        outcome.append(e.status_code)
        return
    except asyncio.TimeoutError:
        outcome.append("no answer in 120 s")
        return
    outcome.append(101)
    results = 0

    async def reader():
        nonlocal results
        try:
            async for _ in ws:
                results += 1
        except websockets.exceptions.ConnectionClosed:
            pass

    read = asyncio.create_task(reader())
    end = time.monotonic() + seconds
    i = 0
    next_at = time.monotonic()
    try:
        while time.monotonic() < end:
            await ws.send(audio[i:i + FRAME])
            i = (i + FRAME) % len(audio)
            next_at += 0.1
            await asyncio.sleep(max(0, next_at - time.monotonic()))
        await ws.send(json.dumps({"type": "CloseStream"}))
        await asyncio.wait_for(read, 30)
    except websockets.exceptions.ConnectionClosed as e:
        outcome.append(f"closed early ({e.code})")
    except asyncio.TimeoutError:
        outcome.append("no close")
    await ws.close()
    outcome.append(("results", results))


async def sample(pid, base, stop, rss, health):
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        rss.append(rss_mib(pid))
        health.append(await loop.run_in_executor(None, healthz_seconds, base))
        await asyncio.sleep(0.5)


async def main():
    args = sys.argv[1:]
    flags = []
    if "--" in args:
        flags = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    exe = args[0]
    streams = int(args[1]) if len(args) > 1 else 40
    seconds = float(args[2]) if len(args) > 2 else 30
    with open(AUDIO, "rb") as f:
        audio = f.read() + bytes(FRAME * 10)

    tmp = tempfile.mkdtemp(prefix="norvane-streams-")
    db = os.path.join(tmp, "n.db")
    subprocess.run([exe, "--db", db, "user", "add", "bench", "--password-stdin"],
                   input=PASSWORD + "\n", text=True, check=True, capture_output=True)
    log = open(os.path.join(tmp, "server.log"), "w+")
    server = subprocess.Popen([exe, "--db", db, "--listen", "127.0.0.1:0"] + flags,
                              stdout=subprocess.DEVNULL, stderr=log)
    try:
        base = speech = None
        for _ in range(600):
            log.seek(0)
            text = log.read()
            m = re.search(r"speech service listening on (ws://[0-9.:]+)", text)
            n = re.search(r"norvane-server listening on (http://[0-9.:]+)", text)
            if m and n:
                speech, base = m.group(1), n.group(1)
                break
            await asyncio.sleep(0.1)
        if not base:
            sys.exit("server did not start:\n" + text)
        token = request(base, "/auth/demo/login",
                        json.dumps({"username": "bench", "password": PASSWORD}).encode())["access_token"]
        key = request(base, "/live/stt-credentials", token=token)["api_key"]
        idle = rss_mib(server.pid)

        rss, health, outcome = [], [], []
        stop = asyncio.Event()
        sampler = asyncio.create_task(sample(server.pid, base, stop, rss, health))
        await asyncio.gather(*(stream(speech, key, audio, seconds, outcome)
                               for _ in range(streams)))
        await asyncio.sleep(5)
        stop.set()
        await sampler
        after = rss_mib(server.pid)
        other = [o for o in outcome if o not in (101, 503) and not isinstance(o, tuple)]
        results = sum(o[1] for o in outcome if isinstance(o, tuple))
        print(f"streams asked {streams}, accepted {outcome.count(101)}, "
              f"refused with 503 {outcome.count(503)}, other {other}; {results} messages received")
        print(f"RSS before streams {idle:.0f} MiB, peak {max(rss):.0f} MiB, "
              f"5 s after they closed {after:.0f} MiB")
        health.sort()
        print(f"/healthz during the run: {len(health)} requests, median {health[len(health) // 2] * 1000:.0f} ms, "
              f"worst {health[-1] * 1000:.0f} ms")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()
        subprocess.run(["rm", "-rf", tmp], check=False)


asyncio.run(main())
