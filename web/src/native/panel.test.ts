import { beforeEach, describe, expect, test, vi } from "vitest";
import { toast } from "sonner";
import { checkForUpdates, fitPanelToMode, topCentre } from "./panel";
import { installBridge } from "../test/fakeBridge";

vi.mock("sonner", () => {
  const t = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() });
  return { toast: t };
});

beforeEach(() => vi.clearAllMocks());

describe("fitPanelToMode", () => {
  test.each([
    ["setup on a 2x screen", "setup", { size: { width: 3840, height: 2160 }, position: { x: 0, y: 0 }, scaleFactor: 2 }, 380, 720],
    ["live on a narrow screen", "live", { size: { width: 400, height: 800 }, position: { x: 0, y: 0 }, scaleFactor: 1 }, 640, 0],
  ] as const)("%s", async (_n, mode, monitor, height, x) => {
    const bridge = installBridge({ "plugin:window|primary_monitor": monitor });
    await fitPanelToMode(mode);
    expect(bridge.calls.slice(1)).toEqual([
      { cmd: "plugin:window|set_size", args: { width: 480, height } },
      { cmd: "plugin:window|set_position", args: { x, y: 10 } },
    ]);
  });

  test("placed on the primary monitor wherever it lies", async () => {
    const bridge = installBridge({
      "plugin:window|primary_monitor": { size: { width: 2560, height: 1440 }, position: { x: -2560, y: 0 }, scaleFactor: 1 },
    });
    await fitPanelToMode("setup");
    expect(bridge.calls.at(-1)).toEqual({ cmd: "plugin:window|set_position", args: { x: -1520, y: 10 } });
  });

  test("without a primary monitor only the size is set; failures are swallowed", async () => {
    const bridge = installBridge({ "plugin:window|set_size": () => Promise.reject("no window") });
    await expect(fitPanelToMode("live")).resolves.toBeUndefined();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["plugin:window|primary_monitor", "plugin:window|set_size"]);
  });
});

// Size and position arrive in physical pixels; the answer is in logical pixels of the whole screen.
test.each([
  ["primary at the origin", { width: 1920, height: 1080 }, { x: 0, y: 0 }, 1, { x: 720, y: 10 }],
  ["primary right of another", { width: 1280, height: 1024 }, { x: 1920, y: 0 }, 1, { x: 2320, y: 10 }],
  ["primary below another", { width: 1280, height: 800 }, { x: 0, y: 1080 }, 1, { x: 400, y: 1090 }],
  ["primary left of the origin", { width: 1280, height: 800 }, { x: -1280, y: -200 }, 1, { x: -880, y: -190 }],
  ["narrow primary", { width: 360, height: 640 }, { x: 1920, y: 0 }, 1, { x: 1920, y: 10 }],
  ["primary at scale 2 right of another", { width: 3840, height: 2160 }, { x: 2560, y: 0 }, 2, { x: 1280 + 720, y: 10 }],
  ["scale factor missing", { width: 1280, height: 800 }, { x: 0, y: 0 }, 0, { x: 400, y: 10 }],
])("topCentre: %s", (_n, size, position, scaleFactor, expected) => {
  expect(topCentre({ size, position, scaleFactor }, 480)).toEqual(expected);
});

describe("checkForUpdates", () => {
  test.each([
    ["silent, nothing found: no toast", true, null, []],
    ["asked, nothing found", false, null, ["You’re on the latest version"]],
  ])("%s", async (_n, silent, found, toasts) => {
    installBridge({ "plugin:updater|check": found });
    await expect(checkForUpdates({ silent })).resolves.toBeNull();
    expect(vi.mocked(toast).mock.calls.map((c) => c[0])).toEqual(toasts);
  });

  test("an update is announced for 20 s with Install even when silent; Install downloads then relaunches", async () => {
    const bridge = installBridge({ "plugin:updater|check": { version: "0.2.0", currentVersion: "0.1.0" } });
    await expect(checkForUpdates({ silent: true })).resolves.toEqual({ version: "0.2.0" });
    const [text, opts] = vi.mocked(toast).mock.calls[0] as [string, { duration: number; action: { label: string; onClick: () => void } }];
    expect(text).toBe("Update 0.2.0 available");
    expect(opts.duration).toBe(20000);
    expect(opts.action.label).toBe("Install");
    opts.action.onClick();
    await vi.waitFor(() => expect(bridge.calls.at(-1)?.cmd).toBe("plugin:process|restart"));
    expect(toast).toHaveBeenCalledWith("Downloading 0.2.0…");
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  test.each([
    ["a failing check with text", "network down", "network down"],
    ["a failing check without text", "", "Could not check for updates"],
  ])("%s", async (_n, failure, shown) => {
    installBridge({ "plugin:updater|check": () => Promise.reject(failure) });
    await checkForUpdates();
    expect(toast.error).toHaveBeenCalledWith(shown);
  });
});
