// The skills bar's rules, kept apart from its rendering: which options it lists, when the list
// shows, what each key does and what the engine menu offers.
import { countWords, formatNumber, searchKey, SEPARATOR, type EngineMode, type MachineInfo, type Message, type Skill } from "../usage";

export type BarMode =
  | { kind: "pick" }
  | { kind: "ask"; skill: Skill }
  | {
      kind: "result";
      skill: Skill | null;
      consigne: string | null;
      history: Message[];
      asks: string[];
      restored: string | null;
    };

export type BarOption = { kind: "skill"; skill: Skill } | { kind: "free"; query: string };

export function isAvailable(skill: Skill, hasSelection: boolean): boolean {
  return !skill.needsText || hasSelection;
}

/**
 * The options of the list and the positions of the separator lines. An empty search walks the
 * bar's layout; a search looks through every skill and always ends with the free request.
 */
export function barOptions(
  skills: readonly Skill[],
  layout: readonly string[],
  query: string,
  hasSelection: boolean,
): { options: BarOption[]; breaks: number[] } {
  const q = query.trim();
  const folded = searchKey(q);
  const options: BarOption[] = [];
  const breaks: number[] = [];
  if (folded === "") {
    const byId = new Map(skills.map((skill) => [skill.id, skill]));
    let pending = false;
    for (const entry of layout) {
      if (entry === SEPARATOR) {
        if (options.length > 0) pending = true;
        continue;
      }
      const skill = byId.get(entry);
      if (!skill || !isAvailable(skill, hasSelection)) continue;
      if (pending) {
        breaks.push(options.length);
        pending = false;
      }
      options.push({ kind: "skill", skill });
    }
    if (q !== "") options.push({ kind: "free", query: q });
    return { options, breaks };
  }
  for (const skill of skills)
    if (isAvailable(skill, hasSelection) && searchKey(`${skill.title} ${skill.description}`).includes(folded))
      options.push({ kind: "skill", skill });
  options.push({ kind: "free", query: q });
  return { options, breaks };
}

export function listVisible(
  mode: BarMode["kind"],
  menuOpen: boolean,
  hasSelection: boolean,
  listOpened: boolean,
  query: string,
  options: readonly BarOption[],
): boolean {
  if (mode !== "pick" || menuOpen) return false;
  if (hasSelection) return options.length > 0;
  return listOpened || (query.trim() !== "" && options.some((option) => option.kind === "skill"));
}

export type EngineMenuOption = { mode: EngineMode; title: string; detail: string; disabled: boolean };

export const MENU_MODES: readonly EngineMode[] = ["local", "remote", "auto"];

export function engineMenuOptions(machine: Pick<MachineInfo, "localAllowed" | "ramGb">, cloud: boolean): EngineMenuOption[] {
  return [
    {
      mode: "local",
      title: "IA locale",
      detail: machine.localAllowed
        ? "Sur ce PC, rien ne sort, même sans Internet"
        : `Ce PC n'a que ${formatNumber(machine.ramGb)} Go de mémoire`,
      disabled: !machine.localAllowed,
    },
    {
      mode: "remote",
      title: "IA cloud",
      detail: cloud ? "En France, rapide, rien n'est conservé" : "Pas encore configurée (réglages)",
      disabled: !cloud,
    },
    { mode: "auto", title: "Choisir automatiquement", detail: "Selon ton PC et la skill", disabled: false },
  ];
}

export type KeyContext = {
  menuOpen: boolean;
  mode: BarMode["kind"];
  hasSelection: boolean;
  listOpened: boolean;
  listVisible: boolean;
  options: readonly BarOption[];
  selected: number;
  query: string;
};

type KeyPress = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">;

export type KeyAction =
  | { type: "menu-close" }
  | { type: "menu-move"; step: 1 | -1 }
  | { type: "menu-choose" }
  | { type: "back-to-pick" }
  | { type: "close-list" }
  | { type: "hide" }
  | { type: "open-list" }
  | { type: "select"; index: number }
  | { type: "choose"; index: number }
  | { type: "copy" }
  | { type: "free"; consigne: string }
  | { type: "run-ask"; consigne: string | null }
  | { type: "follow-up"; query: string }
  | { type: "accept" }
  | { type: "nothing" };

