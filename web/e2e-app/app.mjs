// What the web app's browser tests share: a browser on the app, the sign-in, the axe check.
import assert from "node:assert/strict";
import { AxeBuilder } from "@axe-core/playwright";
import { launchBrowser } from "../e2e/harness.mjs";
import { USER } from "./server.mjs";

const VIEWPORT = { width: 1024, height: 800 };

export async function openApp(colorScheme = "light") {
  const browser = await launchBrowser({ colorScheme, viewport: VIEWPORT });
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  return { browser, page };
}

export async function signIn(page, base, path = "/") {
  await page.goto(base + path);
  await page.getByRole("heading", { name: "Sign in to Norvane" }).waitFor();
  await page.getByLabel("User name").fill(USER.username);
  await page.getByLabel("Password").fill(USER.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL((url) => !url.pathname.startsWith("/app/sign-in"));
}

/** No serious or critical axe violation on the page as it stands. */
export async function assertAccessible(page, name) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(
    bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
    [],
    `axe on ${name}`,
  );
}
