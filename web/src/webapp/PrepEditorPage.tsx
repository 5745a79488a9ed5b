import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import {
  MAX_ANSWER_NOTES,
  MAX_NOTE_SAY,
  MAX_NOTE_TOPIC,
  createPreps,
  failureText,
  getPrep,
  updatePrep,
  type AnswerNote,
  type Prep,
  type ProbeSection,
} from "./api";
import { Notice, usePageTitle } from "./WebApp";

const STATUSES = ["ready", "draft"];

function emptyPrep(): Prep {
  return {
    candidate_name: "",
    role_family: null,
    company_name: null,
    stage: null,
    prep_status: "ready",
    opener_segments: [],
    probe_plan: [],
    copilot: false,
    answers: [],
  };
}

/** What is sent: blank optional fields as null, blank questions left out. */
function cleaned(p: Prep): Prep {
  const opt = (v: string | null) => (v && v.trim() ? v.trim() : null);
  return {
    ...p,
    candidate_name: p.candidate_name.trim(),
    role_family: opt(p.role_family),
    company_name: opt(p.company_name),
    stage: opt(p.stage),
    opener_segments: p.opener_segments.filter((s) => s.text.trim()),
    probe_plan: p.probe_plan
      .filter((s) => s.text.trim())
      .map((s) => ({ ...s, questions: s.questions.filter((q) => q.question.trim()) })),
    copilot: Boolean(p.copilot),
    answers: (p.answers ?? [])
      .map((a) => ({ topic: a.topic.trim(), say: a.say.trim() }))
      .filter((a) => a.topic || a.say),
  };
}

function TextField(props: { id: string; label: string; value: string | null; onChange: (v: string) => void; required?: boolean; multiline?: boolean; maxLength?: number }) {
  const common = {
    id: props.id,
    className: "field",
    value: props.value ?? "",
    required: props.required,
    maxLength: props.maxLength,
    onChange: (e: { target: { value: string } }) => props.onChange(e.target.value),
  };
  return (
    <div>
      <label htmlFor={props.id} className="label">
        {props.label}
        {props.required ? " (required)" : ""}
      </label>
      {props.multiline ? <textarea rows={3} {...common} /> : <input {...common} />}
    </div>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="space-y-3 rounded border border-line p-4">
      <legend className="px-1 text-lg font-semibold">{title}</legend>
      {children}
    </fieldset>
  );
}

