import { REQUEST_TIME_LIMIT_MS, apiGet, apiPost, limitedRequest, withTimeLimit } from "./client";
import type { Ask, BackendState, BackendTurn, OpenerSegment } from "../stores/session";

export interface PrepEntry {
  id?: string | number | null;
  candidate_name?: string | null;
  role_family?: string | null;
  company_name?: string | null;
  stage?: string | null;
  prep_status?: string | null;
  status?: string | null;
}

export interface ListSessionsOptions {
  page?: number;
  page_size?: number;
  company?: string;
  role_family?: string;
  stage?: string;
}

export function listSessions(opts: ListSessionsOptions = {}): Promise<{ sessions?: PrepEntry[] | null }> {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(opts)) if (v !== undefined && v !== "") q.set(k, String(v));
  const qs = q.toString();
  return limitedRequest((signal) => apiGet(`/preps${qs ? `?${qs}` : ""}`, { signal }));
}

export interface StartLiveResponse {
  live_session_id: string;
  session_mode?: string | null;
  prep_id?: string | null;
  role_family?: string | null;
  candidate_name?: string | null;
  company_name?: string | null;
  opener_segments?: OpenerSegment[] | null;
  probe_plan?: { text: string }[] | null;
  state?: BackendState | null;
  turns?: BackendTurn[] | null;
  seeded_ask?: Ask | null;
  resumed?: boolean;
}

export function startLive(prepId: string | null, mode: string): Promise<StartLiveResponse> {
  const body: Record<string, unknown> = {};
  if (prepId) body.prep_id = prepId;
  body.resume_existing = true;
  body.mode = mode;
  // resume_existing makes a second press after a lost answer open the same call
  return withTimeLimit(REQUEST_TIME_LIMIT_MS, (signal) => apiPost<StartLiveResponse>("/live/start", body, { signal }));
}
