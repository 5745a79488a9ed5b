#!/usr/bin/python3
"""A whole call through the real parts: norvane-server (SQLite, local speech service), the real
`norvane` driven through WebKitWebDriver, and speech played into PulseAudio.

Run by tests/e2e/whole-call, which provides the display, the PulseAudio daemon (`spk` speakers,
`micfeed` feeding the microphone) and the keyring. The panel's rows must match the turns the
server stored, and the script loosely (speaker, order, count, most words).

Environment: NORVANE_BUILD_DIR (required), NORVANE_ARTIFACTS (logs and a screenshot on failure),
NORVANE_E2E_FIGURES (a file to append this run's latency figures to, one JSON line).
"""

import base64
import json
import os
import re
import secrets
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "harness"))
from proctree import descendants  # noqa: E402

API_PORT = 8787  # the panel's built-in backend address
SPEECH_PORT = 8788

# Alternating turns, the interviewer first; a short pause after each row appears keeps the turns
# apart, and a change of speaker never merges. The last one ends the call right after its last
# word.
SCRIPT = [
    ("interviewer", "can you walk me through your testing approach"),
    ("candidate", "i worked on the payment service for two years"),
    ("interviewer", "why do you want to join our company"),
    ("candidate", "the team had five engineers and one designer"),
    ("interviewer", "tell me about a project you are proud of"),
    ("candidate", "i like to work with small teams"),
]
SINK = {"interviewer": "micfeed", "candidate": "spk"}
SPEAKER = {"You": "interviewer", "Them": "candidate"}
# Share of a sentence's words the recogniser must get right (it misses some on synthetic speech).
MIN_WORDS_HEARD = 0.5
PAUSE_BETWEEN_TURNS_S = 1.0
ROW_WAIT_S = 30
STEP_WAIT_S = 30

# Keeps a record of every transcript row the panel shows, in panel order, with the time each
# first appeared and last changed (the panel shows only its latest rows and drops them all when
# the call ends), and the time of each final transcript event from the native side.
RECORDER = """
if (!window.__wholeCall) {
  const rows = [];
  const finals = [];
  window.__NORVANE__.listen('transcript', ({ payload }) => {
    if (payload.isFinal) finals.push({ role: payload.role, atMs: Date.now() });
  });
  const known = new Map();
  const snapshot = () => {
    const now = Date.now();
    let previous = -1;
    for (const node of document.querySelectorAll('.norvane-transcript-item')) {
      let row = known.get(node);
      if (!row) {
        row = { speaker: '', text: '', firstSeenMs: now, changedMs: now };
        known.set(node, row);
        rows.splice(previous + 1, 0, row);
      }
      const speaker = node.querySelector('.norvane-transcript-speaker')?.textContent ?? '';
      const text = node.querySelector('.norvane-transcript-text')?.textContent ?? '';
      if (speaker !== row.speaker || text !== row.text) row.changedMs = now;
      row.speaker = speaker;
      row.text = text;
      previous = rows.indexOf(row);
    }
  };
  new MutationObserver(snapshot).observe(document.body,
    { subtree: true, childList: true, characterData: true });
  snapshot();
  window.__wholeCall = { rows, finals };
}
return true;
"""


class Failure(Exception):
    pass


def wait_for(what, check, limit_s, every_s=0.05):
    """Polls `check` until it returns something truthy; fails naming `what` after `limit_s`."""
    end = time.monotonic() + limit_s
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out after {limit_s} s waiting for {what}")
        time.sleep(every_s)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_json(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"null")


