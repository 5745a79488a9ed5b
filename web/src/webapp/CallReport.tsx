import type { ReactNode } from "react";
import { Circle, CircleCheck } from "lucide-react";
import { clockTime, type CallReport as Report, type CallTurn, type CoverageItem, type TalkTime } from "./api";

/** The anchor of a transcript row, so the report can point at the turn it read. */
export const turnAnchor = (seq: number) => `turn-${seq}`;


const SPEAKER = { interviewer: "You", candidate: "Them" } as const;

/** "Turn 4 · 0:31", a link to that row of the transcript. */
function TurnLink({ seq, turns }: { seq: number | null; turns: CallTurn[] }) {
  if (seq === null) return null;
  const turn = turns.find((t) => t.seq === seq);
  return (
    <a href={`#${turnAnchor(seq)}`} className="underline underline-offset-2">
      Turn {seq}
      {turn ? ` · ${clockTime(turn.start_ms)}` : ""}
    </a>
  );
}

function Part({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section aria-labelledby={id} className="space-y-2">
      <h3 id={id} className="font-semibold">
        {title}
      </h3>
      {children}
    </section>
  );
}

const quoted = (words: string[]) => words.map((w) => `“${w}”`).join(", ");

/** "children_family" reads "Children family". */
export const topicLabel = (topic: string) => {
  const words = topic.replace(/_/g, " ").trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
};

/** The plan's questions by section, in plan order, each ticked when it was asked. */
function Coverage({ items, turns }: { items: CoverageItem[]; turns: CallTurn[] }) {
  if (items.length === 0) {
    return <p className="text-muted">This call had no planned questions: a free call, or a prep without a probe plan.</p>;
  }
  const sections: { label: string; items: CoverageItem[] }[] = [];
  for (const item of items) {
    const last = sections[sections.length - 1];
    if (last && last.label === item.section_label) last.items.push(item);
    else sections.push({ label: item.section_label, items: [item] });
  }
  const asked = items.filter((i) => i.asked).length;
  return (
    <>
      <p>
        {asked} of {items.length} planned {items.length === 1 ? "question" : "questions"} asked.
      </p>
      {sections.map((s, k) => (
        <div key={k}>
          <h4 className="mb-1 text-sm font-semibold text-muted">{s.label}</h4>
          <ul className="divide-y divide-line rounded border border-line">
            {s.items.map((q, i) => (
              <li key={i} className="flex gap-3 px-3 py-2">
                {q.asked ? (
                  <CircleCheck aria-hidden className="mt-0.5 size-5 flex-none text-accent" />
                ) : (
                  <Circle aria-hidden className="mt-0.5 size-5 flex-none text-muted" />
                )}
                <div className="min-w-0 space-y-1">
                  <p>
                    <span className="sr-only">{q.asked ? "Asked: " : "Not asked: "}</span>
                    {q.question}
                  </p>
                  <p className="text-sm text-muted">
                    {q.asked ? (
                      <>
                        {q.turn_seq === null ? "Asked" : <TurnLink seq={q.turn_seq} turns={turns} />}
                        {q.matched.length > 0 && ` · matched ${quoted(q.matched)}`}
                      </>
                    ) : (
                      "Not asked"
                    )}
                  </p>
                  {q.answer_excerpt && (
                    <blockquote className="border-l-2 border-line pl-3 text-sm">
                      <span className="font-medium">Answer: </span>
                      {q.answer_excerpt}
                    </blockquote>
                  )}
                </div>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </>
  );
}

/** Who spoke how much: a bar of the two shares, with the figures as text beside it. */
function Talk({ talk }: { talk: TalkTime }) {
  const share = talk.interviewer_share;
  if (share === null) return <p className="text-muted">No speech was timed in this call.</p>;
  // whole percentages that add up to 100
  const you = Math.round(share * 100);
  const sides = [
    { who: SPEAKER.interviewer, ms: talk.interviewer_ms, percent: you, swatch: "bg-ink" },
    { who: SPEAKER.candidate, ms: talk.candidate_ms, percent: 100 - you, swatch: "bg-accent" },
  ];
  return (
    <>
      <div aria-hidden className="flex h-4 overflow-hidden rounded-full border border-line">
        {sides.map((s) => (
          <div key={s.who} className={s.swatch} style={{ width: `${s.percent}%` }} />
        ))}
      </div>
      <ul className="flex flex-wrap gap-x-6 gap-y-1">
        {sides.map((s) => (
          <li key={s.who} className="flex items-center gap-2">
            <span aria-hidden className={`inline-block size-3 rounded-sm ${s.swatch}`} />
            <span>
              <span className="font-semibold">{s.who}</span> {s.percent}% · {clockTime(s.ms)}
            </span>
          </li>
        ))}
      </ul>
      {talk.longest_monologue_role && (
        <p className="text-sm text-muted">
          Longest stretch without a break: {SPEAKER[talk.longest_monologue_role]}, {clockTime(talk.longest_monologue_ms)}
        </p>
      )}
    </>
  );
}

/** What the server read from the call, each part with its own empty state. */
export function CallReport({ report, turns }: { report: Report; turns: CallTurn[] }) {
  return (
    <div className="space-y-6">
      <Part id="report-plan" title="Plan">
        <Coverage items={report.coverage} turns={turns} />
      </Part>
      <Part id="report-talk" title="Talk time">
        <Talk talk={report.talk} />
      </Part>
      <Part id="report-flags" title="Off-limits questions">
        {report.flags.length === 0 ? (
          <p className="text-muted">No off-limits questions were asked.</p>
        ) : (
          <ul className="space-y-2">
            {report.flags.map((f, i) => {
              const asked = turns.find((t) => t.seq === f.turn_seq);
              return (
                <li key={i} className="space-y-1 rounded border border-danger px-3 py-2">
                  <p className="text-sm">
                    <span className="font-semibold text-danger">{topicLabel(f.topic)}</span> · <TurnLink seq={f.turn_seq} turns={turns} />
                  </p>
                  {asked && <p>“{asked.text}”</p>}
                  <p className="text-sm">{f.text}</p>
                </li>
              );
            })}
          </ul>
        )}
      </Part>
      <Part id="report-questions" title="The candidate’s questions">
        {report.candidate_questions.length === 0 ? (
          <p className="text-muted">The candidate asked no questions.</p>
        ) : (
          <ul className="divide-y divide-line rounded border border-line">
            {report.candidate_questions.map((q, i) => (
              <li key={i} className="space-y-1 px-3 py-2">
                <p>{q.text}</p>
                <p className="text-sm text-muted">
                  <TurnLink seq={q.turn_seq} turns={turns} /> ·{" "}
                  {q.note_topic ? (
                    <>
                      Note used: <span className="font-medium text-ink">{q.note_topic}</span>
                    </>
                  ) : (
                    "No note"
                  )}
                </p>
              </li>
            ))}
          </ul>
        )}
      </Part>
    </div>
  );
}
