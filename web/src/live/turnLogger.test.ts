import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { toast } from "sonner";
import { TURN_KEPT_TEXT, TURN_RETRY_DELAYS_MS, TURN_TIMEOUT_MS, TurnLogger } from "./turnLogger";
import { KEPT_TEXT, SAVED_TEXT, discardCall, endCall } from "./endCall";
import { outboxItems } from "./outbox";
import { sessionStore } from "../stores/session";
import { captureStore } from "../stores/capture";
import { fakeBackend, type TurnAnswer } from "../test/fakeBackend";
import { installBridge } from "../test/fakeBridge";

vi.mock("sonner", () => {
  const t = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() });
  return { toast: t };
});

const T0 = 1_800_000_000_000;
let logger: TurnLogger;

const say = (role: string, text: string, isFinal = true, startedAtMs = 0) =>
  logger.handleEvent({ role, text, isFinal, startedAtMs });
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

/** Moves fake time on until `p` settles (it may wait on module loading between timers). */
async function until<T>(p: Promise<T>): Promise<T> {
  let settled = false;
  void p.finally(() => (settled = true)).catch(() => undefined);
  for (let i = 0; i < 200 && !settled; i++) {
    await vi.advanceTimersByTimeAsync(50);
    if (!settled) await new Promise((ok) => queueMicrotask(() => ok(undefined)));
  }
  return p;
}
const texts = (turns: { role: string; text: string }[]) => turns.map((t) => `${t.role}: ${t.text}`);

function open(mode: "transcription" | "copilot" = "transcription") {
  sessionStore.getState().resetSession();
  sessionStore.getState().hydrateLive({ liveSessionId: "s 1", sessionMode: mode });
}

beforeAll(async () => {
  // loaded once with real timers, so the fake clock never waits on module loading
  await Promise.all([import("../native/core"), import("../native/event")]);
});

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  vi.clearAllMocks();
  logger = new TurnLogger();
  open();
});

