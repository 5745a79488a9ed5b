import { useEffect } from "react";
import { create } from "zustand";
import { toast } from "sonner";
import { failureText, isDesktopApp } from "../native/bridge";
import { invoke, listen } from "../native";
import { resolveCaptureToken } from "../api/client";
import { isSimilar, normalizeText, repeatsText, stripOverlap, wordCount } from "../live/text";

export interface CaptureStatus {
  running: boolean;
  error?: string | null;
}

export type Role = "interviewer" | "candidate";
export interface Hearing {
  interim: string;
  lastFinal: string;
}
export type HearingState = Record<Role, Hearing>;

export interface TranscriptPayload {
  role: string;
  text: string;
  isFinal: boolean;
  startedAtMs: number;
  /** When the utterance's latest new words were heard; absent from older desktop programs. */
  endedAtMs?: number;
}

export type SideLevels = Record<Role, number>;

export const UNAVAILABLE = "Audio capture is only available in the desktop app.";

export const emptyHearing = (): HearingState => ({
  interviewer: { interim: "", lastFinal: "" },
  candidate: { interim: "", lastFinal: "" },
});

interface CaptureState {
  status: CaptureStatus;
  dual: boolean;
  byRole: HearingState;
  source: "mic" | "system";
  audioLevel: number;
  /** Per side, from "role-audio-level"; null until the native side sends it. */
  sideLevels: SideLevels | null;
  /** The user paused a dual capture: both sides stopped, the toggle resumes both. */
  paused: boolean;
  /** Sides whose speech connection is down and being retried. */
  reconnecting: Role[];
  listenersReady: boolean;
  init: () => Promise<void>;
  refresh: () => Promise<void>;
  start: (source?: "mic" | "system") => Promise<void>;
  stop: () => Promise<void>;
  startDual: () => Promise<void>;
  stopDual: () => Promise<void>;
  toggle: () => Promise<void>;
  setSource: (source: "mic" | "system") => void;
  onTranscript: (p: TranscriptPayload) => void;
}

let initStarted = false;

type TranscriptHandler = (p: TranscriptPayload) => void;
const transcriptHandlers = new Set<TranscriptHandler>();
let lastTranscript: TranscriptPayload | null = null;

/**
 * Hands every transcript change to `handler` once: the page holds a single native subscription
 * (the capture store's), so a view mounted twice or a second listener never doubles an event.
 * Returns the end of the subscription.
 */
export function subscribeTranscript(handler: TranscriptHandler): () => void {
  transcriptHandlers.add(handler);
  return () => transcriptHandlers.delete(handler);
}

function sameTranscript(a: TranscriptPayload | null, b: TranscriptPayload): boolean {
  return a !== null && a.role === b.role && a.text === b.text && a.isFinal === b.isFinal && a.startedAtMs === b.startedAtMs;
}

function deliverTranscript(p: TranscriptPayload): void {
  // older desktop programs emit each change twice in a row
  if (sameTranscript(lastTranscript, p)) return;
  lastTranscript = { ...p };
  captureStore.getState().onTranscript(p);
  for (const h of [...transcriptHandlers]) h(p);
}

/** Forgets the page-level subscription flag; for tests that build a fresh page. */
export function resetCaptureInitForTests(): void {
  initStarted = false;
  lastTranscript = null;
  transcriptHandlers.clear();
}

export const PAUSED_TEXT = "Paused — not listening to either side";

