import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import CreateSkillPage from "../../src/create-skill/create-skill-page";
import { questionText } from "../../src/create-skill/draft-editor";
import type { Draft, SettingsView } from "../../src/usage";
import { makeSkill } from "../support/skill";
import { flush, MAIN_SETTINGS, mainNative, mainSkills } from "../support/main-window";

const DRAFT: Draft = {
  title: "Relance ferme",
  description: "Relance un service",
  icon: "email",
  icons: ["email", "reply", "pas-une-icone"],
  needsText: false,
  newText: false,
  ask: "Quelle date ?",
  rules: ["Reste courtois."],
};

const custom = makeSkill("devis", { title: "Relance de devis", custom: true });
type Bridge = ReturnType<typeof mainNative>;

async function openCreate(settings: Partial<SettingsView> = {}, editing: string | null = null, setup = (_: Bridge) => {}) {
  const bridge = mainNative(settings, mainSkills(custom))
    .on("draft_skill", () => ({ ...DRAFT }))
    .on("skill_draft", () => ({ ...DRAFT, needsText: false }))
    .on("create_skill", () => "relance-ferme")
    .on("update_skill", () => null);
  setup(bridge);
  const onChange = vi.fn();
  const onDone = vi.fn();
  render(<CreateSkillPage settings={{ ...MAIN_SETTINGS, ...settings }} editing={editing} onChange={onChange} onDone={onDone} />);
  await flush();
  return { bridge, onChange, onDone };
}

const describeField = () => screen.getByRole("textbox", { name: "Description de la skill" });
const button = (name: string | RegExp) => screen.getByRole("button", { name });

async function drafted(settings: Partial<SettingsView> = {}, setup?: (bridge: Bridge) => void) {
  const opened = await openCreate(settings, null, setup);
  fireEvent.change(describeField(), { target: { value: "Relance un service fermement" } });
  fireEvent.click(button("Comprendre"));
  await flush();
  return opened;
}

/** Starts a test run; the run's channel and answer are in the bridge's hands. */
function tryOn(bridge: Bridge, text: string) {
  fireEvent.change(screen.getByRole("textbox", { name: "Texte d'essai" }), { target: { value: text } });
  fireEvent.click(button("Essayer"));
  return bridge.calls("run").at(-1)!;
}

async function finishRun(bridge: Bridge, output: string) {
  await flush();
  const call = bridge.calls("run").at(-1)!;
  const channel = (call.args.onEvent as { __sorvelChannel: number }).__sorvelChannel;
  act(() => {
    bridge.send(channel, 0, { type: "delta", text: output });
    bridge.send(channel, 1, { type: "done" });
    bridge.reply(call.id, null);
  });
  await flush();
}

