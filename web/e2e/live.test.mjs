import { test } from "node:test";
import assert from "node:assert/strict";
import { USER, copilotStartAnswer, liveStartAnswer, openPanel } from "./panel.mjs";
import { screenshot } from "./harness.mjs";

const LIVE_VIEWPORT = { width: 480, height: 640 };

function liveRoutes(startAnswer, extra = {}) {
  let seq = 0;
  return {
    "GET /auth/status": () => ({ login_required: false, mode: "demo" }),
    "GET /auth/me": () => USER,
    "GET /preps": () => ({ sessions: [] }),
    "POST /live/start": () => startAnswer,
    "POST /live/:id/turn": (_req, body) => ({ id: `t${++seq}`, seq, text: body.text, spoken_at_ms: body.spoken_at_ms }),
    "POST /live/:id/end": () => ({}),
    ...extra,
  };
}

/** The native side delivers every transcript event twice while the panel exists. */
async function speak(page, role, text, isFinal = true) {
  await page.evaluate(
    ([role, text, isFinal]) => {
      const payload = { role, text, isFinal, startedAtMs: Date.now() };
      window.__NORVANE__.emit("transcript", payload);
      window.__NORVANE__.emit("transcript", payload);
    },
    [role, text, isFinal],
  );
}

const rows = (page) => page.locator(".norvane-transcript-item").allTextContents();
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });
const turnsOf = (backend) =>
  backend.requests.filter((r) => r.path.endsWith("/turn")).map((r) => `${r.body.role}: ${r.body.text}`);

async function waitForRows(page, count) {
  await page.locator(".norvane-transcript-item").nth(count - 1).waitFor();
}

test("a scripted call with echoes becomes clean rows; End call saves the last words", async () => {
  const p = await openPanel({ viewport: LIVE_VIEWPORT, routes: liveRoutes(liveStartAnswer({ candidate_name: "Grace Hopper", company_name: "Acme" })) });
  try {
    const { page, backend } = p;
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("Turns will appear here as people speak.").waitFor();

    await speak(page, "interviewer", "Tell me about", false);
    await speak(page, "interviewer", "Tell me about the outage last spring");
    await waitForRows(page, 1);

    // the interviewer's microphone hears the candidate through the speakers
    await speak(page, "candidate", "It started with", false);
    await speak(page, "interviewer", "It started with a bad deploy", false);
    await speak(page, "candidate", "It started with a bad deploy on Friday night");
    await speak(page, "interviewer", "It started with a bad deploy on Friday night");
    await waitForRows(page, 2);

    await speak(page, "candidate", "We rolled back within twenty minutes");
    await waitForRows(page, 3);
    await speak(page, "interviewer", "What did you change afterwards");
    await waitForRows(page, 4);
    await speak(page, "candidate", "We added canary deploys and", false);
    await page.getByText("We added canary deploys and", { exact: false }).first().waitFor();

    assert.deepEqual(await rows(page), [
      "You · Tell me about the outage last spring",
      "Them · It started with a bad deploy on Friday night",
      "Them · We rolled back within twenty minutes",
      "You · What did you change afterwards",
    ]);
    await page.getByText(/Grace Hopper · Acme · \d+:\d\d · 4 turns/).waitFor();
    await page.locator("[data-sonner-toast]").first().waitFor({ state: "detached" });
    await screenshot(page, "live-transcription");

    await page.getByRole("button", { name: "End call" }).click();
    await page.getByText("Saving…").waitFor();
    await page.getByText("Wrapping up…").waitFor();
    await page.locator("[data-sonner-toast]", { hasText: "Call saved on the backend." }).waitFor();
    await page.getByRole("button", { name: "Start listening" }).waitFor();

    assert.deepEqual(turnsOf(backend), [
      "interviewer: Tell me about the outage last spring",
      "candidate: It started with a bad deploy on Friday night",
      "candidate: We rolled back within twenty minutes",
      "interviewer: What did you change afterwards",
      "candidate: We added canary deploys and",
    ]);
    const paths = backend.requests.map((r) => r.path);
    assert.ok(
      paths.findLastIndex((x) => x.endsWith("/turn")) < paths.findIndex((x) => x.endsWith("/end")),
      "the session ends after its last turn",
    );
    const cmds = (await p.calls()).map((c) => c.cmd);
    assert.ok(cmds.includes("stop_dual_capture"));
  } finally {
    await p.stop();
  }
});

