import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import {
  beginAuth,
  demoLogin as apiDemoLogin,
  fetchAuthStatus,
  fetchMe,
  getCachedUser,
  login as apiLogin,
  setCachedUser,
  signOut as apiSignOut,
  type AuthStatus,
  type User,
} from "../api/auth";
import { getNativeToken, getStoredToken, refreshWebSession } from "../api/client";

export interface AuthContextValue {
  user: User | null;
  status: AuthStatus | null;
  loading: boolean;
  error: string | null;
  refresh: () => Promise<void>;
  login: (returnTo?: string) => Promise<void>;
  beginAuth: (screen: string, returnTo?: string) => Promise<void>;
  demoLogin: (username: string, password: string) => Promise<User | null>;
  /** Ends the session everywhere, then shows what the backend says (the sign-in screen). */
  signOut: () => Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<User | null>(() => getCachedUser());
  const [status, setStatus] = useState<AuthStatus | null>(null);
  const [loading, setLoading] = useState<boolean>(() => getCachedUser() === null);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    if (!getCachedUser()) setLoading(true);
    setError(null);
    let statusLoaded = false;
    try {
      const s = await fetchAuthStatus();
      statusLoaded = true;
      setStatus(s);
      const hasToken = Boolean(getStoredToken()) || Boolean(await getNativeToken());
      if (s.login_required && !hasToken) await refreshWebSession();
      const me = await fetchMe();
      setUser(me);
      setCachedUser(me);
    } catch (e) {
      setUser(null);
      setCachedUser(null);
      setError(e instanceof Error && e.message ? e.message : "Not signed in");
      // a backend that did not answer at all is not asked again here: the screens offer Retry
      if (statusLoaded) {
        try {
          setStatus(await fetchAuthStatus());
        } catch {
          setStatus(null);
        }
      } else {
        setStatus(null);
      }
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const signOut = useCallback(async () => {
    try {
      await apiSignOut();
    } finally {
      setUser(null);
      await refresh();
    }
  }, [refresh]);

  const value = useMemo<AuthContextValue>(
    () => ({ user, status, loading, error, refresh, login: apiLogin, beginAuth, demoLogin: apiDemoLogin, signOut }),
    [user, status, loading, error, refresh, signOut],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error("useAuth outside AuthProvider");
  return ctx;
}
