import { toast } from "sonner";
import { isPassingFailure, withTimeLimit } from "../api/client";
import { newClientTurnId, postLiveTurn, type TurnPost, type TurnReply } from "../api/liveTurns";
import { failureText } from "../native/bridge";
import { roleOf, type Role, type TranscriptPayload } from "../stores/capture";
import { sessionStore } from "../stores/session";
import { addToOutbox, flushOutbox, outboxItems } from "./outbox";
import { AutoSuggester } from "./suggest";
import { containsWords, mergeDecision, normalizeText, repeatsText, stripAllOverlaps, wordCount } from "./text";

export const SILENCE_FLUSH_MS = 2500;
export const INTERVIEWER_SETTLE_MS = 700;
export const RECENT_MS = 8000;
export const SUGGEST_DELAY_MS = 700;
// An echo starts while the candidate speaks (each side's start is when its first words were
// recognised, so allow for the two recognisers' delays); a reply starts after the candidate ends.
export const ECHO_SLACK_MS = 1500;
// End of call: wait until the last transcripts have stopped arriving, but never for long; what is
// not saved within the budget goes to the outbox, so the whole end stays within about 5 s.
export const DRAIN_QUIET_MS = 500;
export const DRAIN_MAX_MS = 1500;
export const DRAIN_BUDGET_MS = 3000;
// A turn post that fails for a passing reason (no answer in time, the network, 5xx, 408, 429) is
// sent again unchanged, with the same client turn id, after each of these waits; then it waits in
// the outbox.
export const TURN_TIMEOUT_MS = 10_000;
export const TURN_RETRY_DELAYS_MS = [1000, 2000, 4000, 8000];

export const TURN_KEPT_TEXT = "A turn could not be saved yet; it is kept on this device and sent when the backend answers.";

/** Joins texts a role said while its turn was in flight; a newer version replaces an older. */
function fold(older: string, newer: string): string {
  if (!older) return newer;
  const d = mergeDecision(older, newer);
  if (d === "skip") return older;
  return d === "replace" ? newer : `${older} ${newer}`;
}

type Timer = ReturnType<typeof setTimeout>;

/** Something one side said: its text and when it started and ended (0 when unknown). */
export interface Spoken {
  text: string;
  startMs: number;
  endMs: number;
}
interface Remembered extends Spoken {
  role: Role;
  at: number;
}

/**
 * The microphone heard the candidate: the text repeats something the candidate said lately or is
 * saying now, and started while the candidate was speaking (when both starts are known).
 */
export function isInterviewerEcho(text: string, startedAtMs: number, candidate: Spoken[]): boolean {
  return candidate.some(
    (c) =>
      (!startedAtMs || !c.startMs || (startedAtMs >= c.startMs - ECHO_SLACK_MS && startedAtMs <= c.endMs + ECHO_SLACK_MS)) &&
      repeatsText(text, c.text),
  );
}

/** The call carried the interviewer's voice back; a long utterance is always the candidate's own. */
export function isCandidateEcho(text: string, interviewerTexts: string[]): boolean {
  const words = wordCount(text);
  if (words >= 14) return false;
  const nt = normalizeText(text);
  return interviewerTexts.some((t) => {
    const ni = normalizeText(t);
    return ni !== "" && (ni === nt || (words >= 4 && containsWords(ni, nt)));
  });
}

/** The audio an utterance spans, from its pieces' native times (0 when unknown). */
export interface AudioSpan {
  startMs: number;
  endMs: number;
}

/** The span with one more piece: from the first start to the last end. */
export function widenSpan(span: AudioSpan, startMs = 0, endMs = 0): AudioSpan {
  return {
    startMs: startMs && (!span.startMs || startMs < span.startMs) ? startMs : span.startMs,
    endMs: Math.max(span.endMs, endMs || 0),
  };
}

/** How long the utterance's audio lasted, when both ends are known and in order. */
export function spanDuration(span: AudioSpan): number | undefined {
  return span.startMs && span.endMs && span.endMs >= span.startMs ? span.endMs - span.startMs : undefined;
}

const NO_SPAN: AudioSpan = { startMs: 0, endMs: 0 };

/** Sleeps `ms`, or less when `signal` aborts. */
function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise<void>((ok) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      ok();
    }
    signal?.addEventListener("abort", done);
  });
}

