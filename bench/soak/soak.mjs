#!/usr/bin/env node
// A long call replayed faster than real time through the whole pipeline, with the resident
// memory of every process sampled and every audio chunk and turn accounted for.
//
//   node bench/soak/soak.mjs --build DIR [--minutes 60] [--speed 2] [--sample-seconds 5]
//                            [--report FILE] [--keep]
//
// Two scripted capture helpers (the test helper `norvane-audio`, built in
// DIR/desktop/shell/sidecar/fake-helper) replay a conversation synthesised with flite: the
// interviewer's microphone and the candidate's call audio, one 100 ms chunk per line, `speed`
// times faster than real time. `norvane-transcribe --source dual` runs the desktop's capture and
// speech code against the local speech service of `norvane-server` (PocketSphinx); every
// transcript it prints goes to the panel (web/dist in Debian's Chromium with the stand-in bridge),
// whose turn logger posts turns to the same server. At the end:
//   - audio: chunks written by each helper = chunks read by the desktop = audio frames the speech
//     service received, per stream;
//   - turns: the rows in SQLite are exactly what the panel's posts and the server's replies say;
//     every scripted utterance is in a row of its speaker, in order, and no row holds none;
//   - calls of 20 minutes or more also: one row per utterance (none merged into another), and no
//     process's RSS more than 5 % above its value at 10 minutes of call time (shorter runs report
//     both only).
// Exit status 0 when every check holds, 1 otherwise.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { closeSync, copyFileSync, createWriteStream, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { bridgeScript, distDir, launchBrowser, startStatic } from "../../web/e2e/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));

// ---- settings

function parseArgs(argv) {
  const o = { build: resolve(here, "../../build"), minutes: 60, speed: 2, sampleSeconds: 5, report: null, keep: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--build") o.build = resolve(next());
    else if (a === "--minutes") o.minutes = Number(next());
    else if (a === "--speed") o.speed = Number(next());
    else if (a === "--sample-seconds") o.sampleSeconds = Number(next());
    else if (a === "--report") o.report = resolve(next());
    else if (a === "--keep") o.keep = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!(o.minutes > 0) || !(o.speed > 0) || !(o.sampleSeconds > 0)) throw new Error("--minutes, --speed and --sample-seconds must be positive");
  return o;
}

const RATE = 16000; // 16 kHz mono s16le, what the helper delivers
const BYTES_PER_S = RATE * 2;
const CHUNK_MS = 100;
const CHUNK_BYTES = (BYTES_PER_S * CHUNK_MS) / 1000;
const TAIL_S = 4; // silence after the last utterance, so its final result comes out
const RSS_FROM_S = 600; // memory growth counts from 10 minutes of call time
const RSS_LIMIT = 0.05;

// Interview lines with little vocabulary in common, so the panel's echo filter (one side's
// microphone hearing the other) never mistakes one speaker's line for the other's.
const INTERVIEWER = [
  ["kal16", "Tell me about a project you are proud of."],
  ["kal16", "How did you test that system?"],
  ["kal16", "What would you change if you started again?"],
  ["kal16", "How do you handle a disagreement with a colleague?"],
  ["kal16", "Why are you leaving your current job?"],
  ["kal16", "Describe a hard bug you fixed."],
  ["kal16", "How big was the team?"],
  ["kal16", "What did you learn from that outage?"],
];
const CANDIDATE = [
  ["slt", "I built a billing service that handles millions of payments every month."],
  ["slt", "We wrote unit tests first and then ran load tests every night."],
  ["slt", "I would keep the database schema much simpler."],
  ["slt", "Usually we talk it through and write down both options."],
  ["slt", "I want to work on harder problems with a bigger team."],
  ["slt", "A memory leak only showed up after three days in production."],
  ["slt", "There were six engineers and one designer."],
  ["slt", "Monitoring matters more than any clever code."],
];
// Silence after each line, in seconds of call time: longer than either stream's end-of-speech wait.
const PAUSES = [2.0, 2.6, 3.2, 2.2, 2.9];

// ---- audio

