import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { captureStore, PAUSED_TEXT, type HearingState } from "../stores/capture";
import { sessionStore, type BuddyStatus, type LiveTurn } from "../stores/session";
import { discardCall, endCall } from "../live/endCall";
import { requestManualSuggestion } from "../live/suggest";
import { useTurnLoggerInstance } from "../live/useTurnLogger";
import { Spinner } from "./Spinner";

export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

export const buddyLabels: Record<BuddyStatus, string> = {
  listening: "Listening…",
  holding: "Holding — you’re good",
  thinking: "Reading the moment…",
  nudge: "Soft cue",
  ready: "Ready when you are",
  answering: "They asked you something",
};

function useElapsed(): string {
  const liveSessionId = sessionStore((s) => s.liveSessionId);
  const sessionMode = sessionStore((s) => s.sessionMode);
  const [start, setStart] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t0 = Date.now();
    setStart(t0);
    setNow(t0);
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [liveSessionId, sessionMode]);
  return formatElapsed(now - start);
}

function useNames(fallback: string): string {
  const candidateName = sessionStore((s) => s.candidateName);
  const companyName = sessionStore((s) => s.companyName);
  return [candidateName, companyName].filter(Boolean).join(" · ") || fallback;
}

function Row({ turn }: { turn: LiveTurn }) {
  return (
    <div className="norvane-transcript-item">
      <b className="norvane-transcript-speaker">{turn.speaker === "candidate" ? "Them" : "You"}</b>
      <span className="norvane-speaker-sep"> · </span>
      <span className="norvane-transcript-text">{turn.text}</span>
    </div>
  );
}

function HearingCard({ byRole, themWhenSame }: { byRole: HearingState; themWhenSame: boolean }) {
  const you = byRole.interviewer.interim;
  const them = byRole.candidate.interim;
  const showThem = Boolean(them) && (themWhenSame || them.trim().toLowerCase() !== you.trim().toLowerCase());
  if (!you && !showThem) return null;
  return (
    <div className="norvane-hearing">
      <span className="norvane-hearing-label">Hearing</span>
      {you && (
        <p className="norvane-hearing-text">
          <b>You</b>
          <span className="norvane-speaker-sep"> · </span>
          {you}
        </p>
      )}
      {showThem && (
        <p className="norvane-hearing-text">
          <b>Them</b>
          <span className="norvane-speaker-sep"> · </span>
          {them}
        </p>
      )}
    </div>
  );
}

export const RECONNECTING_TEXT = "Reconnecting to the speech service…";
export const CAPTURE_STOPPED_TEXT = "Capture stopped — resume it from the header";
export const NEW_LINES_TEXT = "New lines";

/** Lasts while a side's speech connection is down and retried. */
function ReconnectBanner() {
  const down = captureStore((s) => s.reconnecting.length > 0);
  if (!down) return null;
  return (
    <div className="norvane-reconnect" role="status">
      <Spinner /> {RECONNECTING_TEXT}
    </div>
  );
}

/** The streamed text once it says more than the text already known; the known text meanwhile. */
export function streamedOrKnown(streaming: string, known: string): string {
  if (!streaming) return known;
  return known.startsWith(streaming) ? known : streaming;
}

const NEAR_BOTTOM_PX = 24;

/**
 * Keeps the newest row of a scrolling list in view unless the user scrolled up; then new rows
 * raise `newLines` until the list is back at its end.
 */
export function useFollowNewest(rowCount: number, content: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  const atEnd = useRef(true);
  const seenRows = useRef(rowCount);
  const [newLines, setNewLines] = useState(false);
  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
    if (atEnd.current) setNewLines(false);
  };
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (atEnd.current) el.scrollTop = el.scrollHeight;
    else if (rowCount > seenRows.current) setNewLines(true);
    seenRows.current = rowCount;
  }, [rowCount, content]);
  const toNewest = () => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
    atEnd.current = true;
    setNewLines(false);
  };
  return { ref, newLines, onScroll, toNewest };
}

function TranscriptionLayout() {
  const logger = useTurnLoggerInstance();
  const turns = sessionStore((s) => s.liveTurns);
  const who = useNames("Call");
  const running = captureStore((s) => s.status.running);
  const paused = captureStore((s) => s.paused);
  const failed = captureStore((s) => Boolean(s.status.error));
  const byRole = captureStore((s) => s.byRole);
  const elapsed = useElapsed();
  const [saving, setSaving] = useState(false);
  const follow = useFollowNewest(turns.length, byRole);
  const line = saving
    ? "Wrapping up…"
    : running
      ? "Listening to the conversation…"
      : paused
        ? PAUSED_TEXT
        : failed
          ? CAPTURE_STOPPED_TEXT
          : "Waiting for audio…";

  const onEnd = async () => {
    if (saving || !sessionStore.getState().liveSessionId) return;
    setSaving(true);
    try {
      await endCall(logger);
    } catch {
      setSaving(false);
    }
  };

  return (
    <div className="norvane-live-stack">
      <div className="norvane-live-header">
        <span className="norvane-chip">Transcription</span>
        <span className="norvane-live-meta">
          {who} · {elapsed} · {turns.length} turns
        </span>
      </div>
      <div className={`norvane-buddy ${saving ? "norvane-buddy--thinking" : "norvane-buddy--listening"}`}>
        <span className="norvane-buddy-dot" />
        <span className="norvane-buddy-text">{line}</span>
      </div>
      <ReconnectBanner />
      <div className="norvane-live-follow">
        <div className="norvane-live-scroll" ref={follow.ref} onScroll={follow.onScroll}>
          <div className="norvane-transcript norvane-transcript--live">
            <span className="norvane-transcript-label">Recent</span>
            {turns.length === 0 ? (
              <p className="norvane-panel-idle">Turns will appear here as people speak.</p>
            ) : (
              turns.map((t) => <Row key={t.id} turn={t} />)
            )}
          </div>
          {/* what is said now comes after the last saved row, where the eye already is */}
          {running && <HearingCard byRole={byRole} themWhenSame={false} />}
        </div>
        {follow.newLines && (
          <button type="button" className="norvane-new-lines" onClick={follow.toNewest}>
            {NEW_LINES_TEXT} ↓
          </button>
        )}
      </div>
      <div className="norvane-live-footer">
        <button type="button" className="norvane-start-btn" disabled={saving} onClick={() => void onEnd()}>
          {saving ? (
            <>
              <Spinner /> Saving…
            </>
          ) : (
            "End call"
          )}
        </button>
        {/* usable while saving: what is unsaved then is in the outbox, and setup returns at once */}
        <button type="button" className="norvane-footer-link" onClick={() => void discardCall(logger)}>
          Discard &amp; start new
        </button>
      </div>
    </div>
  );
}

