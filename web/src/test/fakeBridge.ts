import type { NorvaneBridge, NorvaneEvent } from "../native/bridge";

export interface FakeBridge extends NorvaneBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
}

/** Installs a stand-in bridge; `answers` maps a command to a result or a function giving one. */
export function installBridge(
  answers: Record<string, unknown | ((args: Record<string, unknown>) => unknown)> = {},
  screenShareHiding = false,
): FakeBridge {
  const listeners: Record<string, ((e: NorvaneEvent) => void)[]> = {};
  const bridge: FakeBridge = {
    platform: "linux",
    capabilities: { screenShareHiding },
    windowLabel: "overlay",
    version: "0.1.0",
    calls: [],
    async invoke(cmd, args = {}) {
      bridge.calls.push({ cmd, args });
      const a = answers[cmd];
      const out = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
      return out instanceof Promise ? out : out === undefined ? null : out;
    },
    async listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return () => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      };
    },
    emit(event, payload) {
      for (const h of listeners[event] ?? []) h({ event, payload });
    },
  };
  window.__NORVANE__ = bridge;
  return bridge;
}

export function removeBridge(): void {
  delete window.__NORVANE__;
}

export function jsonResponse(status: number, body: unknown, statusText = ""): Response {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), {
    status,
    statusText,
    headers: { "Content-Type": "application/json" },
  });
}
