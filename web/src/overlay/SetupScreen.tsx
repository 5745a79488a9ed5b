import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { Headphones, Mic, Play } from "lucide-react";
import { listSessions, startLive, type PrepEntry } from "../api/live";
import { captureStore } from "../stores/capture";
import { sessionStore, type SessionMode } from "../stores/session";
import { failureText } from "../native/bridge";
import { HttpError } from "../api/client";
import { useAuth } from "../auth/AuthProvider";
import { Spinner } from "./Spinner";
import { webAppUrl } from "../api/webApp";

export interface PrepItem {
  prep_id: string;
  candidate_name: string | null;
  role_family: string | null;
  company_name: string | null;
  stage: string | null;
  status: string | null;
}

export function toPrepItems(entries: PrepEntry[] | null | undefined): PrepItem[] {
  return (entries ?? [])
    .filter((e) => e.id !== undefined && e.id !== null && e.id !== "")
    .map((e) => ({
      prep_id: String(e.id),
      candidate_name: e.candidate_name ?? null,
      role_family: e.role_family ?? null,
      company_name: e.company_name ?? null,
      stage: e.stage ?? null,
      status: e.prep_status ?? e.status ?? null,
    }));
}

export function defaultPrepId(preps: PrepItem[]): string {
  return (preps.find((p) => p.status === "ready") ?? preps[0])?.prep_id ?? "";
}

export function prepOptionText(p: PrepItem): string {
  let text = `${p.candidate_name || "Candidate"} · ${p.role_family || "role"}`;
  if (p.company_name) text += ` @ ${p.company_name}`;
  if (p.status && p.status !== "ready") text += ` (${p.status})`;
  return text;
}

export const EMPTY_PREPS_TEXT = "No preps yet — this call runs without one.";
export const UNREACHABLE_TEXT = "Cannot reach the backend — the prep list did not load.";

/** Why the prep list is missing: no answer at all, or the backend's own refusal. */
export function prepLoadFailure(e: unknown): string {
  return e instanceof HttpError ? `The prep list did not load: ${e.message}` : UNREACHABLE_TEXT;
}

export function SetupScreen() {
  const auth = useAuth();
  const [preps, setPreps] = useState<PrepItem[]>([]);
  const [selected, setSelected] = useState("");
  const [mode, setMode] = useState<SessionMode>("transcription");
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    let gone = false;
    setLoading(true);
    setLoadError(null);
    listSessions({ page: 1, page_size: 50 })
      .then((res) => {
        if (gone) return;
        const items = toPrepItems(res.sessions);
        setPreps(items);
        setSelected(defaultPrepId(items));
      })
      .catch((e) => {
        if (!gone) setLoadError(prepLoadFailure(e));
      })
      .finally(() => {
        if (!gone) setLoading(false);
      });
    return () => {
      gone = true;
    };
  }, [attempt]);

  // a backend that was away at start may now say that a sign-in is needed
  const retry = useCallback(async () => {
    if (!auth.user) await auth.refresh();
    setAttempt((n) => n + 1);
  }, [auth]);

  const copilot = mode === "copilot";
  const current = preps.find((p) => p.prep_id === selected);

  const onStart = async () => {
    if (copilot) {
      toast("Interview copilot is coming soon");
      return;
    }
    setStarting(true);
    try {
      const res = await startLive(selected || null, mode);
      const sessionMode =
        res.session_mode === "transcription" || res.session_mode === "copilot" ? res.session_mode : mode;
      const seeded = sessionMode === "copilot" && res.seeded_ask?.question ? res.seeded_ask : null;
      sessionStore.getState().hydrateLive({
        liveSessionId: res.live_session_id,
        sessionMode,
        role: res.role_family,
        candidateName: res.candidate_name,
        companyName: res.company_name,
        openerSegments: res.opener_segments ?? [],
        probePlan: res.probe_plan ?? [],
        state: res.state,
        turns: res.turns,
        seededAsk: seeded
          ? {
              question: seeded.question,
              intent: seeded.intent,
              hint: seeded.hint,
              delivery: seeded.delivery,
              section_id: seeded.section_id,
              section_label: seeded.section_label,
              kind: seeded.kind,
            }
          : null,
      });
      await captureStore.getState().startDual();
      if (res.resumed) toast("Resumed previous call");
    } catch (e) {
      toast.error(failureText(e));
    } finally {
      setStarting(false);
    }
  };

  return (
    <div className="norvane-setup">
      <div className="norvane-setup-header">
        <h1 className="norvane-setup-title">{copilot ? "Interview copilot" : "Transcription"}</h1>
        <p className="norvane-setup-sub">
          {copilot ? "Coming soon — use Transcription for now." : "Capture the call. Optionally link a prep."}
        </p>
      </div>
      <div className="norvane-mode-toggle" role="group" aria-label="Session mode">
        <button
          type="button"
          className={`norvane-mode-btn${!copilot ? " norvane-mode-btn--active" : ""}`}
          aria-pressed={!copilot}
          onClick={() => setMode("transcription")}
        >
          <Mic /> Transcription
        </button>
        <button
          type="button"
          className={`norvane-mode-btn norvane-mode-btn--soon${copilot ? " norvane-mode-btn--active" : ""}`}
          aria-pressed={copilot}
          aria-disabled="true"
          onClick={() => setMode("copilot")}
        >
          <Headphones /> Copilot <span className="norvane-soon-tag">Coming soon</span>
        </button>
      </div>
      {copilot && <div className="norvane-frozen-banner">Copilot is coming soon. Switch to Transcription to start.</div>}
      <div className={`norvane-setup-body${copilot ? " norvane-setup-body--frozen" : ""}`} aria-hidden={copilot || undefined}>
        <span className="norvane-dual-badge">
          <Headphones /> Mic = you · Meeting = candidate
        </span>
        {loading ? (
          <div className="norvane-setup-loading">
            <Spinner /> Loading preps…
          </div>
        ) : (
          <div className="norvane-prep-field">
            <label className="norvane-setup-label" htmlFor="norvane-prep-select">
              Prep
            </label>
            {loadError ? (
              <div className="norvane-setup-failed" role="alert">
                <p className="norvane-setup-empty">{loadError}</p>
                <button type="button" className="norvane-mini-btn" onClick={() => void retry()}>
                  Retry
                </button>
              </div>
            ) : preps.length === 0 ? (
              <div className="norvane-setup-failed">
                <p className="norvane-setup-empty">{EMPTY_PREPS_TEXT}</p>
                <a className="norvane-mini-btn" href={webAppUrl("/preps")} target="_blank" rel="noreferrer">
                  Open preps
                </a>
              </div>
            ) : (
              <>
                <select
                  id="norvane-prep-select"
                  className="norvane-select"
                  value={selected}
                  onChange={(e) => setSelected(e.target.value)}
                >
                  <option value="">No prep — free call</option>
                  {preps.map((p) => (
                    <option key={p.prep_id} value={p.prep_id}>
                      {prepOptionText(p)}
                    </option>
                  ))}
                </select>
                {current && (
                  <p className="norvane-setup-meta">{[current.stage, current.company_name].filter(Boolean).join(" · ")}</p>
                )}
              </>
            )}
          </div>
        )}
        <button
          type="button"
          className="norvane-start-btn"
          disabled={starting || copilot}
          onClick={() => void onStart()}
        >
          {copilot ? (
            "Coming soon"
          ) : starting ? (
            <>
              <Spinner /> Start listening
            </>
          ) : (
            <>
              <Play /> Start listening
            </>
          )}
        </button>
      </div>
    </div>
  );
}
