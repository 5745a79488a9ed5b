import { toast } from "sonner";
import { HttpError } from "../api/client";
import { postLiveTurn, type TurnReply } from "../api/liveTurns";
import { failureText } from "../native/bridge";
import { roleOf, type Role, type TranscriptPayload } from "../stores/capture";
import { sessionStore } from "../stores/session";
import { AutoSuggester } from "./suggest";
import { isEchoOfAny, isSimilar, mergeDecision, normalizeText, stripAllOverlaps, wordCount } from "./text";

export const SILENCE_FLUSH_MS = 2500;
export const INTERVIEWER_SETTLE_MS = 700;
export const RECENT_MS = 8000;
export const SUGGEST_DELAY_MS = 700;
// End of call: wait until the last transcripts have stopped arriving, but never for long.
export const DRAIN_QUIET_MS = 500;
export const DRAIN_MAX_MS = 3000;
// A turn post that fails for a passing reason (no answer in time, the network, 5xx, 408, 429) is
// sent again unchanged after each of these waits. The backend merges a repeat of its latest turn
// into that turn, so a slow first answer followed by a retry still leaves one row.
export const TURN_TIMEOUT_MS = 10_000;
export const TURN_RETRY_DELAYS_MS = [1000, 2000, 4000, 8000];

function passingFailure(e: unknown): boolean {
  if (e instanceof HttpError) return e.status >= 500 || e.status === 408 || e.status === 429;
  return true; // no answer at all
}

/** Joins texts a role said while its turn could not be sent; a newer version replaces an older. */
function fold(older: string, newer: string): string {
  if (!older) return newer;
  const d = mergeDecision(older, newer);
  if (d === "skip") return older;
  return d === "replace" ? newer : `${older} ${newer}`;
}

type Timer = ReturnType<typeof setTimeout>;
interface Remembered {
  role: Role;
  text: string;
  at: number;
}

/** The microphone heard the candidate: similar to what the candidate said lately or is saying now. */
export function isInterviewerEcho(text: string, candidateTexts: string[], pendingCandidate: string): boolean {
  return isEchoOfAny(text, candidateTexts) || (wordCount(pendingCandidate) >= 4 && isSimilar(pendingCandidate, text));
}

/** The call carried the interviewer's voice back; a long utterance is always the candidate's own. */
export function isCandidateEcho(text: string, interviewerTexts: string[]): boolean {
  const words = wordCount(text);
  if (words >= 14) return false;
  const nt = normalizeText(text);
  return interviewerTexts.some((t) => {
    const ni = normalizeText(t);
    return ni !== "" && (ni === nt || (words >= 4 && ni.includes(nt)));
  });
}

const sleep = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

/**
 * Turns transcript events into turns sent one utterance at a time, dropping what one side's
 * microphone heard of the other and folding repeats while a turn of that role is in flight.
 * Nothing said is dropped for a slow or failing backend: what arrives while a turn is in flight
 * waits in `queued`, and a turn that still fails after its retries goes out with the next one.
 */
export class TurnLogger {
  readonly pending: Record<Role, string> = { interviewer: "", candidate: "" };
  private queued: Record<Role, string> = { interviewer: "", candidate: "" };
  private unsent: Record<Role, { text: string; spokenAt: number } | null> = { interviewer: null, candidate: null };
  private failing = false;
  private inFlight: Record<Role, boolean> = { interviewer: false, candidate: false };
  private utteranceStart: Record<Role, number> = { interviewer: 0, candidate: 0 };
  private silence: Record<Role, Timer | null> = { interviewer: null, candidate: null };
  private settle: Timer | null = null;
  private memory: Remembered[] = [];
  private posts = new Set<Promise<void>>();
  private lastEventAt = 0;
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

