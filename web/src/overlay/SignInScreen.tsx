import { useState, type FormEvent } from "react";
import { Eye, EyeOff, LogIn } from "lucide-react";
import { useAuth } from "../auth/AuthProvider";
import { PanelHeader } from "./PanelHeader";
import { Spinner } from "./Spinner";

const HIDDEN_ERROR = "Not authenticated";

/** A native command fails with a plain string; the backend's failures are Errors with its text. */
function signInFailure(e: unknown): string {
  if (e instanceof Error) return e.message || "Sign-in failed";
  return "Sign-in failed";
}

export function SignInScreen() {
  const auth = useAuth();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);

  const mode = auth.status?.mode;
  const error = localError ?? (auth.error && auth.error !== HIDDEN_ERROR ? auth.error : null);

  const onDemo = async (e: FormEvent) => {
    e.preventDefault();
    setLocalError(null);
    setBusy(true);
    try {
      await auth.demoLogin(username.trim(), password);
      await auth.refresh();
    } catch (err) {
      setLocalError(signInFailure(err));
    } finally {
      setBusy(false);
    }
  };

  const onBrowser = async () => {
    setLocalError(null);
    setBusy(true);
    try {
      try {
        await auth.login();
      } catch {
        setLocalError("Sign-in failed");
        return;
      }
      await auth.refresh();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="norvane-shell norvane-shell--login">
      <PanelHeader label="Sign in" />
      <main className="norvane-body norvane-body--login">
        <div className="norvane-login" aria-live="polite">
          <div className="norvane-login-glow" aria-hidden="true" />
          <div className="norvane-login-glow norvane-login-glow--2" aria-hidden="true" />
          <div className="norvane-login-intro">
            <span className="norvane-login-kicker">Norvane</span>
            <h1 className="norvane-login-title">Welcome back</h1>
            <p className="norvane-login-sub">
              {mode === "demo"
                ? "Enter your beta credentials to load your preps."
                : "Sign in to load your preps and start listening."}
            </p>
          </div>
          {error && (
            <div className="norvane-login-error" role="alert">
              {error}
            </div>
          )}
          {mode === "demo" ? (
            <form className="norvane-login-form" onSubmit={onDemo}>
              <div className="norvane-field">
                <label className="norvane-field-label" htmlFor="norvane-login-user">
                  Username
                </label>
                <div className="norvane-input-wrap">
                  <input
                    id="norvane-login-user"
                    className="norvane-input"
                    type="text"
                    placeholder="norvane_…"
                    required
                    autoFocus
                    autoComplete="username"
                    value={username}
                    onChange={(e) => setUsername(e.target.value)}
                  />
                </div>
              </div>
              <div className="norvane-field">
                <label className="norvane-field-label" htmlFor="norvane-login-pass">
                  Password
                </label>
                <div className="norvane-input-wrap">
                  <input
                    id="norvane-login-pass"
                    className="norvane-input norvane-input--with-action"
                    type={showPassword ? "text" : "password"}
                    placeholder="••••••••"
                    required
                    autoComplete="current-password"
                    value={password}
                    onChange={(e) => setPassword(e.target.value)}
                  />
                  <button
                    type="button"
                    className="norvane-input-action"
                    aria-label={showPassword ? "Hide password" : "Show password"}
                    onClick={() => setShowPassword((v) => !v)}
                  >
                    {showPassword ? <EyeOff /> : <Eye />}
                  </button>
                </div>
              </div>
              <button type="submit" className="norvane-start-btn norvane-login-cta" disabled={busy}>
                {busy ? (
                  <>
                    <Spinner /> Signing in…
                  </>
                ) : (
                  <>
                    <LogIn /> Continue
                  </>
                )}
              </button>
            </form>
          ) : mode === "workos" ? (
            <button
              type="button"
              className="norvane-start-btn norvane-login-cta"
              disabled={busy}
              onClick={() => void onBrowser()}
            >
              {busy ? (
                <>
                  <Spinner /> Opening browser…
                </>
              ) : (
                <>
                  <LogIn /> Continue in browser
                </>
              )}
            </button>
          ) : (
            <p className="norvane-login-note">Auth is not configured. Set AUTH_PROVIDER=demo on the API.</p>
          )}
          <p className="norvane-login-foot">Private beta · credentials stay on this device</p>
        </div>
      </main>
    </div>
  );
}
