import { useEffect, useState, type FormEvent } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { clockTime, failureText, listCalls, type CallSummary } from "./api";
import { Notice, usePageTitle } from "./WebApp";

const PAGE_SIZE = 25;

export const callDate = (ms: number) =>
  new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });

export function CallsPage() {
  usePageTitle("Calls");
  const [params, setParams] = useSearchParams();
  const q = params.get("q") ?? "";
  const page = Math.max(1, Number(params.get("page")) || 1);
  const [draft, setDraft] = useState(q);
  const [result, setResult] = useState<{ calls: CallSummary[]; total: number } | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    let gone = false;
    setError("");
    listCalls(q, page, PAGE_SIZE)
      .then((r) => !gone && setResult(r))
      .catch((e) => !gone && setError(failureText(e)));
    return () => {
      gone = true;
    };
  }, [q, page]);

  const onSearch = (e: FormEvent) => {
    e.preventDefault();
    setParams(draft.trim() ? { q: draft.trim() } : {});
  };
  const goTo = (n: number) => setParams({ ...(q ? { q } : {}), page: String(n) });
  const pages = result ? Math.max(1, Math.ceil(result.total / PAGE_SIZE)) : 1;

  return (
    <section aria-labelledby="calls-title">
      <h1 id="calls-title" className="mb-4 text-2xl font-semibold">
        Calls
      </h1>
      <form role="search" onSubmit={onSearch} className="mb-4 flex gap-2">
        <label htmlFor="call-search" className="sr-only">
          Search calls
        </label>
        <input
          id="call-search"
          type="search"
          className="field"
          placeholder="Candidate, company, title or words said"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          maxLength={200}
        />
        <button type="submit" className="btn btn-primary">
          Search
        </button>
      </form>
      <Notice kind="error">{error}</Notice>
      {result === null ? (
        <p className="text-muted">Loading…</p>
      ) : result.calls.length === 0 ? (
        <p className="text-muted">{q ? `No calls match “${q}”.` : "No calls yet. Calls you end in the panel are saved here."}</p>
      ) : (
        <>
          <p className="mb-2 text-sm text-muted" role="status">
            {result.total} {result.total === 1 ? "call" : "calls"}
            {q ? ` matching “${q}”` : ""}
          </p>
          <div className="overflow-x-auto">
            <table className="w-full border-collapse text-left">
              <thead>
                <tr className="border-b border-line">
                  <th scope="col" className="py-2 pr-3">Call</th>
                  <th scope="col" className="py-2 pr-3">Date</th>
                  <th scope="col" className="py-2 pr-3">Candidate</th>
                  <th scope="col" className="py-2 pr-3">Company</th>
                  <th scope="col" className="py-2 pr-3 text-right">Length</th>
                  <th scope="col" className="py-2 text-right">Turns</th>
                </tr>
              </thead>
              <tbody>
                {result.calls.map((c) => (
                  <tr key={c.id} className="border-b border-line">
                    <td className="py-2 pr-3">
                      <Link to={`/app/calls/${c.id}`} className="font-semibold underline underline-offset-2">
                        {c.title}
                      </Link>
                      {c.open && <span className="ml-2 text-sm text-muted">(in progress)</span>}
                    </td>
                    <td className="py-2 pr-3 whitespace-nowrap">{callDate(c.started_at_ms)}</td>
                    <td className="py-2 pr-3">{c.candidate_name ?? "—"}</td>
                    <td className="py-2 pr-3">{c.company_name ?? "—"}</td>
                    <td className="py-2 pr-3 text-right tabular-nums">{clockTime(c.duration_ms)}</td>
                    <td className="py-2 text-right tabular-nums">{c.turn_count}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {pages > 1 && (
            <nav aria-label="Pages" className="mt-4 flex items-center gap-3">
              <button type="button" className="btn" disabled={page <= 1} onClick={() => goTo(page - 1)}>
                Newer
              </button>
              <span>
                Page {page} of {pages}
              </span>
              <button type="button" className="btn" disabled={page >= pages} onClick={() => goTo(page + 1)}>
                Older
              </button>
            </nav>
          )}
        </>
      )}
    </section>
  );
}
