const THRESHOLDS = [0.12, 0.3, 0.5, 0.68, 0.85];
const HEIGHTS = [5, 7, 9, 11, 13];

export function LevelMeter({ level, active = true }: { level: number; active?: boolean }) {
  return (
    <span className={`norvane-level${active ? "" : " norvane-level--inactive"}`} aria-hidden="true">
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