/**
 * Turns transcript events into turns sent one utterance at a time, dropping what one side's
 * microphone heard of the other and folding repeats while a turn of that role is in flight.
 * Nothing said is dropped for a slow or failing backend: what arrives while a turn is in flight
 * waits in `queued`, and a turn that still fails after its retries waits in the outbox.
 */
export class TurnLogger {
  readonly pending: Record<Role, string> = { interviewer: "", candidate: "" };
  private queued: Record<Role, string> = { interviewer: "", candidate: "" };
  private failing = false;
  private inFlight: Record<Role, boolean> = { interviewer: false, candidate: false };
  private utteranceStart: Record<Role, number> = { interviewer: 0, candidate: 0 };
  // the native times of what each role's next turn holds, for the turn's duration
  private span: Record<Role, AudioSpan> = { interviewer: NO_SPAN, candidate: NO_SPAN };
  // when each role's latest words were recognised: a final comes only after the recogniser's
  // end-of-speech wait, so it would date the end of an utterance too late
  private wordsAt: Record<Role, number> = { interviewer: 0, candidate: 0 };
  private silence: Record<Role, Timer | null> = { interviewer: null, candidate: null };
  private settle: Timer | null = null;
  private memory: Remembered[] = [];
  private posts = new Set<Promise<void>>();
  private lastEventAt = 0;
  // aborted when the end of a call hands what is still unsaved to the outbox
  private handover = new AbortController();
  readonly suggester = new AutoSuggester();

  // --- helpers over the state

  private recent(): Remembered[] {
    const now = Date.now();
    this.memory = this.memory.filter((m) => now - m.at <= RECENT_MS);
    return this.memory;
  }

  private otherSide(role: Role): string[] {
    const other: Role = role === "interviewer" ? "candidate" : "interviewer";
    const texts = this.recent()
      .filter((m) => m.role === other)
      .map((m) => m.text);
    if (this.pending[other]) texts.push(this.pending[other]);
    return texts;
  }

  private clean(role: Role, text: string): string {
    return stripAllOverlaps(text, this.otherSide(role)).trim();
  }

  private interviewerEcho(text: string, startedAtMs: number): boolean {
    const candidate: Spoken[] = this.recent().filter((m) => m.role === "candidate");
    if (this.pending.candidate) {
      candidate.push({ text: this.pending.candidate, startMs: this.utteranceStart.candidate, endMs: Date.now() });
    }
    return isInterviewerEcho(text, startedAtMs, candidate);
  }

  private candidateEcho(text: string): boolean {
    return isCandidateEcho(
      text,
      this.recent()
        .filter((m) => m.role === "interviewer")
        .map((m) => m.text),
    );
  }

  private recentDuplicate(role: Role, text: string): boolean {
    return this.recent().some((m) => m.role === role && mergeDecision(m.text, text) === "skip");
  }

  // --- timers

  private clearSilence(role: Role): void {
    if (this.silence[role]) clearTimeout(this.silence[role]!);
    this.silence[role] = null;
  }

  private restartSilence(role: Role): void {
    this.clearSilence(role);
    this.silence[role] = setTimeout(() => {
      this.silence[role] = null;
      if (!this.pending[role]) return;
      if (role === "candidate") this.track(this.commit("candidate", this.pending.candidate));
      else this.restartSettle();
    }, SILENCE_FLUSH_MS);
  }

  private clearSettle(): void {
    if (this.settle) clearTimeout(this.settle);
    this.settle = null;
  }

  private restartSettle(): void {
    this.clearSettle();
    this.settle = setTimeout(() => {
      this.settle = null;
      if (this.pending.interviewer) this.track(this.commit("interviewer", this.pending.interviewer));
    }, INTERVIEWER_SETTLE_MS);
  }

  private track(p: Promise<void>): void {
    this.posts.add(p);
    void p.finally(() => this.posts.delete(p));
  }

  // --- sending

