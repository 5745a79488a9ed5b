import { toast } from "sonner";
import { failureText, isDesktopApp } from "./bridge";
import { checkUpdate, invoke, primaryMonitor, relaunch, setWindowPosition, setWindowSize } from ".";
import { captureStore } from "../stores/capture";
import type { Monitor } from "./window";

const PANEL_WIDTH = 480;
const PANEL_HEIGHT = { setup: 380, live: 640 } as const;
const TOP_MARGIN = 10;

/**
 * Top centre of `monitor` for a window `width` logical pixels wide, in logical pixels of the
 * whole screen: the monitor need not start at the screen's origin. Flush left on a narrower one.
 */
export function topCentre(monitor: Monitor, width: number): { x: number; y: number } {
  const scale = monitor.scaleFactor || 1;
  const left = monitor.position.x / scale;
  return {
    x: left + Math.max(0, (monitor.size.width / scale - width) / 2),
    y: monitor.position.y / scale + TOP_MARGIN,
  };
}

/** Keeps the panel centred 10 px under the top of the primary screen, sized for the screen shown. */
export async function fitPanelToMode(mode: keyof typeof PANEL_HEIGHT): Promise<void> {
  if (!isDesktopApp()) return;
  try {
    const height = PANEL_HEIGHT[mode];
    const monitor = await primaryMonitor();
    await setWindowSize(PANEL_WIDTH, height);
    if (monitor) {
      const at = topCentre(monitor, PANEL_WIDTH);
      await setWindowPosition(at.x, at.y);
    }
  } catch {
    // a panel that cannot be placed stays where it is
  }
}

export async function applyStealth(hidden: boolean): Promise<void> {
  if (!isDesktopApp()) return;
  try {
    await invoke("set_overlay_stealth", { hidden });
  } catch (e) {
    toast.error(`Stealth toggle failed: ${failureText(e)}`);
  }
}

export async function checkForUpdates({ silent = false } = {}): Promise<{ version: string } | null> {
  if (!isDesktopApp()) return null;
  try {
    const update = await checkUpdate();
    if (!update) {
      if (!silent) toast("You’re on the latest version");
      return null;
    }
    const v = update.version;
    toast(`Update ${v} available`, {
      duration: 20000,
      action: {
        label: "Install",
        onClick: () => {
          toast(`Downloading ${v}…`);
          void update
            .downloadAndInstall()
            .then(() => relaunch())
            .catch((e) => toast.error(failureText(e, "Update failed")));
        },
      },
    });
    return { version: v };
  } catch (e) {
    if (!silent) toast.error(failureText(e, "Could not check for updates"));
    return null;
  }
}

export async function quitApp(): Promise<void> {
  if (captureStore.getState().status.running) await captureStore.getState().stop();
  if (!isDesktopApp()) return;
  try {
    await invoke("quit_app");
  } catch {
    // the program may end before it answers
  }
}
