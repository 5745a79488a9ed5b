import { themeStore } from "../stores/theme";

export function BrandMark() {
  const theme = themeStore((s) => s.theme);
  return (
    <img
      className="norvane-brand"
      src={theme === "dark" ? "/brand-mark-dark.svg" : "/brand-mark.svg"}
      alt="Norvane"
      draggable={false}
    />
  );
}
