// Loopback servers and a Chromium page for the browser tests: the built panel, a stand-in
// backend answering the requests the panel makes, and the stand-in bridge of docs/bridge.md.
import { createServer } from "node:http";
import { mkdtemp, readFile, rm, mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(here, "../dist");
export const artifactsDir = process.env.NORVANE_ARTIFACTS || resolve(here, "../test-results");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

function listen(server) {
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server.address().port)));
}

function close(server) {
  return new Promise((ok) => {
    server.closeAllConnections?.();
    server.close(() => ok());
  });
}

/** Serves web/dist on loopback; unknown paths get index.html like a single-page host. */
export async function startStatic() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = resolve(distDir, "." + path);
    let body;
    let type = TYPES[extname(file)] ?? "application/octet-stream";
    try {
      if (!file.startsWith(distDir) || path.endsWith("/")) throw new Error("index");
      body = await readFile(file);
    } catch {
      body = await readFile(join(distDir, "index.html"));
      type = TYPES[".html"];
    }
    res.writeHead(200, { "Content-Type": type });
    res.end(body);
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}`, stop: () => close(server) };
}

/**
 * A stand-in backend. `routes` maps "METHOD /path" to a handler (req, body, url) returning
 * {status, body} or a plain object (status 200). Every request is recorded in `requests`.
 */
export async function startBackend(routes) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const origin = req.headers.origin ?? "*";
    const cors = {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Credentials": "true",
      "Access-Control-Allow-Headers": "Content-Type, Authorization",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString();
    const url = new URL(req.url, "http://x");
    const body = raw ? JSON.parse(raw) : undefined;
    requests.push({ method: req.method, path: url.pathname, query: url.search, body, auth: req.headers.authorization });
    const key = `${req.method} ${url.pathname.replace(/\/live\/[^/]+\//, "/live/:id/")}`;
    const handler = routes[key];
    if (!handler) {
      res.writeHead(404, { ...cors, "Content-Type": "application/json" });
      res.end(JSON.stringify({ detail: "Not found" }));
      return;
    }
    const out = await handler(req, body, url, res, cors);
    if (out === undefined) return; // the handler answered itself (streams)
    const status = out.status ?? 200;
    res.writeHead(status, { ...cors, "Content-Type": "application/json" });
    res.end(JSON.stringify(out.status ? out.body : out));
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}`, requests, stop: () => close(server) };
}

/** The stand-in bridge of docs/bridge.md; `results` maps a command to its answer (or {reject}). */
export function bridgeScript({ screenShareHiding = false, results = {} } = {}) {
  return `
  window.__NORVANE__ = {
    platform: "linux", capabilities: { screenShareHiding: ${JSON.stringify(screenShareHiding)} },
    windowLabel: "overlay", version: "0.1.0",
    calls: [], listeners: {}, results: ${JSON.stringify(results)}, token: null,
    async invoke(cmd, args = {}) {
      this.calls.push({ cmd, args });
      const r = this.results[cmd];
      if (r && typeof r === "object" && "reject" in r) throw r.reject;
      if (r !== undefined) return r;
      // the native token store
      if (cmd === "set_access_token") this.token = args.token;
      if (cmd === "get_access_token") return this.token;
      if (cmd === "logout") this.token = null;
      if (cmd.endsWith("_capture") || cmd === "get_capture_status")
        return { running: cmd.startsWith("start"), error: null };
      return null;
    },
    async listen(event, handler) {
      (this.listeners[event] ??= []).push(handler);
      return () => { this.listeners[event] = this.listeners[event].filter((h) => h !== handler); };
    },
    emit(event, payload) { for (const h of this.listeners[event] ?? []) h({ event, payload }); },
  };`;
}

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Debian's Chromium, headless, with a fresh profile; never a downloaded browser. */
export async function launchBrowser({ colorScheme = "dark", viewport = { width: 480, height: 380 } } = {}) {
  const profile = await mkdtemp(join(tmpdir(), "norvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", ...CHROMIUM_ARGS],
    viewport,
    colorScheme,
  });
  return {
    context,
    async stop() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name, { fullPage = false } = {}) {
  await mkdir(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `web-${name}.png`);
  // let palette transitions finish so the picture shows the settled colours
  await page.waitForTimeout(400);
  await page.screenshot({ path, fullPage });
  return path;
}
