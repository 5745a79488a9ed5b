import { apiBase, apiHeaders, apiPost, readSseStream } from "./client";
import type { SuggestMeta } from "../stores/session";

export interface TurnReply {
  id: string | number;
  seq: number;
  text?: string | null;
  spoken_at_ms?: number | null;
  revised?: boolean;
  read_aloud_newly_done?: string[] | null;
  /** A soft cue at once: the interviewer's turn asked about something off-limits. */
  nudge?: Nudge | null;
}

export interface Nudge {
  text?: string | null;
  topic?: string | null;
}

/** One utterance to save; `durationMs` is how long its audio lasted, when known. */
export interface TurnPost {
  sessionId: string;
  role: string;
  text: string;
  spokenAtMs: number;
  durationMs?: number;
  clientTurnId: string;
}

/**
 * Posts one turn. `clientTurnId` names the turn across its retries: a backend that knows it
 * answers a repeat with the stored turn; one that does not ignores the member.
 */
export function postLiveTurn(turn: TurnPost, signal?: AbortSignal): Promise<TurnReply> {
  return apiPost<TurnReply>(
    `/live/${encodeURIComponent(turn.sessionId)}/turn`,
    {
      role: turn.role,
      text: turn.text,
      is_final: true,
      spoken_at_ms: turn.spokenAtMs,
      ...(turn.durationMs === undefined ? {} : { duration_ms: turn.durationMs }),
      client_turn_id: turn.clientTurnId,
    },
    { signal },
  );
}

/** A fresh id for one turn. */
export function newClientTurnId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  // webviews without randomUUID still have getRandomValues
  const b = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

export async function endLive(sessionId: string, signal?: AbortSignal): Promise<void> {
  await apiPost(`/live/${encodeURIComponent(sessionId)}/end`, undefined, { signal });
}

export type SuggestEvent =
  | { event: "meta"; data: SuggestMeta }
  | { event: "token"; data: { field?: string; text?: string } }
  | { event: "done"; data: unknown }
  | { event: "error"; data: { message?: string } };

export async function streamLiveSuggest(
  sessionId: string,
  onEvent: (event: string, data: unknown) => void,
  signal?: AbortSignal,
  force = false,
): Promise<void> {
  const res = await fetch(`${apiBase}/live/${encodeURIComponent(sessionId)}/suggest${force ? "?force=true" : ""}`, {
    headers: await apiHeaders(),
    credentials: "include",
    signal,
  });
  await readSseStream(res, onEvent);
}
