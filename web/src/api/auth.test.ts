import { afterEach, describe, expect, test, vi } from "vitest";
import { apiBase } from "./client";
import { demoLogin, signOut } from "./auth";
import { installBridge, jsonResponse } from "../test/fakeBridge";

afterEach(() => vi.unstubAllGlobals());

interface Sent {
  path: string;
  auth: string | null;
  credentials?: RequestCredentials;
}

function backend(answer: (path: string) => Response | Promise<Response>) {
  const sent: Sent[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.slice(apiBase.length);
      sent.push({ path, auth: new Headers(init.headers).get("Authorization"), credentials: init.credentials });
      return answer(path);
    }),
  );
  return sent;
}

const signedIn = () => jsonResponse(200, { access_token: "fresh-tok", user: { id: 7 } });

describe("demo sign-in keeps the token", () => {
  test("inside the desktop program only in the native store: web storage stays empty", async () => {
    const bridge = installBridge();
    backend(signedIn);
    await expect(demoLogin("ada", "pw")).resolves.toEqual({ id: 7 });
    expect(bridge.calls).toEqual([{ cmd: "set_access_token", args: { token: "fresh-tok" } }]);
    expect(Object.keys(localStorage)).toEqual([]);
    expect(Object.keys(sessionStorage)).toEqual([]);
  });

  test("a failing native store fails the sign-in and keeps nothing", async () => {
    installBridge({ set_access_token: () => Promise.reject("Secret Service write failed: locked") });
    backend(signedIn);
    await expect(demoLogin("ada", "pw")).rejects.toBe("Secret Service write failed: locked");
    expect(Object.keys(localStorage)).toEqual([]);
  });

  test("in a browser in web storage", async () => {
    backend(signedIn);
    await demoLogin("ada", "pw");
    expect(localStorage.getItem("it_access_token")).toBe("fresh-tok");
  });
});

describe("sign-out", () => {
  test("desktop: the backend hears the bearer token and the cookie, then the native store signs out", async () => {
    const bridge = installBridge({ get_access_token: "native-tok" });
    const sent = backend(() => jsonResponse(200, { ok: true }));
    await signOut();
    expect(sent).toEqual([{ path: "/auth/logout", auth: "Bearer native-tok", credentials: "include" }]);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["get_access_token", "logout"]);
  });

  test.each([
    ["an unreachable backend", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["a refusing backend", () => jsonResponse(500, { detail: "down" })],
  ])("desktop: %s still leads to the native sign-out", async (_name, answer) => {
    const bridge = installBridge({ get_access_token: "native-tok" });
    backend(answer);
    await signOut();
    expect(bridge.calls.at(-1)?.cmd).toBe("logout");
  });

  test("desktop: a failing native sign-out is reported", async () => {
    installBridge({ logout: () => Promise.reject("Secret Service delete failed: locked") });
    backend(() => jsonResponse(200, { ok: true }));
    await expect(signOut()).rejects.toBe("Secret Service delete failed: locked");
  });

  test("browser: the stored token and the cached user are forgotten", async () => {
    localStorage.setItem("it_access_token", "web-tok");
    sessionStorage.setItem("norvane_auth_user", JSON.stringify({ id: 7 }));
    const sent = backend(() => jsonResponse(200, { ok: true }));
    await signOut();
    expect(sent).toEqual([{ path: "/auth/logout", auth: "Bearer web-tok", credentials: "include" }]);
    expect(localStorage.getItem("it_access_token")).toBeNull();
    expect(sessionStorage.getItem("norvane_auth_user")).toBeNull();
  });
});
