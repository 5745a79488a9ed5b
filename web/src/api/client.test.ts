import { afterEach, describe, expect, test, vi } from "vitest";
import {
  REQUEST_TIME_LIMIT_MS,
  apiBase,
  apiFetch,
  apiHeaders,
  authFetch,
  forgetWebStorageToken,
  limitedRequest,
  readSseStream,
  resolveCaptureToken,
  responseError,
} from "./client";
import { installBridge, jsonResponse } from "../test/fakeBridge";

afterEach(() => vi.unstubAllGlobals());

describe("error text", () => {
  test.each([
    ["detail wins", jsonResponse(400, { detail: "Prep not found" }, "Bad Request"), "Prep not found"],
    ["no detail: status text", jsonResponse(500, { message: "x" }, "Internal Server Error"), "Internal Server Error"],
    ["not JSON: status text", jsonResponse(502, "<html>gateway</html>", "Bad Gateway"), "Bad Gateway"],
    ["empty body: status text", new Response(null, { status: 401, statusText: "Unauthorized" }), "Unauthorized"],
    ["empty detail: status text", jsonResponse(403, { detail: "" }, "Forbidden"), "Forbidden"],
  ])("%s", async (_name, res, text) => {
    expect((await responseError(res)).message).toBe(text);
  });

  test("network failures keep the platform's text", async () => {
    vi.stubGlobal("fetch", vi.fn().mockRejectedValue(new TypeError("Failed to fetch")));
    await expect(apiFetch("/preps")).rejects.toThrow("Failed to fetch");
  });
});

describe("authFetch on 401", () => {
  function backend(answers: Record<string, Response[]>) {
    const seen: { url: string; auth: string | null }[] = [];
    const fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.slice(apiBase.length);
      seen.push({ url: path, auth: new Headers(init.headers).get("Authorization") });
      const queue = answers[path];
      if (!queue?.length) throw new Error(`unexpected ${path}`);
      return queue.shift()!;
    });
    vi.stubGlobal("fetch", fetchMock);
    return seen;
  }

  test("a browser refreshes once from its cookie and retries with the new token", async () => {
    localStorage.setItem("it_access_token", "old");
    const seen = backend({
      "/auth/me": [jsonResponse(401, { detail: "expired" }), jsonResponse(200, { id: 1 })],
      "/auth/refresh": [jsonResponse(200, { access_token: "new" })],
    });
    await expect(authFetch("/auth/me")).resolves.toEqual({ id: 1 });
    expect(seen).toEqual([
      { url: "/auth/me", auth: "Bearer old" },
      { url: "/auth/refresh", auth: null },
      { url: "/auth/me", auth: "Bearer new" },
    ]);
  });

  test("a second 401 is reported, not retried", async () => {
    const seen = backend({
      "/auth/me": [jsonResponse(401, { detail: "expired" }), jsonResponse(401, { detail: "still expired" })],
      "/auth/refresh": [jsonResponse(200, {})],
    });
    await expect(authFetch("/auth/me")).rejects.toThrow("still expired");
    expect(seen.map((s) => s.url)).toEqual(["/auth/me", "/auth/refresh", "/auth/me"]);
  });

  test("inside the desktop program the native token is sent and nothing is refreshed", async () => {
    installBridge({ get_access_token: "native-tok" });
    const seen = backend({ "/auth/me": [jsonResponse(401, { detail: "Not authenticated" })] });
    await expect(authFetch("/auth/me")).rejects.toThrow("Not authenticated");
    expect(seen).toEqual([{ url: "/auth/me", auth: "Bearer native-tok" }]);
  });
});

