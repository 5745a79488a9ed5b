import { toast } from "sonner";
import { endLive } from "../api/liveTurns";
import { failureText } from "../native/bridge";
import { captureStore } from "../stores/capture";
import { sessionStore } from "../stores/session";
import type { TurnLogger } from "./turnLogger";

/** Saves the call: stop capture, let the last words arrive and be sent, then close the session. */
export async function endCall(logger: TurnLogger | null): Promise<void> {
  try {
    await captureStore.getState().stopDual();
    await logger?.drain();
    const id = sessionStore.getState().liveSessionId;
    if (id) await endLive(id).catch(() => undefined);
    toast.success("Call saved under Calls — open it later to run analysis");
    logger?.stop();
    sessionStore.getState().resetSession();
  } catch (e) {
    toast.error(failureText(e));
    throw e;
  }
}

/** Drops the call as it stands and returns to setup. */
export async function discardCall(logger: TurnLogger | null): Promise<void> {
  const id = sessionStore.getState().liveSessionId;
  if (id) await endLive(id).catch(() => undefined);
  await captureStore.getState().stopDual();
  logger?.stop();
  sessionStore.getState().resetSession();
}
