// What the backend could not take yet: turns and the end of a call, kept in web storage so a
// slow or absent backend never loses a word nor holds up the panel. Only texts and ids are kept,
// never a token. Items go out in order; each turn keeps its client turn id, so a turn the backend
// stored before its answer was lost is answered with that turn instead of a second row.
import { HttpError, isPassingFailure, withTimeLimit } from "../api/client";
import { endLive, postLiveTurn, type TurnPost, type TurnReply } from "../api/liveTurns";
import { sessionStore } from "../stores/session";

export const OUTBOX_KEY = "norvane-outbox";
export const OUTBOX_MAX_ITEMS = 2000;
export const OUTBOX_RETRY_MS = 15_000;
export const OUTBOX_TIME_LIMIT_MS = 10_000;

export interface OutboxTurn extends TurnPost {
  kind: "turn";
}
export interface OutboxEnd {
  kind: "end";
  sessionId: string;
}
export type OutboxItem = OutboxTurn | OutboxEnd;

const isString = (v: unknown): v is string => typeof v === "string" && v !== "";

function valid(v: unknown): v is OutboxItem {
  const o = v as { kind?: unknown; sessionId?: unknown; role?: unknown; text?: unknown; clientTurnId?: unknown; spokenAtMs?: unknown; durationMs?: unknown } | null;
  if (!o || !isString(o.sessionId)) return false;
  if (o.kind === "end") return true;
  const duration = o.durationMs === undefined || (typeof o.durationMs === "number" && Number.isFinite(o.durationMs) && o.durationMs >= 0);
  return o.kind === "turn" && isString(o.role) && isString(o.text) && isString(o.clientTurnId) && typeof o.spokenAtMs === "number" && Number.isFinite(o.spokenAtMs) && duration;
}

const keyOf = (i: OutboxItem) => (i.kind === "turn" ? `turn ${i.clientTurnId}` : `end ${i.sessionId}`);

export function outboxItems(): OutboxItem[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(OUTBOX_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter(valid) : [];
  } catch {
    return [];
  }
}

function save(items: OutboxItem[]): void {
  try {
    if (items.length) localStorage.setItem(OUTBOX_KEY, JSON.stringify(items));
    else localStorage.removeItem(OUTBOX_KEY);
  } catch {
    // storage full or absent: the items stay in this page's retries only
  }
}

/** Adds items once each (by client turn id, one end per call); the oldest go past the bound. */
export function addToOutbox(...added: OutboxItem[]): void {
  const items = outboxItems();
  const known = new Set(items.map(keyOf));
  for (const item of added) {
    if (known.has(keyOf(item))) continue;
    known.add(keyOf(item));
    items.push(item);
  }
  save(items.slice(-OUTBOX_MAX_ITEMS));
}

export function hasOutboxItems(sessionId: string): boolean {
  return outboxItems().some((i) => i.sessionId === sessionId);
}

function remove(item: OutboxItem): void {
  save(outboxItems().filter((i) => keyOf(i) !== keyOf(item)));
}

async function send(item: OutboxItem): Promise<TurnReply | null> {
  if (item.kind === "end") {
    await withTimeLimit(OUTBOX_TIME_LIMIT_MS, (signal) => endLive(item.sessionId, signal));
    return null;
  }
  return withTimeLimit(OUTBOX_TIME_LIMIT_MS, (signal) => postLiveTurn(item, signal));
}

/** Signed out for now, or no answer: the item waits for a later round. */
const waits = (e: unknown) => isPassingFailure(e) || (e instanceof HttpError && e.status === 401);

let flushing: Promise<number> | null = null;

/**
 * Sends the items in order and stops at the first one that gets no answer; one the backend
 * refuses (an ended or unknown call) is dropped. Resolves with the number still waiting.
 */
export function flushOutbox(): Promise<number> {
  flushing ??= (async () => {
    try {
      for (;;) {
        const item = outboxItems()[0];
        if (!item) return 0;
        try {
          const reply = await send(item);
          if (reply && item.kind === "turn" && sessionStore.getState().liveSessionId === item.sessionId) {
            sessionStore.getState().upsertTurn({
              id: reply.id,
              index: reply.seq,
              speaker: item.role === "interviewer" ? "interviewer" : "candidate",
              text: reply.text || item.text,
              spokenAtMs: reply.spoken_at_ms ?? item.spokenAtMs,
            });
          }
        } catch (e) {
          if (waits(e)) return outboxItems().length;
        }
        remove(item);
      }
    } finally {
      flushing = null;
    }
  })();
  return flushing;
}

/** Sends what waits now and again every OUTBOX_RETRY_MS while anything waits; returns the stop. */
export function startOutboxRetries(): () => void {
  const round = () => {
    if (outboxItems().length) void flushOutbox();
  };
  round();
  const timer = setInterval(round, OUTBOX_RETRY_MS);
  return () => clearInterval(timer);
}
