import { describe, expect, it } from "vitest";
import {
  barHints,
  barLabel,
  barOptions,
  engineMenuOptions,
  keyAction,
  listVisible,
  type BarMode,
  type BarOption,
  type KeyContext,
} from "../../src/popup-window/bar-logic";
import { makeSkill } from "../support/skill";

const skill = makeSkill;

const SKILLS = [
  skill("corriger", { title: "Corriger", description: "Orthographe et grammaire" }),
  skill("repondre", { title: "Répondre à cet email", needsText: true }),
  skill("rediger", { title: "Rédiger", description: "Un nouveau texte", needsText: false, newText: true }),
  skill("resumer", { title: "Résumer" }),
  skill("hors-barre", { title: "Traduire", description: "En anglais", needsText: false }),
];

const ids = ({ options, breaks }: { options: BarOption[]; breaks: number[] }) => ({
  options: options.map((option) => (option.kind === "skill" ? option.skill.id : `free:${option.query}`)),
  breaks,
});

describe("barOptions", () => {
  it.each([
    [
      "separators at the ends and doubled draw no extra line",
      ["|", "corriger", "|", "|", "repondre", "|"],
      "",
      true,
      { options: ["corriger", "repondre"], breaks: [1] },
    ],
    [
      "a separator before a missing or unavailable skill moves to the next one listed",
      ["corriger", "|", "inconnu", "repondre", "rediger", "|", "resumer"],
      "",
      false,
      { options: ["rediger"], breaks: [] },
    ],
    [
      "the same layout with a selection",
      ["corriger", "|", "inconnu", "repondre", "rediger", "|", "resumer"],
      "",
      true,
      { options: ["corriger", "repondre", "rediger", "resumer"], breaks: [1, 3] },
    ],
    [
      "a query of marks only keeps the layout and adds the free request",
      ["corriger", "|", "resumer"],
      " ^ ",
      true,
      { options: ["corriger", "resumer", "free:^"], breaks: [1] },
    ],
    [
      "a search looks through every skill, accents and case aside, free request last",
      ["corriger"],
      "  REPON ",
      true,
      { options: ["repondre", "free:REPON"], breaks: [] },
    ],
    ["a search matches descriptions", [], "anglais", true, { options: ["hors-barre", "free:anglais"], breaks: [] }],
    ["a search leaves out skills that need a selection", [], "r", false, { options: ["rediger", "hors-barre", "free:r"], breaks: [] }],
  ])("%s", (_, layout, query, hasSelection, expected) => {
    expect(ids(barOptions(SKILLS, layout, query, hasSelection))).toEqual(expected);
  });
});

describe("listVisible", () => {
  const { options: skillsOnly } = barOptions(SKILLS, ["rediger"], "", false);
  const { options: freeOnly } = barOptions(SKILLS, [], "zzz", false);
  it.each([
    ["with a selection and options", "pick", false, true, false, "", skillsOnly, true],
    ["with a selection and no option", "pick", false, true, false, "", [], false],
    ["while the engine menu is open", "pick", true, true, false, "", skillsOnly, false],
    ["outside the pick mode", "ask", false, true, false, "", skillsOnly, false],
    ["without a selection until opened", "pick", false, false, false, "", skillsOnly, false],
    ["without a selection once opened", "pick", false, false, true, "", skillsOnly, true],
    ["without a selection when a query matches a skill", "pick", false, false, false, "réd", barOptions(SKILLS, [], "réd", false).options, true],
    ["without a selection when only the free request matches", "pick", false, false, false, "zzz", freeOnly, false],
  ] as const)("%s", (_, mode, menuOpen, hasSelection, listOpened, query, options, visible) => {
    expect(listVisible(mode, menuOpen, hasSelection, listOpened, query, options)).toBe(visible);
  });
});

