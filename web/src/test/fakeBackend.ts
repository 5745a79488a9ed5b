import { vi } from "vitest";
import { apiBase } from "../api/client";
import { jsonResponse } from "./fakeBridge";

export interface SentTurn {
  role: string;
  text: string;
  is_final: boolean;
  spoken_at_ms: number;
}

/**
 * A stand-in backend behind `fetch`. Turns are answered after `turnDelayMs` (fake time when the
 * test uses fake timers); texts listed in `failTexts` are refused. Suggestion streams stay open
 * until the test writes to them.
 */
export function fakeBackend({ turnDelayMs = 0, failTexts = [] as string[] } = {}) {
  const turns: SentTurn[] = [];
  const log: string[] = [];
  const suggests: { url: string; signal?: AbortSignal; push: (chunk: string) => void; close: () => void }[] = [];
  let seq = 0;
  const enc = new TextEncoder();

  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.slice(apiBase.length);
      log.push(`${init.method ?? "GET"} ${path}`);
      if (path.endsWith("/turn")) {
        const body = JSON.parse(String(init.body)) as SentTurn;
        turns.push(body);
        if (turnDelayMs) await new Promise((ok) => setTimeout(ok, turnDelayMs));
        if (failTexts.includes(body.text)) return jsonResponse(500, { detail: "Turn store down" });
        seq += 1;
        return jsonResponse(200, { id: `t${seq}`, seq, text: body.text, spoken_at_ms: body.spoken_at_ms });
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
  return { turns, log, suggests };
}
