// The dashboard's pages in the browser: the shell in its layouts, the home page, the bar editor
// and the skill creation page, each screenshot taken once the page has settled.

const WEEK = {
  texts: 31,
  dictations: 11,
  minutesSaved: 45,
  localShare: 86,
  bySkill: { corriger: 14, clarifier: 6, raccourcir: 3, resumer: 9, devis: 2 },
  lifetimeTexts: 31,
  lifetimeDictations: 3,
};

const DRAFT = {
  title: "Relance ferme",
  description: "Relance un service qui n'a pas répondu",
  icon: "email",
  icons: ["email", "reply", "calendar", "not-a-glyph", "announce"],
  needsText: false,
  newText: true,
  ask: "Quelle est la date de ta première demande ?",
  rules: ["Reste ferme mais courtois.", "Rappelle la date de la première demande.", "Termine par une échéance précise."],
};

export function mainWindowTests({ openPage, shot, check, calls, NATIVE, skill }) {
  const EXTRA = skill("traduire", "Traduire en anglais", "Traduit le texte", { newText: true });
  const main = (settings = {}, fixed = {}, skills = [...NATIVE.skills, EXTRA]) => ({
    ...NATIVE,
    label: "main",
    skills,
    settings: {
      ...NATIVE.settings,
      shortcut: "CommandOrControl+Shift+Space",
      dictationShortcut: "Ctrl+Alt+D",
      remoteToken: "jeton",
      onboarded: true,
      ...settings,
    },
    fixed: {
      usage_week: WEEK,
      update_status: null,
      set_bar_skills: null,
      engine_status: { state: "ready" },
      ...fixed,
    },
  });

  /** Waits for the fonts, the entrance animations and the count-ups to be over. */
  async function still(page) {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(900);
  }

  async function open(native, viewport, ready = "Bonjour") {
    const page = await openPage(native, viewport);
    await page.getByText(ready, { exact: true }).first().waitFor();
    await still(page);
    return page;
  }

  const FULL_BAR = ["corriger", "clarifier", "diplomate", "raccourcir", "|", "repondre", "notes-email", "commenter", "resumer", "devis"];

  return {
    async "the shell in full, expanded then collapsed, with an update on offer"() {
      const page = await open(main({}, { update_status: "0.4.0" }), { width: 1280, height: 820 });
      await page.getByText("mettre à jour").waitFor();
      await shot(page, "main-full");
      const width = () => page.getByTestId("sidebar").evaluate((element) => element.getBoundingClientRect().width);
      check((await width()) === 232, `side bar de ${await width()} px`);
      await page.getByRole("button", { name: "Réduire le menu" }).click();
      await page.waitForTimeout(350);
      check((await width()) === 64, `side bar réduite de ${await width()} px`);
      await shot(page, "main-full-collapsed");
      check((await page.evaluate(() => localStorage.getItem("sorvel.sidebar-collapsed"))) === "1", "choix gardé");
      // The browser profile is shared by the whole run: the next pages start expanded again.
      await page.getByRole("button", { name: "Ouvrir le menu" }).click();
      await page.close();
    },

    async "the shell narrow with the drawer open, the local AI downloading"() {
      const downloading = { engine_status: { state: "downloading", downloaded: 1288490188, total: 2576980377 } };
      const page = await open(main({}, downloading), { width: 860, height: 760 });
      await page.getByText("IA locale · 49 %").waitFor();
      await shot(page, "main-narrow");
      await page.getByRole("button", { name: "Ouvrir le menu" }).click();
      await page.waitForTimeout(350);
      await shot(page, "main-narrow-drawer");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Ouvrir le menu" }).waitFor();
      await page.close();
    },

    async "the shell mini, with the mode chooser and the missing model"() {
      const missing = { engine_status: { state: "missing", total: 1610612736 } };
      const page = await open(main({}, missing), { width: 520, height: 900 });
      await page.getByText("Télécharger l'IA (1,5 Go)").waitFor();
      check((await page.getByRole("radiogroup", { name: "Mode IA" }).count()) === 1, "choix du mode en mini");
      check((await page.getByText("Ta barre").count()) === 0, "pas de barre en mini");
      await shot(page, "main-mini");
      await page.close();
    },

    async "a short window tightens the spacing and shows the week as a line"() {
      const failing = { engine_status: { state: "error", message: "Le serveur local ne répond pas." } };
      const gap = async (page) =>
        page.locator("main > div").evaluate((element) => getComputedStyle(element).rowGap);
      const short = await open(main({}, failing), { width: 1180, height: 640 });
      await short.getByText("IA locale : erreur · réessayer").waitFor();
      check((await gap(short)) === "16px", `écart ${await gap(short)} à 640 px de haut`);
      check(await short.getByText("restés sur ce PC").last().isVisible(), "ligne de la semaine");
      check(!(await short.getByText("restés sur ce PC").first().isVisible()), "pas de tuiles");
      await shot(short, "main-short");
      await short.close();
      const tall = await open(main(), { width: 1180, height: 641 });
      check((await gap(tall)) === "20px", `écart ${await gap(tall)} à 641 px de haut`);
      await tall.close();
    },

    async "the skills page mid-drag, the third row taken to the first"() {
      const page = await open(main(), { width: 1180, height: 820 });
      await page.getByRole("button", { name: "Skills", exact: true }).click();
      const rows = page.getByRole("listitem");
      await rows.first().waitFor();
      await still(page);
      const third = await rows.nth(2).boundingBox();
      const first = await rows.nth(0).boundingBox();
      await page.mouse.move(third.x + 60, third.y + third.height / 2);
      await page.mouse.down();
      for (let step = 1; step <= 6; step += 1)
        await page.mouse.move(third.x + 60, third.y + third.height / 2 - ((third.y - first.y + 6) * step) / 6);
      await page.waitForTimeout(250);
      const number = await page.locator("[data-dragging=true] kbd").textContent();
      check(number === "1", `la ligne tirée montre ${number}`);
      await shot(page, "skills-drag");
      await page.mouse.up();
      await page.waitForFunction(() => window.__native.calls.some((call) => call.cmd === "set_bar_skills"));
      const [saved] = await calls(page, "set_bar_skills");
      check(saved.args.skills.slice(0, 3).join() === "diplomate,corriger,clarifier", `barre : ${saved.args.skills}`);
      await page.close();
    },

    async "the skills page with a full bar"() {
      const page = await open(main({ barSkills: FULL_BAR }), { width: 1180, height: 860 });
      await page.getByRole("button", { name: "Skills", exact: true }).click();
      await page.getByText("Pas dans ta barre").waitFor();
      await still(page);
      check((await page.getByText(/touches? libres?/).count()) === 0, "pas de touche libre");
      const add = page.getByRole("button", { name: "Ajouter Traduire en anglais à la barre" });
      check(await add.isDisabled(), "ajout désactivé");
      check((await add.getAttribute("title")) === "La barre est pleine : retires-en une d'abord.", "bulle de la barre pleine");
      await page.getByRole("listitem").nth(1).hover();
      await shot(page, "skills-full");
      await page.getByRole("tab", { name: "Boutique" }).click();
      await still(page);
      await shot(page, "skills-shop");
      await page.close();
    },

    async "the create page: empty, drafting, drafted, testing, done"() {
      const page = await open(main(), { width: 1280, height: 900 });
      await page.getByRole("button", { name: "Skills", exact: true }).click();
      await page.getByRole("button", { name: "Créer une skill" }).first().click();
      await page.getByText("Nouvelle skill").waitFor();
      await still(page);
      await shot(page, "create-empty");
      await page.evaluate(() => window.__native.hold("draft_skill"));
      await page.getByRole("textbox", { name: "Description de la skill" }).fill("Relance un service qui ne m'a pas répondu, fermement.");
      await page.getByRole("button", { name: "Comprendre" }).click();
      await page.getByText("sorvel réfléchit…").waitFor();
      await shot(page, "create-drafting");
      await page.evaluate((draft) => window.__native.release("draft_skill", draft), DRAFT);
      await page.getByText("Relance ferme").waitFor();
      await page.getByRole("button", { name: "Changer d'icône" }).click();
      await still(page);
      await shot(page, "create-draft");
      check((await page.getByRole("radiogroup", { name: "Icône" }).getByRole("radio").count()) === 4, "icônes connues seulement");
      await page.getByRole("radio", { name: "Répondre à un email" }).click();
      await page.getByRole("textbox", { name: "Texte d'essai" }).fill("Nous attendons toujours votre retour sur le dossier 2024-118.");
      await page.getByRole("button", { name: "Essayer" }).click();
      await page.evaluate(() => window.__native.stream(["Bonjour,\n\nJe reviens vers vous au sujet du dossier ", "2024-118, resté sans réponse"]));
      await page.waitForTimeout(200);
      await shot(page, "create-testing");
      await page.evaluate(() => {
        window.__native.stream([" depuis le 3 mars. Merci de me répondre avant le 20.\n\nCordialement"]);
        window.__native.finish();
      });
      await page.getByRole("textbox", { name: "Retouche, ajoutée aux règles" }).waitFor();
      await still(page);
      await shot(page, "create-done");
      const [run] = await calls(page, "run");
      check(run.args.request.draft.needsText === true && run.args.request.skill === null, "essai avec le brouillon");
      await page.close();
    },

    async "the save row: room in the bar, full bar, and an edit that fails"() {
      const room = await open(main({ barSkills: FULL_BAR.slice(0, 8) }), { width: 1280, height: 900 });
      await room.getByRole("button", { name: "Skills", exact: true }).click();
      await room.getByRole("button", { name: "Créer une skill" }).first().click();
      await room.getByText("Touche dans ta barre").waitFor();
      check((await room.getByText("Ajouter à ma barre").count()) === 1, "bouton d'ajout");
      await still(room);
      await shot(room, "create-save-room");
      await room.close();

      const full = await open(main({ barSkills: FULL_BAR }), { width: 1280, height: 900 });
      await full.getByRole("button", { name: "Skills", exact: true }).click();
      await full.getByRole("button", { name: "Créer une skill" }).first().click();
      await full.getByText("Ta barre est pleine : la skill sera dans « Pas dans ta barre ».").waitFor();
      await still(full);
      await shot(full, "create-save-full");
      await full.close();

      const edit = await open(main({}, { skill_draft: { ...DRAFT, ask: null, title: "Relance de devis" } }), { width: 1280, height: 900 });
      await edit.getByRole("button", { name: "Skills", exact: true }).click();
      await edit.getByRole("button", { name: "Modifier Relance de devis" }).click();
      await edit.getByText("Modifier ta skill").waitFor();
      await edit.evaluate(() => window.__native.hold("update_skill"));
      await edit.getByRole("button", { name: "Enregistrer" }).click();
      await edit.evaluate(() => window.__native.release("update_skill", null, "Donne un nom à ta skill."));
      await edit.getByText("Donne un nom à ta skill.").waitFor();
      await still(edit);
      await shot(edit, "create-edit");
      await edit.close();
    },
  };
}