export const captureStore = create<CaptureState>((set, get) => ({
  status: { running: false, error: null },
  dual: false,
  byRole: emptyHearing(),
  source: "mic",
  audioLevel: 0,
  sideLevels: null,
  paused: false,
  reconnecting: [],
  listenersReady: false,

  init: async () => {
    if (!isDesktopApp() || initStarted) return;
    initStarted = true;
    await get().refresh();
    await listen<TranscriptPayload>("transcript", (e) => deliverTranscript(e.payload));
    await listen<string>("capture-error", (e) => {
      const text = String(e.payload);
      toast.error(text);
      set({ status: { running: false, error: text }, ...quiet });
    });
    await listen<number>("audio-level", (e) => set({ audioLevel: Number(e.payload) || 0 }));
    await listen<{ role?: unknown; level?: unknown }>("role-audio-level", (e) => {
      const level = Number(e.payload?.level);
      const role = roleOf(String(e.payload?.role));
      set((s) => ({ sideLevels: { ...(s.sideLevels ?? { interviewer: 0, candidate: 0 }), [role]: Number.isFinite(level) ? level : 0 } }));
    });
    await listen<{ role?: unknown; state?: unknown }>("speech-connection", (e) => {
      const role = roleOf(String(e.payload?.role));
      const down = e.payload?.state === "reconnecting";
      set((s) => ({ reconnecting: down ? [...new Set([...s.reconnecting, role])] : s.reconnecting.filter((r) => r !== role) }));
    });
    set({ listenersReady: true });
  },

  refresh: async () => {
    if (!isDesktopApp()) return;
    set({ status: await invoke<CaptureStatus>("get_capture_status") });
  },

  start: async (source) => {
    if (!isDesktopApp()) {
      toast.error(UNAVAILABLE);
      return;
    }
    const src = source ?? get().source;
    try {
      const accessToken = await resolveCaptureToken();
      const status = await invoke<CaptureStatus>("start_audio_capture", { source: src, accessToken });
      set({ status, source: src, dual: false });
      toast.success(src === "mic" ? "Listening to your microphone" : "Listening to meeting audio");
    } catch (e) {
      toast.error(failureText(e));
      await get().refresh().catch(() => undefined);
    }
  },

  startDual: async () => {
    if (!isDesktopApp()) {
      toast.error(UNAVAILABLE);
      return;
    }
    try {
      const accessToken = await resolveCaptureToken();
      const status = await invoke<CaptureStatus>("start_dual_capture", { accessToken });
      set({ status, dual: true, paused: false });
      toast.success("Listening to you + meeting audio");
    } catch (e) {
      toast.error(failureText(e));
      await get().refresh().catch(() => undefined);
    }
  },

  stop: () => stopWith("stop_audio_capture"),
  stopDual: () => stopWith("stop_dual_capture"),

  // A dual capture pauses and resumes as a whole: both sides, never the microphone alone.
  toggle: async () => {
    const { status, dual } = get();
    if (status.running) await (dual ? pauseDual() : get().stop());
    else await (dual ? get().startDual() : get().start());
  },

  setSource: (source) => set({ source }),

  onTranscript: (p) => set((s) => ({ byRole: nextHearing(s.byRole, p) })),
}));

export function roleOf(role: string): Role {
  return role === "interviewer" ? "interviewer" : "candidate";
}

/** What each side is saying now; words of the other side heard through a microphone are left out. */
export function nextHearing(byRole: HearingState, p: TranscriptPayload): HearingState {
  const raw = String(p.text ?? "").trim();
  if (!raw) return byRole;
  const role = roleOf(p.role);
  const otherRole: Role = role === "interviewer" ? "candidate" : "interviewer";
  const other = byRole[otherRole].interim || byRole[otherRole].lastFinal;
  let text = raw;
  if (role === "interviewer") {
    if (other && isSimilar(other, text)) text = stripOverlap(text, other);
    const candidateNow = byRole.candidate.interim;
    if (normalizeText(candidateNow).length > 20 && isSimilar(candidateNow, text)) text = "";
    // the microphone hearing the candidate, even with a few words misheard
    if (candidateNow && repeatsText(text, candidateNow)) text = "";
  } else if (other && isSimilar(other, text)) {
    const nt = normalizeText(text);
    const no = normalizeText(other);
    if (nt && no && wordCount(text) <= 12 && no.includes(nt)) text = "";
  }
  const mine = p.isFinal ? { interim: "", lastFinal: text || raw } : { interim: text, lastFinal: byRole[role].lastFinal };
  return { ...byRole, [role]: mine };
}

// what no longer holds once capture stopped
const quiet = { audioLevel: 0, sideLevels: null, reconnecting: [] as Role[] };

async function stopWith(cmd: "stop_audio_capture" | "stop_dual_capture"): Promise<void> {
  if (!isDesktopApp()) return;
  try {
    const status = await invoke<CaptureStatus>(cmd);
    captureStore.setState({ status, dual: false, paused: false, byRole: emptyHearing(), ...quiet });
    toast("Stopped listening");
  } catch (e) {
    toast.error(failureText(e));
  }
}

async function pauseDual(): Promise<void> {
  try {
    const status = await invoke<CaptureStatus>("stop_dual_capture");
    captureStore.setState({ status, paused: !status.running, byRole: emptyHearing(), ...quiet });
    toast(PAUSED_TEXT);
  } catch (e) {
    toast.error(failureText(e));
  }
}

export function useCapture() {
  const state = captureStore();
  useEffect(() => {
    // init is stable and guards itself: it runs once per page however many views mount
    void captureStore.getState().init().catch((e) => toast.error(failureText(e)));
  }, []);
  return state;
}