test("a copilot session asks for a suggestion after the candidate speaks and streams the answer", async () => {
  const start = copilotStartAnswer();
  const p = await openPanel({
    viewport: LIVE_VIEWPORT,
    routes: liveRoutes(start, {
      "POST /live/:id/turn": (_req, body) => ({
        id: "t1",
        seq: 1,
        text: body.text,
        spoken_at_ms: body.spoken_at_ms,
        read_aloud_newly_done: ["o1"],
      }),
      "GET /live/:id/suggest": (_req, _body, _url, res, cors) => {
        res.writeHead(200, { ...cors, "Content-Type": "text/event-stream" });
        res.write('event: meta\ndata: {"mode":"answer","answer":{"hint":"Keep it brief"},"buddy_status":"answering"}\n\n');
        res.write('event: token\ndata: {"field":"answer","text":"We deploy "}\n\n');
        res.write('event: token\ndata: {"field":"answer",\ndata: "text":"twice a week."}\n\n');
        res.end("event: done\ndata: {}\n\n");
      },
    }),
  });
  try {
    const { page, backend } = p;
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("What are you working on now?").waitFor();
    await page.getByText("Ready when you are").waitFor();
    await speak(page, "candidate", "How often do you deploy to production");
    await page.locator(".norvane-panel--answer .norvane-panel-primary", { hasText: "We deploy twice a week." }).waitFor();
    await page.getByText("They asked you something").waitFor();
    await page.locator(".norvane-readaloud-item--done", { hasText: "Thanks for making the time today." }).waitFor();
    const suggests = backend.requests.filter((r) => r.path.endsWith("/suggest"));
    assert.equal(suggests.length, 1);
    assert.equal(suggests[0].query, "");
    await page.locator("[data-sonner-toast]").first().waitFor({ state: "detached" });
    await screenshot(page, "live-copilot");

    await page.getByRole("button", { name: "Next" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".norvane-panel--answer").length === 1);
    assert.equal(backend.requests.filter((r) => r.path.endsWith("/suggest")).at(-1).query, "?force=true");

    await page.getByRole("button", { name: "End & start new" }).click();
    await page.getByRole("button", { name: "Start listening" }).waitFor();
    assert.ok(backend.requests.some((r) => r.path.endsWith("/end")));
  } finally {
    await p.stop();
  }
});

test("a turn the backend wrote but answered 500 is retried, shown with its error, and kept once", async () => {
  // Like the real backend: a repeat of the latest turn (same role, start and words) merges into it.
  const stored = [];
  let answered = 0;
  const turn = (_req, body) => {
    const last = stored.at(-1);
    let row;
    if (last && last.role === body.role && last.spoken_at_ms === body.spoken_at_ms && body.text.startsWith(last.text)) {
      last.text = body.text;
      row = { ...last, revised: true };
    } else {
      row = { id: `t${stored.length + 1}`, seq: stored.length + 1, role: body.role, text: body.text, spoken_at_ms: body.spoken_at_ms };
      stored.push(row);
    }
    // the first write lands, but its answer is lost to a failure after it
    if (++answered === 1) return { status: 500, body: { detail: "Upstream timed out" } };
    return row;
  };
  const p = await openPanel({ viewport: LIVE_VIEWPORT, routes: liveRoutes(liveStartAnswer(), { "POST /live/:id/turn": turn }) });
  try {
    const { page, backend } = p;
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("Turns will appear here as people speak.").waitFor();

    await speak(page, "candidate", "We kept the old API running for a quarter");
    await page.locator("[data-sonner-toast]", { hasText: "Upstream timed out" }).waitFor();
    await waitForRows(page, 1);
    await speak(page, "candidate", "and moved clients over one by one");
    await waitForRows(page, 2);

    assert.deepEqual(await rows(page), [
      "Them · We kept the old API running for a quarter",
      "Them · and moved clients over one by one",
    ]);
    assert.deepEqual(turnsOf(backend), [
      "candidate: We kept the old API running for a quarter",
      "candidate: We kept the old API running for a quarter",
      "candidate: and moved clients over one by one",
    ]);
    assert.deepEqual(
      stored.map((t) => t.text),
      ["We kept the old API running for a quarter", "and moved clients over one by one"],
    );
  } finally {
    await p.stop();
  }
});

