#!/usr/bin/python3
"""An independent client of the speech service (python3-websockets): one scenario per run.

Usage: stt_peer.py SCENARIO URL KEY RAW_AUDIO
RAW_AUDIO is Debian's goforward.raw; same_words also streams the recordings beside it.
Exits 0 when the service behaved, 1 with a message otherwise."""
import asyncio
import glob
import http.client
import json
import os
import sys
import time
import urllib.parse
import wave

import websockets

QUERY = ("model=nova-2-meeting&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
         "&punctuate=true&smart_format=true&filler_words=false&language=en&endpointing=900"
         "&utterance_end_ms=1100&vad_events=true")
FRAME = 3200  # 100 ms


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


async def connect(url, key):
    return await websockets.connect(url + "/v1/listen?" + QUERY,
                                    extra_headers={"Authorization": "Token " + key},
                                    max_size=2**20, ping_interval=None)


async def send_audio(ws, audio):
    for i in range(0, len(audio), FRAME):
        await ws.send(audio[i:i + FRAME])


async def read_until_closed(ws):
    msgs = []
    try:
        async for m in ws:
            msgs.append(json.loads(m))
    except websockets.exceptions.ConnectionClosed:
        pass
    return msgs


def results(msgs, final):
    return [m for m in msgs if m.get("type") == "Results" and m.get("is_final") == final]


def text(m):
    return m["channel"]["alternatives"][0]["transcript"]


async def speech(url, key, audio):
    """Interim results, then a final with speech_final, then UtteranceEnd; CloseStream ends."""
    ws = await connect(url, key)
    await send_audio(ws, audio + bytes(FRAME * 25))
    msgs = []
    while not any(m.get("type") == "UtteranceEnd" for m in msgs):
        msgs.append(json.loads(await asyncio.wait_for(ws.recv(), 30)))
    await ws.send(json.dumps({"type": "CloseStream"}))
    msgs += await read_until_closed(ws)
    kinds = [m["type"] for m in msgs]
    finals = results(msgs, True)
    spoken = [m for m in finals if text(m)]
    if not results(msgs, False):
        fail("no interim result: %s" % kinds)
    if "SpeechStarted" not in kinds or kinds.index("SpeechStarted") > kinds.index("Results"):
        fail("no SpeechStarted before the results: %s" % kinds)
    if len(spoken) != 1 or not spoken[0]["speech_final"]:
        fail("expected one final with speech_final: %s" % finals)
    if text(spoken[0]) != "Go forward ten meters.":
        fail("transcript: %r" % text(spoken[0]))
    first_interim = next(i for i, m in enumerate(msgs) if m in results(msgs, False))
    if not first_interim < msgs.index(spoken[0]) < kinds.index("UtteranceEnd"):
        fail("order: %s" % kinds)
    if kinds[-1] != "Metadata" or ws.close_code != 1000:
        fail("end: %s, close %s" % (kinds[-3:], ws.close_code))


