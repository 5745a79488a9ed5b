import { apiBase, apiHeaders, apiPost, readSseStream } from "./client";
import type { SuggestMeta } from "../stores/session";

export interface TurnReply {
  id: string | number;
  seq: number;
  text?: string | null;
  spoken_at_ms?: number | null;
  revised?: boolean;
  read_aloud_newly_done?: string[] | null;
}

export function postLiveTurn(
  sessionId: string,
  role: string,
  text: string,
  spokenAtMs: number,
  signal?: AbortSignal,
): Promise<TurnReply> {
  return apiPost<TurnReply>(
    `/live/${encodeURIComponent(sessionId)}/turn`,
    { role, text, is_final: true, spoken_at_ms: spokenAtMs },
    { signal },
  );
}

export async function endLive(sessionId: string): Promise<void> {
  await apiPost(`/live/${encodeURIComponent(sessionId)}/end`);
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
