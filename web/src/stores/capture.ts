import { useEffect } from "react";
import { create } from "zustand";
import { toast } from "sonner";
import { failureText, isDesktopApp } from "../native/bridge";
import { invoke, listen } from "../native";
import { resolveCaptureToken } from "../api/client";
import { isSimilar, normalizeText, stripOverlap, wordCount } from "../live/text";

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
}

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

/** Forgets the page-level subscription flag; for tests that build a fresh page. */
export function resetCaptureInitForTests(): void {
  initStarted = false;
}

export const captureStore = create<CaptureState>((set, get) => ({
  status: { running: false, error: null },
  dual: false,
  byRole: emptyHearing(),
  source: "mic",
  audioLevel: 0,
  listenersReady: false,

  init: async () => {
    if (!isDesktopApp() || initStarted) return;
    initStarted = true;
    await get().refresh();
    await listen<TranscriptPayload>("transcript", (e) => get().onTranscript(e.payload));
    await listen<string>("capture-error", (e) => {
      const text = String(e.payload);
      toast.error(text);
      set({ status: { running: false, error: text }, audioLevel: 0 });
    });
    await listen<number>("audio-level", (e) => set({ audioLevel: Number(e.payload) || 0 }));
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
      set({ status, dual: true });
      toast.success("Listening to you + meeting audio");
    } catch (e) {
      toast.error(failureText(e));
      await get().refresh().catch(() => undefined);
    }
  },

  stop: () => stopWith("stop_audio_capture"),
  stopDual: () => stopWith("stop_dual_capture"),

  toggle: async () => {
    const { status, dual } = get();
    if (status.running) await (dual ? get().stopDual() : get().stop());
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
  } else if (other && isSimilar(other, text)) {
    const nt = normalizeText(text);
    const no = normalizeText(other);
    if (nt && no && wordCount(text) <= 12 && no.includes(nt)) text = "";
  }
  const mine = p.isFinal ? { interim: "", lastFinal: text || raw } : { interim: text, lastFinal: byRole[role].lastFinal };
  return { ...byRole, [role]: mine };
}

async function stopWith(cmd: "stop_audio_capture" | "stop_dual_capture"): Promise<void> {
  if (!isDesktopApp()) return;
  try {
    const status = await invoke<CaptureStatus>(cmd);
    captureStore.setState({ status, dual: false, byRole: emptyHearing(), audioLevel: 0 });
    toast("Stopped listening");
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