class WebDriver:
    """The few W3C WebDriver commands the call needs."""

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def __init__(self, base, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        created = http_json("POST", base + "/session", caps, timeout=120)
        value = (created or {}).get("value") or {}
        if "sessionId" not in value:
            raise Failure(f"WebDriver session not created: {created}")
        self.session = f"{base}/session/{value['sessionId']}"

    def call(self, method, path, body=None):
        answer = http_json(method, self.session + path, body) or {}
        value = answer.get("value")
        if isinstance(value, dict) and "error" in value:
            raise Failure(f"WebDriver {method} {path}: {value['error']}: {value.get('message')}")
        return value

    def run(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, using, value):
        """The element, or None while there is none."""
        answer = http_json("POST", self.session + "/element", {"using": using, "value": value})
        found = (answer or {}).get("value")
        return found.get(self.ELEMENT) if isinstance(found, dict) else None

    def wait_element(self, what, using, value, limit_s=STEP_WAIT_S):
        return wait_for(what, lambda: self.find(using, value), limit_s)

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.call("POST", f"/element/{element}/value", {"text": text})

    def screenshot(self, path):
        path.write_bytes(base64.b64decode(self.call("GET", "/screenshot")))

    def close(self):
        try:
            http_json("DELETE", self.session, timeout=20)
        except OSError:
            pass


def button(label):
    return ("xpath", f"//button[normalize-space(.)='{label}']")


def words(text):
    return re.sub(r"[^a-z0-9' ]+", " ", text.lower()).split()


def share_heard(script_text, heard_text):
    heard = set(words(heard_text))
    said = words(script_text)
    return sum(w in heard for w in said) / len(said)


class Processes:
    """Every process the test starts, stopped by PID at the end together with what it started."""

    def __init__(self):
        self.started = []

    def start(self, argv, log_path):
        with open(log_path, "ab") as log:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT)
        self.started.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is not None:
                continue
            # What it started (the program under WebKitWebDriver, the capture helpers) goes first.
            for pid in descendants(p.pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)


def synthesize(work):
    """One WAV per line of the script, spoken by flite, and each one's length in seconds."""
    out = []
    for i, (_, text) in enumerate(SCRIPT):
        path = work / f"line-{i}.wav"
        subprocess.run(["flite", "-voice", "slt", "-t", text, "-o", str(path)], check=True,
                       timeout=60)
        with wave.open(str(path)) as w:
            out.append((path, w.getnframes() / w.getframerate()))
    return out


def ports_free(*ports):
    """Without a network namespace of its own the test must not meet another server."""
    for port in ports:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                raise Failure(f"127.0.0.1:{port} is in use; the panel's backend must be this "
                              "test's server (as root the test gets a network of its own)")


def start_server(procs, build, work):
    ports_free(API_PORT, SPEECH_PORT)
    server = build / "server/norvane-server"
    db = work / "norvane.db"
    user, password = "e2e_interviewer", secrets.token_urlsafe(18)
    subprocess.run([str(server), "--db", str(db), "--password-stdin", "user", "add", user],
                   input=password + "\n", text=True, check=True, capture_output=True, timeout=60)
    procs.start([str(server), "--db", str(db), "--listen", f"127.0.0.1:{API_PORT}",
                 "--speech-listen", f"127.0.0.1:{SPEECH_PORT}"], work / "server.log")

    def healthy():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{API_PORT}/healthz", timeout=2):
                return True
        except OSError:
            return False

    wait_for("norvane-server to answer /healthz", healthy, STEP_WAIT_S, 0.1)
    return db, user, password


def program_log():
    state = Path(os.environ.get("XDG_STATE_HOME", "/nonexistent"))
    return state / "com.norvane.app/logs/Norvane.log"


def streaming_roles():
    """The roles whose audio has reached the speech service, from the program's log."""
    try:
        log = program_log().read_text(errors="replace")
    except OSError:
        return set()
    return set(re.findall(r"Deepgram\[(\w+)\]: sending first audio bytes", log))


def panel_rows(driver):
    return driver.run("return window.__wholeCall ? window.__wholeCall.rows : [];")


def final_events(driver):
    return driver.run("return window.__wholeCall ? window.__wholeCall.finals : [];")


