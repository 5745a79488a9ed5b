import { beforeEach, describe, expect, test, vi } from "vitest";
import { toast } from "sonner";
import { captureStore, resetCaptureInitForTests, UNAVAILABLE } from "./capture";
import { installBridge } from "../test/fakeBridge";

vi.mock("sonner", () => {
  const t = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() });
  return { toast: t };
});

const c = () => captureStore.getState();

beforeEach(() => {
  vi.clearAllMocks();
  resetCaptureInitForTests();
  captureStore.setState({ status: { running: false, error: null }, dual: false, audioLevel: 0, listenersReady: false });
});

describe("capture store", () => {
  test("outside the desktop program starts show the unavailable toast and call nothing", async () => {
    await c().start();
    await c().startDual();
    expect(toast.error).toHaveBeenCalledTimes(2);
    expect(toast.error).toHaveBeenCalledWith(UNAVAILABLE);
  });

  test("pausing a dual capture with the toggle and pressing again starts the microphone alone", async () => {
    const bridge = installBridge({
      start_dual_capture: { running: true, error: null },
      stop_dual_capture: { running: false, error: null },
      start_audio_capture: { running: true, error: null },
      get_access_token: "tok",
    });
    await c().startDual();
    await c().toggle();
    await c().toggle();
    expect(bridge.calls.filter((x) => x.cmd !== "get_access_token").map((x) => x.cmd)).toEqual([
      "start_dual_capture",
      "stop_dual_capture",
      "start_audio_capture",
    ]);
    expect(bridge.calls.at(-1)?.args).toEqual({ source: "mic", accessToken: "tok" });
    expect(vi.mocked(toast.success).mock.calls.map((x) => x[0])).toEqual([
      "Listening to you + meeting audio",
      "Listening to your microphone",
    ]);
    expect(toast).toHaveBeenCalledWith("Stopped listening");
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
    bridge.emit("capture-error", "Audio capture [system] exited");
    expect(c()).toMatchObject({ status: { running: false, error: "Audio capture [system] exited" }, audioLevel: 0, dual: true });
    expect(toast.error).toHaveBeenCalledWith("Audio capture [system] exited");
  });
});