function synthesise(dir, lines) {
  return lines.map(([voice, text], i) => {
    const wav = join(dir, `${voice}-${i}.wav`);
    const raw = join(dir, `${voice}-${i}.raw`);
    run("flite", ["-voice", voice, "-t", text, "-o", wav]);
    run("sox", [wav, "-r", String(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw]);
    return { text, pcm: readFileSync(raw) };
  });
}

/**
 * Writes one raw file per side for a call of `seconds`: questions and answers alternate, each
 * side silent while the other speaks. Returns the script (role, text, start, end in seconds).
 */
function writeCall(dir, seconds, questions, answers) {
  const files = { interviewer: join(dir, "interviewer.raw"), candidate: join(dir, "candidate.raw") };
  const fds = { interviewer: openSync(files.interviewer, "w"), candidate: openSync(files.candidate, "w") };
  const total = Math.round(seconds * RATE) * 2;
  let at = 0; // bytes written to each side so far
  const silence = Buffer.alloc(BYTES_PER_S);
  const pad = (fd, bytes) => {
    for (let left = bytes; left > 0; left -= silence.length) writeSync(fd, silence, 0, Math.min(left, silence.length));
  };
  const script = [];
  for (let i = 0; ; i++) {
    const role = i % 2 === 0 ? "interviewer" : "candidate";
    const other = role === "interviewer" ? "candidate" : "interviewer";
    const line = role === "interviewer" ? questions[(i / 2) % questions.length] : answers[((i - 1) / 2) % answers.length];
    const pause = Math.round(PAUSES[i % PAUSES.length] * RATE) * 2;
    if (at + line.pcm.length + pause + TAIL_S * BYTES_PER_S > total) break;
    writeSync(fds[role], line.pcm);
    pad(fds[other], line.pcm.length);
    script.push({ role, text: line.text, start: at / BYTES_PER_S, end: (at + line.pcm.length) / BYTES_PER_S });
    at += line.pcm.length;
    pad(fds.interviewer, pause);
    pad(fds.candidate, pause);
    at += pause;
  }
  pad(fds.interviewer, total - at);
  pad(fds.candidate, total - at);
  closeSync(fds.interviewer);
  closeSync(fds.candidate);
  return { files, script, chunks: Math.ceil(total / CHUNK_BYTES) };
}

// ---- turns against the script

// Words too common to tell two lines apart.
const COMMON = new Set("a an and are be did do does for from how i in is it me my of on our that the then there this to was we were what why with you your".split(" "));
const words = (text) => (text.toLowerCase().match(/[a-z']+/g) ?? []).filter((w) => !COMMON.has(w));

/** The share of a scripted line's words found in a recognised text (recognition is not exact). */
function overlap(said, heard) {
  const h = new Set(words(heard));
  const w = words(said);
  return w.filter((x) => h.has(x)).length / w.length;
}

/**
 * Pairs each scripted utterance, in order, with the stored turn that holds it: a turn of the same
 * speaker at most two rows back (merged into an earlier turn) or a few rows ahead holding at least 30 % of its less common words (no two
 * scripted lines of one speaker share more than 13 %). Returns the utterances no
 * turn holds, turns holding more than one, and turns holding none.
 */
function matchScript(script, rows, lookahead = 3) {
  const holds = rows.map(() => []);
  const missing = [];
  let next = 0;
  for (const item of script) {
    let found = -1;
    for (let j = Math.max(0, next - 2); j < Math.min(rows.length, next + lookahead); j++) {
      if (rows[j].role === item.role && overlap(item.text, rows[j].text) >= 0.3) {
        found = j;
        break;
      }
    }
    if (found < 0) missing.push(item);
    else {
      holds[found].push(item);
      next = found + 1;
    }
  }
  return {
    missing,
    shared: holds.map((items, j) => ({ row: rows[j], items })).filter((h) => h.items.length > 1),
    unscripted: rows.filter((_, j) => holds[j].length === 0),
  };
}

// ---- processes

function run(cmd, args, input) {
  const r = spawnSync(cmd, args, { input, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr || r.error}`);
  return r.stdout;
}

/** Starts a program; its standard error goes line by line to `onErr` and to a log file. */
function start(cmd, args, { env, cwd, log, onOut, onErr }) {
  const child = spawn(cmd, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
  const logFile = createWriteStream(log);
  createInterface({ input: child.stderr }).on("line", (l) => {
    logFile.write(l + "\n");
    onErr?.(l);
  });
  if (onOut) createInterface({ input: child.stdout }).on("line", onOut);
  else child.stdout.resume();
  const exited = new Promise((ok) => child.on("exit", (code, signal) => ok({ code, signal })));
  return { child, exited };
}

async function stop(proc, signal = "SIGTERM", waitMs = 15000) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  proc.child.kill(signal);
  const timer = setTimeout(() => proc.child.kill("SIGKILL"), waitMs);
  await proc.exited;
  clearTimeout(timer);
}

function waitFor(predicate, what, timeoutMs) {
  return new Promise((ok, fail) => {
    const t0 = Date.now();
    const tick = () => {
      const v = predicate();
      if (v) return ok(v);
      if (Date.now() - t0 > timeoutMs) return fail(new Error(`gave up waiting for ${what}`));
      setTimeout(tick, 100);
    };
    tick();
  });
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// ---- memory

function children(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((t) =>
      readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").split(" ").filter(Boolean).map(Number),
    );
  } catch {
    return [];
  }
}

function tree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...children(out[i]));
  return out;
}

/** Resident KiB and CPU seconds (user + system) of a process. */
function usage(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return m ? { rss: Number(m[1]), cpuS: (Number(fields[11]) + Number(fields[12])) / 100 } : null;
  } catch {
    return null;
  }
}

function label(pid) {
  try {
    // Chromium rewrites its command line into one string.
    const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]+/);
    const name = argv[0].split("/").pop();
    if (name === "norvane-audio") return `norvane-audio ${argv[argv.indexOf("--source") + 1]}`;
    if (name !== "chromium") return name;
    const type = argv.find((a) => a.startsWith("--type="))?.slice(7) ?? "browser";
    const sub = argv.find((a) => a.startsWith("--utility-sub-type="))?.split(".").at(-1);
    return `chromium ${type}${sub ? " " + sub : ""}`;
  } catch {
    return null;
  }
}

// ---- the run

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const bin = {
    server: join(o.build, "server/norvane-server"),
    transcribe: join(o.build, "desktop/shell/app/norvane-transcribe"),
    helper: join(o.build, "desktop/shell/sidecar/fake-helper/norvane-audio"),
  };
  for (const f of [...Object.values(bin), join(distDir, "index.html")]) {
    if (!existsSync(f)) throw new Error(`missing ${f} (build it first)`);
  }
  const work = mkdtempSync(join(tmpdir(), "norvane-soak-"));
  const procs = [];
  let site;
  let browser;
  const failures = [];
  const report = { minutes: o.minutes, speed: o.speed };
  try {
    // The call, rendered once to two raw files.
    const voices = join(work, "voices");
    mkdirSync(voices);
    const call = writeCall(work, o.minutes * 60, synthesise(voices, INTERVIEWER), synthesise(voices, CANDIDATE));
    report.scripted = { total: call.script.length, interviewer: call.script.filter((s) => s.role === "interviewer").length };
    report.scripted.candidate = report.scripted.total - report.scripted.interviewer;

    // The backend with its speech service, and a user signed in.
    const env = { ...process.env, XDG_DATA_HOME: work, HOME: work };
    delete env.DEEPGRAM_API_KEY;
    delete env.DEEPGRAM_URL;
    const db = join(work, "norvane.db");
    const password = randomBytes(18).toString("base64url");
    run(bin.server, ["user", "add", "soak", "--password-stdin", "--db", db], password + "\n");
    const streams = [];
    let apiUrl = null;
    let speechUrl = null;
    const server = start(bin.server, ["--listen", "127.0.0.1:0", "--db", db], {
      env,
      log: join(work, "server.log"),
      onErr: (l) => {
        let m;
        if ((m = /speech service listening on (\S+)/.exec(l))) speechUrl = m[1];
        else if ((m = /norvane-server listening on (\S+)/.exec(l))) apiUrl = m[1];
        else if ((m = /stream \S+ ended after (\d+) audio frames \((\d+) bytes\), endpointing (\S+)/.exec(l)))
          streams.push({ frames: Number(m[1]), bytes: Number(m[2]), endpointing: m[3] });
      },
    });
    procs.push(server);
    await waitFor(() => apiUrl && speechUrl, "norvane-server to listen", 30000);
    const login = await fetch(`${apiUrl}/auth/demo/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: "soak", password }),
    }).then((r) => r.json());
    const token = login.access_token;
    if (!token) throw new Error("sign-in failed");
    const speechKey = (await fetch(`${apiUrl}/live/stt-credentials`, { headers: { Authorization: `Bearer ${token}` } }).then((r) => r.json())).api_key;

    // The panel, its backend requests carried to the server (the page's origin is not one the
    // server allows, so they go through here and the answers get the page's origin).
    site = await startStatic();
    browser = await launchBrowser({ viewport: { width: 480, height: 640 } });
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const posted = []; // every turn post with the server's reply
    let ended = false;
    let t0 = Date.now(); // the start of the call
    await page.route("http://127.0.0.1:8787/**", async (route) => {
      const req = route.request();
      const u = new URL(req.url());
      const cors = {
        "access-control-allow-origin": site.url,
        "access-control-allow-credentials": "true",
        "access-control-allow-headers": "Content-Type, Authorization",
        "access-control-allow-methods": "GET, POST, OPTIONS",
      };
      if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      const headers = { ...req.headers() };
      delete headers.origin;
      delete headers.referer;
      let response;
      try {
        response = await route.fetch({ url: apiUrl + u.pathname + u.search, headers });
      } catch {
        // The panel keeps asking (its outbox, the setup screen) after the server is stopped.
        return route.abort("connectionrefused").catch(() => {});
      }
      const body = await response.body();
      if (/\/live\/[^/]+\/turn$/.test(u.pathname)) posted.push({ atS: (Date.now() - t0) / 1000, request: req.postDataJSON(), status: response.status(), reply: JSON.parse(body.toString() || "null") });
      if (/\/live\/[^/]+\/end$/.test(u.pathname)) ended = true;
      return route.fulfill({ status: response.status(), headers: { ...response.headers(), ...cors }, body });
    });
    await page.addInitScript({ content: bridgeScript({ results: { get_access_token: token } }) });
    await page.goto(`${site.url}/`);
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByRole("button", { name: "End call" }).waitFor();

    // The desktop's capture session, the scripted helpers beside it.
    const binDir = join(work, "bin");
    mkdirSync(binDir);
    copyFileSync(bin.transcribe, join(binDir, "norvane-transcribe"));
    copyFileSync(bin.helper, join(binDir, "norvane-audio"));
    const period = Math.round((CHUNK_MS * 1000) / o.speed);
    const helperScript = (file) => JSON.stringify([["file", file, CHUNK_BYTES, period], ["hang"]]);
    const written = {}; // counted by each helper
    const read = {}; // counted by the desktop's reader of each helper
    let lastTranscriptAt = Date.now();
    let transcripts = 0;
    let forwarding = Promise.resolve();
    const events = createWriteStream(join(work, "transcripts.log"));
    t0 = Date.now();
    const transcribe = start(join(binDir, "norvane-transcribe"), ["--source", "dual"], {
      cwd: binDir,
      env: {
        ...env,
        DEEPGRAM_URL: speechUrl,
        DEEPGRAM_API_KEY: speechKey,
        NORVANE_FAKE_HELPER_mic: helperScript(call.files.interviewer),
        NORVANE_FAKE_HELPER_system: helperScript(call.files.candidate),
      },
      log: join(work, "transcribe.log"),
      onErr: (l) => {
        let m;
        if ((m = /norvane-audio\[(\w+)\]: wrote (\d+) audio chunks/.exec(l))) written[m[1]] = Number(m[2]);
        else if ((m = /norvane-audio\[(\w+)\] exited after (\d+) audio chunks/.exec(l))) read[m[1]] = Number(m[2]);
      },
      onOut: (l) => {
        const e = JSON.parse(l);
        if (e.event !== "transcript") return;
        transcripts++;
        lastTranscriptAt = Date.now();
        events.write(`${((lastTranscriptAt - t0) / 1000).toFixed(2)} ${JSON.stringify(e.payload)}\n`);
        forwarding = forwarding
          .then(() => page.evaluate((p) => window.__NORVANE__.emit("transcript", p), e.payload))
          .catch((err) => failures.push(`transcript not delivered to the panel: ${err.message}`));
      },
    });
    procs.push(transcribe);

    // Memory of every process, sampled against call time.
    const samples = [];
    const sample = () => {
      const callS = ((Date.now() - t0) / 1000) * o.speed;
      const ours = new Set([server.child.pid, ...tree(transcribe.child.pid)]);
      const pids = [...ours, ...tree(process.pid).filter((p) => p !== process.pid && !ours.has(p))];
      for (const pid of pids) {
        const name = label(pid);
        const u = usage(pid);
        if (name && u) samples.push({ callS, pid, name, ...u });
      }
    };
    sample();
    const sampler = setInterval(sample, o.sampleSeconds * 1000);

    const callMs = (o.minutes * 60 * 1000) / o.speed;
    await waitFor(() => written.interviewer !== undefined && written.candidate !== undefined, "the helpers to finish", callMs * 3 + 120000);
    report.replayWallS = (Date.now() - t0) / 1000;
    // The last results come after the audio; then stop capture as the panel's End call does.
    await waitFor(() => Date.now() - lastTranscriptAt > 5000, "transcripts to settle", 60000);
    report.lastTranscriptAfterS = Math.max(0, (lastTranscriptAt - t0) / 1000 - report.replayWallS);
    sample();
    clearInterval(sampler);
    await stop(transcribe, "SIGINT", 30000);
    await forwarding;
    await page.getByRole("button", { name: "End call" }).click();
    await waitFor(() => ended, "the panel to end the session", 30000);
    report.wallS = (Date.now() - t0) / 1000;
    await stop(server, "SIGTERM");

    // ---- checks
    report.chunks = {};
    for (const [role, endpointing] of [["interviewer", "900"], ["candidate", "1600"]]) {
      const received = streams.filter((s) => s.endpointing === endpointing);
      const frames = received.reduce((n, s) => n + s.frames, 0);
      const c = { scripted: call.chunks, written: written[role], read: read[role], received: frames, streams: received.length };
      report.chunks[role] = c;
      if (c.written !== c.scripted || c.read !== c.written || c.received !== c.written || c.streams !== 1)
        failures.push(`${role}: ${c.scripted} chunks scripted, ${c.written} written, ${c.read} read, ${c.received} received in ${c.streams} stream(s)`);
    }

    events.end();
    writeFileSync(join(work, "posted.json"), JSON.stringify(posted, null, 1));
    writeFileSync(join(work, "script.json"), JSON.stringify(call.script, null, 1));
    const rows = JSON.parse(
      run("sqlite3", ["-json", db, "SELECT id, seq, role, text FROM live_turns ORDER BY seq"]) || "[]",
    );
    // What the server said it kept: the last reply for each turn id (a merge revises an earlier one).
    const expected = new Map();
    for (const p of posted) {
      if (p.status !== 200) failures.push(`turn post answered ${p.status}: ${JSON.stringify(p.reply)}`);
      else expected.set(p.reply.id, { role: p.reply.role ?? p.request.role, text: p.reply.text });
    }
    const stored = rows.map((r) => `${r.role}: ${r.text}`);
    const acknowledged = [...expected.values()].map((t) => `${t.role}: ${t.text}`);
    if (JSON.stringify(stored) !== JSON.stringify(acknowledged)) failures.push("the stored turns differ from what the server acknowledged to the panel");
    const roles = rows.map((r) => r.role);
    report.turns = {
      transcripts,
      posted: posted.length,
      merged: posted.filter((p) => p.reply?.revised).length,
      stored: rows.length,
      interviewer: roles.filter((r) => r === "interviewer").length,
      candidate: roles.filter((r) => r === "candidate").length,
    };
    const m = matchScript(call.script, rows);
    report.turns.missing = m.missing.length;
    report.turns.sharedRows = m.shared.length;
    report.turns.unscriptedRows = m.unscripted.length;
    for (const s of m.missing) failures.push(`not stored: ${s.role} at ${s.start.toFixed(1)} s "${s.text}"`);
    // A turn holding two utterances lost none of their words: the server merged a second turn of
    // the same speaker. That happens when one stream's results fall behind the other's (a decoder
    // starved of CPU), so short runs on a busy machine only report it; long runs count it.
    for (const r of m.shared) {
      const text = `one stored turn holds ${r.items.length} utterances: ${r.row.role} "${r.row.text}"`;
      if (o.minutes >= 20) failures.push(text);
      else console.log(`note: ${text}`);
    }
    for (const r of m.unscripted) failures.push(`stored turn matching no utterance: ${r.role} "${r.text}"`);

    // Resident memory: at 10 minutes of call time, the largest after it, and at the end.
    const byPid = new Map();
    for (const s of samples) {
      if (!byPid.has(s.pid)) byPid.set(s.pid, { name: s.name, samples: [] });
      byPid.get(s.pid).samples.push(s);
    }
    report.memory = [];
    for (const [pid, { name, samples: ss }] of byPid) {
      const base = ss.find((s) => s.callS >= Math.min(RSS_FROM_S, o.minutes * 30)) ?? ss[0];
      const after = ss.filter((s) => s.callS >= base.callS);
      const max = Math.max(...after.map((s) => s.rss));
      const row = { pid, name, firstKiB: ss[0].rss, baseCallS: Math.round(base.callS), baseKiB: base.rss, maxAfterKiB: max, endKiB: ss.at(-1).rss, cpuS: ss.at(-1).cpuS, growth: (max - base.rss) / base.rss };
      report.memory.push(row);
      if (o.minutes >= 20 && name !== "node" && row.growth > RSS_LIMIT)
        failures.push(`${name} (${pid}) grew ${(row.growth * 100).toFixed(1)} % after ${row.baseCallS} s of call`);
    }
  } finally {
    for (const p of procs.reverse()) await stop(p, "SIGKILL");
    await browser?.stop();
    await site?.stop();
    if (!o.keep) rmSync(work, { recursive: true, force: true });
    else console.log(`kept ${work}`);
  }

  report.failures = failures;
  if (o.report) writeFileSync(o.report, JSON.stringify(report, null, 2) + "\n");
  print(report);
  return failures.length ? 1 : 0;
}