def play(role, wav):
    """Start and end of the playback, in ms of the wall clock (the page's Date.now())."""
    start = time.time() * 1000
    subprocess.run(["paplay", "-d", SINK[role], str(wav)], check=True, timeout=60)
    return start, time.time() * 1000


def stored_turns(db):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        sessions = con.execute("SELECT id, status FROM live_sessions").fetchall()
        if len(sessions) != 1:
            raise Failure(f"expected one live session in the database, found {sessions}")
        session_id, status = sessions[0]
        turns = con.execute("SELECT role, text FROM live_turns WHERE session_id = ? ORDER BY seq",
                            (session_id,)).fetchall()
        return status, turns
    finally:
        con.close()


def check_call(rows, status, turns):
    """Every problem found, as lines of text; none when the call came through whole."""
    problems = []
    shown = [(SPEAKER.get(r["speaker"], r["speaker"]), r["text"].strip()) for r in rows]
    kept = [(role, text.strip()) for role, text in turns]
    if status != "ended":
        problems.append(f"the session is {status!r}, not ended")
    if shown != kept:
        problems.append("panel rows differ from the stored turns:\n  panel:  "
                        + "\n          ".join(map(str, shown)) + "\n  stored: "
                        + "\n          ".join(map(str, kept)))
    if len(kept) != len(SCRIPT):
        problems.append(f"{len(SCRIPT)} utterances spoken, {len(kept)} turns stored")
    for i, ((role, said), (kept_role, text)) in enumerate(zip(SCRIPT, kept)):
        if kept_role != role:
            problems.append(f"turn {i + 1} is under {kept_role}, spoken by {role}: {text!r}")
        if share_heard(said, text) < MIN_WORDS_HEARD:
            problems.append(f"turn {i + 1} {text!r} has too few of the words of {said!r}")
    return problems


def start_driver(procs, work, build):
    port = free_port()
    procs.start(["/usr/bin/WebKitWebDriver", f"--port={port}"], work / "driver.log")
    base = f"http://127.0.0.1:{port}"

    def ready():
        try:
            return "value" in http_json("GET", base + "/status", timeout=2)
        except OSError:
            return False

    wait_for("WebKitWebDriver to answer", ready, STEP_WAIT_S, 0.1)
    return WebDriver(base, str(build / "desktop/shell/app/norvane"))


def run_call(driver, lines, user, password):
    driver.type(driver.wait_element("the sign-in form", "css selector", "#norvane-login-user"),
                user)
    driver.type(driver.find("css selector", "#norvane-login-pass"), password)
    driver.click(driver.find(*button("Continue")))
    start = driver.wait_element('"Start listening" after sign-in', *button("Start listening"))
    # The preps load after the button shows; start once they have.
    wait_for("the preps to load",
             lambda: not driver.find("css selector", ".norvane-setup-loading"), STEP_WAIT_S)
    driver.run(RECORDER)
    driver.click(start)
    driver.wait_element("the live view", *button("End call"))
    # Speech before the audio flows would be lost to the call, as it would be in a real one.
    wait_for("audio of both sides to reach the speech service",
             lambda: len(streaming_roles()) == 2, STEP_WAIT_S, 0.1)

    played = []
    for i, ((role, text), (wav, _)) in enumerate(zip(SCRIPT, lines)):
        played.append(play(role, wav))
        if i == len(SCRIPT) - 1:
            break
        wait_for(f"row {i + 1} ({role}: {text!r}) in the panel",
                 lambda: len(panel_rows(driver)) > i, ROW_WAIT_S)
        time.sleep(PAUSE_BETWEEN_TURNS_S)
    driver.click(driver.find(*button("End call")))
    driver.wait_element('"Start listening" after "End call"', *button("Start listening"),
                        ROW_WAIT_S)
    return played


def artifacts_dir():
    out = os.environ.get("NORVANE_ARTIFACTS")
    if out:
        Path(out).mkdir(parents=True, exist_ok=True)
    return Path(out) if out else None


