import { useEffect, useRef, useState } from "react";

const THRESHOLDS = [0.12, 0.3, 0.5, 0.68, 0.85];
const HEIGHTS = [5, 7, 9, 11, 13];

// A peak stays up this long, then falls at this rate: words and the gaps between them read as one
// steady bar instead of flickering with every level line.
export const LEVEL_HOLD_MS = 350;
export const LEVEL_FALL_PER_S = 1.5;
const TICK_MS = 60;

export interface Steady {
  value: number;
  heldUntil: number;
  at: number;
}

export const silent: Steady = { value: 0, heldUntil: 0, at: 0 };

/** The shown level at `now` after the latest raw one: rises at once, holds, then falls slowly. */
export function steadyLevel(s: Steady, raw: number, now: number): Steady {
  if (raw >= s.value) return { value: raw, heldUntil: now + LEVEL_HOLD_MS, at: now };
  const from = Math.max(s.at, s.heldUntil);
  const fallen = now > from ? s.value - (LEVEL_FALL_PER_S * (now - from)) / 1000 : s.value;
  return { value: Math.max(raw, fallen), heldUntil: s.heldUntil, at: now };
}

/** `raw` as the meter shows it, updated on every raw change and a few times a second. */
export function useSteadyLevel(raw: number): number {
  const state = useRef<Steady>(silent);
  const latest = useRef(raw);
  const [shown, setShown] = useState(0);
  latest.current = raw;
  useEffect(() => {
    const tick = () => {
      state.current = steadyLevel(state.current, latest.current, Date.now());
      setShown(state.current.value);
    };
    tick();
    const timer = setInterval(tick, TICK_MS);
    return () => clearInterval(timer);
  }, [raw]);
  return shown;
}

export function LevelMeter({ level, active = true, label }: { level: number; active?: boolean; label?: string }) {
  return (
    <span className={`norvane-level${active ? "" : " norvane-level--inactive"}`} aria-hidden="true">
      {label && <span className="norvane-level-label">{label}</span>}
      {THRESHOLDS.map((t, i) => (
        <span
          key={t}
          className={`norvane-level-bar${level >= t ? " norvane-level-bar--lit" : ""}`}
          style={{ height: HEIGHTS[i] }}
        />
      ))}
    </span>
  );
}

/** A meter that holds its peaks. */
export function SteadyMeter({ level, label }: { level: number; label?: string }) {
  return <LevelMeter level={useSteadyLevel(level)} label={label} />;
}
