import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import {
  EXPORT_FORMATS,
  clockTime,
  deleteCall,
  exportUrl,
  failureText,
  getCall,
  getCallReport,
  renameCall,
  type Call,
  type CallReport as Report,
} from "./api";
import { callDate } from "./CallsPage";
import { CallReport, turnAnchor } from "./CallReport";
import { Notice, usePageTitle } from "./WebApp";

export function CallPage() {
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const [call, setCall] = useState<Call | null>(null);
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const [title, setTitle] = useState("");
  const [report, setReport] = useState<Report | null>(null);
  const [reportError, setReportError] = useState("");
  usePageTitle(call?.title ?? "Call");

  useEffect(() => {
    getCall(id)
      .then((c) => {
        setCall(c);
        setTitle(c.custom_title ?? "");
      })
      .catch((e) => setError(failureText(e)));
    // the report is read on its own: the transcript shows even when it cannot be had
    getCallReport(id)
      .then(setReport)
      .catch((e) => setReportError(failureText(e)));
  }, [id]);

  if (!call) {
    return error ? (
      <>
        <Notice kind="error">{error}</Notice>
        <Link to="/app/calls" className="underline">
          Back to calls
        </Link>
      </>
    ) : (
      <p className="text-muted">Loading…</p>
    );
  }

  const onRename = async (e: FormEvent) => {
    e.preventDefault();
    setError("");
    setDone("");
    try {
      const s = await renameCall(id, title.trim() || null);
      setCall({ ...call, ...s });
      setDone(s.custom_title ? `Renamed to “${s.title}”.` : "The title is the prep’s again.");
    } catch (err) {
      setError(failureText(err));
    }
  };
  const onDelete = async () => {
    if (!window.confirm(`Delete “${call.title}” and its transcript? This cannot be undone.`)) return;
    try {
      await deleteCall(id);
      navigate("/app/calls");
    } catch (err) {
      setError(failureText(err));
    }
  };

  const details = [callDate(call.started_at_ms), call.candidate_name, call.company_name, call.role_family].filter(Boolean);
  return (
    <article aria-labelledby="call-title">
      <p className="mb-2">
        <Link to="/app/calls" className="underline">
          ← All calls
        </Link>
      </p>
      <h1 id="call-title" className="text-2xl font-semibold">
        {call.title}
      </h1>
      <p className="mt-1 text-muted">
        {details.join(" · ")} · {clockTime(call.duration_ms)} · {call.turn_count} {call.turn_count === 1 ? "turn" : "turns"}
      </p>
      <Notice kind="error">{error}</Notice>
      <Notice kind="ok">{done}</Notice>

      <div className="my-5 grid gap-4 sm:grid-cols-2">
        <form onSubmit={onRename} className="flex items-end gap-2">
          <div className="grow">
            <label htmlFor="call-title-input" className="label">
              Title
            </label>
            <input id="call-title-input" className="field" maxLength={200} placeholder={call.title} value={title} onChange={(e) => setTitle(e.target.value)} />
          </div>
          <button type="submit" className="btn">
            Rename
          </button>
        </form>
        <div className="flex items-end justify-end">
          <button type="button" className="btn btn-danger" onClick={onDelete}>
            Delete call
          </button>
        </div>
      </div>

      <section aria-labelledby="report-title" className="mb-8">
        <h2 id="report-title" className="mb-3 text-lg font-semibold">
          Report
        </h2>
        {report ? (
          <CallReport report={report} turns={call.turns} />
        ) : reportError ? (
          <p className="text-muted">No report for this call: {reportError}</p>
        ) : (
          <p className="text-muted">Loading…</p>
        )}
      </section>

      <section aria-labelledby="export-title" className="mb-6">
        <h2 id="export-title" className="mb-2 text-lg font-semibold">
          Export
        </h2>
        <ul className="flex flex-wrap gap-2">
          {EXPORT_FORMATS.map((f) => (
            <li key={f.format}>
              <a className="btn" href={exportUrl(id, f.format)} download>
                {f.label}
              </a>
            </li>
          ))}
        </ul>
      </section>

      <section aria-labelledby="transcript-title">
        <h2 id="transcript-title" className="mb-2 text-lg font-semibold">
          Transcript
        </h2>
        {call.turns.length === 0 ? (
          <p className="text-muted">Nothing was said in this call.</p>
        ) : (
          <ol className="space-y-3">
            {call.turns.map((t) => (
              <li key={t.seq} id={turnAnchor(t.seq)} className={`scroll-mt-4 rounded border border-line p-3 ${t.speaker === "You" ? "" : "sm:ml-10"}`}>
                <p className="mb-1 text-sm">
                  <span className="font-semibold">{t.speaker}</span>{" "}
                  <time className="text-muted tabular-nums">{clockTime(t.start_ms)}</time>
                </p>
                <p className="whitespace-pre-wrap">{t.text}</p>
              </li>
            ))}
          </ol>
        )}
      </section>
    </article>
  );
}