def keep_evidence(driver):
    """On failure: what the panel shows and every row it showed."""
    out = artifacts_dir()
    if not out:
        return
    try:
        driver.screenshot(out / "whole-call.png")
        (out / "whole-call-rows.json").write_text(json.dumps(panel_rows(driver), indent=1))
    except Exception as e:  # the program may be gone: the logs tell the rest
        print(f"whole call: no screenshot: {e}", file=sys.stderr)


def keep_logs(work, test="whole-call"):
    out = artifacts_dir()
    if not out:
        return
    for log in (work / "server.log", work / "driver.log", program_log()):
        if log.exists():
            shutil.copy(log, out / f"{test}-{log.name}")


def report_latency(lines, played, rows, finals):
    """Per utterance, from the end of its playback: the first final transcript event of its
    speaker, and its row; the last utterance went through "End call"."""
    to_row, to_final = [], []
    for (role, _), (start, end), row in zip(SCRIPT, played, rows):
        to_row.append(row["changedMs"] - end)
        heard = [f["atMs"] for f in finals if f["role"] == role and f["atMs"] >= start]
        to_final.append(min(heard) - end if heard else None)
    for (role, text), (_, seconds), row_ms, final_ms in zip(SCRIPT, lines, to_row, to_final):
        final = "-" if final_ms is None else f"{final_ms:.0f}"
        print(f"  row {row_ms:5.0f} ms  final {final:>5} ms  {role:11} {seconds:4.1f} s  {text}")
    during = to_row[:-1]
    figures = {"median_ms": statistics.median(during), "worst_ms": max(during),
               "after_end_call_ms": to_row[-1], "row_ms": to_row, "final_event_ms": to_final,
               "roles": [role for role, _ in SCRIPT]}
    print("utterance end to panel row: median {median_ms:.0f} ms, worst {worst_ms:.0f} ms; "
          "last utterance with End call {after_end_call_ms:.0f} ms".format(**figures))
    if os.environ.get("NORVANE_E2E_FIGURES"):
        with open(os.environ["NORVANE_E2E_FIGURES"], "a") as f:
            f.write(json.dumps(figures) + "\n")


def prepare(prefix, **env):
    """The build folder and a fresh work folder; the program's environment points at this test's
    server, with no cloud speech key and no other backend address."""
    build = Path(os.environ["NORVANE_BUILD_DIR"]).resolve()
    work = Path(tempfile.mkdtemp(prefix=prefix))
    os.environ.update(API_BASE_URL=f"http://127.0.0.1:{API_PORT}", **env)
    for name in ("DEEPGRAM_API_KEY", "VITE_API_BASE_URL"):
        os.environ.pop(name, None)
    # The program reads .env files around its working directory: none here.
    os.chdir(work)
    return build, work


def main():
    build, work = prepare("norvane-whole-call-", DEEPGRAM_URL=f"ws://127.0.0.1:{SPEECH_PORT}")
    procs = Processes()
    driver = None
    ok = False
    try:
        lines = synthesize(work)
        db, user, password = start_server(procs, build, work)
        driver = start_driver(procs, work, build)
        played = run_call(driver, lines, user, password)
        rows = panel_rows(driver)
        finals = final_events(driver)
        status, turns = stored_turns(db)
        for role, text in turns:
            print(f"  stored {role:11} {text}")
        problems = check_call(rows, status, turns)
        if problems:
            raise Failure("\n".join(problems))
        report_latency(lines, played, rows, finals)
        ok = True
    except Failure as e:
        print(f"whole call: FAILED: {e}", file=sys.stderr)
    except Exception:
        traceback.print_exc()
    finally:
        if driver:
            if not ok:
                keep_evidence(driver)
            driver.close()
        procs.stop_all()
        if not ok:
            keep_logs(work)
        shutil.rmtree(work, ignore_errors=True)
    print("whole call: passed" if ok else "whole call: failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
