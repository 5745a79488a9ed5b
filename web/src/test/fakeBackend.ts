import { vi } from "vitest";
import { apiBase } from "../api/client";
import { jsonResponse } from "./fakeBridge";

export interface SentTurn {
  role: string;
  text: string;
  is_final: boolean;
  spoken_at_ms: number;
  duration_ms?: number;
  client_turn_id?: string;
}

/** How the stand-in answers one turn post: a status (200 default), after a delay, stored or not. */
export interface TurnAnswer {
  status?: number;
  detail?: string;
  delayMs?: number;
  /** Whether the turn is written before the answer; default: when the status is 200. */
  store?: boolean;
  /** The soft cue the answer carries. */
  nudge?: { text: string; topic: string };
}

interface StoredTurn {
  id: string;
  clientTurnId?: string;
  seq: number;
  role: string;
  text: string;
  spoken_at_ms: number;
}

/**
 * A stand-in backend behind `fetch`. Turn posts are answered from `turnAnswers` in order, then
 * after `turnDelayMs` (fake time when the test uses fake timers); texts listed in `failTexts` are
 * refused. Like the real backend it merges a turn that repeats or extends its latest turn (same
 * role, same start) into that turn, and (unless `clientIds` is false, an older backend) answers a
 * repeated client turn id with the turn stored under it; with `joinTurns` a later turn of the same
 * speaker is joined to the latest one, as norvane-server does within its merge window. An aborted request rejects as `fetch`
 * does. Suggestion streams stay open until the test writes to them.
 */
export function fakeBackend({
  turnDelayMs = 0,
  failTexts = [] as string[],
  turnAnswers = [] as TurnAnswer[],
  clientIds = true,
  joinTurns = false,
} = {}) {
  const turns: SentTurn[] = [];
  const stored: StoredTurn[] = [];
  const log: string[] = [];
  const suggests: { url: string; signal?: AbortSignal; push: (chunk: string) => void; close: () => void }[] = [];
  let seq = 0;
  const enc = new TextEncoder();

  const store = (body: SentTurn) => {
    const known = clientIds && body.client_turn_id ? stored.find((t) => t.clientTurnId === body.client_turn_id) : undefined;
    if (known) return { ...known, revised: false };
    const last = stored[stored.length - 1];
    if (last && last.role === body.role && last.spoken_at_ms === body.spoken_at_ms && body.text.startsWith(last.text)) {
      last.text = body.text;
      return { ...last, revised: true };
    }
    // like norvane-server: the same speaker going on joins the latest turn
    if (joinTurns && last && last.role === body.role && body.spoken_at_ms >= last.spoken_at_ms && !body.text.startsWith(last.text)) {
      last.text = `${last.text} ${body.text}`;
      return { ...last, revised: true };
    }
    seq += 1;
    const turn = { id: `t${seq}`, clientTurnId: body.client_turn_id, seq, role: body.role, text: body.text, spoken_at_ms: body.spoken_at_ms };
    stored.push(turn);
    return { ...turn, revised: false };
  };
  const wait = (ms: number, signal?: AbortSignal | null) =>
    new Promise<void>((ok, fail) => {
      const t = setTimeout(ok, ms);
      signal?.addEventListener("abort", () => {
        clearTimeout(t);
        fail(new DOMException("This operation was aborted", "AbortError"));
      });
    });

  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.slice(apiBase.length);
      log.push(`${init.method ?? "GET"} ${path}`);
      if (path.endsWith("/turn")) {
        const body = JSON.parse(String(init.body)) as SentTurn;
        turns.push(body);
        const answer: TurnAnswer = turnAnswers.shift() ?? {
          delayMs: turnDelayMs,
          status: failTexts.includes(body.text) ? 500 : 200,
          detail: "Turn store down",
        };
        const status = answer.status ?? 200;
        const reply = (answer.store ?? status === 200) ? store(body) : null;
        if (answer.delayMs) await wait(answer.delayMs, init.signal);
        if (status !== 200) return jsonResponse(status, { detail: answer.detail ?? "Turn store down" });
        return jsonResponse(200, reply && { ...reply, nudge: answer.nudge ?? null });
      }
      if (path.endsWith("/end")) return jsonResponse(200, {});
      if (path.includes("/suggest")) {
        let controller!: ReadableStreamDefaultController<Uint8Array>;
        const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
        const signal = init.signal ?? undefined;
        signal?.addEventListener("abort", () => controller.error(new DOMException("aborted", "AbortError")));
        suggests.push({
          url: path,
          signal,
          push: (chunk) => controller.enqueue(enc.encode(chunk)),
          close: () => controller.close(),
        });
        return new Response(body, { status: 200 });
      }
      return jsonResponse(404, { detail: "Not found" });
    }),
  );
  return { turns, stored, log, suggests };
}
