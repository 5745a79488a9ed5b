import { beforeEach, describe, expect, test, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { CAPTURE_STOPPED_TEXT, LiveView, RECONNECTING_TEXT, formatElapsed, streamedOrKnown } from "./LiveView";
import { sessionStore } from "../stores/session";
import { captureStore, emptyHearing, nextHearing, PAUSED_TEXT } from "../stores/capture";
import { handleSuggestEvent } from "../live/suggest";

vi.mock("sonner", () => {
  const t = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() });
  return { toast: t };
});

const ask = { question: "What would you do differently?", hint: "Listen for ownership", delivery: "slowly" };

beforeEach(() => {
  sessionStore.getState().resetSession();
  sessionStore.setState({ isSuggesting: false });
  captureStore.setState({ status: { running: true, error: null }, byRole: emptyHearing(), paused: false, reconnecting: [] });
});

test.each([
  [5_000, "0:05"],
  [750_000, "12:30"],
  [4_500_000, "75:00"],
  [59_999, "0:59"],
])("elapsed %i ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));

describe("hearing lines", () => {
  const feed = (...events: [string, string, boolean][]) =>
    events.reduce((h, [role, text, isFinal]) => nextHearing(h, { role, text, isFinal, startedAtMs: 1 }), emptyHearing());

  test.each([
    ["interim shows, final moves it to lastFinal", [["candidate", "We use Rust", false], ["candidate", "We use Rust.", true]], { candidate: { interim: "", lastFinal: "We use Rust." } }],
    ["the microphone's copy of the candidate's words is dropped", [["candidate", "we moved the whole fleet to arm servers", false], ["interviewer", "we moved the whole fleet to arm servers", false]], { interviewer: { interim: "", lastFinal: "" } }],
    ["a misheard copy of part of the candidate's words is dropped", [["candidate", "we moved the whole fleet to arm servers last year and it cut our bill by a third", false], ["interviewer", "the whole fleet to harm servers", false]], { interviewer: { interim: "", lastFinal: "" } }],
    ["the tail the microphone heard is cut from the interviewer", [["candidate", "the ingestion pipeline", true], ["interviewer", "Okay, so the ingestion pipeline", false]], { interviewer: { interim: "Okay, so", lastFinal: "" } }],
    ["a short candidate copy of the interviewer's words is dropped", [["interviewer", "tell me about the outage", false], ["candidate", "the outage", false]], { candidate: { interim: "", lastFinal: "" } }],
    ["an emptied final keeps the raw text as last final", [["interviewer", "so what happened next", false], ["candidate", "so what happened next", true]], { candidate: { interim: "", lastFinal: "so what happened next" } }],
    ["white space changes nothing", [["candidate", "Hello there", false], ["candidate", "   ", false]], { candidate: { interim: "Hello there", lastFinal: "" } }],
  ] as [string, [string, string, boolean][], object][])("%s", (_n, events, expected) => {
    expect(feed(...events)).toMatchObject(expected);
  });
});

describe("transcription layout", () => {
  test("shows every row in store order and hides a Them line that repeats You", () => {
    sessionStore.getState().hydrateLive({
      liveSessionId: "s",
      sessionMode: "transcription",
      candidateName: "Ada",
      turns: Array.from({ length: 8 }, (_, i) => ({ id: i, seq: i, role: i % 2 ? "candidate" : "interviewer", text: `row ${i}` })),
    });
    captureStore.setState({
      byRole: { interviewer: { interim: "Same words", lastFinal: "" }, candidate: { interim: "same words ", lastFinal: "" } },
    });
    render(<LiveView />);
    expect(screen.getAllByText(/^row \d$/).map((e) => e.textContent)).toEqual(["row 0", "row 1", "row 2", "row 3", "row 4", "row 5", "row 6", "row 7"]);
    expect(screen.getByText(/Ada · 0:00 · 8 turns/)).toBeTruthy();
    expect(screen.getByText("Listening to the conversation…")).toBeTruthy();
    expect(screen.queryByText("Them", { selector: ".norvane-hearing-text b" })).toBeNull();
    expect(screen.getByText("You", { selector: ".norvane-hearing-text b" })).toBeTruthy();
  });

  test("without rows and without capture", () => {
    sessionStore.getState().hydrateLive({ liveSessionId: "s", sessionMode: "transcription" });
    captureStore.setState({ status: { running: false, error: null } });
    render(<LiveView />);
    expect(screen.getByText("Turns will appear here as people speak.")).toBeTruthy();
    expect(screen.getByText("Waiting for audio…")).toBeTruthy();
    expect(screen.getByText(/^Call · 0:00 · 0 turns$/)).toBeTruthy();
  });

  test.each([
    ["paused by the user", { status: { running: false, error: null }, paused: true }, PAUSED_TEXT],
    ["stopped by a failure", { status: { running: false, error: "Audio capture [mic] exited" } }, CAPTURE_STOPPED_TEXT],
  ])("the status line says when capture is %s", (_n, capture, line) => {
    sessionStore.getState().hydrateLive({ liveSessionId: "s", sessionMode: "transcription" });
    captureStore.setState(capture);
    render(<LiveView />);
    expect(screen.getByText(line)).toBeTruthy();
  });

  test("a lasting banner while a side's speech connection is retried", () => {
    sessionStore.getState().hydrateLive({ liveSessionId: "s", sessionMode: "transcription" });
    render(<LiveView />);
    expect(screen.queryByText(RECONNECTING_TEXT)).toBeNull();
    act(() => captureStore.setState({ reconnecting: ["candidate"] }));
    expect(screen.getByRole("status").textContent).toContain(RECONNECTING_TEXT);
    act(() => captureStore.setState({ reconnecting: [] }));
    expect(screen.queryByText(RECONNECTING_TEXT)).toBeNull();
  });
});

test.each([
  ["nothing streamed yet", "", "How did you test it?", "How did you test it?"],
  ["the tokens have not passed the known text", "How did ", "How did you test it?", "How did you test it?"],
  ["the tokens said all of it", "How did you test it?", "How did you test it?", "How did you test it?"],
  ["a new text streams over an older one", "What broke", "How did you test it?", "What broke"],
  ["nothing known", "What", "", "What"],
])("suggestion text: %s", (_n, streaming, known, shown) => {
  expect(streamedOrKnown(streaming, known)).toBe(shown);
});

describe("copilot layout", () => {
  beforeEach(() => {
    sessionStore.getState().hydrateLive({
      liveSessionId: "c",
      sessionMode: "copilot",
      seededAsk: ask,
      probePlan: [{ text: "Warm-up" }, { text: "Systems" }],
      openerSegments: [{ id: "o1", label: "Intro", text: "Thanks for joining" }],
    });
  });

  test("opens ready with the seeded question, its hint, the plan position and the read-aloud list", () => {
    render(<LiveView />);
    expect(screen.getByText(ask.question)).toBeTruthy();
    expect(screen.getByText("Listen for ownership")).toBeTruthy();
    expect(screen.getByText("Ready when you are")).toBeTruthy();
    expect(screen.getByText("Warm-up", { selector: ".norvane-chip" })).toBeTruthy();
    expect(screen.getByText(/^Live · 1\/2$/)).toBeTruthy();
    expect(screen.getByText("Thanks for joining")).toBeTruthy();
  });

  test("a cue from a turn answer shows at once; a later meta without one clears it", () => {
    const { container } = render(<LiveView />);
    act(() => sessionStore.getState().showNudge("Health questions are off-limits"));
    expect(screen.getByText("Soft cue")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Health questions are off-limits");
    expect(screen.getByText(ask.question)).toBeTruthy();
    act(() => handleSuggestEvent("meta", { mode: "hold", nudge: null }, true));
    expect(container.querySelector(".norvane-nudge")).toBeNull();
    expect(screen.getByText("Holding — you’re good")).toBeTruthy();
  });

  test("hold keeps the question, hides its hint and shows the reason", () => {
    render(<LiveView />);
    act(() => handleSuggestEvent("meta", { mode: "hold", gate: { reason: "They are mid-answer" } }, true));
    expect(screen.getByText(ask.question)).toBeTruthy();
    expect(screen.queryByText("Listen for ownership")).toBeNull();
    expect(screen.getByText("Holding — you’re good")).toBeTruthy();
    expect(screen.getByText("They are mid-answer", { selector: ".norvane-buddy-reason" })).toBeTruthy();
  });

  test("answer splits the panels and streams into the Answer panel; Next waits for the end", () => {
    const { container } = render(<LiveView />);
    act(() => handleSuggestEvent("meta", { mode: "answer", answer: { hint: "keep it short" } }, true));
    expect(container.querySelector(".norvane-panels--split")).toBeTruthy();
    expect(screen.getByText("They asked you something")).toBeTruthy();
    expect((screen.getByText("Next") as HTMLButtonElement).disabled).toBe(true);
    act(() => {
      handleSuggestEvent("token", { field: "answer", text: "We ship " }, true);
      handleSuggestEvent("token", { field: "answer", text: "weekly." }, true);
      handleSuggestEvent("token", { text: "no field" }, true);
    });
    expect(container.querySelector(".norvane-panel--answer .norvane-panel-primary")?.textContent).toBe("We ship weekly.");
    expect(container.querySelector(".norvane-panel--ask .norvane-panel-primary")?.textContent).toBe(ask.question);
    act(() => handleSuggestEvent("done", {}, true));
    expect((screen.getByText("Next") as HTMLButtonElement).disabled).toBe(false);
  });

  test("a question sent whole in meta and then as tokens never shrinks on screen", () => {
    const { container } = render(<LiveView />);
    const q = "How did you test the failover?";
    const read = () => container.querySelector(".norvane-panel--ask .norvane-panel-primary")?.textContent;
    act(() => handleSuggestEvent("meta", { mode: "ask", ask: { question: q } }, true));
    const shown = [read()];
    for (const text of ["How ", "did ", "you ", "test ", "the ", "failover?"]) {
      act(() => handleSuggestEvent("token", { field: "ask", text }, true));
      shown.push(read());
    }
    expect(new Set(shown)).toEqual(new Set([q]));
  });

  test("a streamed ask is replaced by the question of a later meta", () => {
    const { container } = render(<LiveView />);
    act(() => {
      sessionStore.getState().resetSession();
      sessionStore.getState().hydrateLive({ liveSessionId: "c", sessionMode: "copilot" });
      handleSuggestEvent("meta", { mode: "ask", ask: {} }, true);
      handleSuggestEvent("token", { field: "ask", text: "How did" }, true);
    });
    expect(container.querySelector(".norvane-panel--ask .norvane-panel-primary")?.textContent).toBe("How did");
    act(() => handleSuggestEvent("meta", { mode: "ask", ask: { question: "How did you test it?" } }, true));
    expect(container.querySelector(".norvane-panel--ask .norvane-panel-primary")?.textContent).toBe("How did you test it?");
    act(() => handleSuggestEvent("error", {}, true));
    expect(sessionStore.getState()).toMatchObject({ isSuggesting: false, buddyStatus: "listening" });
  });
});
