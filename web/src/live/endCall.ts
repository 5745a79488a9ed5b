import { toast } from "sonner";
import { isPassingFailure, withTimeLimit } from "../api/client";
import { endLive } from "../api/liveTurns";
import { failureText } from "../native/bridge";
import { captureStore } from "../stores/capture";
import { sessionStore } from "../stores/session";
import { openCallAction } from "./openCall";
import { addToOutbox, flushOutbox, hasOutboxItems } from "./outbox";
import type { TurnLogger } from "./turnLogger";

// The parts of ending a call, each bounded so the whole stays within about 5 s.
export const STOP_LIMIT_MS = 1000;
export const END_LIMIT_MS = 1000;

export const SAVED_TEXT = "Call saved on the backend.";
export const KEPT_TEXT =
  "Call ended. Some lines could not be saved yet: they are kept on this device and sent when the backend can be reached.";

const sleep = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

/**
 * Closes the call on the backend after its turns; when turns of it still wait in the outbox the
 * end waits there behind them. True when the backend has the whole call now.
 */
async function closeSession(id: string): Promise<boolean> {
  if (!hasOutboxItems(id)) {
    try {
      await withTimeLimit(END_LIMIT_MS, (signal) => endLive(id, signal));
      return true;
    } catch (e) {
      // refused (already ended, unknown): nothing more to send
      if (!isPassingFailure(e)) return true;
    }
  }
  addToOutbox({ kind: "end", sessionId: id });
  void flushOutbox();
  return false;
}

/** Saves the call: stop capture, let the last words arrive and be sent, then close the session. */
export async function endCall(logger: TurnLogger | null): Promise<void> {
  const id = sessionStore.getState().liveSessionId;
  try {
    await Promise.race([captureStore.getState().stopDual(), sleep(STOP_LIMIT_MS)]);
    await logger?.drain();
    const saved = id ? await closeSession(id) : true;
    if (saved) toast.success(SAVED_TEXT, id ? { action: openCallAction(id) } : undefined);
    else toast(KEPT_TEXT, { duration: 10_000 });
    logger?.stop();
    // "Discard & start new" may have moved on to another call meanwhile
    if (sessionStore.getState().liveSessionId === id) sessionStore.getState().resetSession();
  } catch (e) {
    toast.error(failureText(e));
    throw e;
  }
}

/** Drops the call as it stands and returns to setup at once; the backend hears of it after. */
export async function discardCall(logger: TurnLogger | null): Promise<void> {
  const id = sessionStore.getState().liveSessionId;
  logger?.stop();
  sessionStore.getState().resetSession();
  if (id) void closeSession(id);
  await captureStore.getState().stopDual();
}
