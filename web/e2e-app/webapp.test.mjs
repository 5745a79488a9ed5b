// The web app in Debian's Chromium against the real norvane-server: sign-in, preps as the panel
// reads them, a call's transcript, every export parsed, deletion; axe on every page in both
// schemes, with screenshots in $NORVANE_ARTIFACTS (else test-results/).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import webvtt from "webvtt-parser";
import SrtParser from "srt-parser-2";
import { screenshot } from "../e2e/harness.mjs";
import { assertAccessible, openApp, signIn } from "./app.mjs";
import { USER, postCall, startServer } from "./server.mjs";

const TRICKY = "Is <b>this</b> & that --> fine?\n\n2\n00:00:01,000 --> 00:00:02,000";
const TRICKY_ONE_LINE = "Is <b>this</b> & that --> fine? 2 00:00:01,000 --> 00:00:02,000";

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

async function prepNamed(token, name) {
  const list = await server.api(token, "GET", "/preps?page=1&page_size=100");
  return list.body.sessions.find((p) => p.candidate_name === name);
}

test("sign in, write a prep the panel reads, read and export a call, delete", async () => {
  const { browser, page } = await openApp();
  page.on("dialog", (d) => d.accept());
  const token = await server.token();
  try {
    await signIn(page, server.base, "/app/preps");
    await page.getByRole("heading", { name: "Preps" }).waitFor();
    const cookie = (await browser.context.cookies()).find((c) => c.name === "norvane_session");
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, "Strict");
    assert.equal(await page.evaluate(() => document.cookie), "", "no script reads the session");

    // A new prep, with everything the panel reads.
    await page.getByRole("link", { name: "New prep" }).click();
    await page.getByLabel("Candidate name (required)").fill("Grace Hopper");
    await page.getByLabel("Role family").fill("swe_backend");
    await page.getByLabel("Company").fill("Acme");
    await page.getByLabel("Stage").fill("Final round");
    await page.getByLabel("Status").selectOption("draft");
    await page.getByRole("button", { name: "Add opener segment" }).click();
    await page.getByLabel("Segment 1 label").fill("Intro");
    await page.getByLabel("Segment 1 text").fill("Thanks for joining, Grace.");
    await page.getByRole("button", { name: "Add section" }).click();
    await page.getByLabel("Section 1").fill("Compilers");
    await page.getByLabel("Question 1").fill("Why did you write the first compiler?");
    await page.getByLabel("Intent").fill("Motivation");
    await page.getByLabel("Hint").fill("Listen for the problem, not the tool");
    await page.getByRole("button", { name: "Save prep" }).click();
    await page.getByRole("link", { name: "Grace Hopper", exact: true }).waitFor();

    let prep = await prepNamed(token, "Grace Hopper");
    assert.equal(prep.role_family, "swe_backend");
    assert.equal(prep.company_name, "Acme");
    assert.equal(prep.stage, "Final round");
    assert.equal(prep.status, "draft");
    assert.equal(prep.prep_status, "draft");
    assert.deepEqual(prep.opener_segments, [{ id: "seg1", label: "Intro", text: "Thanks for joining, Grace." }]);
    assert.deepEqual(prep.probe_plan, [
      {
        id: "sec1",
        text: "Compilers",
        questions: [{ question: "Why did you write the first compiler?", intent: "Motivation", hint: "Listen for the problem, not the tool" }],
      },
    ]);

    // Edit it: the panel sees the change.
    await page.getByRole("link", { name: "Edit the prep for Grace Hopper" }).click();
    await page.getByLabel("Status").selectOption("ready");
    await page.getByLabel("Stage").fill("Onsite");
    await page.getByRole("button", { name: "Save prep" }).click();
    await page.getByRole("link", { name: "Grace Hopper", exact: true }).waitFor();
    prep = await prepNamed(token, "Grace Hopper");
    assert.equal(prep.stage, "Onsite");
    assert.equal(prep.status, "ready");
    assert.equal(prep.opener_segments.length, 1);

    // Import a file in the shape import-preps takes; a broken one says why.
    const file = page.locator('input[type="file"]');
    const imported = { preps: [{ candidate_name: "Linus Torvalds", role_family: "swe_systems", opener_segments: [{ text: "Hello Linus." }], probe_plan: [{ text: "Kernels", questions: ["Why C?"] }] }] };
    await file.setInputFiles({ name: "preps.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(imported)) });
    await page.getByRole("status").filter({ hasText: "Imported 1 prep from preps.json." }).waitFor();
    assert.equal((await prepNamed(token, "Linus Torvalds")).probe_plan[0].questions[0].question, "Why C?");
    await file.setInputFiles({ name: "bad.json", mimeType: "application/json", buffer: Buffer.from('{"preps":[{"candidate_name":5}]}') });
    await page.getByRole("alert").filter({ hasText: "preps[0].candidate_name must be a string" }).waitFor();
    await page.getByRole("button", { name: "Delete the prep for Linus Torvalds" }).click();
    await page.getByRole("status").filter({ hasText: "Deleted the prep for Linus Torvalds." }).waitFor();
    assert.equal(await prepNamed(token, "Linus Torvalds"), undefined);

    // A call through the panel's API, read on the call page.
    const callId = await postCall(server, token, prep.id, [
      ["interviewer", TRICKY, 1],
      ["candidate", "We added canary deploys & alerts", 6],
    ]);
    await page.getByRole("link", { name: "Calls", exact: true }).click();
    const row = page.getByRole("row", { name: /Grace Hopper · Acme/ });
    await row.waitFor();
    assert.match(await row.innerText(), /Grace Hopper\s+Acme\s+0:\d\d\s+2/);

    await page.getByLabel("Search calls").fill("CANARY");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("1 call matching “CANARY”").waitFor();
    await page.getByLabel("Search calls").fill("nothing like it");
    await page.getByRole("button", { name: "Search" }).click();
    await page.getByText("No calls match “nothing like it”.").waitFor();
    await page.getByLabel("Search calls").fill("");
    await page.getByRole("button", { name: "Search" }).click();

    await page.getByRole("link", { name: "Grace Hopper · Acme" }).click();
    await page.getByRole("heading", { name: "Grace Hopper · Acme" }).waitFor();
    const turns = page.locator("ol > li");
    assert.deepEqual(
      (await turns.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim()),
      [`You 0:01 ${TRICKY_ONE_LINE}`, "Them 0:06 We added canary deploys & alerts"],
    );

    await page.getByLabel("Title").fill("Final round with Grace");
    await page.getByRole("button", { name: "Rename" }).click();
    await page.getByRole("heading", { name: "Final round with Grace" }).waitFor();

    // Every export through its button, each parsed.
    const files = {};
    for (const label of ["Markdown", "Plain text", "WebVTT", "SRT", "JSON"]) {
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: label, exact: true }).click()]);
      files[label] = { name: download.suggestedFilename(), text: await readFile(await download.path(), "utf8") };
    }
    const date = new Date().toISOString().slice(0, 10);
    assert.equal(files.Markdown.name, `final-round-with-grace-${date}.md`);
    assert.equal(files.SRT.name, `final-round-with-grace-${date}.srt`);

    // The character references WebVTT defines, with their semicolons (the parser's own defaults
    // leave the semicolon behind).
    const entities = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&lrm;": "\u200e", "&rlm;": "\u200f", "&nbsp;": "\u00a0" };
    const vtt = new webvtt.WebVTTParser(entities).parse(files.WebVTT.text, "metadata");
    assert.deepEqual(vtt.errors, [], "a valid WebVTT file");
    assert.equal(vtt.cues.length, 2);
    const cueVoice = (cue) => cue.tree.children[0];
    assert.equal(cueVoice(vtt.cues[0]).name, "v");
    assert.equal(cueVoice(vtt.cues[0]).value, "You");
    assert.equal(cueVoice(vtt.cues[0]).children.map((c) => c.value).join(""), TRICKY_ONE_LINE, "escaped text reads back as said");
    assert.equal(cueVoice(vtt.cues[1]).value, "Them");
    assert.ok(Math.abs(vtt.cues[0].startTime - 1) < 0.5 && vtt.cues[1].startTime > vtt.cues[0].startTime);
    assert.ok(vtt.cues[0].endTime <= vtt.cues[1].startTime);

    const srt = new SrtParser().fromSrt(files.SRT.text);
    assert.equal(srt.length, 2, "the tricky text starts no cue of its own");
    assert.equal(srt[0].text, `You: ${TRICKY_ONE_LINE}`);
    assert.equal(srt[1].text, "Them: We added canary deploys & alerts");
    assert.equal(srt[1].startTime.slice(0, 8), "00:00:06");

    const json = JSON.parse(files.JSON.text);
    assert.equal(json.title, "Final round with Grace");
    assert.deepEqual(json.turns.map((t) => [t.speaker, t.text]), [["You", TRICKY], ["Them", "We added canary deploys & alerts"]]);
    assert.equal(Math.round(json.turns[1].start_ms / 1000), 6);

    assert.match(files.Markdown.text, /^# Final round with Grace\n/);
    assert.match(files.Markdown.text, /\*\*You\*\* \(0:01\): Is \\<b\\>this\\<\/b\\> \\& that --\\> fine\? 2/);
    assert.match(files.Markdown.text, /\*\*Them\*\* \(0:06\): We added canary deploys \\& alerts/);
    assert.match(files["Plain text"].text, /\[0:06\] Them: We added canary deploys & alerts\n/);

    // Delete: gone from the page and from the API.
    await page.getByRole("button", { name: "Delete call" }).click();
    await page.getByText("No calls yet.", { exact: false }).waitFor();
    assert.equal((await server.api(token, "GET", `/calls/${callId}`)).status, 404);

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Sign in to Norvane" }).waitFor();
    const out = await page.evaluate(async () => (await fetch("/calls")).status);
    assert.equal(out, 401);
  } finally {
    await browser.stop();
  }
});

