import { requireBridge } from "./bridge";

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return requireBridge().invoke(cmd, args) as Promise<T>;
}
