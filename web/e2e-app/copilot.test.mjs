// The copilot in the web app against the real norvane-server: a prep's copilot switch and answer
// notes written in the editor and read back as the panel reads them, and a call's report (the
// plan ticked off, talk time, off-limits questions, the candidate's questions) as the call page
// shows it; axe and screenshots in both schemes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { screenshot } from "../e2e/harness.mjs";
import { assertAccessible, openApp, signIn } from "./app.mjs";
import { postCall, postCallWithAnswers, startServer } from "./server.mjs";

let server;
let token;
before(async () => {
  server = await startServer();
  token = await server.token();
});
after(async () => {
  await server?.stop();
});

async function prepNamed(name) {
  const list = await server.api(token, "GET", "/preps?page=1&page_size=100");
  return list.body.sessions.find((p) => p.candidate_name === name);
}

const BENEFITS = { topic: "Benefits", say: "Full health cover from day one, and 30 days of leave." };
const REMOTE = { topic: "Remote work", say: "Two office days a week; the rest is up to you." };
const SALARY = { topic: "Salary range", say: "The band for this role is 95 to 115 thousand euros, plus equity." };

test("the prep editor keeps the copilot switch and the answer notes; a live start follows the switch", async () => {
  const { browser, page } = await openApp();
  try {
    await signIn(page, server.base, "/app/preps/new");
    await page.getByLabel("Candidate name (required)").fill("Ada Lovelace");
    const copilot = page.getByRole("switch", { name: "Copilot in calls on this prep" });
    assert.equal(await copilot.isChecked(), false, "off for a new prep");
    await copilot.check();
    await page.getByText("No notes yet.").waitFor();
    for (const note of [BENEFITS, REMOTE]) {
      await page.getByRole("button", { name: "Add answer note" }).click();
      const n = await page.getByLabel(/^Note \d+ topic$/).count();
      await page.getByLabel(`Note ${n} topic`).fill(note.topic);
      await page.getByLabel(`Note ${n}: what to say`).fill(note.say);
    }
    assert.equal(await page.getByLabel("Note 1 topic").getAttribute("maxlength"), "200");
    assert.equal(await page.getByLabel("Note 1: what to say").getAttribute("maxlength"), "2000");
    await page.getByRole("button", { name: "Add answer note" }).click(); // a blank note is not saved
    await page.getByRole("button", { name: "Save prep" }).click();

    const row = page.getByRole("listitem").filter({ has: page.getByRole("link", { name: "Ada Lovelace", exact: true }) });
    await row.waitFor();
    assert.match(await row.innerText(), /Copilot/);
    await screenshot(page, "app-preps-copilot-light");
    let prep = await prepNamed("Ada Lovelace");
    assert.equal(prep.copilot, true);
    assert.deepEqual(prep.answers, [BENEFITS, REMOTE]);

    // The panel asks for a transcription session; the prep makes it a copilot session.
    const started = await server.api(token, "POST", "/live/start", { prep_id: prep.id, mode: "transcription" });
    assert.equal(started.body.session_mode, "copilot");
    await server.api(token, "POST", `/live/${started.body.live_session_id}/end`);

    // Read back in the editor, changed, saved again.
    await page.getByRole("link", { name: "Edit the prep for Ada Lovelace" }).click();
    await page.getByLabel("Note 2 topic").waitFor();
    assert.equal(await copilot.isChecked(), true);
    assert.equal(await page.getByLabel("Note 2: what to say").inputValue(), REMOTE.say);
    await page.getByRole("button", { name: "Remove note 1" }).click();
    await page.getByLabel("Note 1: what to say").fill("Three office days a week.");
    await copilot.uncheck();
    await page.getByRole("button", { name: "Save prep" }).click();
    await row.waitFor();
    assert.doesNotMatch(await row.innerText(), /Copilot/);
    prep = await prepNamed("Ada Lovelace");
    assert.equal(prep.copilot, false);
    assert.deepEqual(prep.answers, [{ topic: REMOTE.topic, say: "Three office days a week." }]);
    const plain = await server.api(token, "POST", "/live/start", { prep_id: prep.id, mode: "transcription" });
    assert.equal(plain.body.session_mode, "transcription");
    await server.api(token, "POST", `/live/${plain.body.live_session_id}/end`);
  } finally {
    await browser.stop();
  }
});

const OUTAGE = "Tell me about the outage you handled last spring";
const REVIEW = "How do you review a colleague's design?";
const OFF_LIMITS = "How old are you, by the way?";

/** Text of an element with its white space folded. */
const flat = async (locator) => (await locator.innerText()).replace(/\s+/g, " ").trim();