afterEach(() => {
  logger.stop();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("turn logger timing", () => {
  test("an interim-only candidate utterance is sent 2500 ms after its last event", async () => {
    const backend = fakeBackend();
    say("candidate", "I worked at a bank", false, T0 - 400);
    await advance(1000);
    say("candidate", "I worked at a bank for years", false, T0 + 900);
    await advance(2499);
    expect(backend.turns).toEqual([]);
    await advance(1);
    // the utterance start is the first one seen for an interim utterance
    expect(backend.turns).toEqual([
      { role: "candidate", text: "I worked at a bank for years", is_final: true, spoken_at_ms: T0 - 400, client_turn_id: expect.any(String) },
    ]);
  });

  test("an interim-only interviewer utterance is sent 3200 ms after its last event", async () => {
    const backend = fakeBackend();
    say("interviewer", "Tell me about your last role", false);
    await advance(3199);
    expect(backend.turns).toEqual([]);
    await advance(1);
    expect(texts(backend.turns)).toEqual(["interviewer: Tell me about your last role"]);
    expect(backend.turns[0].spoken_at_ms).toBe(T0 + 3200); // no start known: the time of sending
  });

  test.each([
    ["a second final", true, 700],
    // the interim used to replace the waiting final, which was never sent
    ["the next utterance's first interim", false, 3200],
  ])("a final interviewer event waits 700 ms; %s inside that time sends the first at once", async (_, isFinal, wait) => {
    const backend = fakeBackend();
    say("interviewer", "What brought you here");
    await advance(300);
    say("interviewer", "And what do you expect from the team", isFinal);
    await advance(0);
    expect(texts(backend.turns)).toEqual(["interviewer: What brought you here"]);
    await advance(wait);
    expect(texts(backend.turns)).toEqual([
      "interviewer: What brought you here",
      "interviewer: And what do you expect from the team",
    ]);
  });

  test("white space only changes nothing", async () => {
    const backend = fakeBackend();
    say("candidate", "   ");
    say("interviewer", "\n");
    await advance(5000);
    expect(backend.turns).toEqual([]);
    expect(logger.pending).toEqual({ interviewer: "", candidate: "" });
  });
});

describe("turn logger echo and repeats", () => {
  test("an interviewer final followed within 700 ms by the candidate saying it sends only the candidate turn", async () => {
    const backend = fakeBackend();
    say("interviewer", "I have been building payment systems for six years");
    await advance(200);
    say("candidate", "I have been building payment systems for six years");
    await advance(3000);
    expect(texts(backend.turns)).toEqual(["candidate: I have been building payment systems for six years"]);
  });

  test.each([
    ["heard while the candidate spoke is an echo", 300, ["candidate: We moved the billing service to the new cluster"]],
    [
      "asked after the candidate's last words is the interviewer's own, though the final came late",
      1800,
      ["candidate: We moved the billing service to the new cluster", "interviewer: So you moved the billing service to the new cluster"],
    ],
  ])("a microphone line repeating the answer: %s", async (_n, startedAfter, sent) => {
    const backend = fakeBackend();
    say("candidate", "We moved the billing service to the new cluster", false, T0);
    await advance(1600); // the recogniser's end-of-speech wait
    say("candidate", "We moved the billing service to the new cluster", true, T0);
    await advance(200);
    say("interviewer", "So you moved the billing service to the new cluster", true, T0 + startedAfter);
    await advance(1000);
    expect(texts(backend.turns)).toEqual(sent);
  });

  test("a short phrase the backend joined to the turn is not sent again when it comes back", async () => {
    const backend = fakeBackend({ joinTurns: true });
    say("candidate", "We hired two other", true, T0);
    await advance(1500);
    say("candidate", "Engineers.", true, T0 + 1500);
    await advance(1000);
    // the speech service sends the last phrase again (a replay after its connection came back)
    say("candidate", "Engineers.", true, T0 + 1500);
    await advance(3000);
    expect(backend.stored.map((t) => t.text)).toEqual(["We hired two other Engineers."]);
  });

  test("a 14-word candidate answer that opens with the question's words is sent whole", async () => {
    const backend = fakeBackend();
    say("interviewer", "How did you scale the ingestion pipeline");
    await advance(800);
    say("candidate", "How did you scale the ingestion pipeline — we sharded it by tenant and added backpressure everywhere");
    await advance(0);
    expect(texts(backend.turns)).toEqual([
      "interviewer: How did you scale the ingestion pipeline",
      "candidate: How did you scale the ingestion pipeline — we sharded it by tenant and added backpressure everywhere",
    ]);
  });

  test("the same text twice within 8000 ms is sent once; later it is sent again", async () => {
    const backend = fakeBackend();
    say("candidate", "We used Kafka for the event bus");
    await advance(3000);
    say("candidate", "we used kafka for the event bus.");
    await advance(6000);
    say("candidate", "We used Kafka for the event bus");
    await advance(0);
    expect(backend.turns.map((t) => t.spoken_at_ms - T0)).toEqual([0, 9000]);
  });

  test.each([
    ["candidate", 0],
    ["interviewer", 0],
  ])("a %s final delivered twice gives one row, sent at once", async (role, sentAfter) => {
    const backend = fakeBackend({ turnDelayMs: 150 });
    say(role, "The cache sat in front of every read", true, T0 - 2000);
    say(role, "The cache sat in front of every read", true, T0 - 2000);
    await advance(sentAfter);
    expect(backend.turns).toHaveLength(1);
    await advance(5000);
    expect(backend.turns).toHaveLength(1);
    expect(sessionStore.getState().liveTurns).toEqual([
      { id: "t1", index: 1, speaker: role, text: "The cache sat in front of every read", spokenAtMs: T0 - 2000 },
    ]);
  });

  test("a dropped repeat does not date the next utterance", async () => {
    const backend = fakeBackend({ turnDelayMs: 100 });
    say("candidate", "We rolled back within twenty minutes", true, T0);
    say("candidate", "We rolled back within twenty minutes", true, T0);
    await advance(5000);
    say("candidate", "Then we added canary deploys", false, T0 + 5000);
    await advance(2500);
    expect(backend.turns.map((t) => t.spoken_at_ms - T0)).toEqual([0, 5000]);
  });

  test("events folded while a turn is in flight: a longer version follows, a shorter one is dropped", async () => {
    const backend = fakeBackend({ turnDelayMs: 1000 });
    say("candidate", "I led the migration");
    await advance(100);
    say("candidate", "I led the migration to Postgres", false);
    say("candidate", "I led the migration to Postgres last year");
    await advance(2000);
    expect(texts(backend.turns)).toEqual([
      "candidate: I led the migration",
      "candidate: I led the migration to Postgres last year",
    ]);

    say("candidate", "We rewrote the billing jobs in Go");
    await advance(100);
    say("candidate", "We rewrote the billing jobs");
    await advance(3000);
    expect(backend.turns).toHaveLength(3);
  });

});

describe("turn logger and a slow or failing backend", () => {
  const A = "We moved the queue to Kafka";
  const B = "Then we split the consumers";
  const C = "and sharded them by tenant";
  const cases: {
    name: string;
    answers: TurnAnswer[];
    delayMs?: number;
    script: (() => Promise<unknown>)[];
    requests: string[];
    rows: string[];
    toasts: string[];
  }[] = [
    {
      name: "a 500 is shown once, retried, and saved",
      answers: [{ status: 500 }],
      script: [async () => say("candidate", A, true, T0), () => advance(1000)],
      requests: [A, A],
      rows: [A],
      toasts: ["Turn store down"],
    },
    {
      name: "a 500 after the backend wrote the turn: the retry merges into it",
      answers: [{ status: 500, store: true }],
      script: [async () => say("candidate", A, true, T0), () => advance(1000)],
      requests: [A, A],
      rows: [A],
      toasts: ["Turn store down"],
    },
    {
      name: "an answer slower than the timeout: retried, merged into the turn the slow one wrote",
      answers: [{ delayMs: 60_000, store: true }],
      script: [async () => say("candidate", A, true, T0), () => advance(TURN_TIMEOUT_MS + 1000)],
      requests: [A, A],
      rows: [A],
      toasts: ["The backend did not answer within 10 s"],
    },
    {
      name: "utterances said while a slow turn waits are all saved",
      answers: [],
      delayMs: 5000,
      script: [
        async () => say("candidate", A, true, T0),
        () => advance(100),
        async () => say("candidate", B, true, T0 + 100),
        () => advance(100),
        async () => say("candidate", C, false, T0 + 200),
        async () => say("candidate", C, true, T0 + 200),
        () => advance(10_000),
      ],
      requests: [A, `${B} ${C}`],
      rows: [A, `${B} ${C}`],
      toasts: [],
    },
    {
      name: "a backend down through every retry: the turn waits in the outbox and goes once the backend answers",
      answers: Array.from({ length: TURN_RETRY_DELAYS_MS.length + 1 }, () => ({ status: 503, detail: "Unavailable" })),
      script: [
        async () => say("candidate", A, true, T0),
        () => advance(TURN_RETRY_DELAYS_MS.reduce((a, b) => a + b, 0)),
        async () => expect(outboxItems().map((i) => i.kind === "turn" && i.text)).toEqual([A]),
        async () => say("candidate", B, true, T0 + 20_000),
        () => advance(0),
      ],
      requests: [...Array(TURN_RETRY_DELAYS_MS.length + 1).fill(A), B, A],
      rows: [A, B],
      toasts: ["Unavailable", TURN_KEPT_TEXT],
    },
    {
      name: "a retry after the other speaker's turn landed is answered with the stored turn",
      answers: [{ status: 500, store: true }],
      script: [
        async () => say("candidate", A, true, T0),
        () => advance(100),
        async () => say("interviewer", "Why Kafka and not a database table", true, T0 + 100),
        () => advance(5000),
      ],
      requests: [A, "Why Kafka and not a database table", A],
      rows: [A, "Why Kafka and not a database table"],
      toasts: ["Turn store down"],
    },
    {
      name: "a refusal is shown and not retried; later turns continue",
      answers: [{ status: 404, detail: "Live session not found" }],
      script: [
        async () => say("candidate", A, true, T0),
        () => advance(20_000),
        async () => say("candidate", B, true, T0 + 20_000),
        () => advance(0),
      ],
      requests: [A, B],
      rows: [B],
      toasts: ["Live session not found"],
    },
  ];

  test.each(cases)("$name", async (c) => {
    const backend = fakeBackend({ turnAnswers: [...c.answers], turnDelayMs: c.delayMs ?? 0 });
    for (const step of c.script) await step();
    expect(backend.turns.map((t) => t.text)).toEqual(c.requests);
    expect(sessionStore.getState().liveTurns.map((t) => t.text)).toEqual(c.rows);
    expect(vi.mocked(toast.error).mock.calls.map((call) => call[0])).toEqual(c.toasts);
    // a retry is the same turn: same text, start and client turn id; each turn its own id
    const first = backend.turns[0];
    const retries = backend.turns.filter((t) => t.text === first.text);
    expect(new Set(retries.map((t) => `${t.spoken_at_ms} ${t.client_turn_id}`)).size).toBe(1);
    expect(new Set(backend.turns.map((t) => t.client_turn_id)).size).toBe(new Set(backend.turns.map((t) => t.text)).size);
    expect(outboxItems()).toEqual([]);
  });

  test("a backend that does not know client turn ids still saves every turn", async () => {
    const backend = fakeBackend({ clientIds: false, turnAnswers: [{ status: 500 }] });
    say("candidate", A, true, T0);
    await advance(1000);
    say("interviewer", B, true, T0 + 1000);
    await advance(1000);
    expect(backend.stored.map((t) => t.text)).toEqual([A, B]);
  });

});

describe("end call", () => {
  test("the last words arriving after the stop are saved before the session ends", async () => {
    installBridge({ stop_dual_capture: { running: false, error: null } });
    captureStore.setState({ status: { running: true, error: null }, dual: true });
    const backend = fakeBackend({ turnDelayMs: 300 });
    say("interviewer", "So what would you change next time");
    say("candidate", "Honestly I would test the failover earlier");
    const done = endCall(logger);
    await advance(200);
    // the capture streams flush their last final after the stop command answered
    say("candidate", "and write the runbook first");
    await until(done);
    expect(backend.log.filter((l) => l !== "GET /live/s%201/suggest")).toEqual([
      "POST /live/s%201/turn",
      "POST /live/s%201/turn",
      "POST /live/s%201/turn",
      "POST /live/s%201/end",
    ]);
    expect(texts(backend.turns).sort()).toEqual([
      "candidate: Honestly I would test the failover earlier",
      "candidate: and write the runbook first",
      "interviewer: So what would you change next time",
    ]);
    expect(sessionStore.getState().liveSessionId).toBeNull();
    expect(toast.success).toHaveBeenCalledWith(SAVED_TEXT, { action: expect.anything() });
    // "Open": the call's page on the backend's web app
    const action = vi.mocked(toast.success).mock.calls[0][1]?.action as { props: { href: string; target: string } };
    expect(action.props.href).toMatch(/^http:\/\/[^/]+\/app\/calls\/s%201$/);
    expect(action.props.target).toBe("_blank");
  });

  test("against a backend that does not answer, End call is done within 5 s; the rest goes out later, once", async () => {
    installBridge({ stop_dual_capture: { running: false, error: null } });
    captureStore.setState({ status: { running: true, error: null }, dual: true });
    const backend = fakeBackend({ turnAnswers: [{ delayMs: 60_000, store: true }, { delayMs: 60_000 }] });
    say("candidate", "We kept the old API running for a quarter", true, T0);
    await advance(100);
    say("candidate", "and moved clients over one by one", true, T0 + 100);
    say("interviewer", "Thanks, that is all from me");
    const done = endCall(logger);
    await advance(5000);
    await done;
    expect(sessionStore.getState().liveSessionId).toBeNull();
    expect(toast).toHaveBeenCalledWith(KEPT_TEXT, expect.anything());
    expect(JSON.stringify(outboxItems())).not.toMatch(/token|Bearer/i);
    // the backend answers again: the outbox sends the rest, then the end
    await until(import("./outbox").then((m) => m.flushOutbox()));
    expect(outboxItems()).toEqual([]);
    expect(backend.stored.map((t) => t.text)).toEqual([
      "We kept the old API running for a quarter",
      "Thanks, that is all from me",
      "and moved clients over one by one",
    ]);
    expect(backend.log.at(-1)).toBe("POST /live/s%201/end");
  });
});

test("Discard & start new during a slow save returns to setup at once; the save does not close the next call", async () => {
  installBridge({ stop_dual_capture: { running: false, error: null } });
  const backend = fakeBackend({ turnDelayMs: 2000 });
  say("candidate", "We kept the old API running for a quarter", true, T0);
  const saving = endCall(logger);
  await advance(100);
  await discardCall(logger);
  expect(sessionStore.getState().liveSessionId).toBeNull();
  sessionStore.getState().hydrateLive({ liveSessionId: "s 2", sessionMode: "transcription" });
  await until(saving);
  expect(sessionStore.getState().liveSessionId).toBe("s 2");
  expect(backend.stored.map((t) => t.text)).toEqual(["We kept the old API running for a quarter"]);
});

describe("automatic suggestions", () => {
  test("three candidate turns 300 ms apart give one request 700 ms after the third", async () => {
    open("copilot");
    const backend = fakeBackend();
    for (const text of ["We run on Kubernetes", "Mostly Go services", "A few Python jobs too"]) {
      say("candidate", text);
      await advance(300);
    }
    await advance(399);
    expect(backend.suggests).toHaveLength(0);
    expect(sessionStore.getState().buddyStatus).toBe("listening");
    await advance(1);
    expect(backend.suggests.map((s) => s.url)).toEqual(["/live/s%201/suggest"]);
    expect(sessionStore.getState()).toMatchObject({ buddyStatus: "thinking", isSuggesting: true });
  });

  test("a newer automatic request aborts the older, silently", async () => {
    open("copilot");
    const backend = fakeBackend();
    const first = logger.suggester.request(false);
    await advance(0);
    const second = logger.suggester.request(false);
    await advance(0);
    expect(backend.suggests.map((s) => s.signal?.aborted)).toEqual([true, false]);
    backend.suggests[1].push('event: done\ndata: {}\n\n');
    backend.suggests[1].close();
    await Promise.all([first, second]);
    expect(toast.error).not.toHaveBeenCalled();
    expect(sessionStore.getState().isSuggesting).toBe(false);
  });

  test("a transcription session never asks for a suggestion", async () => {
    const backend = fakeBackend();
    say("candidate", "We run on Kubernetes");
    await advance(5000);
    await logger.suggester.request(true);
    expect(backend.suggests).toHaveLength(0);
    expect(backend.turns).toHaveLength(1);
  });
});

describe("a soft cue in the turn answer", () => {
  const cue = { text: "Family plans are off-limits: ask about the role instead", topic: "family" };

  test.each([
    ["copilot", { nudge: cue.text, buddyStatus: "nudge" }],
    ["transcription", { nudge: null, buddyStatus: "listening" }],
  ] as const)("in a %s session", async (mode, expected) => {
    open(mode);
    fakeBackend({ turnAnswers: [{ nudge: cue }] });
    say("interviewer", "Are you planning to have children soon");
    await advance(700);
    expect(sessionStore.getState()).toMatchObject(expected);
  });

  test("the cue stays through the candidate's answer and clears when the interviewer moves on", async () => {
    open("copilot");
    fakeBackend({ turnAnswers: [{ nudge: cue }] });
    say("interviewer", "Are you planning to have children soon");
    await advance(700);
    say("candidate", "I would rather not say");
    await advance(0);
    expect(sessionStore.getState().nudge).toBe(cue.text);
    say("interviewer", "Let us talk about the migration you led instead");
    await advance(700);
    expect(sessionStore.getState().nudge).toBeNull();
  });
});

describe("duration of a turn's audio", () => {
  type Said = [role: string, text: string, isFinal: boolean, startedAtMs: number, endedAtMs?: number];
  const cases: { name: string; said: Said[]; delayMs?: number; durations: (number | undefined)[] }[] = [
    {
      name: "a final: from its start to its end",
      said: [["candidate", "We moved the queue to Kafka", true, T0 - 2000, T0 - 300]],
      durations: [1700],
    },
    {
      name: "interim pieces: the first start to the last end",
      said: [
        ["candidate", "We moved the queue", false, T0 - 3000, T0 - 2500],
        ["candidate", "We moved the queue to Kafka", false, T0 - 3000, T0 - 1000],
      ],
      durations: [2000],
    },
    {
      name: "a settled interviewer final",
      said: [["interviewer", "Tell me about the outage", true, T0 - 1500, T0 - 200]],
      durations: [1300],
    },
    {
      name: "utterances folded while a turn is in flight: the first start to the last end",
      delayMs: 1000,
      said: [
        ["candidate", "We moved the queue to Kafka", true, T0 - 2000, T0 - 300],
        ["candidate", "Then we split the consumers", true, T0 + 100, T0 + 900],
        ["candidate", "and sharded them by tenant", true, T0 + 1000, T0 + 2400],
      ],
      durations: [1700, 2300],
    },
    {
      name: "an older desktop program without ends: left out",
      said: [["candidate", "We moved the queue to Kafka", true, T0 - 2000]],
      durations: [undefined],
    },
    {
      name: "no start known: left out",
      said: [["candidate", "We moved the queue to Kafka", true, 0, T0]],
      durations: [undefined],
    },
  ];

  test.each(cases)("$name", async (c) => {
    const backend = fakeBackend({ turnDelayMs: c.delayMs ?? 0 });
    for (const [role, text, isFinal, startedAtMs, endedAtMs] of c.said) {
      logger.handleEvent({ role, text, isFinal, startedAtMs, endedAtMs });
      await advance(100);
    }
    await advance(5000);
    expect(backend.turns.map((t) => t.duration_ms)).toEqual(c.durations);
    expect(backend.turns.map((t) => "duration_ms" in t)).toEqual(c.durations.map((d) => d !== undefined));
  });
});
