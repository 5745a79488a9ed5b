import { apiBase } from "./client";

/**
 * A page of the backend's own web app. The panel shows it as a link: inside the desktop program
 * a click on another origin's address opens it in the system browser.
 */
export function webAppUrl(path: string): string {
  return `${apiBase}/app${path}`;
}
