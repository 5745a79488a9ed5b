import { requireBridge } from "./bridge";

export interface Update {
  version: string;
  currentVersion?: string;
  notes?: string;
  date?: string;
  downloadAndInstall(): Promise<void>;
}

export async function check(): Promise<Update | null> {
  const bridge = requireBridge();
  const found = (await bridge.invoke("plugin:updater|check")) as Omit<Update, "downloadAndInstall"> | null;
  if (!found) return null;
  return {
    ...found,
    async downloadAndInstall() {
      await bridge.invoke("plugin:updater|download_and_install");
    },
  };
}
