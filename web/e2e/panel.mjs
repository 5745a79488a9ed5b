// Opens the built panel in Chromium against a stand-in backend, with or without the bridge.
import { bridgeScript, launchBrowser, startBackend, startStatic } from "./harness.mjs";

// The production bundle talks to this origin; the tests send its requests to the stand-in.
const BUILT_API_BASE = process.env.VITE_API_BASE_URL || "http://127.0.0.1:8787";

export async function openPanel({
  routes,
  bridge = {},
  colorScheme = "dark",
  viewport,
  query = "",
  storage = {},
} = {}) {
  const site = await startStatic();
  const backend = await startBackend(routes).catch(async (e) => {
    await site.stop();
    throw e;
  });
  const browser = await launchBrowser({ colorScheme, viewport }).catch(async (e) => {
    await backend.stop();
    await site.stop();
    throw e;
  });
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.route(`${BUILT_API_BASE}/**`, (route) => {
    const u = new URL(route.request().url());
    return route.continue({ url: backend.url + u.pathname + u.search });
  });
  if (bridge) await page.addInitScript({ content: bridgeScript(bridge) });
  if (Object.keys(storage).length) {
    await page.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${site.url}/${query}`);
  return {
    page,
    backend,
    calls: () => page.evaluate(() => window.__NORVANE__?.calls ?? []),
    async stop() {
      await browser.stop();
      await backend.stop();
      await site.stop();
    },
  };
}

/** A gate a handler can wait on, so a screen can be seen before the answer arrives. */
export function gate() {
  let open;
  const opened = new Promise((ok) => (open = ok));
  return { opened, open };
}

export const USER = { id: 1, email: "ada@example.com", first_name: "Ada", last_name: "Lovelace" };

/** A backend with no sign-in required that lists `PREPS`. */
export function prepsBackend() {
  return {
    "GET /auth/status": () => ({ login_required: false, mode: "demo" }),
    "GET /auth/me": () => USER,
    "GET /preps": () => ({ sessions: PREPS }),
  };
}

export const PREPS = [
  { id: 11, candidate_name: "Grace Hopper", role_family: "swe_backend", company_name: "Acme", stage: "Onsite", prep_status: "draft" },
  { id: 12, candidate_name: "Alan Turing", role_family: "ml", company_name: null, stage: "Screen", prep_status: "ready" },
  { id: 13, candidate_name: null, role_family: null, company_name: "Initech", stage: null, status: "ready" },
  { candidate_name: "No Id", role_family: "pm" },
];

export function liveStartAnswer(over = {}) {
  return {
    live_session_id: "ls-1",
    session_mode: "transcription",
    prep_id: null,
    role_family: "ml",
    candidate_name: "Alan Turing",
    company_name: null,
    opener_segments: [],
    probe_plan: [],
    state: { session_mode: "transcription", read_aloud_done: [], section_idx: 0 },
    turns: [],
    seeded_ask: null,
    resumed: false,
    ...over,
  };
}

/** A copilot call: a probe plan, two opener segments and a first question to ask. */
export function copilotStartAnswer() {
  return liveStartAnswer({
    session_mode: "copilot",
    candidate_name: "Alan Turing",
    probe_plan: [{ text: "Warm-up" }, { text: "Systems design" }],
    opener_segments: [
      { id: "o1", label: "Intro", text: "Thanks for making the time today." },
      { id: "o2", label: "Agenda", text: "We will talk systems, then your questions." },
    ],
    seeded_ask: { question: "What are you working on now?", hint: "Warm them up", section_label: "Warm-up" },
  });
}
