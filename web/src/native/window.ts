import { requireBridge } from "./bridge";
import type { LogicalPosition, LogicalSize } from "./dpi";

export interface Monitor {
  name?: string;
  size: { width: number; height: number };
  position: { x: number; y: number };
  scaleFactor: number;
}

export function currentWindowLabel(): string {
  return requireBridge().windowLabel;
}

export async function primaryMonitor(): Promise<Monitor | null> {
  return ((await requireBridge().invoke("plugin:window|primary_monitor")) as Monitor | null) ?? null;
}

export async function setSize(size: LogicalSize): Promise<void> {
  await requireBridge().invoke("plugin:window|set_size", { width: size.width, height: size.height });
}

export async function setPosition(pos: LogicalPosition): Promise<void> {
  await requireBridge().invoke("plugin:window|set_position", { x: pos.x, y: pos.y });
}