function print(r) {
  const mib = (k) => (k / 1024).toFixed(1);
  console.log(`call ${r.minutes} min at ${r.speed}x: replay ${r.replayWallS?.toFixed(0)} s, last transcript ${r.lastTranscriptAfterS?.toFixed(1)} s after the audio, call start to session end ${r.wallS?.toFixed(0)} s`);
  for (const [role, c] of Object.entries(r.chunks ?? {}))
    console.log(`${role}: chunks scripted ${c.scripted}, written by the helper ${c.written}, read by the desktop ${c.read}, received by the speech service ${c.received} (${c.streams} stream)`);
  if (r.turns)
    console.log(`utterances scripted ${r.scripted.total} (${r.scripted.interviewer} + ${r.scripted.candidate}); transcripts ${r.turns.transcripts}; turns posted ${r.turns.posted} (merged ${r.turns.merged}); stored ${r.turns.stored} (${r.turns.interviewer} + ${r.turns.candidate})`);
  for (const m of r.memory ?? [])
    console.log(`${m.name.padEnd(34)} RSS MiB: start ${mib(m.firstKiB)}, at ${m.baseCallS} s ${mib(m.baseKiB)}, max after ${mib(m.maxAfterKiB)}, end ${mib(m.endKiB)} (${(m.growth * 100).toFixed(1)} %), CPU ${m.cpuS.toFixed(1)} s`);
  for (const f of r.failures) console.log(`FAIL ${f}`);
  if (!r.failures.length) console.log("soak: all checks hold");
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(`soak: ${e.stack ?? e}`);
    process.exit(1);
  },
);
