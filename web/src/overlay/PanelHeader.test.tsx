import { beforeEach, describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { PanelHeader, NO_HIDING_TEXT } from "./PanelHeader";
import { LEVEL_FALL_PER_S, LEVEL_HOLD_MS, LevelMeter, silent, steadyLevel } from "./LevelMeter";
import { sessionStore } from "../stores/session";
import { captureStore } from "../stores/capture";
import { installBridge } from "../test/fakeBridge";

vi.mock("sonner", () => {
  const t = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() });
  return { toast: t };
});

beforeEach(() => {
  vi.clearAllMocks();
  sessionStore.getState().resetSession();
  sessionStore.setState({ stealthHidden: true });
  captureStore.setState({ status: { running: false, error: null }, dual: false, audioLevel: 0, sideLevels: null });
});

const stealthCalls = (b: ReturnType<typeof installBridge>) =>
  b.calls.filter((c) => c.cmd === "set_overlay_stealth").map((c) => c.args.hidden);

describe("stealth button", () => {
  test("where hiding works: applied on mount, flipped, persisted and announced", async () => {
    const bridge = installBridge({}, true);
    render(<PanelHeader />);
    const btn = screen.getByRole("button", { name: "Toggle screen-share stealth" });
    expect(btn.title).toBe("Stealth ON — hidden from screen share. Click to show.");
    fireEvent.click(btn);
    expect(btn.title).toBe("Stealth OFF — visible in screen share. Click to hide.");
    expect(localStorage.getItem("norvane-stealth")).toBe("false");
    expect(toast).toHaveBeenCalledWith("Visible in screen share");
    await waitFor(() => expect(stealthCalls(bridge)).toEqual([true, false]));
  });

  test("a failing stealth command keeps the preference and says so", async () => {
    installBridge({ set_overlay_stealth: () => Promise.reject("overlay panel not initialised") }, true);
    render(<PanelHeader />);
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Stealth toggle failed: overlay panel not initialised"));
    expect(sessionStore.getState().stealthHidden).toBe(true);
  });

  test("where hiding cannot work: the preference is still handed over, the button only explains", async () => {
    const bridge = installBridge({}, false);
    render(<PanelHeader />);
    const btn = screen.getByRole("button", { name: "Toggle screen-share stealth" });
    expect(btn.title).toBe(NO_HIDING_TEXT);
    expect(btn.className).not.toContain("active");
    fireEvent.click(btn);
    expect(toast).toHaveBeenCalledWith(NO_HIDING_TEXT);
    await waitFor(() => expect(stealthCalls(bridge)).toEqual([true]));
  });
});

describe("capture toggle", () => {
  test.each([
    ["mic", false, "Start microphone"],
    ["mic", true, "Pause microphone"],
    ["system", false, "Start meeting audio"],
    ["system", true, "Pause meeting audio"],
    ["both", false, "Resume both sides (you + meeting audio)"],
    ["both", true, "Pause both sides (you + meeting audio)"],
  ] as const)("source %s, running %s: %s", (source, running, title) => {
    installBridge({ get_capture_status: { running, error: null } });
    captureStore.setState({ status: { running, error: null } });
    sessionStore.getState().hydrateLive({ liveSessionId: "s", sessionMode: "transcription" });
    render(<PanelHeader source={source} />);
    expect(screen.getByRole("button", { name: title }).title).toBe(title);
    expect(screen.getByText(running ? "Listening" : "Paused")).toBeTruthy();
  });

  test("no session: the label, and no toggle", () => {
    render(<PanelHeader label="Sign in" />);
    expect(screen.getByText("Sign in")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /microphone/ })).toBeNull();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
  });
});

test.each([
  [0, 0],
  [0.12, 1],
  [0.29, 1],
  [0.5, 3],
  [0.849, 4],
  [1, 5],
])("level %f lights %i bars", (level, lit) => {
  const { container } = render(<LevelMeter level={level} />);
  expect(container.querySelectorAll(".norvane-level-bar--lit")).toHaveLength(lit);
});

test("while a side speaks its meter holds steady; after it stops the bar falls away", () => {
  // level lines of speech: words with short dips between them, then silence
  const lines = [0.6, 0.1, 0.55, 0.05, 0.6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
  let s = silent;
  const shown = lines.map((raw, i) => (s = steadyLevel(s, raw, i * 70)).value);
  expect(Math.min(...shown.slice(0, 6))).toBeGreaterThanOrEqual(0.5);
  const fallFor = (0.6 / LEVEL_FALL_PER_S) * 1000 + LEVEL_HOLD_MS;
  expect(steadyLevel(s, 0, 4 * 70 + fallFor + 1).value).toBe(0);
});

test("a meter per side when the desktop program sends levels per side", async () => {
  installBridge({ get_capture_status: { running: true, error: null } });
  captureStore.setState({ status: { running: true, error: null }, sideLevels: { interviewer: 0.9, candidate: 0 } });
  sessionStore.getState().hydrateLive({ liveSessionId: "s", sessionMode: "transcription" });
  const { container } = render(<PanelHeader source="both" />);
  const meters = [...container.querySelectorAll(".norvane-level")];
  expect(meters.map((m) => m.textContent)).toEqual(["You", "Them"]);
  await waitFor(() => expect(meters[0].querySelectorAll(".norvane-level-bar--lit")).toHaveLength(5));
  expect(meters[1].querySelectorAll(".norvane-level-bar--lit")).toHaveLength(0);
});
