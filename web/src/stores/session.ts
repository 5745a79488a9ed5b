import { create } from "zustand";

export type SessionMode = "transcription" | "copilot";
export type Speaker = "interviewer" | "candidate";
export type SuggestMode = "ask" | "answer" | "hold" | "nudge";
export type BuddyStatus = "listening" | "holding" | "thinking" | "nudge" | "ready" | "answering";

export interface Ask {
  question: string;
  intent?: string | null;
  hint?: string | null;
  delivery?: string | null;
  section_id?: string | null;
  section_label?: string | null;
  kind?: string | null;
}

export interface Answer {
  say: string;
  hint?: string | null;
  tone?: string | null;
}

export interface OpenerSegment {
  id: string;
  label: string;
  text: string;
}

export interface LiveTurn {
  id: string | number;
  index: number;
  speaker: Speaker;
  text: string;
  spokenAtMs?: number;
}

export interface BackendState {
  session_mode?: string | null;
  read_aloud_done?: unknown;
  section_idx?: unknown;
}

export interface BackendTurn {
  id: string | number;
  seq: number;
  role: string;
  text: string;
  spoken_at_ms?: number | null;
}

export interface HydrateInput {
  liveSessionId: string;
  sessionMode?: string | null;
  role?: string | null;
  candidateName?: string | null;
  companyName?: string | null;
  openerSegments?: OpenerSegment[] | null;
  probePlan?: { text: string }[] | null;
  state?: BackendState | null;
  turns?: BackendTurn[] | null;
  seededAsk?: Ask | null;
}

export interface SuggestMeta {
  mode?: string | null;
  ask?: Ask | null;
  answer?: Answer | null;
  hint?: string | null;
  state?: BackendState | null;
  gate?: { reason?: string | null } | null;
  nudge?: { text?: string | null; topic?: string | null } | null;
  buddy_status?: BuddyStatus | null;
}

export const ROLE_FAMILIES: Record<string, string> = {
  swe_backend: "Software · Backend",
  swe_frontend: "Software · Frontend",
  ml: "Machine Learning",
  pm: "Product Manager",
  data: "Data",
  salesforce: "Salesforce Developer",
  behavioral: "Behavioral",
};

export function roleFamilyLabel(value: string | null | undefined): string | undefined {
  if (value === null || value === undefined) return undefined;
  return ROLE_FAMILIES[value] ?? value;
}

const STEALTH_KEY = "norvane-stealth";

/** Only an explicit "false" makes the panel visible to screen sharing. */
export function readStealthPreference(): boolean {
  try {
    return localStorage.getItem(STEALTH_KEY) !== "false";
  } catch {
    return true;
  }
}

interface SessionFields {
  liveSessionId: string | null;
  sessionId: string | null;
  sessionMode: SessionMode | null;
  autoSuggest: boolean;
  sessionRole: string | null;
  candidateName: string | null;
  companyName: string | null;
  liveTurns: LiveTurn[];
  isSuggesting: boolean;
  stealthHidden: boolean;
  ask: Ask | null;
  answer: Answer | null;
  streamingAsk: string;
  streamingAnswer: string;
  hint: string | null;
  mode: SuggestMode | null;
  openerSegments: OpenerSegment[];
  probePlan: { text: string }[];
  readAloudDone: string[];
  sectionIdx: number;
  buddyStatus: BuddyStatus;
  nudge: string | null;
  gateReason: string | null;
}

export interface SessionState extends SessionFields {
  hydrateLive: (input: HydrateInput) => void;
  resetSession: () => void;
  upsertTurn: (turn: Partial<LiveTurn> & Pick<LiveTurn, "id">) => void;
  applySuggestMeta: (meta: SuggestMeta) => void;
  appendStreamToken: (field: string, text: string) => void;
  markReadAloudDone: (ids: string[]) => void;
  setSuggesting: (flag: boolean) => void;
  setBuddyStatus: (status: BuddyStatus) => void;
  /** A soft cue shown at once, outside a suggestion: the indicator reads "Soft cue". */
  showNudge: (text: string) => void;
  /** The interviewer spoke on: a cue about the moment before no longer applies. */
  clearNudge: () => void;
  setStealthHidden: (flag: boolean) => void;
}

const closedSession = {
  liveSessionId: null,
  sessionId: null,
  sessionMode: null,
  sessionRole: null,
  candidateName: null,
  companyName: null,
  ask: null,
  answer: null,
  hint: null,
  mode: null,
  nudge: null,
  gateReason: null,
  liveTurns: [],
  openerSegments: [],
  probePlan: [],
  readAloudDone: [],
  streamingAsk: "",
  streamingAnswer: "",
  sectionIdx: 0,
  buddyStatus: "listening",
  autoSuggest: true,
} satisfies Omit<SessionFields, "isSuggesting" | "stealthHidden">;

function asMode(v: unknown): SessionMode | null {
  return v === "transcription" || v === "copilot" ? v : null;
}

/** Rows go by utterance start once every row has one; a single row without it keeps arrival order. */
export function sortTurns(turns: LiveTurn[]): LiveTurn[] {
  if (!turns.every((t) => typeof t.spokenAtMs === "number" && t.spokenAtMs !== 0)) return turns;
  return [...turns].sort((a, b) => a.spokenAtMs! - b.spokenAtMs! || a.index - b.index);
}