describe("keyAction", () => {
  const { options } = barOptions(SKILLS, ["corriger", "repondre", "rediger"], "", true);
  const base: KeyContext = {
    menuOpen: false,
    mode: "pick",
    hasSelection: true,
    listOpened: false,
    listVisible: true,
    options,
    selected: 0,
    query: "",
  };
  const key = (name: string, modifiers: { ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean } = {}) => ({
    key: name,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...modifiers,
  });

  it.each([
    ["menu: Escape closes it", { menuOpen: true }, key("Escape"), { type: "menu-close" }],
    ["menu: up moves", { menuOpen: true }, key("ArrowUp"), { type: "menu-move", step: 1 }],
    ["menu: down moves back", { menuOpen: true }, key("ArrowDown"), { type: "menu-move", step: -1 }],
    ["menu: Enter chooses", { menuOpen: true }, key("Enter"), { type: "menu-choose" }],
    ["menu: a letter is blocked", { menuOpen: true }, key("a"), { type: "nothing" }],
    ["Escape in ask goes back", { mode: "ask" }, key("Escape"), { type: "back-to-pick" }],
    ["Escape closes an opened list first", { hasSelection: false, listOpened: true }, key("Escape"), { type: "close-list" }],
    ["Escape otherwise hides", {}, key("Escape"), { type: "hide" }],
    ["Escape in result hides", { mode: "result" }, key("Escape"), { type: "hide" }],
    ["up goes away from the field", {}, key("ArrowUp"), { type: "select", index: 1 }],
    ["down wraps to the top", {}, key("ArrowDown"), { type: "select", index: 2 }],
    ["up wraps to the bottom", { selected: 2 }, key("ArrowUp"), { type: "select", index: 0 }],
    ["up opens a hidden list", { listVisible: false }, key("ArrowUp"), { type: "open-list" }],
    ["down on a hidden list does nothing", { listVisible: false }, key("ArrowDown"), { type: "nothing" }],
    ["arrows move the caret outside pick", { mode: "result" }, key("ArrowUp"), null],
    ["a digit runs its option", {}, key("3"), { type: "choose", index: 2 }],
    ["a digit without its option is typed", {}, key("4"), null],
    ["a digit with a query is typed", { query: "x" }, key("2"), null],
    ["Ctrl and a digit run with a query", { query: "x" }, key("2", { ctrlKey: true }), { type: "choose", index: 1 }],
    ["the Windows key and a digit run too", { query: "x" }, key("1", { metaKey: true }), { type: "choose", index: 0 }],
    ["a digit on a hidden list is typed", { listVisible: false }, key("1"), null],
    ["Ctrl+C copies a result", { mode: "result" }, key("c", { ctrlKey: true }), { type: "copy" }],
    ["Ctrl+C with text in the field is the field's own", { mode: "result", query: "plus court" }, key("c", { ctrlKey: true }), null],
    ["Ctrl+C while picking is the field's own", {}, key("c", { ctrlKey: true }), null],
    ["Enter runs the highlighted option", { selected: 1 }, key("Enter"), { type: "choose", index: 1 }],
    ["Enter on a hidden list asks freely", { listVisible: false, query: " Traduis " }, key("Enter"), { type: "free", consigne: "Traduis" }],
    ["Enter with nothing typed does nothing", { listVisible: false }, key("Enter"), { type: "nothing" }],
    ["Enter in ask runs with the answer", { mode: "ask", query: "Marc" }, key("Enter"), { type: "run-ask", consigne: "Marc" }],
    ["Enter in ask without an answer", { mode: "ask", query: "  " }, key("Enter"), { type: "run-ask", consigne: null }],
    ["Enter in result refines", { mode: "result", query: "plus court" }, key("Enter"), { type: "follow-up", query: "plus court" }],
    ["Enter in result accepts", { mode: "result" }, key("Enter"), { type: "accept" }],
    ["Shift+Enter breaks the line", { mode: "result" }, key("Enter", { shiftKey: true }), null],
    ["a letter is typed", {}, key("a"), null],
  ] as const)("%s", (_, context, event, action) => {
    expect(keyAction({ ...base, ...context }, event)).toEqual(action);
  });
});

describe("engineMenuOptions", () => {
  it.each([
    [
      "a small machine without the cloud",
      { localAllowed: false, ramGb: 5.9 },
      false,
      [
        ["local", "Ce PC n'a que 5,9 Go de mémoire", true],
        ["remote", "Pas encore configurée (réglages)", true],
        ["auto", "Selon ton PC et la skill", false],
      ],
    ],
    [
      "a large machine with the cloud",
      { localAllowed: true, ramGb: 32 },
      true,
      [
        ["local", "Sur ce PC, rien ne sort, même sans Internet", false],
        ["remote", "En France, rapide, rien n'est conservé", false],
        ["auto", "Selon ton PC et la skill", false],
      ],
    ],
  ])("%s", (_, machine, cloud, rows) => {
    const options = engineMenuOptions(machine, cloud);
    expect(options.map((option) => [option.mode, option.detail, option.disabled])).toEqual(rows);
    expect(options.map((option) => option.title)).toEqual(["IA locale", "IA cloud", "Choisir automatiquement"]);
  });
});

describe("texts of the bar", () => {
  it.each([
    [{ kind: "pick" }, "  un  ", "1 mot"],
    [{ kind: "pick" }, "deux\nmots ici", "3 mots"],
    [{ kind: "pick" }, null, null],
    [{ kind: "result", skill: null, consigne: "x", history: [], asks: [], restored: null }, null, "Demande"],
  ] as [BarMode, string | null, string | null][])("label of %j with %j", (mode, selection, label) => {
    expect(barLabel(mode, selection)).toBe(label);
  });

  it("writes a long selection's count with its thousands apart", () => {
    expect(barLabel({ kind: "pick" }, "mot ".repeat(50000))).toBe("50\u202f000 mots");
  });

  it("offers insert and copy as clickable hints only on a ready result with an empty field", () => {
    expect(barHints(false, "result", false, true, "").map((hint) => [hint.keys, hint.label, hint.action])).toEqual([
      ["⏎", "insérer", "accept"],
      ["Ctrl C", "copier", "copy"],
      ["Échap", "fermer", undefined],
    ]);
    expect(barHints(false, "result", false, false, "").map((hint) => hint.label)).toEqual(["fermer"]);
    expect(barHints(false, "result", false, true, "x").map((hint) => hint.label)).toEqual(["retoucher", "fermer"]);
    expect(barHints(false, "pick", false, false, "").map((hint) => hint.label)).toEqual(["demander", "voir les skills"]);
    expect(barHints(true, "result", false, true, "").map((hint) => hint.label)).toEqual(["choisir", "valider", "fermer"]);
  });
});
