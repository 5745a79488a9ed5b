import { isDesktopApp } from "../native/bridge";
import { invoke } from "../native";
import { apiBaseFrom } from "./base";

/** Backend origin, fixed at build time; no trailing slash. */
export const apiBase: string = apiBaseFrom(import.meta.env.VITE_API_BASE_URL);

const TOKEN_KEY = "it_access_token";

/**
 * The browser edition's token in web storage. Inside the desktop program the token lives only in
 * the native store (the Secret Service): web storage is a plain file that outlives a sign-out
 * there, so it is never read or written.
 */
export function getStoredToken(): string | null {
  if (isDesktopApp()) return null;
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function setStoredToken(token: string | null): void {
  if (isDesktopApp()) return;
  if (token === null) localStorage.removeItem(TOKEN_KEY);
  else localStorage.setItem(TOKEN_KEY, token);
}

/** Removes a token that earlier desktop versions also kept in web storage. */
export function forgetWebStorageToken(): void {
  if (!isDesktopApp()) return;
  try {
    localStorage.removeItem(TOKEN_KEY);
  } catch {
    // no web storage: nothing was kept there
  }
}

export async function getNativeToken(): Promise<string | null> {
  if (!isDesktopApp()) return null;
  try {
    const t = await invoke<string | null>("get_access_token");
    return typeof t === "string" && t ? t : null;
  } catch {
    return null;
  }
}

/** The bearer token: the native store's inside the desktop program, web storage's outside it. */
export async function currentToken(): Promise<string | null> {
  return isDesktopApp() ? getNativeToken() : getStoredToken();
}

/** The token handed to capture start. */
export function resolveCaptureToken(): Promise<string | null> {
  return currentToken();
}

/** An HTTP answer outside 2xx; the message is the response's own text. */
export class HttpError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

/** Error text of a failed response: the JSON `detail`, else the HTTP status text. */
export async function responseError(res: Response): Promise<HttpError> {
  let detail: unknown;
  try {
    detail = (JSON.parse(await res.text()) as { detail?: unknown })?.detail;
  } catch {
    detail = undefined;
  }
  if (typeof detail === "string" && detail) return new HttpError(detail, res.status);
  if (detail !== undefined && detail !== null && typeof detail !== "string") return new HttpError(JSON.stringify(detail), res.status);
  return new HttpError(res.statusText || `HTTP ${res.status}`, res.status);
}

/** A request that passes the time limit; its text says so. */
export class TimeLimitError extends Error {}

/** No answer at all, or one that may well differ on a second try (5xx, 408, 429). */
export function isPassingFailure(e: unknown): boolean {
  if (e instanceof HttpError) return e.status >= 500 || e.status === 408 || e.status === 429;
  return true;
}

export const REQUEST_TIME_LIMIT_MS = 6000;

/**
 * Runs `run` with a signal that aborts after `ms` (or when `outer` aborts). Passing the limit
 * fails with a TimeLimitError; an abort from `outer` fails as it is.
 */
export async function withTimeLimit<T>(ms: number, run: (signal: AbortSignal) => Promise<T>, outer?: AbortSignal): Promise<T> {
  const abort = new AbortController();
  let late = false;
  const timer = setTimeout(() => {
    late = true;
    abort.abort();
  }, ms);
  const forward = () => abort.abort();
  if (outer?.aborted) abort.abort();
  outer?.addEventListener("abort", forward);
  try {
    return await run(abort.signal);
  } catch (e) {
    if (late) throw new TimeLimitError(`The backend did not answer within ${ms / 1000} s`);
    throw e;
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener("abort", forward);
  }
}

/**
 * A request of the sign-in and setup screens: a time limit, and one more try a second later when
 * no answer came at all (a refusal is an answer and is not repeated).
 */
export async function limitedRequest<T>(run: (signal: AbortSignal) => Promise<T>, retryDelayMs = 1000): Promise<T> {
  try {
    return await withTimeLimit(REQUEST_TIME_LIMIT_MS, run);
  } catch (e) {
    if (e instanceof HttpError) throw e;
    await new Promise((ok) => setTimeout(ok, retryDelayMs));
    return withTimeLimit(REQUEST_TIME_LIMIT_MS, run);
  }
}

export async function apiHeaders(): Promise<Record<string, string>> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  const token = await currentToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  return headers;
}

/** Renews the browser session from its cookie; never inside the desktop program. */
export async function refreshWebSession(): Promise<boolean> {
  if (isDesktopApp()) return false;
  try {
    const body = await withTimeLimit(REQUEST_TIME_LIMIT_MS, async (signal) => {
      const res = await fetch(`${apiBase}/auth/refresh`, { method: "POST", credentials: "include", signal });
      return res.ok ? ((await res.json().catch(() => ({}))) as { access_token?: string }) : null;
    });
    if (!body) return false;
    if (body.access_token) setStoredToken(body.access_token);
    return true;
  } catch {
    return false;
  }
}

/** A request that survives one expired browser session: on 401 it refreshes once and retries. */
export async function authFetch<T = unknown>(path: string, options: RequestInit = {}, retry = false): Promise<T> {
  const headers = new Headers(options.headers);
  if (options.body !== undefined && options.body !== null && !headers.has("Content-Type")) {
    headers.set("Content-Type", "application/json");
  }
  const token = await currentToken();
  if (token) headers.set("Authorization", `Bearer ${token}`);
  const res = await fetch(`${apiBase}${path}`, { ...options, headers, credentials: "include" });
  if (res.status === 401 && !retry && path !== "/auth/refresh") {
    setStoredToken(null);
    if (await refreshWebSession()) return authFetch<T>(path, options, true);
  }
  if (!res.ok) throw await responseError(res);
  return (await res.json()) as T;
}

export async function apiFetch<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  const headers = { ...(await apiHeaders()), ...Object.fromEntries(new Headers(options.headers).entries()) };
  const res = await fetch(`${apiBase}${path}`, { ...options, headers, credentials: "include" });
  if (!res.ok) throw await responseError(res);
  return (await res.json()) as T;
}

export function apiGet<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  return apiFetch<T>(path, { ...options, method: "GET" });
}

export function apiPost<T = unknown>(path: string, body?: unknown, options: RequestInit = {}): Promise<T> {
  return apiFetch<T>(path, {
    ...options,
    method: "POST",
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

/** Reads a server-sent event stream, handing each complete event's parsed JSON to `onEvent`. */
export async function readSseStream(
  res: Response,
  onEvent: (event: string, data: unknown) => void,
): Promise<void> {
  if (!res.ok || !res.body) throw await responseError(res);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return;
    buffer = (buffer + decoder.decode(value, { stream: true })).replace(/\r\n/g, "\n");
    const blocks = buffer.split("\n\n");
    buffer = blocks.pop() ?? "";
    for (const block of blocks) dispatchBlock(block, onEvent);
  }
}

function dispatchBlock(block: string, onEvent: (event: string, data: unknown) => void): void {
  let name = "message";
  let data = "";
  for (const line of block.split("\n")) {
    if (line.startsWith("event:")) name = line.slice(6).trim();
    else if (line.startsWith("data:")) data += line.slice(5).trim();
  }
  if (!data) return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return;
  }
  onEvent(name, parsed);
}