  private interviewerEcho(text: string): boolean {
    return isInterviewerEcho(text, this.otherSide("interviewer"), this.pending.candidate);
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
    if (role === "interviewer" ? this.interviewerEcho(cleaned) : this.candidateEcho(cleaned)) {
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

  /** Sends `text` (after whatever of the role is still unsent), then what queued meanwhile. */
  private async deliver(role: Role, sessionId: string, text: string): Promise<void> {
    this.inFlight[role] = true;
    // An utterance heard meanwhile stays pending; only what this turn already holds is done.
    if (mergeDecision(text, this.pending[role]) !== "append") this.pending[role] = "";
    const unsent = this.unsent[role];
    this.unsent[role] = null;
    const spokenAt = unsent?.spokenAt || this.utteranceStart[role] || Date.now();
    this.utteranceStart[role] = 0;
    const sent = unsent ? fold(unsent.text, text) : text;
    try {
      const reply = await this.post(sessionId, role, sent, spokenAt);
      if (reply) {
        const saved = reply.text || sent;
        sessionStore.getState().upsertTurn({
          id: reply.id,
          index: reply.seq,
          speaker: role,
          text: saved,
          spokenAtMs: reply.spoken_at_ms ?? spokenAt,
        });
        this.remember(role, saved, Boolean(reply.revised));
        if (reply.read_aloud_newly_done?.length) sessionStore.getState().markReadAloudDone(reply.read_aloud_newly_done);
        const now = sessionStore.getState();
        if (role === "candidate" && now.sessionMode === "copilot" && now.autoSuggest) this.suggester.schedule(SUGGEST_DELAY_MS);
      }
    } finally {
      this.inFlight[role] = false;
      const folded = this.queued[role];
      this.queued[role] = "";
      // a repeat of what was just sent is done with, as pending text too
      if (mergeDecision(sent, this.pending[role]) === "skip") this.pending[role] = "";
      if (folded && mergeDecision(sent, folded) !== "skip") await this.commit(role, folded);
    }
  }

  /**
   * Posts one turn, again after a passing failure while the session stays open; the first
   * failure is shown at once. Null when it failed: a turn that ran out of retries is kept in
   * `unsent`, one the backend refused (session ended, signed out) is not.
   */
  private async post(sessionId: string, role: Role, text: string, spokenAt: number): Promise<TurnReply | null> {
    for (let attempt = 0; ; attempt++) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), TURN_TIMEOUT_MS);
      try {
        const reply = await postLiveTurn(sessionId, role, text, spokenAt, abort.signal);
        this.failing = false;
        return reply;
      } catch (e) {
        const error = abort.signal.aborted ? new Error(`The backend did not answer within ${TURN_TIMEOUT_MS / 1000} s`) : e;
        if (!this.failing) toast.error(failureText(error));
        this.failing = true;
        if (!passingFailure(error) || sessionStore.getState().liveSessionId !== sessionId) return null;
        if (attempt >= TURN_RETRY_DELAYS_MS.length) {
          this.unsent[role] = { text, spokenAt };
          toast.error("A turn could not be saved yet; it will be sent with the next one.");
          return null;
        }
      } finally {
        clearTimeout(timer);
      }
      await sleep(TURN_RETRY_DELAYS_MS[attempt]);
    }
  }

  private remember(role: Role, text: string, revised: boolean): void {
    const now = Date.now();
    if (revised) {
      for (let i = this.memory.length - 1; i >= 0; i--) {
        if (this.memory[i].role === role) {
          this.memory[i] = { role, text, at: now };
          return;
        }
      }
    }
    this.memory.push({ role, text, at: now });
  }

  // --- events

  handleEvent(p: TranscriptPayload): void {
    const text = String(p.text ?? "").trim();
    if (!text) return;
    this.lastEventAt = Date.now();
    const role = roleOf(p.role);
    if (role === "interviewer" && p.isFinal && this.settle) {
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

    if (role === "interviewer") {
      if (this.interviewerEcho(text)) {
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
    if (this.pending.interviewer && this.interviewerEcho(this.pending.interviewer)) {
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

  /**
   * End of call: the last finals arrive after capture has stopped, so wait until events go
   * quiet, send every pending text at once and wait for every turn in flight.
   */
  async drain(): Promise<void> {
    const start = Date.now();
    const quietFrom = () => Math.max(this.lastEventAt, start);
    while (Date.now() - quietFrom() < DRAIN_QUIET_MS && Date.now() - start < DRAIN_MAX_MS) {
      await sleep(Math.min(DRAIN_QUIET_MS - (Date.now() - quietFrom()), DRAIN_MAX_MS - (Date.now() - start)));
    }
    this.clearSettle();
    this.clearSilence("interviewer");
    this.clearSilence("candidate");
    // the interviewer first: its echo check still sees the candidate's pending words
    for (const role of ["interviewer", "candidate"] as Role[]) {
      if (this.pending[role]) this.track(this.commit(role, this.pending[role]));
    }
    // then one more round for each role's text the backend could not take
    const sessionId = sessionStore.getState().liveSessionId;
    const retried = new Set<Role>();
    for (;;) {
      while (this.posts.size) await Promise.allSettled([...this.posts]);
      const role = (["interviewer", "candidate"] as Role[]).find((r) => this.unsent[r] && !retried.has(r));
      if (!role || !sessionId) break;
      retried.add(role);
      this.track(this.deliver(role, sessionId, ""));
    }
  }

  /** Ends the timers and the automatic suggestion; texts and memory stay with the shell. */
  stop(): void {
    this.clearSettle();
    this.clearSilence("interviewer");
    this.clearSilence("candidate");
    this.suggester.stop();
  }
}
