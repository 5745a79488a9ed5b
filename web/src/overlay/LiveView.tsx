import { sessionStore } from "../stores/session";

export function LiveView() {
  const turns = sessionStore((s) => s.liveTurns);
  return (
    <div className="norvane-live">
      {turns.slice(-6).map((t) => (
        <p key={t.id}>{t.text}</p>
      ))}
    </div>
  );
}
