import { toast } from "sonner";
import { postLiveTurn } from "../api/liveTurns";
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
 */
export class TurnLogger {
  readonly pending: Record<Role, string> = { interviewer: "", candidate: "" };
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
      const pending = this.pending[role];
      if (!pending || mergeDecision(pending, cleaned) !== "skip") this.pending[role] = cleaned;
      return;
    }
    if (this.recentDuplicate(role, cleaned)) {
      this.pending[role] = "";
      return;
    }
    this.inFlight[role] = true;
    this.pending[role] = "";
    const spokenAt = this.utteranceStart[role] || Date.now();
    this.utteranceStart[role] = 0;
    try {
      const reply = await postLiveTurn(sessionId, role, cleaned, spokenAt);
      const text = reply.text || cleaned;
      sessionStore.getState().upsertTurn({
        id: reply.id,
        index: reply.seq,
        speaker: role,
        text,
        spokenAtMs: reply.spoken_at_ms ?? spokenAt,
      });
      this.remember(role, text, Boolean(reply.revised));
      if (reply.read_aloud_newly_done?.length) sessionStore.getState().markReadAloudDone(reply.read_aloud_newly_done);
      const now = sessionStore.getState();
      if (role === "candidate" && now.sessionMode === "copilot" && now.autoSuggest) this.suggester.schedule(SUGGEST_DELAY_MS);
    } catch (e) {
      toast.error(failureText(e));
    } finally {
      this.inFlight[role] = false;
      const folded = this.pending[role];
      if (folded) {
        if (mergeDecision(cleaned, folded) === "skip") this.pending[role] = "";
        else await this.commit(role, folded);
      }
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
