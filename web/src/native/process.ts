import { requireBridge } from "./bridge";

export async function relaunch(): Promise<void> {
  await requireBridge().invoke("plugin:process|restart");
}