describe("readSseStream", () => {
  function stream(chunks: string[]): Response {
    const enc = new TextEncoder();
    return new Response(
      new ReadableStream({
        start(c) {
          for (const ch of chunks) c.enqueue(enc.encode(ch));
          c.close();
        },
      }),
      { status: 200 },
    );
  }

  test.each([
    ["event split across chunks", ['event: me', 'ta\ndata: {"a"', ':1}\n', '\n'], [["meta", { a: 1 }]]],
    ["no event line means message", ['data: {"t":"x"}\n\n'], [["message", { t: "x" }]]],
    ["two data lines joined without separator", ['event: token\ndata: {"text":\ndata: "hi"}\n\n'], [["token", { text: "hi" }]]],
    ["non-JSON data skipped", ["event: token\ndata: not json\n\nevent: done\ndata: {}\n\n"], [["done", {}]]],
    ["incomplete last block dropped", ['event: a\ndata: {"n":1}\n\nevent: b\ndata: {"n":2}'], [["a", { n: 1 }]]],
    ["block without data ignored", [": keep-alive\n\nevent: done\ndata: {}\n\n"], [["done", {}]]],
    ["multi-byte text split inside a character", ['data: {"t":"\u00e9', '\u00e8"}\n\n'], [["message", { t: "éè" }]]],
  ])("%s", async (_name, chunks, expected) => {
    const got: [string, unknown][] = [];
    await readSseStream(stream(chunks as string[]), (e, d) => got.push([e, d]));
    expect(got).toEqual(expected);
  });

  test("a failed stream reports the error text", async () => {
    await expect(readSseStream(jsonResponse(429, { detail: "Slow down" }), () => undefined)).rejects.toThrow("Slow down");
  });
});

describe("where the token comes from", () => {
  // Inside the desktop program web storage is a plain file that outlives a sign-out: a token
  // found there (left by an earlier version) is never used.
  test.each([
    ["desktop: the native store", "native-tok", "web-tok", true, "native-tok"],
    ["desktop: a web-storage token alone is not used", null, "web-tok", true, null],
    ["desktop: none", null, null, true, null],
    ["browser: web storage", null, "web-tok", false, "web-tok"],
  ])("%s", async (_name, native, stored, desktop, expected) => {
    const bridge = desktop ? installBridge({ get_access_token: native }) : null;
    if (stored) localStorage.setItem("it_access_token", stored);
    await expect(resolveCaptureToken()).resolves.toBe(expected);
    expect((await apiHeaders()).Authorization).toBe(expected ? `Bearer ${expected}` : undefined);
    expect(bridge?.calls.filter((c) => c.cmd !== "get_access_token") ?? []).toEqual([]);
  });

  test("a failing native store counts as no token", async () => {
    installBridge({ get_access_token: () => Promise.reject("Secret Service read failed: locked") });
    localStorage.setItem("it_access_token", "web-tok");
    await expect(resolveCaptureToken()).resolves.toBeNull();
  });

  test("start-up removes a token left in web storage inside the desktop program only", () => {
    for (const desktop of [true, false]) {
      localStorage.setItem("it_access_token", "web-tok");
      localStorage.setItem("norvane-stealth", "false");
      if (desktop) installBridge();
      else delete window.__NORVANE__;
      forgetWebStorageToken();
      expect(Object.keys(localStorage).sort()).toEqual(desktop ? ["norvane-stealth"] : ["it_access_token", "norvane-stealth"]);
    }
  });
});

describe("requests of the sign-in and setup screens", () => {
  const hang = (_url: string, init: RequestInit = {}) =>
    new Promise<Response>((_ok, fail) => init.signal?.addEventListener("abort", () => fail(new DOMException("aborted", "AbortError"))));
  test.each([
    ["no answer twice: the time limit's text", [hang, hang], "The backend did not answer within 6 s", 2],
    ["no answer, then an answer", [hang, () => Promise.resolve(jsonResponse(200, { ok: 1 }))], { ok: 1 }, 2],
    ["the network down, then back", [() => Promise.reject(new TypeError("Failed to fetch")), () => Promise.resolve(jsonResponse(200, { ok: 1 }))], { ok: 1 }, 2],
    ["a refusal is an answer: not repeated", [() => Promise.resolve(jsonResponse(500, { detail: "Prep store offline" }))], "Prep store offline", 1],
  ] as const)("%s", async (_n, answers, outcome, calls) => {
    vi.useFakeTimers();
    try {
      const queue = [...answers];
      const fetchMock = vi.fn((url: string, init?: RequestInit) => queue.shift()!(url, init));
      vi.stubGlobal("fetch", fetchMock);
      const result = limitedRequest((signal) => apiFetch("/preps", { signal })).then(
        (v) => v,
        (e: Error) => e.message,
      );
      await vi.advanceTimersByTimeAsync(REQUEST_TIME_LIMIT_MS * 2 + 1000);
      expect(await result).toEqual(outcome);
      expect(fetchMock).toHaveBeenCalledTimes(calls);
    } finally {
      vi.useRealTimers();
    }
  });
});