async def close_stream(url, key, audio):
    """CloseStream in the middle of speech: the words held are sent, then Metadata, then 1000."""
    ws = await connect(url, key)
    await send_audio(ws, audio[:16000 * 2 * 18 // 10])
    await ws.send(json.dumps({"type": "CloseStream"}))
    msgs = await read_until_closed(ws)
    finals = results(msgs, True)
    if not finals or not text(finals[-1]).startswith("Go forward"):
        fail("no flushed final: %s" % msgs)
    if msgs[-1].get("type") != "Metadata" or ws.close_code != 1000:
        fail("end: %s, close %s" % (msgs[-1], ws.close_code))


async def bare_close(url, key, audio):
    """A close frame from the client ends the stream at once; the service answers it."""
    ws = await connect(url, key)
    await send_audio(ws, audio[:16000])
    await asyncio.wait_for(ws.close(), 10)
    if ws.close_code != 1000:
        fail("close code %s" % ws.close_code)


async def idle(url, key, audio):
    """Nothing sent: the service closes with 1011 and the NET-0001 reason."""
    ws = await connect(url, key)
    msgs = await asyncio.wait_for(read_until_closed(ws), 30)
    if msgs or ws.close_code != 1011 or "net0001" not in ws.close_reason:
        fail("idle end: %s %s %r" % (msgs, ws.close_code, ws.close_reason))


def refused(url, key, audio, query, auth, status, err_code):
    u = urllib.parse.urlparse(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    conn.request("GET", "/v1/listen?" + query,
                 headers={"Authorization": auth, "Connection": "Upgrade", "Upgrade": "websocket",
                          "Sec-WebSocket-Version": "13",
                          "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    r = conn.getresponse()
    body = json.loads(r.read())
    if r.status != status or body.get("err_code") != err_code or not r.getheader("dg-error"):
        fail("refusal: %s %s %s" % (r.status, dict(r.getheaders()), body))
    if r.getheader("dg-request-id") != body.get("request_id"):
        fail("request id differs")


async def bad_key(url, key, audio):
    refused(url, key, audio, QUERY, "Token wrong" + key, 401, "INVALID_AUTH")
    try:
        await websockets.connect(url + "/v1/listen?" + QUERY,
                                 extra_headers={"Authorization": "Token nope"})
        fail("connected with a bad key")
    except websockets.exceptions.InvalidStatusCode as e:
        if e.status_code != 401:
            fail("status %s" % e.status_code)


async def bad_query(url, key, audio):
    refused(url, key, audio, QUERY.replace("linear16", "opus"), "Token " + key, 400, "Bad Request")


async def stream_clip(url, key, audio, pace=0, abandon=False):
    """Sends the clip in 100 ms frames, `pace` times faster than real time (0: as fast as the
    socket takes them); returns the final transcripts. `abandon` drops the connection mid-speech."""
    ws = await connect(url, key)
    start = time.monotonic()
    for n, i in enumerate(range(0, len(audio), FRAME)):
        if abandon and i >= len(audio) // 2:
            await ws.close()
            return []
        await ws.send(audio[i:i + FRAME])
        if pace:
            await asyncio.sleep(max(0, start + (n + 1) * 0.1 / pace - time.monotonic()))
    await ws.send(json.dumps({"type": "CloseStream"}))
    msgs = await asyncio.wait_for(read_until_closed(ws), 60)
    return [text(m) for m in results(msgs, True) if text(m)]


def librivox(data_dir):
    clips = {}
    for path in sorted(glob.glob(os.path.join(data_dir, "librivox", "*.wav"))):
        with wave.open(path) as w:
            if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
                fail("unexpected format: " + path)
            clips[os.path.basename(path)] = w.readframes(w.getnframes())
    return clips


async def same_words(url, key, audio):
    """One clip ten times, each after other recordings (one dropped mid-speech, some at the same
    time) and at another pace: the same final words every time."""
    data_dir = os.path.dirname(os.path.abspath(sys.argv[4]))
    clips = librivox(data_dir)
    target = clips.pop("sense_and_sensibility_01_austen_64kb-0880.wav") + bytes(FRAME * 10)
    with open(os.path.join(data_dir, "something.raw"), "rb") as f:
        others = list(clips.values()) + [audio, f.read()]
    paces = [1, 2, 4, 8, 0, 8, 4, 2, 0, 0]
    heard = []
    for n, pace in enumerate(paces):
        # The first 2.5 s of speech is enough to leave a trace in a decoder.
        other = others[n % len(others)][:FRAME * 25] + bytes(FRAME * 5)
        await stream_clip(url, key, other, 0, abandon=n == 2)
        if n % 3 == 1:
            beside = others[(n + 3) % len(others)][:FRAME * 25] + bytes(FRAME * 5)
            got, _ = await asyncio.gather(stream_clip(url, key, target, pace),
                                          stream_clip(url, key, beside, 0))
        else:
            got = await stream_clip(url, key, target, pace)
        heard.append((pace, " | ".join(got)))
    if not heard[0][1] or any(h != heard[0][1] for _, h in heard):
        fail("the words changed:\n" + "\n".join("pace %s: %r" % h for h in heard))


SCENARIOS = {f.__name__: f for f in (speech, close_stream, bare_close, idle, bad_key, bad_query,
                                     same_words)}

if __name__ == "__main__":
    name, url, key, path = sys.argv[1:5]
    with open(path, "rb") as f:
        raw = f.read()
    asyncio.run(SCENARIOS[name](url, key, raw))
    print("ok " + name)
