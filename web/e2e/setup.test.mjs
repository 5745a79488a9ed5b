import { test } from "node:test";
import assert from "node:assert/strict";
import { PREPS, USER, gate, liveStartAnswer, openPanel, prepsBackend } from "./panel.mjs";
import { screenshot } from "./harness.mjs";

const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });

test("demo sign-in: checking, then sign-in, then setup; Return submits; screenshots in both schemes; sign-out", async () => {
  const statusGate = gate();
  let signedIn = false;
  const p = await openPanel({
    routes: {
      "GET /auth/status": async () => {
        await statusGate.opened;
        return { login_required: true, mode: "demo" };
      },
      "GET /auth/me": (req) =>
        req.headers.authorization === "Bearer tok-1" && signedIn
          ? USER
          : { status: 401, body: { detail: "Not authenticated" } },
      "POST /auth/demo/login": (_req, body) => {
        if (body.username !== "norvane_ada" || body.password !== " pw ") return { status: 401, body: { detail: "Wrong credentials" } };
        signedIn = true;
        return { access_token: "tok-1", user: USER };
      },
      "POST /auth/logout": () => {
        signedIn = false;
        return { ok: true };
      },
      "GET /preps": () => ({ sessions: PREPS }),
    },
  });
  try {
    const { page } = p;
    await page.getByText("Checking session…").waitFor();
    assert.ok(await page.locator("html.overlay-shell.dark").count(), "panel opens dark");
    statusGate.open();
    await page.getByText("Welcome back").waitFor();
    assert.equal(await page.getByText("Enter your beta credentials to load your preps.").count(), 1);
    assert.equal(await page.getByRole("alert").count(), 0, "'Not authenticated' stays hidden");
    assert.ok(await page.locator("#norvane-login-user").evaluate((el) => el === document.activeElement));
    await screenshot(page, "signin-dark");

    // a wrong password shows the backend's text in the card, not as a toast
    await page.fill("#norvane-login-user", "  norvane_ada ");
    await page.fill("#norvane-login-pass", "wrong");
    await page.press("#norvane-login-pass", "Enter");
    await page.getByRole("alert").filter({ hasText: "Wrong credentials" }).waitFor();

    await page.emulateMedia({ colorScheme: "light" });
    await page.locator("html.overlay-shell:not(.dark)").waitFor({ state: "attached" });
    await screenshot(page, "signin-light");
    await page.emulateMedia({ colorScheme: "dark" });

    await page.fill("#norvane-login-pass", " pw ");
    await page.press("#norvane-login-pass", "Enter");
    await page.getByText("Capture the call. Optionally link a prep.").waitFor();
    const calls = await p.calls();
    assert.deepEqual(
      calls.filter((c) => c.cmd === "set_access_token"),
      [{ cmd: "set_access_token", args: { token: "tok-1" } }],
    );
    assert.deepEqual(calls.find((c) => c.cmd === "set_overlay_stealth")?.args, { hidden: true });
    await page.locator("#norvane-prep-select").waitFor();
    await screenshot(page, "setup-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.locator("html:not(.dark)").waitFor({ state: "attached" });
    await screenshot(page, "setup-light");
    // inside the desktop program the token is kept by the native side alone
    assert.deepEqual(await page.evaluate(() => Object.values(localStorage).filter((v) => v.includes("tok-1"))), []);

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByText("Welcome back").waitFor();
    const logout = p.backend.requests.find((r) => r.path === "/auth/logout");
    assert.equal(logout?.auth, "Bearer tok-1");
    assert.ok((await p.calls()).some((c) => c.cmd === "logout"));
    assert.equal(await page.getByRole("alert").count(), 0);
  } finally {
    await p.stop();
  }
});

test("Continue in browser invokes the native sign-in, then the setup screen follows", async () => {
  let meCalls = 0;
  const p = await openPanel({
    routes: {
      "GET /auth/status": () => ({ login_required: true, mode: "workos" }),
      "GET /auth/me": () => (++meCalls > 1 ? USER : { status: 401, body: { detail: "Not authenticated" } }),
      "GET /preps": () => ({ sessions: [] }),
    },
  });
  try {
    const { page } = p;
    await page.getByText("Sign in to load your preps and start listening.").waitFor();
    await page.getByRole("button", { name: "Continue in browser" }).click();
    await page.getByText("No preps yet — this call runs without one.").waitFor();
    assert.ok((await p.calls()).some((c) => c.cmd === "login"));
  } finally {
    await p.stop();
  }
});

test("a failing native sign-in shows 'Sign-in failed' and stays on the card", async () => {
  const p = await openPanel({
    bridge: { results: { login: { reject: "Sign-in timed out" } } },
    routes: {
      "GET /auth/status": () => ({ login_required: true, mode: "workos" }),
      "GET /auth/me": () => ({ status: 401, body: { detail: "Not authenticated" } }),
    },
  });
  try {
    await p.page.getByRole("button", { name: "Continue in browser" }).click();
    await p.page.getByRole("alert").filter({ hasText: "Sign-in failed" }).waitFor();
  } finally {
    await p.stop();
  }
});

test("prep select: option texts, ready prep chosen first, meta line; start posts and starts both sources", async () => {
  const p = await openPanel({
    // a token an earlier version left in web storage is dropped at start-up, never used
    storage: { it_access_token: "web-tok" },
    bridge: { results: { get_access_token: "native-tok" } },
    routes: {
      "GET /auth/status": () => ({ login_required: true, mode: "demo" }),
      "GET /auth/me": () => USER,
      "GET /preps": () => ({ sessions: PREPS }),
      "POST /live/start": () => liveStartAnswer({ resumed: true }),
    },
  });
  try {
    const { page, backend } = p;
    const select = page.locator("#norvane-prep-select");
    await select.waitFor();
    const options = await select.locator("option").allTextContents();
    assert.deepEqual(options, [
      "No prep — free call",
      "Grace Hopper · swe_backend @ Acme (draft)",
      "Alan Turing · ml",
      "Candidate · role @ Initech",
    ]);
    assert.equal(await select.inputValue(), "12");
    assert.equal(await page.locator(".norvane-setup-meta").textContent(), "Screen");
    const prepQuery = backend.requests.find((r) => r.path === "/preps").query;
    assert.equal(prepQuery, "?page=1&page_size=50");

    await page.getByRole("button", { name: "Start listening" }).click();
    await toast(page, "Resumed previous call").waitFor();
    await toast(page, "Listening to you + meeting audio").waitFor();
    const start = backend.requests.find((r) => r.path === "/live/start");
    assert.deepEqual(start.body, { prep_id: "12", resume_existing: true, mode: "transcription" });
    assert.equal(start.auth, "Bearer native-tok");
    const calls = await p.calls();
    assert.ok(!calls.some((c) => c.cmd === "set_access_token"));
    assert.deepEqual(calls.find((c) => c.cmd === "start_dual_capture").args, { accessToken: "native-tok" });
    assert.equal(await page.evaluate(() => localStorage.getItem("it_access_token")), null);
    await page.getByText("Listening", { exact: true }).waitFor();
  } finally {
    await p.stop();
  }
});

test("a prep list that failed says so with Retry; empty, a free call is started without prep_id; copilot freezes the screen", async () => {
  let prepLoads = 0;
  const p = await openPanel({
    routes: {
      "GET /auth/status": () => ({ login_required: false, mode: "demo" }),
      "GET /auth/me": () => ({ status: 401, body: { detail: "Not authenticated" } }),
      "GET /preps": () => (++prepLoads === 1 ? { status: 500, body: { detail: "Prep store offline" } } : { sessions: [] }),
      "POST /live/start": () => liveStartAnswer(),
    },
  });
  try {
    const { page, backend } = p;
    await page.getByRole("alert").filter({ hasText: "The prep list did not load: Prep store offline" }).waitFor();
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText("No preps yet — this call runs without one.").waitFor();

    // marked unavailable to assistive technology, yet a press still selects it
    await page.getByRole("button", { name: /Copilot/ }).click({ force: true });
    await page.getByText("Copilot is coming soon. Switch to Transcription to start.").waitFor();
    assert.equal(await page.locator(".norvane-setup-title").textContent(), "Interview copilot");
    assert.equal(await page.getByText("Coming soon — use Transcription for now.").count(), 1);
    assert.equal(await page.locator(".norvane-setup-body--frozen").count(), 1);
    const frozen = page.locator(".norvane-setup-body--frozen .norvane-start-btn");
    assert.equal(await frozen.textContent(), "Coming soon");
    assert.ok(await frozen.isDisabled());
    await screenshot(page, "setup-copilot-frozen");

    await page.getByRole("button", { name: /Transcription/ }).click();
    await page.getByRole("button", { name: "Start listening" }).click();
    await page.locator(".norvane-status").waitFor();
    const start = backend.requests.find((r) => r.path === "/live/start");
    assert.deepEqual(start.body, { resume_existing: true, mode: "transcription" });
  } finally {
    await p.stop();
  }
});

test("plain browser with ?shell=overlay: the panel opens dark, follows later scheme changes, and capture is unavailable", async () => {
  const p = await openPanel({
    bridge: null,
    query: "?shell=overlay",
    colorScheme: "light",
    routes: {
      "GET /auth/status": () => ({ login_required: false, mode: "demo" }),
      "GET /auth/me": () => ({ status: 401, body: { detail: "Not authenticated" } }),
      "GET /preps": () => ({ sessions: [] }),
      "POST /live/start": () => liveStartAnswer(),
    },
  });
  try {
    const { page } = p;
    await page.getByRole("button", { name: "Start listening" }).waitFor();
    assert.equal(await page.locator("html.overlay-shell.dark").count(), 1, "dark despite a light system");
    await page.emulateMedia({ colorScheme: "dark" });
    // media-query change events fire at the next rendering step; two switches in one step cancel out
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    await page.emulateMedia({ colorScheme: "light" });
    await page.locator("html.overlay-shell:not(.dark)").waitFor({ state: "attached" });

    await page.getByRole("button", { name: "Start listening" }).click();
    await toast(page, "Audio capture is only available in the desktop app.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Check for updates" }).count(), 0);
    assert.equal(await page.evaluate(() => "__NORVANE__" in window), false);
  } finally {
    await p.stop();
  }
});