function stateProgress(state: BackendState | null | undefined): { readAloudDone?: string[]; sectionIdx?: number } {
  if (!state) return {};
  return {
    readAloudDone: Array.isArray(state.read_aloud_done) ? (state.read_aloud_done as string[]) : [],
    sectionIdx: typeof state.section_idx === "number" ? state.section_idx : 0,
  };
}

export function toLiveTurn(t: BackendTurn): LiveTurn {
  const turn: LiveTurn = {
    id: t.id,
    index: t.seq,
    speaker: t.role === "interviewer" ? "interviewer" : "candidate",
    text: t.text,
  };
  if (t.spoken_at_ms !== undefined && t.spoken_at_ms !== null) turn.spokenAtMs = t.spoken_at_ms;
  return turn;
}

const DERIVED_BUDDY: Record<string, BuddyStatus> = {
  answer: "answering",
  ask: "ready",
  nudge: "nudge",
  hold: "holding",
};

export const sessionStore = create<SessionState>((set, get) => ({
  ...closedSession,
  isSuggesting: false,
  stealthHidden: readStealthPreference(),

  hydrateLive: (input) => {
    const mode = asMode(input.sessionMode) ?? asMode(input.state?.session_mode) ?? "copilot";
    const copilot = mode === "copilot";
    const seeded = copilot ? (input.seededAsk ?? null) : null;
    const progress = stateProgress(input.state);
    set({
      liveSessionId: input.liveSessionId,
      sessionId: input.liveSessionId,
      sessionMode: mode,
      autoSuggest: copilot,
      sessionRole: input.role && input.role in ROLE_FAMILIES ? input.role : null,
      candidateName: input.candidateName ?? null,
      companyName: input.companyName ?? null,
      openerSegments: copilot ? (input.openerSegments ?? []) : [],
      probePlan: input.probePlan ?? [],
      readAloudDone: progress.readAloudDone ?? [],
      sectionIdx: progress.sectionIdx ?? 0,
      liveTurns: (input.turns ?? []).map(toLiveTurn),
      ask: seeded,
      answer: null,
      streamingAsk: "",
      streamingAnswer: "",
      hint: seeded?.hint ?? null,
      mode: seeded ? "ask" : null,
      buddyStatus: seeded ? "ready" : "listening",
      nudge: null,
      gateReason: null,
    });
  },

  resetSession: () => set({ ...closedSession }),

  upsertTurn: (turn) => {
    const rows = get().liveTurns;
    const at = rows.findIndex((r) => r.id === turn.id);
    let next: LiveTurn[];
    if (at >= 0) {
      next = [...rows];
      const defined = Object.fromEntries(Object.entries(turn).filter(([, v]) => v !== undefined));
      next[at] = { ...rows[at], ...defined };
    } else {
      next = [...rows, turn as LiveTurn];
    }
    set({ liveTurns: sortTurns(next) });
  },

  applySuggestMeta: (meta) => {
    const cur = get();
    const mode = (meta.mode ?? null) as SuggestMode | null;
    const buddyStatus = meta.buddy_status ?? (mode && DERIVED_BUDDY[mode]) ?? cur.buddyStatus;
    const progress = stateProgress(meta.state);
    if (mode === "hold" || mode === "nudge") {
      set({
        mode,
        buddyStatus,
        nudge: meta.nudge?.text || meta.hint || (mode === "nudge" ? meta.gate?.reason : null) || null,
        gateReason: meta.gate?.reason ?? cur.gateReason,
        ...progress,
        isSuggesting: false,
      });
      return;
    }
    const ask = meta.ask ?? cur.ask;
    const answer = mode === "answer" ? (meta.answer ?? null) : null;
    set({
      mode,
      ask,
      answer,
      hint: meta.hint ?? null,
      streamingAsk: ask?.question ? "" : cur.streamingAsk,
      streamingAnswer: answer?.say ? "" : cur.streamingAnswer,
      buddyStatus,
      nudge: null,
      gateReason: meta.gate?.reason ?? null,
      ...progress,
      isSuggesting: true,
    });
  },

  appendStreamToken: (field, text) =>
    set((s) => (field === "ask" ? { streamingAsk: s.streamingAsk + text } : { streamingAnswer: s.streamingAnswer + text })),

  markReadAloudDone: (ids) =>
    set((s) => ({ readAloudDone: [...new Set([...s.readAloudDone, ...ids])] })),

  setSuggesting: (isSuggesting) => set({ isSuggesting }),
  setBuddyStatus: (buddyStatus) => set({ buddyStatus }),
  showNudge: (nudge) => set({ nudge, buddyStatus: "nudge" }),
  clearNudge: () =>
    set((s) => (s.nudge ? { nudge: null, buddyStatus: s.buddyStatus === "nudge" ? "listening" : s.buddyStatus } : {})),
  setStealthHidden: (flag) => {
    try {
      localStorage.setItem(STEALTH_KEY, flag ? "true" : "false");
    } catch {
      // the preference still applies for this page
    }
    set({ stealthHidden: flag });
  },
}));

export const useSession = sessionStore;
