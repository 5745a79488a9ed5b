import { defineConfig, loadEnv, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { apiBaseFrom } from "./src/api/base.ts";

/**
 * The built page's Content-Security-Policy: scripts, styles, fonts and images from the page's own
 * origin, requests to the backend only. Styles may be inline because the toast library adds its
 * own style element; no script is. The speech service is reached by the desktop program, never by
 * the page. The desktop program adds `frame-ancestors`, which a meta tag cannot carry.
 */
export function panelPolicy(apiBase: string): string {
  let backend = "'self'";
  try {
    backend = new URL(apiBase).origin;
  } catch {
    // a relative base: requests go to the page's own origin
  }
  return [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self'",
    "font-src 'self'",
    `connect-src ${backend}`,
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

function contentSecurityPolicy(apiBase: string): Plugin {
  return {
    name: "norvane-content-security-policy",
    apply: "build",
    transformIndexHtml: () => [
      {
        tag: "meta",
        attrs: { "http-equiv": "Content-Security-Policy", content: panelPolicy(apiBase) },
        injectTo: "head-prepend",
      },
    ],
  };
}

/**
 * Two builds from one source tree: the panel (index.html into dist/, embedded in the desktop
 * program) and, with `--mode webapp`, the web app (app.html into dist-app/, embedded in
 * norvane-server, which serves it at its own origin with its policy as a header).
 */
export default defineConfig(({ mode }) => ({
  plugins:
    mode === "webapp"
      ? [react(), tailwindcss()]
      : [
          react(),
          tailwindcss(),
          contentSecurityPolicy(apiBaseFrom(loadEnv(mode, process.cwd(), "VITE_").VITE_API_BASE_URL)),
        ],
  build:
    mode === "webapp"
      ? { outDir: "dist-app", emptyOutDir: true, sourcemap: false, rollupOptions: { input: "app.html" } }
      : { outDir: "dist", emptyOutDir: true, sourcemap: false },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
  },
}));
