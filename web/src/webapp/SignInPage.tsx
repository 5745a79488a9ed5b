import { useEffect, useState, type FormEvent } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { authStatus, failureText, signIn } from "./api";
import { Notice, usePageTitle, useSession } from "./WebApp";

/** Only a path of this app may be returned to after signing in. */
function safeNext(next: string | null): string {
  return next && next.startsWith("/app/") && !next.startsWith("//") ? next : "/app/calls";
}

export function SignInPage() {
  usePageTitle("Sign in");
  const { user, setUser } = useSession();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const next = safeNext(params.get("next"));
  const [mode, setMode] = useState<string | null>(null);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (user) navigate(next, { replace: true });
  }, [user, next, navigate]);
  useEffect(() => {
    authStatus()
      .then((s) => setMode(s.mode))
      .catch((e) => setError(failureText(e)));
  }, []);

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      setUser((await signIn(username.trim(), password)).user);
    } catch (err) {
      setError(failureText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main id="main" className="mx-auto mt-16 max-w-sm px-4">
      <h1 className="mb-6 text-2xl font-semibold">Sign in to Norvane</h1>
      <Notice kind="error">{error}</Notice>
      {mode === "demo" && (
        <form onSubmit={onSubmit} className="space-y-4">
          <div>
            <label htmlFor="username" className="label">
              User name
            </label>
            <input id="username" className="field" autoComplete="username" required value={username} onChange={(e) => setUsername(e.target.value)} />
          </div>
          <div>
            <label htmlFor="password" className="label">
              Password
            </label>
            <input id="password" type="password" className="field" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.target.value)} />
          </div>
          <button type="submit" className="btn btn-primary w-full justify-center" disabled={busy}>
            {busy ? "Signing in…" : "Sign in"}
          </button>
        </form>
      )}
      {mode !== null && mode !== "demo" && (
        <a href="/auth/web/start" className="btn btn-primary w-full justify-center">
          Continue to sign in
        </a>
      )}
    </main>
  );
}