function CopilotLayout() {
  const logger = useTurnLoggerInstance();
  const s = sessionStore();
  const who = useNames("Live");
  const running = captureStore((c) => c.status.running);
  const byRole = captureStore((c) => c.byRole);

  const pendingOpener = s.openerSegments.some((o) => !s.readAloudDone.includes(o.id));
  const chip =
    s.ask?.section_label || s.probePlan[s.sectionIdx]?.text || (pendingOpener ? "Open with this" : "Probe");
  const n = s.probePlan.length;
  const position = n > 0 ? ` · ${Math.min(s.sectionIdx + 1, n)}/${n}` : "";
  const status = s.buddyStatus;
  const label = s.isSuggesting && status === "thinking" ? "Reading the moment…" : (buddyLabels[status] ?? "Listening…");

  const askText = streamedOrKnown(s.streamingAsk, s.ask?.question || "");
  const askHint = s.mode !== "hold" ? s.hint || s.ask?.hint || s.ask?.delivery : null;
  const answerText = streamedOrKnown(s.streamingAnswer, s.answer?.say || "");
  const split = s.mode === "answer" || Boolean(answerText);
  const answerHint = s.mode === "answer" ? s.answer?.hint : s.hint;
  const hearingShown = running && (byRole.interviewer.interim || byRole.candidate.interim);

  return (
    <div className="norvane-live-stack norvane-live-stack--copilot">
      <div className="norvane-live-header">
        <span className="norvane-chip">{chip}</span>
        <span className="norvane-live-meta">
          {who}
          {position}
        </span>
      </div>
      <div className={`norvane-buddy norvane-buddy--${status}`}>
        <span className="norvane-buddy-dot" />
        <span className="norvane-buddy-text">{label}</span>
        {status === "holding" && s.gateReason && <span className="norvane-buddy-reason">{s.gateReason}</span>}
      </div>
      <ReconnectBanner />
      {s.nudge && (
        <div className="norvane-nudge" role="status">
          {s.nudge}
        </div>
      )}
      <div className={`norvane-panels${split ? " norvane-panels--split" : ""}`}>
        <section className="norvane-panel norvane-panel--ask">
          <span className="norvane-panel-label">Ask</span>
          {askText ? (
            <>
              <p className="norvane-panel-primary">{askText}</p>
              {askHint && <p className="norvane-panel-hint">{askHint}</p>}
            </>
          ) : s.isSuggesting ? (
            <p className="norvane-panel-loading">
              <Spinner /> Thinking…
            </p>
          ) : (
            <p className="norvane-panel-idle">I’ll stay quiet until there’s a real moment — hit Next anytime.</p>
          )}
          <div className="norvane-panel-actions">
            <button
              type="button"
              className="norvane-mini-btn"
              disabled={s.isSuggesting}
              onClick={() => void requestManualSuggestion()}
            >
              Next
            </button>
          </div>
        </section>
        {split && (
          <section className="norvane-panel norvane-panel--answer">
            <span className="norvane-panel-label">Answer</span>
            {answerText ? (
              <>
                <p className="norvane-panel-primary">{answerText}</p>
                {answerHint && <p className="norvane-panel-hint">{answerHint}</p>}
              </>
            ) : (
              <p className="norvane-panel-loading">
                <Spinner />
              </p>
            )}
          </section>
        )}
      </div>
      {s.openerSegments.length > 0 && (
        <div className="norvane-readaloud">
          <span className="norvane-transcript-label">Read aloud</span>
          {s.openerSegments.map((o) => (
            <p
              key={o.id}
              className={`norvane-readaloud-item${s.readAloudDone.includes(o.id) ? " norvane-readaloud-item--done" : ""}`}
            >
              <span className="norvane-readaloud-tag">{o.label}</span> {o.text}
            </p>
          ))}
        </div>
      )}
      {hearingShown && <HearingCard byRole={byRole} themWhenSame />}
      {s.liveTurns.length > 0 && (
        <div className="norvane-transcript">
          <span className="norvane-transcript-label">Recent</span>
          {s.liveTurns.slice(-3).map((t) => (
            <Row key={t.id} turn={t} />
          ))}
        </div>
      )}
      <button type="button" className="norvane-footer-link" onClick={() => void discardCall(logger)}>
        End &amp; start new
      </button>
    </div>
  );
}

export function LiveView() {
  const mode = sessionStore((s) => s.sessionMode);
  return mode === "copilot" ? <CopilotLayout /> : <TranscriptionLayout />;
}