test("every page has no serious accessibility fault, in light and dark", async () => {
  const token = await server.token();
  const prep = (await server.api(token, "GET", "/preps")).body.sessions[0];
  const callId = await postCall(server, token, prep.id, [
    ["interviewer", "Tell me about the outage last spring", 1],
    ["candidate", "It started with a bad deploy on Friday night", 4],
    ["interviewer", "What did you change afterwards?", 30],
  ]);
  for (const scheme of ["light", "dark"]) {
    const { browser, page } = await openApp(scheme);
    try {
      await page.goto(`${server.base}/app/sign-in`);
      await page.getByLabel("User name").waitFor();
      await assertAccessible(page, `sign-in (${scheme})`);
      await screenshot(page, `app-sign-in-${scheme}`);
      await signIn(page, server.base, "/app/sign-in");

      const pages = [
        ["calls", "/app/calls", () => page.getByRole("row").nth(1).waitFor()],
        ["call", `/app/calls/${callId}`, () => page.locator("ol > li").nth(2).waitFor()],
        ["preps", "/app/preps", () => page.getByRole("link", { name: "Edit the prep for", exact: false }).first().waitFor()],
        ["prep-edit", `/app/preps/${prep.id}`, () => page.getByLabel("Candidate name (required)").waitFor()],
        ["prep-new", "/app/preps/new", () => page.getByRole("heading", { name: "New prep" }).waitFor()],
      ];
      for (const [name, path, ready] of pages) {
        await page.goto(server.base + path);
        await ready();
        await assertAccessible(page, `${name} (${scheme})`);
        await screenshot(page, `app-${name}-${scheme}`);
      }
      // Keyboard: the first stop is the skip link, and it is seen when focused.
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Skip to content");
    } finally {
      await browser.stop();
    }
  }
});

