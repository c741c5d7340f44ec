import type { Skill } from "./types";

export const SEPARATOR = "|";
export const BAR_LIMIT = 9;

export const DEFAULT_BAR = [
  "corriger",
  "clarifier",
  "diplomate",
  "raccourcir",
  SEPARATOR,
  "repondre",
  "notes-email",
  "commenter",
  SEPARATOR,
  "resumer",
];

/** The bar's skill ids and separators: the stored order, or the default one when never set. */
export function barLayout(skills: readonly Skill[], barSkills: readonly string[] | null): string[] {
  const known = new Set(skills.map((skill) => skill.id));
  const candidates = Array.isArray(barSkills)
    ? barSkills
    : [...DEFAULT_BAR, ...skills.map((skill) => skill.id).filter((id) => !DEFAULT_BAR.includes(id))];
  const layout: string[] = [];
  let kept = 0;
  for (const entry of candidates) {
    if (entry === SEPARATOR) layout.push(entry);
    else if (known.has(entry) && kept < BAR_LIMIT) {
      layout.push(entry);
      kept += 1;
    }
  }
  return layout;
}

/** The bar's skills in bar order, without the separators. */
export function barSkillList(skills: readonly Skill[], barSkills: readonly string[] | null): Skill[] {
  const byId = new Map(skills.map((skill) => [skill.id, skill]));
  return barLayout(skills, barSkills).flatMap((id) => byId.get(id) ?? []);
}

/** Accent-folded lower-case form, so that "Réécrire" and "reecrire" compare equal. */
export function searchKey(text: string): string {
  return text.normalize("NFD").replace(/\p{Diacritic}/gu, "").toLowerCase();
}

const SHORTCUT_NAMES: Record<string, string> = {
  CommandOrControl: "Ctrl",
  Control: "Ctrl",
  Ctrl: "Ctrl",
  Super: "Win",
  Alt: "Alt",
  Shift: "Maj",
  Space: "Espace",
};

/** How an accelerator text ("CommandOrControl+Shift+Space") reads for the user. */
export function formatShortcut(accelerator: string): string {
  return accelerator
    .split("+")
    .map((part) => (Object.hasOwn(SHORTCUT_NAMES, part) ? SHORTCUT_NAMES[part] : part))
    .join("+");
}

type KeyPress = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "OS"]);

/**
 * The accelerator text of one key press, or null for a modifier pressed alone. A key that types
 * a letter is recorded by that letter, every other key by its physical position (its `code`),
 * so digits record as digits on a French keyboard too. The native side fires the shortcut on
 * the same key by the same rule: the key that types the letter, or the key at that position.
 */
export function recordShortcut(event: KeyPress): string | null {
  if (MODIFIER_KEYS.has(event.key)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  if (/^[a-z]$/i.test(event.key)) parts.push(event.key.toUpperCase());
  else if (event.code.startsWith("Digit")) parts.push(event.code.slice("Digit".length));
  else parts.push(event.code);
  return parts.join("+");
}

/** A French duration: "45 min", "1 h", "1 h 05". */
export function formatMinutes(minutes: number): string {
  if (minutes < 60) return `${minutes} min`;
  const hours = formatNumber(Math.floor(minutes / 60));
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${String(rest).padStart(2, "0")}`;
}

/** Number of words of a text, as the pages count them. */
export function countWords(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

const FRENCH_NUMBER = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });

/** A number as the pages show it: French style, at most one decimal, a comma before it: "5,9". */
export function formatNumber(value: number): string {
  return FRENCH_NUMBER.format(value);
}

/** A byte count in Go (1024³ bytes), French style with at most one decimal: "3,1". */
export function formatGo(bytes: number): string {
  return formatNumber(bytes / 1024 ** 3);
}

/** The whole percentage of a download, rounded down, so that 100 % means done. */
export function downloadPercent(downloaded: number, total: number): number {
  return total > 0 ? Math.floor((downloaded * 100) / total) : 0;
}
