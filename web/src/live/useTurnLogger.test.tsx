import { StrictMode } from "react";
import { render, waitFor } from "@testing-library/react";
import { beforeEach, expect, test, vi } from "vitest";
import { captureStore, resetCaptureInitForTests, useCapture } from "../stores/capture";
import { sessionStore } from "../stores/session";
import { installBridge } from "../test/fakeBridge";
import { TurnLogger } from "./turnLogger";
import { useTurnLogger } from "./useTurnLogger";

vi.mock("sonner", () => ({ toast: Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() }) }));

beforeEach(() => resetCaptureInitForTests());

test("each transcript change reaches the logger and the hearing lines once, under StrictMode and a doubled emission", async () => {
  const bridge = installBridge({ get_capture_status: { running: true, error: null } });
  sessionStore.getState().hydrateLive({ liveSessionId: "s", sessionMode: "transcription" });
  const logger = new TurnLogger();
  const seen = vi.spyOn(logger, "handleEvent").mockImplementation(() => undefined);
  const hearing = vi.spyOn(captureStore.getState(), "onTranscript");
  function Probe() {
    useCapture();
    useTurnLogger(logger);
    return null;
  }
  render(
    <StrictMode>
      <Probe />
    </StrictMode>,
  );
  await waitFor(() => expect(captureStore.getState().listenersReady).toBe(true));
  const said = { role: "candidate", text: "Engineers.", isFinal: true, startedAtMs: 1 };
  // an older desktop program emits every change twice in a row
  for (const p of [said, { ...said }, { ...said, role: "interviewer" }, { ...said, role: "interviewer" }, said]) {
    bridge.emit("transcript", p);
  }
  expect(seen.mock.calls.map(([p]) => p.role)).toEqual(["candidate", "interviewer", "candidate"]);
  expect(hearing).toHaveBeenCalledTimes(3);
});
