import { test } from "node:test";
import assert from "node:assert/strict";
import { PREPS, USER, copilotStartAnswer, liveStartAnswer, openPanel, prepsBackend } from "./panel.mjs";
import { screenshot } from "./harness.mjs";
import { describeOffenders, measureContrast, pixelContrast } from "./contrast.mjs";

// Wide enough for the header's role label, which narrower panels leave out.
const VIEWPORT = { width: 640, height: 640 };
// The window is see-through: what lies behind it is whatever the desktop shows, so each scheme is
// measured over the desktop least in its favour.
const BEHIND = { dark: "#ffffff", light: "#000000" };
const SCHEMES = ["dark", "light"];

async function useScheme(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.locator(scheme === "dark" ? "html.overlay-shell.dark" : "html.overlay-shell:not(.dark)").waitFor({ state: "attached" });
}

async function speak(page, role, text, isFinal) {
  await page.evaluate(
    ([role, text, isFinal]) => window.__NORVANE__.emit("transcript", { role, text, isFinal, startedAtMs: Date.now() }),
    [role, text, isFinal],
  );
}

function routes() {
  let signedIn = false;
  let starts = 0;
  let suggests = 0;
  let seq = 0;
  return {
    "GET /auth/status": () => ({ login_required: true, mode: "demo" }),
    "GET /auth/me": () => (signedIn ? USER : { status: 401, body: { detail: "Not authenticated" } }),
    "POST /auth/demo/login": (_req, body) => {
      if (body.password !== "pw") return { status: 401, body: { detail: "Wrong credentials" } };
      signedIn = true;
      return { access_token: "tok-1", user: USER };
    },
    "GET /preps": () => ({ sessions: PREPS }),
    "POST /live/start": () =>
      ++starts === 1
        ? liveStartAnswer({ candidate_name: "Grace Hopper", company_name: "Acme" })
        : copilotStartAnswer(),
    "POST /live/:id/turn": (_req, body) => ({
      id: `t${++seq}`,
      seq,
      text: body.text,
      spoken_at_ms: body.spoken_at_ms,
      read_aloud_newly_done: ["o1"],
    }),
    "POST /live/:id/end": () => ({}),
    "GET /live/:id/suggest": (_req, _body, _url, res, cors) => {
      res.writeHead(200, { ...cors, "Content-Type": "text/event-stream" });
      if (++suggests === 1) {
        res.write('event: meta\ndata: {"mode":"answer","answer":{"say":"We deploy twice a week.","hint":"Keep it brief"}}\n\n');
      } else {
        res.write(
          'event: meta\ndata: {"mode":"hold","buddy_status":"holding","nudge":{"text":"Let them finish the thought"},"gate":{"reason":"mid-answer"}}\n\n',
        );
      }
      res.end("event: done\ndata: {}\n\n");
    },
  };
}

