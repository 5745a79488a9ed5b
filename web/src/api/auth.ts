import { isDesktopApp } from "../native/bridge";
import { invoke } from "../native";
import {
  REQUEST_TIME_LIMIT_MS,
  apiBase,
  authFetch,
  currentToken,
  limitedRequest,
  responseError,
  setStoredToken,
  withTimeLimit,
} from "./client";

export interface AuthStatus {
  login_required: boolean;
  mode: string;
}

export interface User {
  id: string | number;
  email?: string | null;
  first_name?: string | null;
  last_name?: string | null;
}

const USER_KEY = "norvane_auth_user";
const RETURN_KEY = "auth_return_to";

export function getCachedUser(): User | null {
  if (isDesktopApp()) return null;
  try {
    const raw = sessionStorage.getItem(USER_KEY);
    return raw ? (JSON.parse(raw) as User) : null;
  } catch {
    return null;
  }
}

export function setCachedUser(user: User | null): void {
  if (isDesktopApp()) return;
  if (user) sessionStorage.setItem(USER_KEY, JSON.stringify(user));
  else sessionStorage.removeItem(USER_KEY);
}

export function fetchAuthStatus(): Promise<AuthStatus> {
  return limitedRequest(async (signal) => {
    const res = await fetch(`${apiBase}/auth/status`, { credentials: "include", signal });
    if (!res.ok) throw await responseError(res);
    return (await res.json()) as AuthStatus;
  });
}

export function fetchMe(): Promise<User> {
  return limitedRequest((signal) => authFetch<User>("/auth/me", { signal }));
}

export async function demoLogin(username: string, password: string): Promise<User | null> {
  // not repeated by itself: the person sees the failure and presses again
  const body = await withTimeLimit(REQUEST_TIME_LIMIT_MS, async (signal) => {
    const res = await fetch(`${apiBase}/auth/demo/login`, {
      method: "POST",
      credentials: "include",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username, password }),
      signal,
    });
    if (!res.ok) throw await responseError(res);
    return (await res.json()) as { access_token?: string; user?: User };
  });
  if (body.access_token) {
    // a native failure rejects with its plain text, which the sign-in screen reports as such
    if (isDesktopApp()) await invoke("set_access_token", { token: body.access_token });
    else setStoredToken(body.access_token);
  }
  const user = body.user ?? null;
  setCachedUser(user);
  return user;
}

/**
 * Ends the session on the backend (the bearer token and the refresh cookie, which the answer also
 * clears), then forgets it here: web storage in a browser, the native store (which tells the
 * backend too) inside the desktop program. Only a native failure is reported.
 */
export async function signOut(): Promise<void> {
  const token = await currentToken();
  try {
    await fetch(`${apiBase}/auth/logout`, {
      method: "POST",
      credentials: "include",
      headers: token ? { Authorization: `Bearer ${token}` } : {},
    });
  } catch {
    // an unreachable backend does not keep anyone signed in here
  }
  setStoredToken(null);
  setCachedUser(null);
  if (isDesktopApp()) await invoke("logout");
}

function navigate(to: string): void {
  window.location.assign(to);
}

export async function beginAuth(screen: string, returnTo = "/app/prep-list"): Promise<void> {
  if (returnTo.startsWith("/")) sessionStorage.setItem(RETURN_KEY, returnTo);
  let status: AuthStatus;
  try {
    status = await fetchAuthStatus();
  } catch {
    if (!isDesktopApp()) navigate(returnTo);
    return;
  }
  if (!status.login_required || status.mode === "demo") {
    if (!isDesktopApp()) navigate(returnTo);
    return;
  }
  if (isDesktopApp()) {
    await invoke("login");
    return;
  }
  try {
    await fetchMe();
    navigate(returnTo);
    return;
  } catch {
    // not signed in: continue to the backend's sign-in page
  }
  const q = new URLSearchParams({ screen, return_to: returnTo });
  navigate(`${apiBase}/auth/login?${q.toString()}`);
}

export function login(returnTo?: string): Promise<void> {
  return beginAuth("sign-in", returnTo);
}
