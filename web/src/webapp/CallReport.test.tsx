import { describe, expect, test } from "vitest";
import { render, screen, within } from "@testing-library/react";
import { CallReport } from "./CallReport";
import type { CallReport as Report, CallTurn } from "./api";

const turns: CallTurn[] = [
  { seq: 1, role: "interviewer", speaker: "You", text: "Tell me about the outage", start_ms: 1000, end_ms: 3000 },
  { seq: 2, role: "candidate", speaker: "Them", text: "It was a bad deploy", start_ms: 65_000, end_ms: 70_000 },
];

const empty: Report = {
  coverage: [],
  talk: { interviewer_ms: 0, candidate_ms: 0, interviewer_share: null, longest_monologue_ms: 0, longest_monologue_role: null },
  flags: [],
  candidate_questions: [],
};

const part = (name: string) => screen.getByRole("region", { name });
/** The text as read: blocks apart, white space folded. */
function flat(el: HTMLElement): string {
  const copy = el.cloneNode(true) as HTMLElement;
  copy.querySelectorAll("p, li, h3, h4, blockquote, div").forEach((b) => b.append(" "));
  return copy.textContent!.replace(/\s+/g, " ").trim();
}

describe("call report", () => {
  test("a free call: every part says it has nothing", () => {
    render(<CallReport report={empty} turns={[]} />);
    expect(flat(part("Plan"))).toBe("Plan This call had no planned questions: a free call, or a prep without a probe plan.");
    expect(flat(part("Talk time"))).toBe("Talk time No speech was timed in this call.");
    expect(flat(part("Off-limits questions"))).toBe("Off-limits questions No off-limits questions were asked.");
    expect(flat(part("The candidate’s questions"))).toBe("The candidate’s questions The candidate asked no questions.");
  });

  test("the plan ticked off by section, with the turn, the matched words and the answer", () => {
    render(
      <CallReport
        turns={turns}
        report={{
          ...empty,
          coverage: [
            { section_id: "s1", section_label: "Incidents", question: "Tell me about the outage", asked: true, turn_seq: 1, matched: ["outage"], answer_excerpt: "It was a bad deploy" },
            { section_id: "s1", section_label: "Incidents", question: "What changed after?", asked: false, turn_seq: null, matched: [], answer_excerpt: null },
            { section_id: "s2", section_label: "Team", question: "Who did you call?", asked: true, turn_seq: null, matched: [], answer_excerpt: null },
          ],
        }}
      />,
    );
    const plan = part("Plan");
    expect(within(plan).getByText("2 of 3 planned questions asked.")).toBeTruthy();
    expect(within(plan).getAllByRole("heading", { level: 4 }).map(flat)).toEqual(["Incidents", "Team"]);
    expect(within(plan).getAllByRole("listitem").map(flat)).toEqual([
      "Asked: Tell me about the outage Turn 1 · 0:01 · matched “outage” Answer: It was a bad deploy",
      "Not asked: What changed after? Not asked",
      "Asked: Who did you call? Asked",
    ]);
    expect(within(plan).getByRole("link").getAttribute("href")).toBe("#turn-1");
  });

  test.each([
    [0.375, "You 38% · 0:09", "Them 62% · 0:15"],
    [1, "You 100% · 0:09", "Them 0% · 0:15"],
  ])("talk time with an interviewer share of %s: whole percentages that add up", (share, you, them) => {
    render(
      <CallReport
        turns={turns}
        report={{ ...empty, talk: { interviewer_ms: 9000, candidate_ms: 15_000, interviewer_share: share, longest_monologue_ms: 72_000, longest_monologue_role: "candidate" } }}
      />,
    );
    expect(within(part("Talk time")).getAllByRole("listitem").map(flat)).toEqual([you, them]);
    expect(within(part("Talk time")).getByText("Longest stretch without a break: Them, 1:12")).toBeTruthy();
  });

  test("off-limits flags and the candidate's questions, with the note used or none", () => {
    render(
      <CallReport
        turns={turns}
        report={{
          ...empty,
          flags: [
            { turn_seq: 1, topic: "children_family", text: "Children are off-limits" },
            { turn_seq: 7, topic: "age", text: "Age is off-limits" },
          ],
          candidate_questions: [
            { turn_seq: 2, text: "What are the benefits?", note_topic: "Benefits" },
            { turn_seq: 9, text: "Is there on-call?", note_topic: null },
          ],
        }}
      />,
    );
    expect(within(part("Off-limits questions")).getAllByRole("listitem").map(flat)).toEqual([
      "Children family · Turn 1 · 0:01 “Tell me about the outage” Children are off-limits",
      "Age · Turn 7 Age is off-limits",
    ]);
    expect(within(part("The candidate’s questions")).getAllByRole("listitem").map(flat)).toEqual([
      "What are the benefits? Turn 2 · 1:05 · Note used: Benefits",
      // a turn the transcript does not hold is still named
      "Is there on-call? Turn 9 · No note",
    ]);
  });
});