test("the stealth button never claims hiding on a desktop that cannot hide", async () => {
  const p = await openPanel({
    routes: {
      "GET /auth/status": () => ({ login_required: false, mode: "demo" }),
      "GET /auth/me": () => USER,
      "GET /preps": () => ({ sessions: [] }),
    },
  });
  try {
    const { page } = p;
    const btn = page.getByRole("button", { name: "Toggle screen-share stealth" });
    await btn.waitFor();
    assert.equal(
      await btn.getAttribute("title"),
      "Screen-share hiding isn’t available on this desktop — the panel is visible in screen shares.",
    );
    await btn.click();
    await toast(page, "Screen-share hiding isn’t available on this desktop").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("norvane-stealth")), null);
  } finally {
    await p.stop();
  }
});

test("the page reaches its own files and the backend only: other origins are refused by its policy", async () => {
  const p = await openPanel({ routes: prepsBackend() });
  try {
    const { page, backend } = p;
    await page.locator("#norvane-prep-select").waitFor();
    // the stand-in backend answers any origin: only the policy stands between the page and it
    const other = backend.url;
    const before = backend.requests.length;
    const outcome = await page.evaluate(async (other) => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.effectiveDirective));
      const fetched = await fetch(`${other}/auth/status`).then(
        () => "answered",
        () => "refused",
      );
      window.__ran = [];
      const remote = document.createElement("script");
      remote.src = `${other}/auth/status`;
      const loaded = new Promise((ok) => {
        remote.onload = () => ok("loaded");
        remote.onerror = () => ok("refused");
      });
      document.head.append(remote);
      const inline = document.createElement("script");
      inline.textContent = "window.__ran.push('inline')";
      document.head.append(inline);
      return { fetched, script: await loaded, ran: window.__ran };
    }, other);
    assert.deepEqual(outcome, { fetched: "refused", script: "refused", ran: [] });
    // each refusal is reported as a violation of the directive that refused it
    await page.waitForFunction(() => window.__violations.length >= 3);
    assert.deepEqual((await page.evaluate(() => window.__violations)).sort(), ["connect-src", "script-src-elem", "script-src-elem"]);
    assert.equal(backend.requests.length, before, "nothing reached the other origin");
  } finally {
    await p.stop();
  }
});
