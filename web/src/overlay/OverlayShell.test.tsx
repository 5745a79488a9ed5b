import { beforeEach, describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { AuthProvider } from "../auth/AuthProvider";
import { OverlayShell } from "./OverlayShell";
import { apiBase } from "../api/client";
import { captureStore } from "../stores/capture";
import { sessionStore } from "../stores/session";
import { installBridge, jsonResponse } from "../test/fakeBridge";

vi.mock("sonner", () => {
  const t = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() });
  return { toast: t, Toaster: () => null };
});

beforeEach(() => {
  vi.clearAllMocks();
  vi.unstubAllGlobals();
  sessionStore.getState().resetSession();
  captureStore.setState({ status: { running: false, error: null }, dual: false, audioLevel: 0 });
});

/** A backend with one signed-in session that /auth/logout ends; every request is recorded. */
function signedInBackend() {
  let signedIn = true;
  const log: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.slice(apiBase.length).split("?")[0];
      log.push(`${init.method ?? "GET"} ${path}`);
      if (path === "/auth/status") return jsonResponse(200, { login_required: true, mode: "demo" });
      if (path === "/auth/logout") {
        signedIn = false;
        return jsonResponse(200, { ok: true });
      }
      if (!signedIn) return jsonResponse(401, { detail: "Not authenticated" });
      if (path === "/auth/me") return jsonResponse(200, { id: 7 });
      if (path === "/preps") return jsonResponse(200, { sessions: [] });
      return jsonResponse(404, { detail: "Not Found" });
    }),
  );
  return log;
}

const idle = { get_access_token: "native-tok", get_capture_status: { running: false, error: null } };

// The panel goes through its checking screen first; a busy machine may take a while.
const settled = { timeout: 10_000 };

function panel() {
  return render(
    <AuthProvider>
      <OverlayShell />
    </AuthProvider>,
  );
}

describe("sign-out from the panel", () => {
  test("stops a running capture, ends the session on both sides and returns to sign-in", async () => {
    const bridge = installBridge({
      ...idle,
      get_capture_status: { running: true, error: null },
      stop_audio_capture: { running: false, error: null },
    });
    const log = signedInBackend();
    panel();
    fireEvent.click(await screen.findByRole("button", { name: "Sign out" }, settled));
    await screen.findByText("Welcome back", {}, settled);
    const cmds = bridge.calls.map((c) => c.cmd);
    expect(cmds.indexOf("stop_audio_capture")).toBeGreaterThanOrEqual(0);
    expect(cmds.indexOf("stop_audio_capture")).toBeLessThan(cmds.indexOf("logout"));
    expect(log).toContain("POST /auth/logout");
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("a failing native sign-out is shown as a toast", async () => {
    installBridge({ ...idle, logout: () => Promise.reject("Secret Service delete failed: locked") });
    signedInBackend();
    panel();
    fireEvent.click(await screen.findByRole("button", { name: "Sign out" }, settled));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Secret Service delete failed: locked"), settled);
  });

  test("not offered during a call", async () => {
    installBridge(idle);
    signedInBackend();
    sessionStore.getState().hydrateLive({ liveSessionId: "s", sessionMode: "transcription" });
    panel();
    await screen.findByRole("button", { name: "End call" }, settled);
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();
  });
});

describe("setup without preps", () => {
  test("offers the web app's preps page, opened by a click on its link", async () => {
    installBridge(idle);
    signedInBackend();
    panel();
    const link = await screen.findByRole("link", { name: "Open preps" }, settled);
    expect(link.getAttribute("href")).toBe(`${apiBase}/app/preps`);
    expect(link.getAttribute("target")).toBe("_blank");
    expect(screen.getByText("No preps yet — this call runs without one.")).toBeTruthy();
  });
});
