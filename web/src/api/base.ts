/** The backend address the panel is built against when VITE_API_BASE_URL is not set. */
export const DEFAULT_API_BASE = "http://127.0.0.1:8787";

/** The backend origin from the build setting, with every trailing "/" removed. */
export function apiBaseFrom(configured: string | undefined): string {
  return String(configured || DEFAULT_API_BASE).replace(/\/+$/, "");
}