  async commit(role: Role, text: string): Promise<void> {
    const session = sessionStore.getState();
    const sessionId = session.liveSessionId;
    const cleaned = this.clean(role, text);
    if (!cleaned || !sessionId) {
      this.pending[role] = "";
      return;
    }
    const echo =
      role === "interviewer" ? this.interviewerEcho(cleaned, this.utteranceStart.interviewer) : this.candidateEcho(cleaned);
    if (echo) {
      this.pending[role] = "";
      return;
    }
    if (this.inFlight[role]) {
      this.queued[role] = fold(this.queued[role], cleaned);
      return;
    }
    if (this.recentDuplicate(role, cleaned)) {
      this.pending[role] = "";
      return;
    }
    await this.deliver(role, sessionId, cleaned);
  }

  /** Sends `text`, then what queued meanwhile. */
  private async deliver(role: Role, sessionId: string, text: string): Promise<void> {
    this.inFlight[role] = true;
    // An utterance heard meanwhile stays pending; only what this turn already holds is done.
    if (mergeDecision(text, this.pending[role]) !== "append") this.pending[role] = "";
    const spokenAt = this.utteranceStart[role] || Date.now();
    const endedAt = this.wordsAt[role] || Date.now();
    const durationMs = spanDuration(this.span[role]);
    this.utteranceStart[role] = 0;
    this.span[role] = NO_SPAN;
    try {
      const reply = await this.post({ sessionId, role, text, spokenAtMs: spokenAt, durationMs, clientTurnId: newClientTurnId() });
      if (reply) {
        const saved = reply.text || text;
        sessionStore.getState().upsertTurn({
          id: reply.id,
          index: reply.seq,
          speaker: role,
          text: saved,
          spokenAtMs: reply.spoken_at_ms ?? spokenAt,
        });
        this.remember(role, { text: saved, startMs: spokenAt, endMs: endedAt }, Boolean(reply.revised));
        if (reply.read_aloud_newly_done?.length) sessionStore.getState().markReadAloudDone(reply.read_aloud_newly_done);
        const now = sessionStore.getState();
        if (now.sessionMode === "copilot" && now.liveSessionId === sessionId) {
          if (reply.nudge?.text) now.showNudge(reply.nudge.text);
          else if (role === "interviewer") now.clearNudge();
        }
        if (role === "candidate" && now.sessionMode === "copilot" && now.autoSuggest) this.suggester.schedule(SUGGEST_DELAY_MS);
        // the backend answers again: what waited can go now
        if (outboxItems().length) void flushOutbox();
      }
    } finally {
      this.inFlight[role] = false;
      const folded = this.queued[role];
      this.queued[role] = "";
      // a repeat of what was just sent is done with, as pending text too
      if (mergeDecision(text, this.pending[role]) === "skip") this.pending[role] = "";
      if (folded && mergeDecision(text, folded) !== "skip") await this.commit(role, folded);
    }
  }

  /**
   * Posts one turn, again after a passing failure while the session stays open; the first
   * failure is shown at once. Null when it failed: a turn that ran out of retries, or was still
   * unsaved when the call ended, waits in the outbox; one the backend refused (session ended,
   * signed out) does not.
   */
  private async post(turn: TurnPost): Promise<TurnReply | null> {
    const handover = this.handover.signal;
    const keep = () => {
      addToOutbox({ kind: "turn", ...turn });
      return null;
    };
    for (let attempt = 0; ; attempt++) {
      if (handover.aborted) return keep();
      try {
        const reply = await withTimeLimit(
          TURN_TIMEOUT_MS,
          (signal) => postLiveTurn(turn, signal),
          handover,
        );
        this.failing = false;
        return reply;
      } catch (e) {
        if (handover.aborted) return keep();
        if (!this.failing) toast.error(failureText(e));
        this.failing = true;
        if (!isPassingFailure(e)) return null;
        // the call closed in the panel meanwhile: the backend may still take the turn later
        if (sessionStore.getState().liveSessionId !== turn.sessionId) return keep();
        if (attempt >= TURN_RETRY_DELAYS_MS.length) {
          toast.error(TURN_KEPT_TEXT);
          return keep();
        }
      }
      await sleep(TURN_RETRY_DELAYS_MS[attempt], handover);
    }
  }

  private remember(role: Role, spoken: Spoken, revised: boolean): void {
    const entry = { role, ...spoken, at: Date.now() };
    if (revised) {
      for (let i = this.memory.length - 1; i >= 0; i--) {
        if (this.memory[i].role === role) {
          this.memory[i] = { ...entry, startMs: this.memory[i].startMs };
          return;
        }
      }
    }
    this.memory.push(entry);
  }

