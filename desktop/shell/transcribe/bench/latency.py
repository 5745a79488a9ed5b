#!/usr/bin/python3
"""Latency of the transcription pipeline, measured around norvane-transcribe.

  latency.py BUILD_DIR [SECONDS]

Runs norvane-transcribe beside the scripted test helper, which writes stamped audio chunks
(50 ms of 16 kHz mono PCM, the first 8 bytes holding the monotonic clock at the write) at real
time for SECONDS (default 120). A speech service on loopback (plain WebSocket, which the client
accepts for loopback hosts) takes the time each binary frame arrives, and after every tenth frame
sends a final result whose transcript is its own send time (the first second, while the
connection opens, is left out); the printed "transcript" line is
timed when it is read. Prints the median and the 99th percentile of both legs:
  audio line -> WebSocket frame: helper write to frame received from the client
  service message -> transcript event: message sent to its JSON line read from stdout
"""
import asyncio
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

import websockets

build = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 120
CHUNK_BYTES, CHUNK_MS = 1600, 50

WARM_UP_FRAMES = 20  # the first second: chunks queued while the connection opens
frame_ms = []
event_ms = []


def results(text):
    return json.dumps({"type": "Results", "is_final": True, "speech_final": True,
                       "channel": {"alternatives": [{"transcript": text}]}})


async def service(ws, path):
    frames = 0
    async for message in ws:
        now = time.monotonic_ns()
        if isinstance(message, bytes):
            if len(message) >= 8 and frames >= WARM_UP_FRAMES:
                frame_ms.append((now - int.from_bytes(message[:8], "little")) / 1e6)
            frames += 1
            if frames % 10 == 0:
                await ws.send(results("t%d" % time.monotonic_ns()))
        elif json.loads(message).get("type") == "CloseStream":
            await ws.send(json.dumps({"type": "Metadata"}))
            await ws.close()


async def main():
    work = tempfile.mkdtemp()
    try:
        # The transcriber starts the helper found beside it: put the scripted one there.
        shutil.copy(os.path.join(build, "desktop/shell/app/norvane-transcribe"), work)
        shutil.copy(os.path.join(build, "desktop/shell/sidecar/fake-helper/norvane-audio"), work)
        server = await websockets.serve(service, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        count = seconds * 1000 // CHUNK_MS
        env = dict(os.environ, DEEPGRAM_URL="ws://127.0.0.1:%d" % port, DEEPGRAM_API_KEY="bench",
                   NORVANE_FAKE_HELPER=json.dumps([["stamped", count, CHUNK_BYTES, CHUNK_MS],
                                                   ["hang"]]))
        proc = await asyncio.create_subprocess_exec(
            os.path.join(work, "norvane-transcribe"), "--source", "mic", cwd=work, env=env,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
        expected = count // 10
        while len(event_ms) < expected:
            line = await asyncio.wait_for(proc.stdout.readline(), seconds + 30)
            now = time.monotonic_ns()
            if not line:
                break
            event = json.loads(line)
            if event["event"] == "transcript" and event["payload"]["isFinal"]:
                event_ms.append((now - int(event["payload"]["text"][1:])) / 1e6)
        proc.send_signal(signal.SIGINT)
        await proc.wait()
        server.close()
        await server.wait_closed()
    finally:
        shutil.rmtree(work)


asyncio.run(main())


def report(name, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    print("%-38s n=%5d  median %.3f ms  p99 %.3f ms  max %.3f ms"
          % (name, len(values), statistics.median(values), p99, values[-1]))


report("audio line -> WebSocket frame", frame_ms)
report("service message -> transcript event", event_ms)
