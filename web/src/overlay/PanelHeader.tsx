import { useEffect } from "react";
import { toast } from "sonner";
import { Eye, EyeOff, LogOut, Mic, MicOff, RefreshCw, X } from "lucide-react";
import { canHideFromScreenShare, isDesktopApp } from "../native/bridge";
import { applyStealth, checkForUpdates, quitApp } from "../native/panel";
import { captureStore } from "../stores/capture";
import { roleFamilyLabel, sessionStore } from "../stores/session";
import { BrandMark } from "./BrandMark";
import { SteadyMeter } from "./LevelMeter";

export const NO_HIDING_TEXT =
  "Screen-share hiding isn’t available on this desktop — the panel is visible in screen shares.";

const TOGGLE_TITLES = {
  mic: { running: "Pause microphone", idle: "Start microphone" },
  system: { running: "Pause meeting audio", idle: "Start meeting audio" },
  both: { running: "Pause both sides (you + meeting audio)", idle: "Resume both sides (you + meeting audio)" },
} as const;

export interface PanelHeaderProps {
  /** "both" for a call's dual capture, which pauses and resumes as a whole. */
  source?: keyof typeof TOGGLE_TITLES;
  label?: string;
  /** Offered by the shell while a user is signed in and no call is open. */
  onSignOut?: () => void;
}

export function PanelHeader({ source = "mic", label, onSignOut }: PanelHeaderProps) {
  const sessionId = sessionStore((s) => s.sessionId);
  const sessionRole = sessionStore((s) => s.sessionRole);
  const stealthHidden = sessionStore((s) => s.stealthHidden);
  const running = captureStore((s) => s.status.running);
  const audioLevel = captureStore((s) => s.audioLevel);
  const sideLevels = captureStore((s) => s.sideLevels);
  const canHide = canHideFromScreenShare();

  useEffect(() => {
    void applyStealth(stealthHidden);
  }, [stealthHidden]);

  useEffect(() => {
    if (sessionId) void captureStore.getState().refresh().catch(() => undefined);
  }, [sessionId]);

  const onStealth = () => {
    if (!canHide) {
      // this desktop cannot keep the panel out of a capture; never claim otherwise
      toast(NO_HIDING_TEXT);
      return;
    }
    const next = !stealthHidden;
    sessionStore.getState().setStealthHidden(next);
    toast(next ? "Hidden from screen share" : "Visible in screen share");
  };

  const shownHidden = canHide && stealthHidden;
  const stealthTitle = !canHide
    ? NO_HIDING_TEXT
    : stealthHidden
      ? "Stealth ON — hidden from screen share. Click to show."
      : "Stealth OFF — visible in screen share. Click to hide.";
  const toggleTitle = TOGGLE_TITLES[source][running ? "running" : "idle"];

  return (
    <header className="norvane-chrome">
      <div className="norvane-chrome-drag" data-norvane-drag-region="">
        <BrandMark />
        {sessionId ? (
          <>
            <span className={`norvane-status${running ? " norvane-status--live" : ""}`}>
              <span className="norvane-status-dot" />
              {running ? "Listening" : "Paused"}
            </span>
            {sessionRole && <span className="norvane-role-label">{roleFamilyLabel(sessionRole)}</span>}
          </>
        ) : (
          <span className="norvane-header-label">{label ?? "Ready"}</span>
        )}
      </div>
      {sessionId &&
        running &&
        (sideLevels ? (
          <span className="norvane-levels">
            <SteadyMeter label="You" level={sideLevels.interviewer} />
            <SteadyMeter label="Them" level={sideLevels.candidate} />
          </span>
        ) : (
          // a desktop program without levels per side: one meter for both
          <SteadyMeter level={audioLevel} />
        ))}
      {sessionId && (
        <button
          type="button"
          className={`norvane-icon-btn${running ? " norvane-icon-btn--active" : ""}`}
          title={toggleTitle}
          aria-label={toggleTitle}
          onClick={() => void captureStore.getState().toggle()}
        >
          {running ? <Mic /> : <MicOff />}
        </button>
      )}
      {isDesktopApp() && (
        <button
          type="button"
          className="norvane-icon-btn"
          title="Check for updates"
          aria-label="Check for updates"
          onClick={() => void checkForUpdates({ silent: false })}
        >
          <RefreshCw />
        </button>
      )}
      <button
        type="button"
        className={`norvane-icon-btn${shownHidden ? " norvane-icon-btn--active" : ""}`}
        title={stealthTitle}
        aria-label="Toggle screen-share stealth"
        onClick={onStealth}
      >
        {shownHidden ? <EyeOff /> : <Eye />}
      </button>
      {onSignOut && (
        <button type="button" className="norvane-icon-btn" title="Sign out" aria-label="Sign out" onClick={onSignOut}>
          <LogOut />
        </button>
      )}
      <button
        type="button"
        className="norvane-icon-btn norvane-icon-btn--quit"
        title="Quit Norvane"
        aria-label="Quit Norvane"
        onClick={() => void quitApp()}
      >
        <X />
      </button>
    </header>
  );
}