test("the server answers the app's routes with the page, API paths with the API", async () => {
  const page = await fetch(`${server.base}/app/calls/anything`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get("content-security-policy"), /script-src 'self'/);
  const html = await page.text();
  const script = /src="(\/assets\/[^"]+\.js)"/.exec(html)[1];
  const js = await fetch(server.base + script);
  assert.equal(js.headers.get("content-type"), "text/javascript; charset=utf-8");
  const css = /href="(\/assets\/[^"]+\.css)"/.exec(html)[1];
  assert.equal((await fetch(server.base + css)).headers.get("content-type"), "text/css; charset=utf-8");
  const api = await fetch(`${server.base}/preps`);
  assert.equal(api.status, 401);
  assert.deepEqual(await api.json(), { detail: "Not authenticated" });
  assert.equal((await fetch(`${server.base}/nowhere`)).status, 404);
});

test("with the browser sign-in, the app signs in through the server's sign-in page", async () => {
  const browserServer = await startServer(["--auth-provider", "workos"]);
  const { browser, page } = await openApp();
  try {
    await page.goto(`${browserServer.base}/app/preps`);
    await page.getByRole("link", { name: "Continue to sign in" }).click();
    // the server's own page, with the state and proof key the app's start asked for
    await page.waitForURL((url) => url.pathname === "/auth/login" && url.searchParams.has("code_challenge"));
    await page.getByLabel("Username").fill(USER.username);
    await page.getByLabel("Password").fill(USER.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("heading", { name: "Calls" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/app/calls");
    const names = (await browser.context.cookies()).map((c) => c.name);
    assert.ok(names.includes("norvane_session"));
    assert.ok(!names.includes("norvane_web_signin"), "the pending sign-in is cleared");
  } finally {
    await browser.stop();
    await browserServer.stop();
  }
});
