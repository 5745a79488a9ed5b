// Native operations, each module loaded on first use and only inside the desktop program.
import { isDesktopApp, type NorvaneEvent } from "./bridge";
import type { Monitor } from "./window";
import type { Update } from "./updater";

function outside(): never {
  throw new Error("Native bridge unavailable");
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  if (!isDesktopApp()) outside();
  return (await import("./core")).invoke<T>(cmd, args);
}

export async function listen<T>(event: string, handler: (e: NorvaneEvent<T>) => void): Promise<() => void> {
  if (!isDesktopApp()) outside();
  return (await import("./event")).listen<T>(event, handler);
}

export async function windowLabel(): Promise<string> {
  if (!isDesktopApp()) outside();
  return (await import("./window")).currentWindowLabel();
}

export async function primaryMonitor(): Promise<Monitor | null> {
  if (!isDesktopApp()) outside();
  return (await import("./window")).primaryMonitor();
}

export async function setWindowSize(width: number, height: number): Promise<void> {
  if (!isDesktopApp()) outside();
  const [{ setSize }, { LogicalSize }] = await Promise.all([import("./window"), import("./dpi")]);
  await setSize(new LogicalSize(width, height));
}

export async function setWindowPosition(x: number, y: number): Promise<void> {
  if (!isDesktopApp()) outside();
  const [{ setPosition }, { LogicalPosition }] = await Promise.all([import("./window"), import("./dpi")]);
  await setPosition(new LogicalPosition(x, y));
}

export async function checkUpdate(): Promise<Update | null> {
  if (!isDesktopApp()) outside();
  return (await import("./updater")).check();
}

export async function relaunch(): Promise<void> {
  if (!isDesktopApp()) outside();
  return (await import("./process")).relaunch();
}
