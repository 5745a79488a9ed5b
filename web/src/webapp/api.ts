// Requests of the web app: same origin, signed in by its HttpOnly cookie (no token in script
// reach). The server refuses a state-changing request from any other origin.
import { HttpError, responseError } from "../api/client";

export { HttpError };

export interface User {
  id: number | string;
  username?: string;
  first_name?: string | null;
}

export interface OpenerSegment {
  id?: string;
  label: string;
  text: string;
}

export interface ProbeQuestion {
  question: string;
  intent: string;
  hint: string;
}

export interface ProbeSection {
  id?: string;
  text: string;
  questions: ProbeQuestion[];
}

/** A company's own answer the copilot may say word for word when the candidate asks. */
export interface AnswerNote {
  topic: string;
  say: string;
}

export const MAX_ANSWER_NOTES = 50;
export const MAX_NOTE_TOPIC = 200;
export const MAX_NOTE_SAY = 2000;

/** A prep as the server keeps it: what the panel reads, and what an import file holds. */
export interface Prep {
  id?: string;
  candidate_name: string;
  role_family: string | null;
  company_name: string | null;
  stage: string | null;
  prep_status: string;
  opener_segments: OpenerSegment[];
  probe_plan: ProbeSection[];
  /** Live sessions on this prep run the copilot. */
  copilot?: boolean;
  answers?: AnswerNote[];
}

export interface CallSummary {
  id: string;
  title: string;
  custom_title: string | null;
  open: boolean;
  started_at_ms: number;
  duration_ms: number;
  turn_count: number;
  candidate_name: string | null;
  company_name: string | null;
  role_family: string | null;
}

export interface CallTurn {
  seq: number;
  role: string;
  speaker: "You" | "Them";
  text: string;
  start_ms: number;
  end_ms: number;
}

export interface Call extends CallSummary {
  turns: CallTurn[];
}

/** One planned question: whether it was asked, in which turn, and the words that showed it. */
export interface CoverageItem {
  section_id: string;
  section_label: string;
  question: string;
  asked: boolean;
  turn_seq: number | null;
  matched: string[];
  answer_excerpt: string | null;
}

export interface TalkTime {
  interviewer_ms: number;
  candidate_ms: number;
  interviewer_share: number | null;
  longest_monologue_ms: number;
  longest_monologue_role: "interviewer" | "candidate" | null;
}

export interface OffLimitsFlag {
  turn_seq: number;
  topic: string;
  text: string;
}

export interface CandidateQuestion {
  turn_seq: number;
  text: string;
  note_topic: string | null;
}

/** What the server read from a call: the plan's coverage, talk time, cues and questions. */
export interface CallReport {
  coverage: CoverageItem[];
  talk: TalkTime;
  flags: OffLimitsFlag[];
  candidate_questions: CandidateQuestion[];
}

export const EXPORT_FORMATS = [
  { format: "markdown", label: "Markdown" },
  { format: "text", label: "Plain text" },
  { format: "vtt", label: "WebVTT" },
  { format: "srt", label: "SRT" },
  { format: "json", label: "JSON" },
] as const;

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(path, {
    method,
    credentials: "same-origin",
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw await responseError(res);
  return (await res.json()) as T;
}

export const authStatus = () => request<{ mode: string }>("GET", "/auth/status");
export const me = () => request<User>("GET", "/auth/me");
export const signIn = (username: string, password: string) =>
  request<{ user: User }>("POST", "/auth/web/login", { username, password });
export const signOut = () => request<unknown>("POST", "/auth/web/logout");

export const listPreps = () =>
  request<{ sessions: Prep[]; total: number }>("GET", "/preps?page=1&page_size=100");
export const getPrep = (id: string) => request<Prep>("GET", `/preps/${encodeURIComponent(id)}`);
export const createPreps = (body: unknown) => request<{ ids: string[] }>("POST", "/preps", body);
export const updatePrep = (id: string, prep: Prep) =>
  request<Prep>("PUT", `/preps/${encodeURIComponent(id)}`, prep);
export const deletePrep = (id: string) => request<unknown>("DELETE", `/preps/${encodeURIComponent(id)}`);

export const listCalls = (q: string, page: number, pageSize: number) =>
  request<{ calls: CallSummary[]; total: number }>(
    "GET",
    `/calls?${new URLSearchParams({ q, page: String(page), page_size: String(pageSize) })}`,
  );
export const getCall = (id: string) => request<Call>("GET", `/calls/${encodeURIComponent(id)}`);
export const getCallReport = (id: string) =>
  request<CallReport>("GET", `/live/${encodeURIComponent(id)}/report`);
export const renameCall = (id: string, title: string | null) =>
  request<CallSummary>("PATCH", `/calls/${encodeURIComponent(id)}`, { title });
export const deleteCall = (id: string) => request<unknown>("DELETE", `/calls/${encodeURIComponent(id)}`);
export const exportUrl = (id: string, format: string) =>
  `/live/${encodeURIComponent(id)}/export?format=${format}`;

/** "1:02", or "1:01:02" past an hour: times from the call's start. */
export function clockTime(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
