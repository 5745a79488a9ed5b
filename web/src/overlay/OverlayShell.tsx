import { useEffect, useState } from "react";
import { toast } from "sonner";
import { startOutboxRetries } from "../live/outbox";
import { TurnLogger } from "../live/turnLogger";
import { TurnLoggerContext, useTurnLogger } from "../live/useTurnLogger";
import { useAuth } from "../auth/AuthProvider";
import { failureText, isDesktopApp } from "../native/bridge";
import { installWindowDrag } from "../native/drag";
import { checkForUpdates, fitPanelToMode } from "../native/panel";
import { captureStore, useCapture } from "../stores/capture";
import { sessionStore } from "../stores/session";
import { LiveView } from "./LiveView";
import { PanelHeader } from "./PanelHeader";
import { SetupScreen } from "./SetupScreen";
import { SignInScreen } from "./SignInScreen";
import { Spinner } from "./Spinner";
import { Toaster } from "./Toaster";

export function OverlayShell() {
  const { user, status, loading, signOut } = useAuth();
  const live = sessionStore((s) => s.liveSessionId !== null);
  const dual = captureStore((s) => s.dual);
  const [logger] = useState(() => new TurnLogger());
  useCapture();
  useTurnLogger(logger);

  useEffect(() => {
    void fitPanelToMode(live ? "live" : "setup");
  }, [live]);

  useEffect(() => (isDesktopApp() ? installWindowDrag() : undefined), []);

  // turns an earlier call could not save go out once someone is signed in, then in the background
  const signedIn = user !== null;
  useEffect(() => (signedIn ? startOutboxRetries() : undefined), [signedIn]);

  useEffect(() => {
    if (!isDesktopApp()) return;
    const timer = setTimeout(() => void checkForUpdates({ silent: true }), 2500);
    return () => clearTimeout(timer);
  }, []);

  // Not offered during a call: ending the call first keeps its last turns from being lost.
  const onSignOut = async () => {
    if (captureStore.getState().status.running) await captureStore.getState().stop();
    try {
      await signOut();
    } catch (e) {
      toast.error(failureText(e, "Sign-out failed"));
    }
  };
  const canSignOut = Boolean(user) && status?.login_required === true && !live;

  if (loading && !user) {
    return (
      <div className="norvane-shell">
        <PanelHeader />
        <main className="norvane-body norvane-body--checking">
          <Spinner /> Checking session…
        </main>
      </div>
    );
  }

  if (status?.login_required && !user) {
    return (
      <>
        <SignInScreen />
        <Toaster />
      </>
    );
  }

  return (
    <TurnLoggerContext.Provider value={logger}>
      <div className="norvane-shell">
        <PanelHeader source={dual ? "both" : "mic"} onSignOut={canSignOut ? () => void onSignOut() : undefined} />
        <main className={`norvane-body${live ? " norvane-body--live" : " norvane-body--setup"}`}>
          {live ? <LiveView /> : <SetupScreen />}
        </main>
        <Toaster />
      </div>
    </TurnLoggerContext.Provider>
  );
}
