import { requireBridge, type NorvaneEvent } from "./bridge";

export function listen<T>(event: string, handler: (e: NorvaneEvent<T>) => void): Promise<() => void> {
  return requireBridge().listen(event, handler as (e: NorvaneEvent) => void);
}
