import { isDesktopApp, isOverlayQuery } from "./native/bridge";
import { storedTheme, themeStore } from "./stores/theme";

/** Applies the colour scheme at start-up; the panel follows the system, the browser edition its stored choice. */
export function applyColourScheme(): void {
  const html = document.documentElement;
  if (isDesktopApp() || isOverlayQuery()) {
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    const apply = (dark: boolean) => {
      html.classList.add("overlay-shell");
      html.classList.toggle("dark", dark);
      themeStore.setState({ theme: dark ? "dark" : "light" });
    };
    apply(query.matches);
    query.addEventListener("change", (e) => apply(e.matches));
    return;
  }
  const theme = storedTheme();
  html.classList.toggle("dark", theme === "dark");
  themeStore.setState({ theme });
}