export function PrepEditorPage() {
  const { id } = useParams();
  usePageTitle(id ? "Edit prep" : "New prep");
  const navigate = useNavigate();
  const [prep, setPrep] = useState<Prep | null>(id ? null : emptyPrep());
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (id) getPrep(id).then(setPrep).catch((e) => setError(failureText(e)));
  }, [id]);

  if (!prep) {
    return error ? <Notice kind="error">{error}</Notice> : <p className="text-muted">Loading…</p>;
  }
  const set = (patch: Partial<Prep>) => setPrep({ ...prep, ...patch });
  const setSection = (i: number, s: ProbeSection) =>
    set({ probe_plan: prep.probe_plan.map((x, k) => (k === i ? s : x)) });
  const answers = prep.answers ?? [];
  const setNote = (i: number, patch: Partial<AnswerNote>) =>
    set({ answers: answers.map((x, k) => (k === i ? { ...x, ...patch } : x)) });

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      if (id) await updatePrep(id, cleaned(prep));
      else await createPreps(cleaned(prep));
      navigate("/app/preps");
    } catch (err) {
      setError(failureText(err));
      setBusy(false);
    }
  };

  return (
    <form onSubmit={onSubmit} className="space-y-5" aria-labelledby="prep-title">
      <h1 id="prep-title" className="text-2xl font-semibold">
        {id ? `Edit prep: ${prep.candidate_name}` : "New prep"}
      </h1>
      <Notice kind="error">{error}</Notice>
      <Group title="Candidate">
        <TextField id="candidate_name" label="Candidate name" required value={prep.candidate_name} onChange={(v) => set({ candidate_name: v })} />
        <div className="grid gap-3 sm:grid-cols-2">
          <TextField id="role_family" label="Role family" value={prep.role_family} onChange={(v) => set({ role_family: v })} />
          <TextField id="company_name" label="Company" value={prep.company_name} onChange={(v) => set({ company_name: v })} />
          <TextField id="stage" label="Stage" value={prep.stage} onChange={(v) => set({ stage: v })} />
          <div>
            <label htmlFor="prep_status" className="label">
              Status
            </label>
            <select id="prep_status" className="field" value={prep.prep_status} onChange={(e) => set({ prep_status: e.target.value })}>
              {[...new Set([...STATUSES, prep.prep_status])].map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </div>
        </div>
      </Group>

      <Group title="Opener segments">
        <p className="text-sm text-muted">Lines you read aloud at the start; the panel ticks each one off as you say it.</p>
        {prep.opener_segments.map((s, i) => (
          <div key={i} className="space-y-2 rounded border border-line p-3">
            <TextField id={`opener-${i}-label`} label={`Segment ${i + 1} label`} value={s.label} onChange={(v) => set({ opener_segments: prep.opener_segments.map((x, k) => (k === i ? { ...x, label: v } : x)) })} />
            <TextField id={`opener-${i}-text`} label={`Segment ${i + 1} text`} multiline value={s.text} onChange={(v) => set({ opener_segments: prep.opener_segments.map((x, k) => (k === i ? { ...x, text: v } : x)) })} />
            <button type="button" className="btn btn-danger" onClick={() => set({ opener_segments: prep.opener_segments.filter((_, k) => k !== i) })}>
              Remove segment {i + 1}
            </button>
          </div>
        ))}
        <button type="button" className="btn" onClick={() => set({ opener_segments: [...prep.opener_segments, { label: "Opener", text: "" }] })}>
          Add opener segment
        </button>
      </Group>

      <Group title="Probe plan">
        <p className="text-sm text-muted">Sections of the interview, each with the questions the copilot suggests in turn.</p>
        {prep.probe_plan.map((s, i) => (
          <div key={i} className="space-y-2 rounded border border-line p-3">
            <TextField id={`section-${i}`} label={`Section ${i + 1}`} value={s.text} onChange={(v) => setSection(i, { ...s, text: v })} />
            {s.questions.map((q, k) => {
              const setQ = (patch: Partial<typeof q>) =>
                setSection(i, { ...s, questions: s.questions.map((x, n) => (n === k ? { ...x, ...patch } : x)) });
              return (
                <div key={k} className="ml-4 space-y-2 border-l-2 border-line pl-3">
                  <TextField id={`q-${i}-${k}`} label={`Question ${k + 1}`} value={q.question} onChange={(v) => setQ({ question: v })} />
                  <div className="grid gap-2 sm:grid-cols-2">
                    <TextField id={`q-${i}-${k}-intent`} label="Intent" value={q.intent} onChange={(v) => setQ({ intent: v })} />
                    <TextField id={`q-${i}-${k}-hint`} label="Hint" value={q.hint} onChange={(v) => setQ({ hint: v })} />
                  </div>
                  <button type="button" className="btn btn-danger" onClick={() => setSection(i, { ...s, questions: s.questions.filter((_, n) => n !== k) })}>
                    Remove question {k + 1}
                  </button>
                </div>
              );
            })}
            <div className="flex flex-wrap gap-2">
              <button type="button" className="btn" onClick={() => setSection(i, { ...s, questions: [...s.questions, { question: "", intent: "", hint: "" }] })}>
                Add question to section {i + 1}
              </button>
              <button type="button" className="btn btn-danger" onClick={() => set({ probe_plan: prep.probe_plan.filter((_, k) => k !== i) })}>
                Remove section {i + 1}
              </button>
            </div>
          </div>
        ))}
        <button type="button" className="btn" onClick={() => set({ probe_plan: [...prep.probe_plan, { text: "", questions: [{ question: "", intent: "", hint: "" }] }] })}>
          Add section
        </button>
      </Group>

      <Group title="Copilot">
        <div className="flex items-start gap-3">
          <input
            id="copilot"
            type="checkbox"
            role="switch"
            className="switch mt-0.5"
            checked={Boolean(prep.copilot)}
            aria-describedby="copilot-help"
            onChange={(e) => set({ copilot: e.target.checked })}
          />
          <div>
            <label htmlFor="copilot" className="font-medium">
              Copilot in calls on this prep
            </label>
            <p id="copilot-help" className="text-sm text-muted">
              The panel suggests questions, warns about off-limits questions and answers candidates’ questions from your notes.
            </p>
          </div>
        </div>
      </Group>

      <Group title="Answer notes">
        <p className="text-sm text-muted">
          What the copilot may say, word for word, when the candidate asks about a topic. It answers from these notes only.
        </p>
        {answers.length === 0 && <p className="text-sm text-muted">No notes yet.</p>}
        {answers.map((a, i) => (
          <div key={i} className="space-y-2 rounded border border-line p-3">
            <TextField id={`note-${i}-topic`} label={`Note ${i + 1} topic`} maxLength={MAX_NOTE_TOPIC} value={a.topic} onChange={(v) => setNote(i, { topic: v })} />
            <TextField id={`note-${i}-say`} label={`Note ${i + 1}: what to say`} multiline maxLength={MAX_NOTE_SAY} value={a.say} onChange={(v) => setNote(i, { say: v })} />
            <button type="button" className="btn btn-danger" onClick={() => set({ answers: answers.filter((_, k) => k !== i) })}>
              Remove note {i + 1}
            </button>
          </div>
        ))}
        <button type="button" className="btn" disabled={answers.length >= MAX_ANSWER_NOTES} onClick={() => set({ answers: [...answers, { topic: "", say: "" }] })}>
          Add answer note
        </button>
        {answers.length >= MAX_ANSWER_NOTES && <p className="text-sm text-muted">A prep holds at most {MAX_ANSWER_NOTES} notes.</p>}
      </Group>

      <div className="flex gap-3">
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? "Saving…" : "Save prep"}
        </button>
        <Link to="/app/preps" className="btn">
          Cancel
        </Link>
      </div>
    </form>
  );
}