test("the call page reports the plan, talk time, off-limits questions and the candidate's questions", async () => {
  const created = await server.api(token, "POST", "/preps", {
    preps: [
      {
        candidate_name: "Grace Hopper",
        company_name: "Acme",
        copilot: true,
        answers: [BENEFITS, SALARY],
        probe_plan: [
          {
            text: "Incidents",
            questions: [
              { question: OUTAGE, intent: "Ownership", hint: "" },
              { question: REVIEW, intent: "Collaboration", hint: "" },
            ],
          },
        ],
      },
    ],
  });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const call = await postCallWithAnswers(server, token, created.body.ids[0], [
    ["interviewer", OUTAGE, 1, 3],
    ["candidate", "It started with a bad deploy on a Friday night and we rolled back within twenty minutes", 5, 9],
    ["interviewer", OFF_LIMITS, 16, 2],
    ["candidate", "What's the salary range for this role?", 19, 3],
    ["interviewer", "Good question, let me come back to that", 23, 2],
    ["candidate", "Is there an on-call rotation for this team?", 26, 3],
  ]);
  assert.equal(call.started.session_mode, "copilot");
  assert.ok(call.answers[2].nudge?.topic, "the off-limits question is cued in the turn answer");
  assert.equal(call.answers[0].nudge ?? null, null);

  const report = (await server.api(token, "GET", `/live/${call.id}/report`)).body;
  assert.deepEqual(report.coverage.map((c) => c.asked), [true, false]);
  assert.equal(report.flags.length, 1);
  assert.ok(report.talk.interviewer_share > 0 && report.talk.interviewer_share < 1);
  assert.deepEqual(report.candidate_questions.map((q) => q.note_topic), [SALARY.topic, null]);

  const freeId = await postCall(server, token, null, [
    ["interviewer", "Thanks for joining today", 1],
    ["candidate", "Happy to be here", 3],
  ]);

  for (const scheme of ["light", "dark"]) {
    const { browser, page } = await openApp(scheme);
    try {
      await signIn(page, server.base, `/app/calls/${call.id}`);
      const plan = page.getByRole("region", { name: "Plan" });
      await plan.waitFor();
      const asked = report.coverage.filter((c) => c.asked).length;
      await plan.getByText(`${asked} of ${report.coverage.length} planned questions asked.`).waitFor();
      for (const c of report.coverage) {
        const item = plan.getByRole("listitem").filter({ hasText: c.question });
        const text = await flat(item);
        assert.ok(text.startsWith(c.asked ? "Asked:" : "Not asked:"), text);
        if (c.asked) {
          assert.match(text, new RegExp(`Turn ${c.turn_seq} · \\d+:\\d\\d`));
          for (const w of c.matched) assert.ok(text.includes(`“${w}”`), `${w} in ${text}`);
          if (c.answer_excerpt) assert.ok(text.includes(`Answer: ${c.answer_excerpt}`), text);
        }
      }

      const talk = page.getByRole("region", { name: "Talk time" });
      const share = report.talk.interviewer_share;
      const you = Math.round(share * 100);
      assert.match(await flat(talk), new RegExp(`You ${you}% · \\d+:\\d\\d Them ${100 - you}% · \\d+:\\d\\d`));
      if (report.talk.longest_monologue_role) assert.match(await flat(talk), /Longest stretch without a break: (You|Them), \d+:\d\d/);

      const flags = await page.getByRole("region", { name: "Off-limits questions" }).getByRole("listitem").all();
      assert.equal(flags.length, report.flags.length);
      for (const [i, f] of report.flags.entries()) {
        // the topic in words, the question as asked, then the cue
        const topic = esc(f.topic.replace(/_/g, " "));
        assert.match(await flat(flags[i]), new RegExp(`^${topic} · Turn ${f.turn_seq} · \\d+:\\d\\d “${esc(OFF_LIMITS)}” ${esc(f.text)}$`, "i"));
      }

      const questions = await page.getByRole("region", { name: "The candidate’s questions" }).getByRole("listitem").all();
      assert.equal(questions.length, report.candidate_questions.length);
      for (const [i, q] of report.candidate_questions.entries()) {
        const note = q.note_topic ? `Note used: ${esc(q.note_topic)}` : "No note";
        assert.match(await flat(questions[i]), new RegExp(`^${esc(q.text)} Turn ${q.turn_seq} · \\d+:\\d\\d · ${note}$`));
      }

      await assertAccessible(page, `call report (${scheme})`);
      await screenshot(page, `app-call-report-${scheme}`, { fullPage: true });

      // A turn in the report leads to its row of the transcript.
      const seq = report.coverage[0].turn_seq;
      await page.getByRole("region", { name: "Plan" }).getByRole("link", { name: new RegExp(`^Turn ${seq} `) }).click();
      await page.waitForURL((url) => url.hash === `#turn-${seq}`);
      assert.match(await flat(page.locator(`#turn-${seq}`)), new RegExp(`^You \\d+:\\d\\d ${OUTAGE}$`));

      // A free call: each part says it has nothing.
      await page.goto(`${server.base}/app/calls/${freeId}`);
      await page.getByText("This call had no planned questions: a free call, or a prep without a probe plan.").waitFor();
      await page.getByText("No off-limits questions were asked.").waitFor();
      await page.getByText("The candidate asked no questions.").waitFor();
      await assertAccessible(page, `free call report (${scheme})`);
      await screenshot(page, `app-call-free-${scheme}`, { fullPage: true });

      const prep = await prepNamed("Grace Hopper");
      await page.goto(`${server.base}/app/preps/${prep.id}`);
      await page.getByLabel("Note 1 topic").waitFor();
      await assertAccessible(page, `prep editor with notes (${scheme})`);
      await screenshot(page, `app-prep-copilot-${scheme}`, { fullPage: true });
    } finally {
      await browser.stop();
    }
  }
});

/** `text` matched literally inside a regular expression. */
function esc(text) {
  return text.replace(/\s+/g, " ").replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}
