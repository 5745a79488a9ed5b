// The object the desktop program injects before the page runs; absent in a plain browser.
export interface NorvaneEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface NorvaneBridge {
  platform: string;
  capabilities: { screenShareHiding: boolean };
  windowLabel: string;
  version: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: NorvaneEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __NORVANE__?: NorvaneBridge;
  }
}

export function nativeBridge(): NorvaneBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__NORVANE__;
}

/** True inside the desktop program: every native call is guarded by it. */
export function isDesktopApp(): boolean {
  return nativeBridge() !== undefined;
}

/** True when the page was opened with ?shell=overlay. */
export function isOverlayQuery(): boolean {
  if (typeof window === "undefined") return false;
  return new URLSearchParams(window.location.search).get("shell") === "overlay";
}

/** Whether the panel may honestly claim it is hidden from screen sharing. */
export function canHideFromScreenShare(): boolean {
  return nativeBridge()?.capabilities?.screenShareHiding === true;
}

export function requireBridge(): NorvaneBridge {
  const b = nativeBridge();
  if (!b) throw new Error("Native bridge unavailable");
  return b;
}

/** A native failure arrives as a plain string; a failure of the page's own is an Error. */
export function failureText(e: unknown, fallback = "Unknown error"): string {
  if (typeof e === "string") return e || fallback;
  if (e instanceof Error) return e.message || fallback;
  return fallback;
}
