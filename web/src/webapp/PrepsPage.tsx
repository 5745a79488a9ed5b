import { useCallback, useEffect, useState, type ChangeEvent } from "react";
import { Link } from "react-router-dom";
import { createPreps, deletePrep, failureText, listPreps, type Prep } from "./api";
import { Notice, usePageTitle } from "./WebApp";

export function PrepsPage() {
  usePageTitle("Preps");
  const [preps, setPreps] = useState<Prep[] | null>(null);
  const [error, setError] = useState("");
  const [done, setDone] = useState("");

  const load = useCallback(() => {
    listPreps()
      .then((r) => setPreps(r.sessions))
      .catch((e) => setError(failureText(e)));
  }, []);
  useEffect(load, [load]);

  const onImport = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    setError("");
    setDone("");
    try {
      let body: unknown;
      try {
        body = JSON.parse(await file.text());
      } catch {
        throw new Error(`${file.name} is not a JSON file`);
      }
      const { ids } = await createPreps(body);
      setDone(`Imported ${ids.length} ${ids.length === 1 ? "prep" : "preps"} from ${file.name}.`);
      load();
    } catch (err) {
      setError(failureText(err));
    }
  };

  const onDelete = async (p: Prep) => {
    if (!p.id || !window.confirm(`Delete the prep for ${p.candidate_name}? Its calls are kept.`)) return;
    setError("");
    setDone("");
    try {
      await deletePrep(p.id);
      setDone(`Deleted the prep for ${p.candidate_name}.`);
      load();
    } catch (err) {
      setError(failureText(err));
    }
  };

  return (
    <section aria-labelledby="preps-title">
      <div className="mb-4 flex flex-wrap items-center gap-3">
        <h1 id="preps-title" className="mr-auto text-2xl font-semibold">
          Preps
        </h1>
        <Link to="/app/preps/new" className="btn btn-primary">
          New prep
        </Link>
        <label className="btn">
          Import JSON file
          <input type="file" accept="application/json,.json" className="sr-only" onChange={onImport} />
        </label>
      </div>
      <Notice kind="error">{error}</Notice>
      <Notice kind="ok">{done}</Notice>
      {preps === null ? (
        <p className="text-muted">Loading…</p>
      ) : preps.length === 0 ? (
        <p className="text-muted">No preps yet. Create one, or import a JSON file.</p>
      ) : (
        <ul className="divide-y divide-line rounded border border-line">
          {preps.map((p) => (
            <li key={p.id} className="flex flex-wrap items-center gap-3 px-4 py-3">
              <div className="mr-auto">
                <Link to={`/app/preps/${p.id}`} className="font-semibold underline-offset-2 hover:underline">
                  {p.candidate_name}
                </Link>
                {p.copilot && <span className="ml-2 rounded-full border border-line px-2 py-0.5 text-xs font-medium">Copilot</span>}
                <p className="text-sm text-muted">
                  {[p.role_family, p.company_name, p.stage].filter(Boolean).join(" · ") || "No details"}
                  {p.prep_status !== "ready" ? ` (${p.prep_status})` : ""}
                </p>
              </div>
              <Link to={`/app/preps/${p.id}`} className="btn" aria-label={`Edit the prep for ${p.candidate_name}`}>
                Edit
              </Link>
              <button type="button" className="btn btn-danger" onClick={() => onDelete(p)} aria-label={`Delete the prep for ${p.candidate_name}`}>
                Delete
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
