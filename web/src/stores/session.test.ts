import { beforeEach, describe, expect, test } from "vitest";
import { readStealthPreference, roleFamilyLabel, sessionStore, type LiveTurn, type SuggestMeta } from "./session";

const s = () => sessionStore.getState();

beforeEach(() => {
  s().resetSession();
  sessionStore.setState({ isSuggesting: false });
});

describe("hydrateLive", () => {
  test.each([
    ["asked mode wins", "transcription", "copilot", "transcription"],
    ["state's mode when none asked", null, "transcription", "transcription"],
    ["unknown asked mode falls to the state", "weird", "transcription", "transcription"],
    ["neither: copilot", null, null, "copilot"],
    ["both unknown: copilot", "x", "y", "copilot"],
  ])("%s", (_n, sessionMode, stateMode, expected) => {
    s().hydrateLive({ liveSessionId: "ls", sessionMode, state: { session_mode: stateMode } });
    expect(s().sessionMode).toBe(expected);
    expect(s().autoSuggest).toBe(expected === "copilot");
  });

  const seeded = { question: "Tell me about a hard bug", hint: "listen for ownership" };
  const opener = [{ id: "o1", label: "Intro", text: "Hi" }];

  test("a copilot session keeps the seeded ask and openers; transcription drops both", () => {
    s().hydrateLive({ liveSessionId: "a", sessionMode: "copilot", seededAsk: seeded, openerSegments: opener, role: "ml" });
    expect(s()).toMatchObject({ ask: seeded, hint: "listen for ownership", mode: "ask", buddyStatus: "ready", openerSegments: opener, sessionRole: "ml", sessionId: "a" });
    s().hydrateLive({ liveSessionId: "b", sessionMode: "transcription", seededAsk: seeded, openerSegments: opener, role: "astronaut" });
    expect(s()).toMatchObject({ ask: null, hint: null, mode: null, buddyStatus: "listening", openerSegments: [], sessionRole: null });
  });

  test("backend turns and progress become rows and indices", () => {
    s().hydrateLive({
      liveSessionId: "a",
      sessionMode: "transcription",
      state: { read_aloud_done: ["o1"], section_idx: 2 },
      turns: [
        { id: 1, seq: 1, role: "interviewer", text: "Hello", spoken_at_ms: 10 },
        { id: 2, seq: 2, role: "guest", text: "Hi" },
      ],
    });
    expect(s().liveTurns).toEqual([
      { id: 1, index: 1, speaker: "interviewer", text: "Hello", spokenAtMs: 10 },
      { id: 2, index: 2, speaker: "candidate", text: "Hi" },
    ]);
    expect(s()).toMatchObject({ readAloudDone: ["o1"], sectionIdx: 2 });
  });
});

describe("upsertTurn", () => {
  const turn = (id: number, index: number, spokenAtMs?: number): LiveTurn => ({ id, index, speaker: "candidate", text: `t${id}`, spokenAtMs });

  test("rows are ordered by start time, ties by sequence", () => {
    for (const t of [turn(1, 1, 300), turn(2, 2, 100), turn(3, 3, 100)]) s().upsertTurn(t);
    expect(s().liveTurns.map((t) => t.id)).toEqual([2, 3, 1]);
  });

  test("an update keeps the row's identity, fills only given fields and re-sorts", () => {
    s().upsertTurn(turn(1, 1, 100));
    s().upsertTurn(turn(2, 2, 200));
    s().upsertTurn({ id: 1, text: "revised", spokenAtMs: 300 });
    expect(s().liveTurns).toEqual([turn(2, 2, 200), { ...turn(1, 1, 300), text: "revised" }]);
  });

  test("one row without a start time leaves arrival order", () => {
    for (const t of [turn(1, 1, 300), turn(2, 2), turn(3, 3, 100)]) s().upsertTurn(t);
    expect(s().liveTurns.map((t) => t.id)).toEqual([1, 2, 3]);
  });
});

