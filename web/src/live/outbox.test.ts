import { afterEach, expect, test, vi } from "vitest";
import { apiBase } from "../api/client";
import { jsonResponse } from "../test/fakeBridge";
import { OUTBOX_KEY, OUTBOX_MAX_ITEMS, addToOutbox, flushOutbox, outboxItems, type OutboxItem } from "./outbox";

afterEach(() => vi.unstubAllGlobals());

const turn = (n: number): OutboxItem => ({
  kind: "turn",
  sessionId: "s1",
  role: "candidate",
  text: `line ${n}`,
  spokenAtMs: n,
  clientTurnId: `id-${n}`,
});
const end: OutboxItem = { kind: "end", sessionId: "s1" };
const names = (items: OutboxItem[]) => items.map((i) => (i.kind === "turn" ? i.text : "end"));

test("what is kept: well-formed items, each once, the newest when over the bound", () => {
  localStorage.setItem(OUTBOX_KEY, JSON.stringify([turn(1), { kind: "turn", sessionId: "s1" }, 42, { kind: "end" }, null]));
  expect(outboxItems()).toEqual([turn(1)]);
  addToOutbox(turn(1), turn(2), end, end);
  expect(names(outboxItems())).toEqual(["line 1", "line 2", "end"]);
  localStorage.setItem(OUTBOX_KEY, "{not json");
  expect(outboxItems()).toEqual([]);
  addToOutbox(...Array.from({ length: OUTBOX_MAX_ITEMS + 5 }, (_, i) => turn(i)));
  expect(outboxItems()).toHaveLength(OUTBOX_MAX_ITEMS);
  expect(outboxItems()[0]).toEqual(turn(5));
});

test.each([
  ["every item answered: in order, each turn with its id, the end last", [200, 200, 200], ["line 1", "line 2", "end"], []],
  ["no answer: stops there, the rest waits in order", [503], ["line 1"], ["line 1", "line 2", "end"]],
  ["signed out: waits for a sign-in", [401], ["line 1"], ["line 1", "line 2", "end"]],
  ["a turn the backend refuses (call ended) is dropped; the rest goes on", [409, 200, 200], ["line 1", "line 2", "end"], []],
])("%s", async (_n, statuses, sent, left) => {
  const queue = [...statuses];
  const seen: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.slice(apiBase.length);
      const body = init.body ? (JSON.parse(String(init.body)) as { text: string; client_turn_id: string }) : null;
      seen.push(body ? `${body.text} ${body.client_turn_id}` : path);
      const status = queue.shift() ?? 200;
      return jsonResponse(status, status === 200 ? { id: "t", seq: 1 } : { detail: "no" });
    }),
  );
  addToOutbox(turn(1), turn(2), end);
  expect(await flushOutbox()).toBe(left.length);
  expect(seen).toEqual(sent.map((s) => (s === "end" ? "/live/s1/end" : `${s} id-${s.slice(5)}`)));
  expect(names(outboxItems())).toEqual(left);
});
