// The page's texts: one Korean and one English table of the same keys, gathered from the
// screens' own JSON files (src/texts/*.json, each {"ko": {...}, "en": {...}}). Placeholders in
// braces ({n}, {date}) are filled at display.

type Table = Record<string, string>;

const files = import.meta.glob<{ ko: Table; en: Table }>("./texts/*.json", {
  eager: true,
  import: "default",
});

const tables: { ko: Table; en: Table } = { ko: {}, en: {} };
for (const f of Object.values(files)) {
  Object.assign(tables.ko, f.ko);
  Object.assign(tables.en, f.en);
}

let current: "ko" | "en" = "ko";

export function setLang(lang: "ko" | "en"): void {
  current = lang;
  document.documentElement.lang = lang;
}

export function lang(): "ko" | "en" {
  return current;
}

// The text of a key in the page's language, placeholders filled; the key itself when unknown.
export function t(key: string, vars: Record<string, string | number> = {}): string {
  const s = tables[current][key] ?? key;
  return s.replace(/\{(\w+)\}/g, (m, k: string) => (k in vars ? String(vars[k]) : m));
}

// True when the key has a text.
export function has(key: string): boolean {
  return key in tables[current];
}
