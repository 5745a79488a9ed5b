import { createContext, useContext, useEffect } from "react";
import { isDesktopApp } from "../native/bridge";
import { listen } from "../native";
import type { TranscriptPayload } from "../stores/capture";
import { sessionStore } from "../stores/session";
import type { TurnLogger } from "./turnLogger";

export const TurnLoggerContext = createContext<TurnLogger | null>(null);

export function useTurnLoggerInstance(): TurnLogger | null {
  return useContext(TurnLoggerContext);
}

/** Listens to transcripts while a live session is open inside the desktop program. */
export function useTurnLogger(logger: TurnLogger): void {
  const liveSessionId = sessionStore((s) => s.liveSessionId);
  const sessionMode = sessionStore((s) => s.sessionMode);
  const autoSuggest = sessionStore((s) => s.autoSuggest);

  useEffect(() => {
    if (!isDesktopApp() || !liveSessionId) return;
    let stopped = false;
    let unlisten: (() => void) | null = null;
    listen<TranscriptPayload>("transcript", (e) => logger.handleEvent(e.payload))
      .then((u) => {
        if (stopped) u();
        else unlisten = u;
      })
      .catch(() => undefined);
    return () => {
      stopped = true;
      unlisten?.();
      logger.stop();
    };
  }, [logger, liveSessionId, sessionMode, autoSuggest]);
}