describe("describing and drafting", () => {
  it.each([
    ["  neuf lett  ", true],
    ["  dix lettre ", false],
    ["éééééééééé", false],
  ])("a description %j keeps Comprendre disabled: %s", async (text, disabled) => {
    await openCreate();
    fireEvent.change(describeField(), { target: { value: text } });
    expect((button("Comprendre") as HTMLButtonElement).disabled).toBe(disabled);
  });

  it("drafts with needsText forced on, shows a failure beside the button, and only known icons", async () => {
    const { bridge } = await drafted();
    expect(bridge.calls("draft_skill")[0].args).toEqual({ description: "Relance un service fermement" });
    expect(button("Comprendre à nouveau")).toBeTruthy();
    fireEvent.click(button("Changer d'icône"));
    expect(within(screen.getByRole("radiogroup", { name: "Icône" })).getAllByRole("radio").map((radio) => radio.getAttribute("aria-label"))).toEqual([
      "Email",
      "Répondre à un email",
    ]);
    tryOn(bridge, "Texte");
    expect(bridge.calls("run")[0].args.request).toMatchObject({ skill: null, text: "Texte", consigne: null, history: [], draft: { needsText: true } });
    bridge.on("draft_skill", () => {
      throw "sorvel n'a pas compris : décris la skill autrement, en une ou deux phrases.";
    });
    fireEvent.click(button("Comprendre à nouveau"));
    expect(button("sorvel réfléchit…")).toBeTruthy();
    await flush();
    expect(screen.getByText("sorvel n'a pas compris : décris la skill autrement, en une ou deux phrases.")).toBeTruthy();
    expect((button("Comprendre à nouveau") as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ["Quelle date ?", "quelle date"],
    ["Quelle date?", "quelle date"],
    ["Pourquoi ? Et quand   ?", "pourquoi ? et quand"],
    ["Ton DESTINATAIRE", "ton destinataire"],
  ])("the question %j reads %j", (ask, shown) => {
    expect(questionText(ask)).toBe(shown);
  });
});

describe("the test run", () => {
  it.each([
    ["a rewrite keeps the test text's outer spacing", false, "  Bonjour  ", "Salut", "  Salut  "],
    ["a new text takes quotes off and no spacing", true, "  Bonjour  ", "« Salut »", "Salut"],
  ])("%s", async (_, newText, text, output, shown) => {
    const { bridge } = await drafted({}, (bridge) => bridge.on("draft_skill", () => ({ ...DRAFT, newText })));
    tryOn(bridge, text);
    await finishRun(bridge, output);
    expect(screen.getByTestId("result").textContent).toBe(shown);
  });

  it("a retouch after a done run adds the rule and runs again at once; a blank one does nothing", async () => {
    const { bridge } = await drafted();
    tryOn(bridge, "Un texte");
    await finishRun(bridge, "Résultat");
    const retouch = screen.getByRole("textbox", { name: "Retouche, ajoutée aux règles" });
    fireEvent.change(retouch, { target: { value: "   " } });
    fireEvent.keyDown(retouch, { key: "Enter" });
    await flush();
    expect(bridge.calls("run")).toHaveLength(1);
    fireEvent.change(retouch, { target: { value: " plus court " } });
    fireEvent.keyDown(retouch, { key: "Enter" });
    await flush();
    expect(bridge.calls("run").map((call) => (call.args.request as { draft: Draft }).draft.rules)).toEqual([
      ["Reste courtois."],
      ["Reste courtois.", "plus court"],
    ]);
    expect(screen.getByText("plus court")).toBeTruthy();
  });

  it("a failed run shows its message in the result box", async () => {
    const { bridge } = await drafted();
    tryOn(bridge, "Un texte");
    await flush();
    act(() => bridge.fail(bridge.calls("run")[0].id, "Ta skill a besoin d'au moins une règle."));
    await flush();
    expect(screen.getByTestId("result").textContent).toBe("Ta skill a besoin d'au moins une règle.");
  });
});

describe("saving", () => {
  const EIGHT = ["corriger", "clarifier", "diplomate", "raccourcir", "|", "repondre", "notes-email", "commenter", "resumer", "|"];
  const NINE = [...EIGHT, "devis"];

  it("with 8 skills in the bar offers key 9 and appends the new id after a trailing separator", async () => {
    const { bridge, onChange, onDone } = await drafted({ barSkills: EIGHT });
    expect(screen.getByText("Touche dans ta barre").textContent).toContain("9");
    fireEvent.click(button("Ne rien demander avant"));
    fireEvent.click(button("Ajouter à ma barre"));
    await flush(40);
    expect(bridge.calls("create_skill")[0].args.draft).toMatchObject({ ask: null, needsText: true });
    expect(bridge.calls("set_bar_skills").map((call) => call.args.skills)).toEqual([[...EIGHT, "relance-ferme"]]);
    expect([onChange.mock.calls.length, onDone.mock.calls.length]).toEqual([1, 1]);
    expect((button("Ajouter à ma barre") as HTMLButtonElement).disabled).toBe(true);
  });

  it("with 9 skills reads the full-bar text, says Enregistrer and leaves the bar alone", async () => {
    const { bridge, onDone } = await drafted({ barSkills: NINE });
    expect(screen.getByText("Ta barre est pleine : la skill sera dans « Pas dans ta barre ».")).toBeTruthy();
    fireEvent.click(button("Enregistrer"));
    await flush(40);
    expect(bridge.calls("create_skill")).toHaveLength(1);
    expect(bridge.calls("set_bar_skills")).toHaveLength(0);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("a retry after the bar failed updates the created skill instead of making a second one", async () => {
    const { bridge, onDone } = await drafted({ barSkills: null }, (bridge) =>
      bridge.on("list_skills", () => mainSkills()).on("set_bar_skills", () => {
        throw "Le fichier des réglages est verrouillé.";
      }),
    );
    // The new skill is in the list by the time of the retry; the bar is built from the list before it.
    bridge.on("create_skill", () => {
      bridge.on("list_skills", () => mainSkills(makeSkill("relance-ferme")));
      return "relance-ferme";
    });
    fireEvent.click(button("Ajouter à ma barre"));
    await flush(40);
    expect(screen.getByText("Le fichier des réglages est verrouillé.")).toBeTruthy();
    bridge.on("set_bar_skills", () => null);
    fireEvent.click(button("Ajouter à ma barre"));
    await flush(40);
    expect(bridge.calls("create_skill")).toHaveLength(1);
    expect(bridge.calls("update_skill").map((call) => call.args.id)).toEqual(["relance-ferme"]);
    const bars = bridge.calls("set_bar_skills").map((call) => call.args.skills);
    const expected = ["corriger", "clarifier", "diplomate", "raccourcir", "|", "repondre", "notes-email", "commenter", "|", "resumer", "relance-ferme"];
    expect(bars).toEqual([expected, expected]);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("a failed creation shows its text beside Comprendre and enables the button again", async () => {
    await drafted({}, (bridge) =>
      bridge.on("create_skill", () => {
        throw "Donne un nom à ta skill.";
      }),
    );
    fireEvent.click(button("Enregistrer"));
    await flush(40);
    const message = screen.getByText("Donne un nom à ta skill.");
    expect(message.parentElement!.textContent).toContain("Comprendre à nouveau");
    expect((button("Enregistrer") as HTMLButtonElement).disabled).toBe(false);
  });

  it("editing loads the skill unchanged, saves it with update_skill and shows a failure in the save row", async () => {
    const { bridge, onDone } = await openCreate({}, "devis", (bridge) =>
      bridge.on("update_skill", () => {
        throw "Ta skill a besoin d'au moins une règle.";
      }),
    );
    expect(screen.getByText("Modifier ta skill")).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Description de la skill" })).toBeNull();
    fireEvent.click(button("Retirer la règle : Reste courtois."));
    fireEvent.click(button("Enregistrer"));
    await flush(40);
    expect(bridge.calls("update_skill")[0].args).toEqual({ id: "devis", draft: { ...DRAFT, rules: [] } });
    expect(screen.getByText("Ta skill a besoin d'au moins une règle.")).toBeTruthy();
    expect(bridge.calls("create_skill")).toHaveLength(0);
    expect(onDone).not.toHaveBeenCalled();
  });

  it("editing a skill that cannot be loaded shows why", async () => {
    await openCreate({}, "disparue", (bridge) =>
      bridge.on("skill_draft", () => {
        throw "Cette skill n'existe plus.";
      }),
    );
    expect(screen.getByText("Cette skill n'existe plus.")).toBeTruthy();
    expect((button("Enregistrer") as HTMLButtonElement).disabled).toBe(true);
  });
});