test("every text of the panel reaches AA contrast in the dark and the light scheme", async (t) => {
  const p = await openPanel({ viewport: VIEWPORT, routes: routes() });
  const offenders = [];
  const measured = {};
  const lowest = {};
  const check = async (screen) => {
    for (const scheme of SCHEMES) {
      await useScheme(p.page, scheme);
      const result = await measureContrast(p.page, { behind: BEHIND[scheme] });
      measured[`${screen}, ${scheme}`] = result.texts.length;
      for (const text of result.texts)
        if (!lowest[scheme] || text.ratio / text.need < lowest[scheme].ratio / lowest[scheme].need) lowest[scheme] = { ...text, screen };
      offenders.push(...result.offenders.map((o) => ({ ...o, where: `${screen}, ${scheme}: ${o.where}` })));
    }
    await useScheme(p.page, "dark");
  };
  try {
    const { page } = p;
    // settled colours only: no fade-ins or colour transitions half way
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; animation: none !important; }" });

    await page.getByText("Welcome back").waitFor();
    await check("sign-in");
    await page.fill("#norvane-login-user", "norvane_ada");
    await page.fill("#norvane-login-pass", "wrong");
    await page.press("#norvane-login-pass", "Enter");
    await page.getByRole("alert").filter({ hasText: "Wrong credentials" }).waitFor();
    await check("sign-in error");

    await page.fill("#norvane-login-pass", "pw");
    await page.press("#norvane-login-pass", "Enter");
    await page.locator("#norvane-prep-select").waitFor();
    await page.locator(".norvane-setup-meta").waitFor();
    await check("setup");
    await page.getByRole("button", { name: /Copilot/ }).click({ force: true });
    await page.locator(".norvane-frozen-banner").waitFor();
    await check("setup copilot");
    await page.getByRole("button", { name: /Transcription/ }).click();

    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("Listening", { exact: true }).waitFor();
    await page.getByText("Turns will appear here as people speak.").waitFor();
    await check("live, no turns");
    await speak(page, "interviewer", "Tell me about the outage last spring", true);
    await speak(page, "candidate", "It started with a bad deploy on Friday night", true);
    await page.locator(".norvane-transcript-item").nth(1).waitFor();
    await speak(page, "interviewer", "And then", false);
    await speak(page, "candidate", "We rolled back within", false);
    await page.locator(".norvane-hearing-text").nth(1).waitFor();
    await page.evaluate(() => {
      window.__NORVANE__.emit("role-audio-level", { role: "interviewer", level: 0.6 });
      window.__NORVANE__.emit("speech-connection", { role: "candidate", state: "reconnecting" });
    });
    await page.locator(".norvane-reconnect").waitFor();
    await page.locator(".norvane-level-label").nth(1).waitFor();
    await check("live");

    await page.getByRole("button", { name: "End call" }).click();
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.getByText("What are you working on now?").waitFor();
    await check("copilot ask");
    await speak(page, "candidate", "How often do you deploy to production", true);
    await page.locator(".norvane-panel--answer .norvane-panel-hint").waitFor();
    await page.locator(".norvane-readaloud-item--done").waitFor();
    await check("copilot answer");
    await page.getByRole("button", { name: "Next" }).click();
    await page.locator(".norvane-nudge").waitFor();
    await page.locator(".norvane-buddy-reason").waitFor();
    await check("copilot hold");
  } finally {
    await p.stop();
  }
  for (const [scheme, o] of Object.entries(lowest))
    t.diagnostic(`lowest in the ${scheme} scheme: ${o.ratio}:1 (needs ${o.need}:1) "${o.text}" ${o.where} on ${o.screen}`);
  for (const [screen, count] of Object.entries(measured)) assert.ok(count >= 5, `${screen}: only ${count} texts measured`);
  assert.equal(offenders.length, 0, `texts below WCAG AA:\n${describeOffenders(offenders)}`);
});

test("the prep select is drawn in the panel's scheme and its text reads clearly in both", async () => {
  const p = await openPanel({ routes: prepsBackend() });
  try {
    const { page } = p;
    const select = page.locator("#norvane-prep-select");
    await select.waitFor();
    for (const scheme of SCHEMES) {
      await useScheme(page, scheme);
      // native controls (and the open list) follow the page's scheme, whatever the desktop's
      const schemes = await select.evaluate((el) => [getComputedStyle(document.documentElement).colorScheme, getComputedStyle(el).colorScheme]);
      assert.deepEqual(schemes, [scheme, scheme]);
      const file = await screenshot(page, `setup-select-${scheme}`);
      // inside the border, left of the arrow: the chosen option's text on the field
      const box = await select.boundingBox();
      const png = await page.screenshot({ clip: { x: box.x + 3, y: box.y + 3, width: box.width - 36, height: box.height - 6 } });
      const seen = await pixelContrast(page, png);
      assert.ok(seen.ratio >= 4.5, `${scheme}: the select's text stands out ${seen.ratio}:1 from ${seen.background} (${file})`);
      assert.ok(
        scheme === "dark" ? seen.backgroundLuminance < 0.1 : seen.backgroundLuminance > 0.6,
        `${scheme}: the field's background ${seen.background} does not belong to the ${scheme} panel (${file})`,
      );
    }
  } finally {
    await p.stop();
  }
});