/**
 * What a key pressed in the text field does. null lets the field have the key; any action
 * cancels the key's default. Option 0 sits next to the field, so the up arrow moves away from it.
 */
export function keyAction(context: KeyContext, event: KeyPress): KeyAction | null {
  const { key } = event;
  const step = key === "ArrowUp" ? 1 : key === "ArrowDown" ? -1 : 0;
  const command = event.ctrlKey || event.metaKey;
  const q = context.query.trim();

  if (context.menuOpen) {
    if (key === "Escape") return { type: "menu-close" };
    if (step !== 0) return { type: "menu-move", step: step as 1 | -1 };
    if (key === "Enter") return { type: "menu-choose" };
    return { type: "nothing" };
  }

  if (key === "Escape") {
    if (context.mode === "ask") return { type: "back-to-pick" };
    if (context.mode === "pick" && context.listOpened && !context.hasSelection) return { type: "close-list" };
    return { type: "hide" };
  }

  if (step !== 0 && context.mode === "pick") {
    if (!context.listVisible) return step === 1 ? { type: "open-list" } : { type: "nothing" };
    const count = context.options.length;
    return { type: "select", index: (((context.selected + step) % count) + count) % count };
  }

  if (/^[1-9]$/.test(key) && context.mode === "pick" && context.listVisible && (context.query === "" || command)) {
    const index = Number(key) - 1;
    if (context.options[index]?.kind === "skill") return { type: "choose", index };
  }

  if (key.toLowerCase() === "c" && command && q === "" && context.mode === "result") return { type: "copy" };

  if (key === "Enter" && !event.shiftKey) {
    if (context.mode === "pick") {
      if (context.listVisible && context.options[context.selected]) return { type: "choose", index: context.selected };
      return q !== "" ? { type: "free", consigne: q } : { type: "nothing" };
    }
    if (context.mode === "ask") return { type: "run-ask", consigne: q === "" ? null : q };
    return q !== "" ? { type: "follow-up", query: q } : { type: "accept" };
  }

  return null;
}

/** The chip's text beside the field: the selection's size, the skill, or nothing. */
export function barLabel(mode: BarMode, selection: string | null): string | null {
  if (mode.kind === "ask") return mode.skill.title;
  if (mode.kind === "result") return mode.skill ? mode.skill.title : "Demande";
  if (selection === null) return null;
  const words = countWords(selection);
  return words > 1 ? `${formatNumber(words)} mots` : `${words} mot`;
}

export function barPlaceholder(mode: BarMode, hasSelection: boolean): string {
  if (mode.kind === "ask") return mode.skill.ask ?? "";
  if (mode.kind === "result") return "Retouche : plus court, tutoie-le…";
  return hasSelection ? "Demande ou choisis…" : "Demande quelque chose à sorvel…";
}

export type Hint = { keys: string; label: string; action?: "accept" | "copy" };

export function barHints(
  menuOpen: boolean,
  mode: BarMode["kind"],
  listShown: boolean,
  resultReady: boolean,
  query: string,
): Hint[] {
  if (menuOpen)
    return [
      { keys: "↑↓", label: "choisir" },
      { keys: "⏎", label: "valider" },
      { keys: "Échap", label: "fermer" },
    ];
  if (mode === "pick")
    return listShown
      ? [
          { keys: "↑↓", label: "choisir" },
          { keys: "⏎", label: "lancer" },
          { keys: "Échap", label: "fermer" },
        ]
      : [
          { keys: "⏎", label: "demander" },
          { keys: "↑", label: "voir les skills" },
        ];
  if (mode === "ask")
    return [
      { keys: "⏎", label: "lancer" },
      { keys: "Échap", label: "retour" },
    ];
  if (!resultReady) return [{ keys: "Échap", label: "fermer" }];
  if (query.trim() !== "")
    return [
      { keys: "⏎", label: "retoucher" },
      { keys: "Échap", label: "fermer" },
    ];
  return [
    { keys: "⏎", label: "insérer", action: "accept" },
    { keys: "Ctrl C", label: "copier", action: "copy" },
    { keys: "Échap", label: "fermer" },
  ];
}