test("the newest row stays in view; scrolled up, new rows raise a New lines pill that scrolls down", async () => {
  const p = await openPanel({ viewport: LIVE_VIEWPORT, routes: liveRoutes(liveStartAnswer()) });
  try {
    const { page } = p;
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("Turns will appear here as people speak.").waitFor();
    const answer = (i) => `Answer ${i}: we split the monolith into services owned by small teams, each with its own database and on-call rotation`;
    const newestInView = () =>
      page.evaluate(() => {
        const list = document.querySelector(".norvane-live-scroll").getBoundingClientRect();
        const rows = document.querySelectorAll(".norvane-transcript-item");
        const last = rows[rows.length - 1].getBoundingClientRect();
        return last.top >= list.top - 1 && last.bottom <= list.bottom + 1;
      });
    for (let i = 1; i <= 10; i++) {
      await speak(page, "candidate", answer(i));
      await waitForRows(page, i);
      assert.ok(await newestInView(), `row ${i} is in view`);
    }
    assert.equal(await page.getByRole("button", { name: /New lines/ }).count(), 0);

    // the user scrolls up with the wheel; the page sees the scroll event a frame later
    await page.locator(".norvane-live-scroll").hover();
    await page.mouse.wheel(0, -5000);
    await page.waitForFunction(() => document.querySelector(".norvane-live-scroll").scrollTop === 0);
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    await speak(page, "candidate", answer(11));
    await waitForRows(page, 11);
    const pill = page.getByRole("button", { name: /New lines/ });
    await pill.waitFor();
    assert.equal(await newestInView(), false, "scrolled up, the list stays where the user put it");
    await pill.click();
    await page.waitForFunction(() => {
      const el = document.querySelector(".norvane-live-scroll");
      return el.scrollHeight - el.scrollTop - el.clientHeight < 2;
    });
    assert.ok(await newestInView());
    await pill.waitFor({ state: "detached" });
  } finally {
    await p.stop();
  }
});

test("End call against a backend that is down ends at once; the next start sends the kept line under its one client turn id, then the end", async () => {
  let down = true;
  let seq = 0;
  const unavailable = { status: 503, body: { detail: "Unavailable" } };
  const p = await openPanel({
    viewport: LIVE_VIEWPORT,
    routes: liveRoutes(liveStartAnswer(), {
      "POST /live/:id/turn": (_req, body) => (down ? unavailable : { id: `t${++seq}`, seq, text: body.text, spoken_at_ms: body.spoken_at_ms }),
      "POST /live/:id/end": () => (down ? unavailable : {}),
    }),
  });
  try {
    const { page, backend } = p;
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("Turns will appear here as people speak.").waitFor();
    await speak(page, "candidate", "We kept the old API running for a quarter");
    await toast(page, "Unavailable").waitFor();
    const pressed = Date.now();
    await page.getByRole("button", { name: "End call" }).click();
    await toast(page, "Call ended. Some lines could not be saved yet").waitFor();
    await page.getByRole("button", { name: "Start listening" }).waitFor();
    assert.ok(Date.now() - pressed < 8000, "End call does not wait on the backend");
    const kept = await page.evaluate(() => localStorage.getItem("norvane-outbox"));
    assert.match(kept, /We kept the old API running for a quarter/);

    down = false;
    const before = backend.requests.length;
    await page.reload();
    await page.waitForFunction(() => localStorage.getItem("norvane-outbox") === null);
    // a try of the old page cut off by the reload may reach the backend too: same turn, same id
    const after = backend.requests.slice(before).filter((r) => r.path.startsWith("/live/"));
    assert.ok(after.at(-1).path.endsWith("/end"), "the end goes after the call's lines");
    assert.deepEqual([...new Set(after.slice(0, -1).map((r) => r.body.text))], ["We kept the old API running for a quarter"]);
    const ids = new Set(backend.requests.filter((r) => r.path.endsWith("/turn")).map((r) => r.body.client_turn_id));
    assert.equal(ids.size, 1, "every try of the line carried the same client turn id");
  } finally {
    await p.stop();
  }
});

test("pause and resume act on both sides: the toggle, its label and the status line say so; a line after resume is a row", async () => {
  const p = await openPanel({ viewport: LIVE_VIEWPORT, routes: liveRoutes(liveStartAnswer()) });
  try {
    const { page } = p;
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("Listening to the conversation…").waitFor();
    await page.getByRole("button", { name: "Pause both sides (you + meeting audio)" }).click();
    await page.getByText("Paused — not listening to either side", { exact: true }).first().waitFor();
    await page.locator(".norvane-status", { hasText: "Paused" }).waitFor();
    await page.getByRole("button", { name: "Resume both sides (you + meeting audio)" }).click();
    await page.getByText("Listening to the conversation…").waitFor();
    const cmds = (await p.calls()).map((c) => c.cmd).filter((c) => c.endsWith("_capture"));
    assert.deepEqual(cmds, ["start_dual_capture", "stop_dual_capture", "start_dual_capture"]);
    await speak(page, "candidate", "After the pause we moved the reports to a nightly job");
    await waitForRows(page, 1);
  } finally {
    await p.stop();
  }
});