describe("applySuggestMeta", () => {
  const ask = { question: "Why that design?", hint: "probe trade-offs" };

  beforeEach(() => {
    s().hydrateLive({ liveSessionId: "c", sessionMode: "copilot", seededAsk: ask });
    s().appendStreamToken("ask", "partial");
  });

  test.each<[string, SuggestMeta, Record<string, unknown>]>([
    [
      "hold keeps the ask and shows the cue",
      { mode: "hold", hint: "let them finish", gate: { reason: "mid-answer" } },
      { mode: "hold", ask, hint: "probe trade-offs", buddyStatus: "holding", nudge: "let them finish", gateReason: "mid-answer", streamingAsk: "partial", isSuggesting: false },
    ],
    [
      "nudge falls back to the gate's reason",
      { mode: "nudge", gate: { reason: "ask about scale" } },
      { mode: "nudge", ask, buddyStatus: "nudge", nudge: "ask about scale", gateReason: "ask about scale", isSuggesting: false },
    ],
    [
      "ask replaces the question and clears the stream",
      { mode: "ask", ask: { question: "What broke?" }, hint: "h", state: { section_idx: 3, read_aloud_done: ["o1"] } },
      { mode: "ask", ask: { question: "What broke?" }, answer: null, hint: "h", buddyStatus: "ready", streamingAsk: "", sectionIdx: 3, readAloudDone: ["o1"], isSuggesting: true },
    ],
    [
      "answer keeps the ask, sets the answer and honours an explicit status",
      { mode: "answer", answer: { say: "We use Postgres." }, buddy_status: "thinking" },
      { mode: "answer", ask, answer: { say: "We use Postgres." }, hint: null, buddyStatus: "thinking", streamingAsk: "", streamingAnswer: "", isSuggesting: true },
    ],
  ])("%s", (_n, meta, expected) => {
    s().applySuggestMeta(meta);
    expect(s()).toMatchObject(expected);
  });

  test.each<[string, SuggestMeta]>([
    ["a hold without a cue", { mode: "hold", nudge: null }],
    ["an ask", { mode: "ask", ask: { question: "What broke?" }, nudge: null }],
    ["an answer", { mode: "answer", answer: { say: "We use Postgres." }, nudge: null }],
  ])("%s clears a cue shown from a turn answer", (_n, meta) => {
    s().showNudge("That topic is off-limits");
    expect(s()).toMatchObject({ nudge: "That topic is off-limits", buddyStatus: "nudge" });
    s().applySuggestMeta(meta);
    expect(s().nudge).toBeNull();
    expect(s().buddyStatus).not.toBe("nudge");
  });

  test("an off-limits cue in a meta shows its text", () => {
    s().applySuggestMeta({ mode: "nudge", nudge: { text: "Age is off-limits", topic: "age" } });
    expect(s()).toMatchObject({ nudge: "Age is off-limits", buddyStatus: "nudge", ask });
  });

  test("an unknown mode keeps the indicator", () => {
    s().setBuddyStatus("thinking");
    s().applySuggestMeta({ mode: "mystery" });
    expect(s().buddyStatus).toBe("thinking");
  });
});

test("markReadAloudDone keeps current ids first without duplicates", () => {
  s().markReadAloudDone(["b", "a"]);
  s().markReadAloudDone(["a", "c"]);
  expect(s().readAloudDone).toEqual(["b", "a", "c"]);
});

test.each([
  [null, true],
  ["true", true],
  ["false", false],
  ["0", true],
  ["no", true],
  ["FALSE", true],
])("stored stealth %s means hidden=%s", (stored, hidden) => {
  if (stored !== null) localStorage.setItem("norvane-stealth", stored);
  expect(readStealthPreference()).toBe(hidden);
});

test("setStealthHidden persists before it changes", () => {
  const seen: (string | null)[] = [];
  const unsub = sessionStore.subscribe(() => seen.push(localStorage.getItem("norvane-stealth")));
  s().setStealthHidden(false);
  unsub();
  expect(seen).toEqual(["false"]);
});

test.each([
  ["swe_backend", "Software · Backend"],
  ["salesforce", "Salesforce Developer"],
  ["astronaut", "astronaut"],
  [null, undefined],
])("roleFamilyLabel(%s)", (v, label) => expect(roleFamilyLabel(v)).toBe(label));
