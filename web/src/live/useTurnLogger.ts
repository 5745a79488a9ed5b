import { createContext, useContext, useEffect } from "react";
import { isDesktopApp } from "../native/bridge";
import { subscribeTranscript } from "../stores/capture";
import { sessionStore } from "../stores/session";
import type { TurnLogger } from "./turnLogger";

export const TurnLoggerContext = createContext<TurnLogger | null>(null);

export function useTurnLoggerInstance(): TurnLogger | null {
  return useContext(TurnLoggerContext);
}

/**
 * Feeds the logger the transcript changes while a live session is open inside the desktop
 * program. The changes come through the capture store's one native subscription, so each reaches
 * the logger once however often this effect runs.
 */
export function useTurnLogger(logger: TurnLogger): void {
  const liveSessionId = sessionStore((s) => s.liveSessionId);
  const sessionMode = sessionStore((s) => s.sessionMode);
  const autoSuggest = sessionStore((s) => s.autoSuggest);

  useEffect(() => {
    if (!isDesktopApp() || !liveSessionId) return;
    logger.start();
    const off = subscribeTranscript((p) => logger.handleEvent(p));
    return () => {
      off();
      logger.stop();
    };
  }, [logger, liveSessionId, sessionMode, autoSuggest]);
}
