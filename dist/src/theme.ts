// The page theme: "quelta_dark" unless the user chose "quelta_light" (kept in
// local storage).

export const EDITOR_THEMES = [
  { value: "quelta_dark", text: "Dark" },
  { value: "quelta_light", text: "Light" },
];
const THEME_KEY = "qlttheme";

export function currentTheme(): string {
  return document.documentElement.dataset.theme ?? "quelta_dark";
}

export function applyTheme(theme: string): void {
  if (!EDITOR_THEMES.some((t) => t.value === theme)) return;
  document.documentElement.dataset.theme = theme;
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Not kept: the choice lasts as long as the page.
  }
}

export function applyStoredTheme(): void {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    if (stored) applyTheme(stored);
  } catch {
    // No storage: the default theme stays.
  }
}
