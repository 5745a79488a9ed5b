import { useEffect, useState } from "react";
import { Route, Routes } from "react-router-dom";
import { AuthProvider } from "./auth/AuthProvider";
import { isDesktopApp, isOverlayQuery } from "./native/bridge";
import { windowLabel } from "./native";
import { OverlayShell } from "./overlay/OverlayShell";

/** Whether the panel's overlay shell is wanted on this page. */
export function useOverlayMode(): boolean {
  const [overlay, setOverlay] = useState(() => isOverlayQuery() || isDesktopApp());

  useEffect(() => {
    if (!isDesktopApp()) return;
    let gone = false;
    windowLabel()
      .then((label) => {
        if (!gone) setOverlay(label === "overlay" || isOverlayQuery());
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    if (!overlay) return;
    const html = document.documentElement;
    html.classList.add("overlay-shell", "dark");
    return () => html.classList.remove("overlay-shell");
  }, [overlay]);

  return overlay;
}

function BrowserHome() {
  return (
    <main className="mx-auto max-w-xl p-10 font-sans">
      <h1 className="font-display text-3xl">Norvane</h1>
      <p className="mt-3 opacity-70">
        The interview panel runs in the desktop app. Open this page with <code>?shell=overlay</code> to preview it.
      </p>
    </main>
  );
}

export function AppRoot() {
  const overlay = useOverlayMode();
  if (overlay || isDesktopApp()) {
    return (
      <AuthProvider>
        <OverlayShell />
      </AuthProvider>
    );
  }
  return (
    <Routes>
      <Route path="*" element={<BrowserHome />} />
    </Routes>
  );
}