  // --- events

  handleEvent(p: TranscriptPayload): void {
    const text = String(p.text ?? "").trim();
    if (!text) return;
    this.lastEventAt = Date.now();
    const role = roleOf(p.role);
    // a final that only repeats the latest interim adds no new words
    if (!p.isFinal || normalizeText(text) !== normalizeText(this.pending[role])) this.wordsAt[role] = this.lastEventAt;
    // A final waiting out its settle time is complete: whatever the interviewer says next, a
    // final or the first interim of the next utterance, must not overwrite it.
    if (role === "interviewer" && this.settle) {
      this.clearSettle();
      const waiting = this.pending.interviewer;
      this.pending.interviewer = "";
      if (waiting) this.track(this.commit("interviewer", waiting));
    }
    // With nothing pending this event opens a new utterance; a start left by a dropped repeat
    // must not date it.
    if (p.startedAtMs && (p.isFinal || !this.utteranceStart[role] || !this.pending[role])) {
      this.utteranceStart[role] = p.startedAtMs;
    }
    this.span[role] = widenSpan(this.pending[role] ? this.span[role] : NO_SPAN, p.startedAtMs, p.endedAtMs);

    if (role === "interviewer") {
      if (this.interviewerEcho(text, p.startedAtMs)) {
        this.pending.interviewer = "";
        this.clearSettle();
        this.clearSilence("interviewer");
        return;
      }
      const cleaned = this.clean("interviewer", text);
      if (!cleaned) {
        this.pending.interviewer = "";
        return;
      }
      this.pending.interviewer = cleaned;
      if (p.isFinal) {
        this.clearSilence("interviewer");
        this.restartSettle();
      } else {
        this.restartSilence("interviewer");
      }
      return;
    }

    const cleaned = this.clean("candidate", text) || text;
    this.pending.candidate = cleaned;
    if (this.pending.interviewer && this.interviewerEcho(this.pending.interviewer, this.utteranceStart.interviewer)) {
      this.pending.interviewer = "";
      this.clearSettle();
      this.clearSilence("interviewer");
    }
    if (p.isFinal) {
      this.clearSilence("candidate");
      this.track(this.commit("candidate", cleaned));
    } else {
      this.restartSilence("candidate");
    }
  }

  /** A new live session: turns go to the backend again. */
  start(): void {
    if (this.handover.signal.aborted) this.handover = new AbortController();
  }

  /**
   * End of call: the last finals arrive after capture has stopped, so wait until events go
   * quiet, send every pending text at once and wait for the turns in flight, all within
   * `budgetMs`; what is not saved by then is handed to the outbox.
   */
  async drain(budgetMs = DRAIN_BUDGET_MS): Promise<void> {
    const start = Date.now();
    const quietFrom = () => Math.max(this.lastEventAt, start);
    const quietLimit = Math.min(DRAIN_MAX_MS, budgetMs);
    while (Date.now() - quietFrom() < DRAIN_QUIET_MS && Date.now() - start < quietLimit) {
      await sleep(Math.min(DRAIN_QUIET_MS - (Date.now() - quietFrom()), quietLimit - (Date.now() - start)));
    }
    this.clearSettle();
    this.clearSilence("interviewer");
    this.clearSilence("candidate");
    // the interviewer first: its echo check still sees the candidate's pending words
    for (const role of ["interviewer", "candidate"] as Role[]) {
      if (this.pending[role]) this.track(this.commit(role, this.pending[role]));
    }
    const left = () => budgetMs - (Date.now() - start);
    while (this.posts.size && left() > 0) await Promise.race([Promise.allSettled([...this.posts]), sleep(left())]);
    if (!this.posts.size) return;
    // out of time: every turn still unsaved (and what queued behind it) goes to the outbox
    this.handover.abort();
    while (this.posts.size) await Promise.allSettled([...this.posts]);
  }

  /** Ends the timers and the automatic suggestion; texts and memory stay with the shell. */
  stop(): void {
    this.clearSettle();
    this.clearSilence("interviewer");
    this.clearSilence("candidate");
    this.suggester.stop();
  }
}
