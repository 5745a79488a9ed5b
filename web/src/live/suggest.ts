import { toast } from "sonner";
import { streamLiveSuggest } from "../api/liveTurns";
import { failureText } from "../native/bridge";
import { sessionStore, type Answer, type Ask, type SuggestMeta } from "../stores/session";

type RawMeta = Omit<SuggestMeta, "ask" | "answer"> & { ask?: Partial<Ask> | null; answer?: Partial<Answer> | null };

/** Applies one event of the suggestion stream; `auto` marks the automatic path. */
export function handleSuggestEvent(event: string, data: unknown, auto: boolean): void {
  const store = sessionStore.getState();
  const d = (data ?? {}) as Record<string, unknown>;
  switch (event) {
    case "meta": {
      const m = d as RawMeta;
      store.applySuggestMeta({
        mode: m.mode ?? null,
        ask: m.ask ? { ...m.ask, question: m.ask.question ?? "" } : null,
        answer: m.answer ? { ...m.answer, say: m.answer.say ?? "" } : null,
        hint: m.hint ?? null,
        state: m.state,
        gate: m.gate,
        nudge: m.nudge,
        buddy_status: m.buddy_status,
      });
      return;
    }
    case "token":
      if (typeof d.field === "string" && typeof d.text === "string") store.appendStreamToken(d.field, d.text);
      return;
    case "done":
      store.setSuggesting(false);
      return;
    case "error":
      store.setSuggesting(false);
      if (auto) store.setBuddyStatus("listening");
      toast.error(typeof d.message === "string" && d.message ? d.message : "Suggest failed");
      return;
  }
}

function isAbort(e: unknown): boolean {
  return e instanceof DOMException ? e.name === "AbortError" : (e as { name?: string })?.name === "AbortError";
}

/** "Next": a forced request beside any automatic one. */
export async function requestManualSuggestion(): Promise<void> {
  const s = sessionStore.getState();
  if (!s.liveSessionId) return;
  s.setBuddyStatus("thinking");
  s.setSuggesting(true);
  try {
    await streamLiveSuggest(s.liveSessionId, (e, d) => handleSuggestEvent(e, d, false), undefined, true);
  } catch (e) {
    failedRequest(e);
  }
}

export function failedRequest(e: unknown): void {
  if (isAbort(e)) return;
  const s = sessionStore.getState();
  s.setSuggesting(false);
  s.setBuddyStatus("listening");
  toast.error(failureText(e));
}

/** Runs one automatic request, replacing the older one if it is still streaming. */
export class AutoSuggester {
  private controller: AbortController | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  schedule(delayMs = 700): void {
    this.cancelTimer();
    sessionStore.getState().setBuddyStatus("listening");
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.request(false);
    }, delayMs);
  }

  async request(force: boolean): Promise<void> {
    const s = sessionStore.getState();
    if (!s.liveSessionId || s.sessionMode === "transcription") return;
    if (!s.autoSuggest && !force) return;
    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    s.setBuddyStatus("thinking");
    s.setSuggesting(true);
    try {
      await streamLiveSuggest(s.liveSessionId, (e, d) => handleSuggestEvent(e, d, true), controller.signal, force);
    } catch (e) {
      failedRequest(e);
    } finally {
      if (this.controller === controller) this.controller = null;
    }
  }

  cancelTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  stop(): void {
    this.cancelTimer();
    this.controller?.abort();
    this.controller = null;
  }
}
