import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { Link, NavLink, Navigate, Route, Routes, useLocation, useNavigate } from "react-router-dom";
import { me, signOut, type User } from "./api";
import { SignInPage } from "./SignInPage";
import { PrepsPage } from "./PrepsPage";
import { PrepEditorPage } from "./PrepEditorPage";
import { CallsPage } from "./CallsPage";
import { CallPage } from "./CallPage";

interface Session {
  user: User | null;
  setUser: (u: User | null) => void;
}

const SessionContext = createContext<Session>({ user: null, setUser: () => undefined });
export const useSession = () => useContext(SessionContext);

/** The page's title in the tab and for assistive technology. */
export function usePageTitle(title: string): void {
  useEffect(() => {
    document.title = `${title} · Norvane`;
  }, [title]);
}

export function WebApp() {
  const [user, setUser] = useState<User | null>(null);
  const [checked, setChecked] = useState(false);
  useEffect(() => {
    me()
      .then(setUser)
      .catch(() => setUser(null))
      .finally(() => setChecked(true));
  }, []);
  if (!checked) return <p className="p-6 text-muted">Loading…</p>;
  return (
    <SessionContext.Provider value={{ user, setUser }}>
      <Routes>
        <Route path="/app/sign-in" element={<SignInPage />} />
        <Route path="/app/preps" element={<Signed><PrepsPage /></Signed>} />
        <Route path="/app/preps/new" element={<Signed><PrepEditorPage /></Signed>} />
        <Route path="/app/preps/:id" element={<Signed><PrepEditorPage /></Signed>} />
        <Route path="/app/calls" element={<Signed><CallsPage /></Signed>} />
        <Route path="/app/calls/:id" element={<Signed><CallPage /></Signed>} />
        <Route path="*" element={<Navigate to="/app/calls" replace />} />
      </Routes>
    </SessionContext.Provider>
  );
}

/** A page for signed-in users: the header and the page, else the sign-in with a way back. */
function Signed({ children }: { children: ReactNode }) {
  const { user } = useSession();
  const location = useLocation();
  if (!user) {
    const next = encodeURIComponent(location.pathname + location.search);
    return <Navigate to={`/app/sign-in?next=${next}`} replace />;
  }
  return (
    <>
      <Header />
      <main id="main" className="mx-auto max-w-4xl px-4 pb-16 pt-6">
        {children}
      </main>
    </>
  );
}

function Header() {
  const { user, setUser } = useSession();
  const navigate = useNavigate();
  const onSignOut = useCallback(async () => {
    await signOut().catch(() => undefined);
    setUser(null);
    navigate("/app/sign-in");
  }, [navigate, setUser]);
  const tab = ({ isActive }: { isActive: boolean }) =>
    `rounded px-3 py-2 font-medium ${isActive ? "bg-ink text-paper" : "text-ink hover:underline"}`;
  return (
    <header className="border-b border-line">
      <a href="#main" className="sr-only focus:not-sr-only focus:absolute focus:p-2">
        Skip to content
      </a>
      <div className="mx-auto flex max-w-4xl flex-wrap items-center gap-2 px-4 py-3">
        <Link to="/app/calls" className="mr-4 text-lg font-semibold">
          Norvane
        </Link>
        <nav aria-label="Main" className="flex gap-1">
          <NavLink to="/app/calls" className={tab}>
            Calls
          </NavLink>
          <NavLink to="/app/preps" className={tab}>
            Preps
          </NavLink>
        </nav>
        <span className="ml-auto text-sm text-muted">{user?.username}</span>
        <button type="button" onClick={onSignOut} className="btn">
          Sign out
        </button>
      </div>
    </header>
  );
}

/** A failure or an outcome, read out by screen readers as it appears. */
export function Notice({ kind, children }: { kind: "error" | "ok"; children: ReactNode }) {
  if (!children) return null;
  return (
    <p
      role={kind === "error" ? "alert" : "status"}
      className={`my-3 rounded border px-3 py-2 ${kind === "error" ? "border-danger text-danger" : "border-line"}`}
    >
      {children}
    </p>
  );
}
