import { beforeEach, describe, expect, test, vi } from "vitest";
import { toast } from "sonner";
import { captureStore, PAUSED_TEXT, resetCaptureInitForTests, UNAVAILABLE } from "./capture";
import { installBridge } from "../test/fakeBridge";

vi.mock("sonner", () => {
  const t = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() });
  return { toast: t };
});

const c = () => captureStore.getState();

beforeEach(() => {
  vi.clearAllMocks();
  resetCaptureInitForTests();
  captureStore.setState({ status: { running: false, error: null }, dual: false, paused: false, audioLevel: 0, sideLevels: null, reconnecting: [], listenersReady: false });
});

describe("capture store", () => {
  test("outside the desktop program starts show the unavailable toast and call nothing", async () => {
    await c().start();
    await c().startDual();
    expect(toast.error).toHaveBeenCalledTimes(2);
    expect(toast.error).toHaveBeenCalledWith(UNAVAILABLE);
  });

  test("the toggle pauses and resumes both sides of a call", async () => {
    const bridge = installBridge({
      start_dual_capture: { running: true, error: null },
      stop_dual_capture: { running: false, error: null },
      get_access_token: "tok",
    });
    await c().startDual();
    await c().toggle();
    expect(c()).toMatchObject({ dual: true, paused: true, status: { running: false } });
    await c().toggle();
    expect(c()).toMatchObject({ dual: true, paused: false, status: { running: true } });
    expect(bridge.calls.filter((x) => x.cmd !== "get_access_token").map((x) => x.cmd)).toEqual([
      "start_dual_capture",
      "stop_dual_capture",
      "start_dual_capture",
    ]);
    expect(bridge.calls.at(-1)?.args).toEqual({ accessToken: "tok" });
    expect(toast).toHaveBeenCalledWith(PAUSED_TEXT);
    // the end of the call stops for good
    await c().stopDual();
    expect(c()).toMatchObject({ dual: false, paused: false });
  });

  test("a failed start shows the native text and takes the status the native side reports", async () => {
    const bridge = installBridge({
      start_dual_capture: () => Promise.reject("No speech key: sign in first"),
      get_capture_status: { running: false, error: "No speech key: sign in first" },
    });
    await c().startDual();
    expect(toast.error).toHaveBeenCalledWith("No speech key: sign in first");
    expect(bridge.calls.map((x) => x.cmd)).toEqual(["get_access_token", "start_dual_capture", "get_capture_status"]);
    expect(c().status).toEqual({ running: false, error: "No speech key: sign in first" });
  });

  test("init subscribes once; a capture error stops the meter and keeps the kind of capture", async () => {
    const bridge = installBridge({ get_capture_status: { running: true, error: null } });
    captureStore.setState({ dual: true });
    await Promise.all([c().init(), c().init()]);
    expect(bridge.calls.map((x) => x.cmd)).toEqual(["get_capture_status"]);
    bridge.emit("audio-level", 0.7);
    expect(c().audioLevel).toBe(0.7);
    bridge.emit("role-audio-level", { role: "candidate", level: 0.4 });
    bridge.emit("speech-connection", { role: "candidate", state: "reconnecting" });
    bridge.emit("speech-connection", { role: "interviewer", state: "connected" });
    expect(c()).toMatchObject({ sideLevels: { interviewer: 0, candidate: 0.4 }, reconnecting: ["candidate"] });
    bridge.emit("speech-connection", { role: "candidate", state: "connected" });
    expect(c().reconnecting).toEqual([]);
    bridge.emit("speech-connection", { role: "interviewer", state: "reconnecting" });
    bridge.emit("capture-error", "Audio capture [system] exited");
    expect(c()).toMatchObject({
      status: { running: false, error: "Audio capture [system] exited" },
      audioLevel: 0,
      sideLevels: null,
      reconnecting: [],
      dual: true,
    });
    expect(toast.error).toHaveBeenCalledWith("Audio capture [system] exited");
  });
});
