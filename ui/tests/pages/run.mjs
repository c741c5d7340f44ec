// Drives the built pages (ui/dist) in Debian's Chromium, served on loopback, with a scripted
// native side in place of the host. Takes the screenshots into tests/pages/shots (or $SHOTS_DIR).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installNative } from "./native.js";
import { mainWindowTests } from "./main-window.mjs";
import { settingsPagesTests } from "./settings-pages.mjs";

const ui = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const dist = join(ui, "dist");
const shots = resolve(process.env.SHOTS_DIR ?? join(ui, "tests/pages/shots"));
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

if (!existsSync(join(dist, "index.html"))) {
  console.error("ui/dist est absent : lance d'abord « npm run build ».");
  process.exit(1);
}
mkdirSync(shots, { recursive: true });

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".png": "image/png",
};

const server = createServer((request, response) => {
  const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  let file = join(dist, path === "/" ? "index.html" : path);
  if (!file.startsWith(dist) || !existsSync(file)) file = join(dist, "index.html");
  response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
  response.end(readFileSync(file));
});
await new Promise((done) => server.listen(0, "127.0.0.1", done));
const origin = `http://127.0.0.1:${server.address().port}/`;

const profile = mkdtempSync(join(tmpdir(), "sorvel-chromium-"));
// A profile of its own for each run: nothing from an earlier run or the user's browser.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});

const skill = (id, title, description, extra = {}) => ({
  id,
  title,
  description,
  needsText: true,
  ask: null,
  showDiff: false,
  newText: false,
  icon: null,
  custom: false,
  ...extra,
});

const SKILLS = [
  skill("corriger", "Corriger", "Orthographe, grammaire et ponctuation", { showDiff: true }),
  skill("clarifier", "Clarifier", "Rend le texte plus clair"),
  skill("diplomate", "Ton diplomate", "Adoucit le ton"),
  skill("raccourcir", "Raccourcir", "Garde l'essentiel"),
  skill("repondre", "Répondre", "Écrit une réponse", { ask: "Que veux-tu répondre ?", newText: true }),
  skill("notes-email", "Notes → email", "Transforme des notes en email", { newText: true }),
  skill("commenter", "Commenter", "Donne un avis sur le texte", { newText: true }),
  skill("resumer", "Résumer", "Résume en quelques lignes", { newText: true }),
  skill("devis", "Relance de devis", "Relance un client", { needsText: false, newText: true, icon: "quote-request", custom: true }),
];

const NATIVE = {
  label: "popup",
  settings: {
    shortcut: "Alt+K",
    directInsert: false,
    barSkills: null,
    engineMode: "auto",
    remoteUrl: "https://ia.example",
    remoteToken: "",
  },
  skills: SKILLS,
  placement: { kind: "local", reason: "Sur cet ordinateur : le texte ne quitte pas le poste." },
  machine: { ramGb: 15.6, localAllowed: true, autoLocal: true, localSpeed: 14, localModel: "Gemma 4 E2B" },
};

const SELECTION = "Bonjour Claire, je te confirme que je serait présent a la réunion de jeudi.";

async function openPage(native = NATIVE, viewport = { width: 600, height: 420 }) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  page.on("pageerror", (error) => console.error(`erreur de page : ${error.message}`));
  await page.addInitScript(installNative, native);
  await page.goto(origin);
  return page;
}

async function summon(page, text = SELECTION) {
  await page.evaluate((text) => window.__native.emit("sorvel-summon", { text, canInsert: true, missingPermission: null }), text);
  await page.getByRole("textbox").waitFor();
  await page.waitForFunction(() => document.querySelectorAll("[role=option]").length > 0 || !document.querySelector("[role=listbox]"));
  await settle(page);
}

/**
 * Waits until the panel has kept its size for a few frames, is no longer held transparent while
 * it waits for the window's height, and its fonts are there.
 */
async function settle(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    let last = -1;
    let still = 0;
    while (still < 4 || document.querySelector(".verre")?.style.opacity === "0") {
      await new Promise((done) => requestAnimationFrame(done));
      const panel = document.querySelector(".verre");
      const height = panel ? panel.getBoundingClientRect().height : 0;
      still = height === last ? still + 1 : 0;
      last = height;
    }
  });
}

const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
const calls = (page, cmd) => page.evaluate((cmd) => window.__native.calls.filter((call) => call.cmd === cmd), cmd);
const focusedField = (page) => page.evaluate(() => document.activeElement?.tagName === "TEXTAREA");

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const tests = {
  async "the bar lists the skills, option 0 next to the field, and keeps the focus on clicks"() {
    const page = await openPage();
    await summon(page);
    await shot(page, "bar-listing");
    const rows = page.getByRole("option");
    check((await rows.count()) === 9, `9 options attendues, ${await rows.count()} vues`);
    const field = await page.getByRole("textbox").boundingBox();
    const first = await rows.nth(0).boundingBox();
    const second = await rows.nth(1).boundingBox();
    check(first.y + first.height <= field.y && first.y > second.y, "l'option 0 doit être juste au-dessus du champ");
    check(await focusedField(page), "le champ doit avoir le focus après l'appel");
    await page.getByRole("button", { name: "Ouvrir le tableau de bord" }).click();
    check(await focusedField(page), "le focus doit rester dans le champ après un clic sur le logo");
    await rows.nth(3).hover();
    await rows.nth(3).click();
    await page.getByText("sorvel réfléchit…").waitFor();
    check(await focusedField(page), "le focus doit rester dans le champ après un clic sur une ligne");
    const run = (await calls(page, "run"))[0];
    check(run?.args.request.skill === "raccourcir", "un clic sur la 4e ligne lance Raccourcir");
    await page.close();
  },

  async "a query filters the skills, accents aside"() {
    const page = await openPage();
    await summon(page);
    await page.keyboard.type("repon");
    await settle(page);
    const titles = await page.getByRole("option").allTextContents();
    check(titles.length === 2 && titles[0].startsWith("Répondre") && titles[1].startsWith("Demander"), `options : ${titles}`);
    await shot(page, "bar-filtered");
    await page.close();
  },

  async "without a selection, the arrow opens the skills that need none"() {
    const page = await openPage();
    await summon(page, null);
    check((await page.getByRole("option").count()) === 0, "la liste reste fermée");
    await page.keyboard.press("ArrowUp");
    await page.getByRole("option").first().waitFor();
    await settle(page);
    await shot(page, "bar-no-selection");
    const titles = await page.getByRole("option").allTextContents();
    check(titles.length === 1 && titles[0].startsWith("Relance de devis"), `options : ${titles}`);
    check(await page.getByText(/Sélectionne un texte, puis rappelle sorvel, pour : Corriger/).isVisible(), "l'aide des skills qui demandent un texte");
    await page.close();
  },

  async "a run streams with its caret and diff, then is done and inserted"() {
    const page = await openPage();
    await summon(page);
    await page.keyboard.press("Enter");
    await page.evaluate(() => window.__native.stream(["Bonjour Claire, je te confirme que je serai ", "présent à la"]));
    await settle(page);
    await shot(page, "bar-streaming");
    check(await page.getByText("sorvel écrit…").isVisible(), "la ligne d'état dit que sorvel écrit");
    await page.evaluate(() => {
      window.__native.stream([" réunion de jeudi."]);
      window.__native.finish();
    });
    await page.getByText("2 corrections").waitFor();
    await settle(page);
    await shot(page, "bar-done");
    // A composited web view repaints changed text over its earlier paint: only an opaque face
    // keeps the card one surface there.
    const face = await page.evaluate(() => getComputedStyle(document.querySelector(".verre")).backgroundColor);
    check(face === "rgb(255, 255, 255)", `fond de la carte : ${face}`);
    await page.getByText("copier").click();
    await page.getByText("Copié.").waitFor();
    check(await focusedField(page), "le focus doit rester dans le champ après un clic sur un raccourci");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__native.calls.some((call) => call.cmd === "insert_result"));
    const [insert] = await calls(page, "insert_result");
    check(insert.args.text === "Bonjour Claire, je te confirme que je serai présent à la réunion de jeudi.", insert.args.text);
    await page.close();
  },

  async "a refined result goes back a version with the keys still on the field, in the design's radii"() {
    const page = await openPage();
    await summon(page);
    await page.keyboard.press("Enter");
    await page.evaluate(() => {
      window.__native.stream(["Bonjour Claire, je te confirme que je serai présent à la réunion de jeudi."]);
      window.__native.finish();
    });
    await page.getByText("2 corrections").waitFor();
    await page.keyboard.type("plus court");
    await page.keyboard.press("Enter");
    await page.evaluate(() => {
      window.__native.stream(["Présent jeudi."]);
      window.__native.finish();
    });
    await page.getByText("revenir à la 1").waitFor();
    await settle(page);
    const radius = (selector) => page.evaluate((selector) => getComputedStyle(document.querySelector(selector)).borderRadius, selector);
    check((await radius("[data-testid=result-body]")) === "12px", `boîte du résultat : ${await radius("[data-testid=result-body]")}`);
    check((await radius("[aria-label='Retouches demandées'] li")) === "8px", `bulle : ${await radius("[aria-label='Retouches demandées'] li")}`);
    await page.getByText("revenir à la 1").click();
    await page.getByText("revenir à la 1").waitFor({ state: "detached" });
    check(await focusedField(page), "le focus doit revenir au champ après « revenir à la 1 »");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__native.calls.some((call) => call.cmd === "hide_popup"));
    await page.close();
  },

  async "a failed run shows its reason"() {
    const page = await openPage();
    await summon(page);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await page.evaluate(() => window.__native.finish("Ce poste n'a que 5.9 Go de mémoire : l'IA locale le bloquerait. Choisis l'IA cloud dans les réglages."));
    await page.getByText("Choisis l'IA cloud").waitFor();
    await settle(page);
    await shot(page, "bar-failed");
    await page.close();
  },

  async "the engine menu offers the three modes"() {
    const page = await openPage();
    await summon(page);
    await page.getByRole("button", { name: /IA locale/ }).click();
    await page.getByRole("listbox", { name: "Mode IA" }).waitFor();
    await settle(page);
    await shot(page, "engine-menu");
    check(await focusedField(page), "le focus doit rester dans le champ quand le menu s'ouvre");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    check((await calls(page, "set_engine_mode")).length === 0, "l'IA cloud sans code d'accès ne se choisit pas");
    await page.getByRole("option", { name: /IA locale/ }).click();
    await page.getByRole("listbox", { name: "Mode IA" }).waitFor({ state: "detached" });
    const [chosen] = await calls(page, "set_engine_mode");
    check(chosen?.args.mode === "local", "le clic choisit l'IA locale");
    await page.close();
  },

  async "each height change is reported once"() {
    const page = await openPage();
    await summon(page);
    await page.keyboard.type("Traduis");
    await settle(page);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Delete");
    await settle(page);
    await page.keyboard.type("x");
    await settle(page);
    const heights = (await calls(page, "resize_bar")).map((call) => call.args.height);
    const panel = await page.evaluate(() => Math.ceil(document.querySelector(".verre").getBoundingClientRect().height));
    check(heights.length >= 2, `plusieurs hauteurs attendues : ${heights}`);
    check(heights.every((height, index) => index === 0 || height !== heights[index - 1]), `hauteur répétée : ${heights}`);
    check(heights.at(-1) === panel, `dernière hauteur ${heights.at(-1)}, panneau ${panel}`);
    await page.close();
  },

  async "the bar waits unseen from the page's load with the height a summon gives it"() {
    const page = await openPage();
    // The waiting bar is laid out as for a selection, with its list of skills.
    await page.waitForFunction(() => document.querySelectorAll("[role=option]").length > 0);
    await settle(page);
    check(!(await page.getByRole("textbox").isVisible()), "rien ne se voit avant le premier appel");
    const before = (await calls(page, "resize_bar")).map((call) => call.args.height);
    check(before.length >= 1, "la hauteur est donnée dès le chargement");
    await summon(page);
    const heights = (await calls(page, "resize_bar")).map((call) => call.args.height);
    const panel = await page.evaluate(() => Math.ceil(document.querySelector(".verre").getBoundingClientRect().height));
    check(before.at(-1) === panel && heights.at(-1) === panel, `hauteurs ${heights}, panneau ${panel}`);
    await page.close();
  },

  async "the bar shows only in a window that has its height"() {
    const page = await openPage(NATIVE, { width: 600, height: 420 });
    await page.waitForFunction(() => document.querySelectorAll("[role=option]").length > 0);
    await settle(page);
    // What each frame shows: the window's height, the one the panel needs, whether the panel is seen.
    await page.evaluate(() => {
      window.__frames = [];
      const tick = () => {
        const panel = document.querySelector(".verre");
        const cadre = document.querySelector(".cadre");
        if (panel && cadre) {
          const padding = parseFloat(getComputedStyle(cadre).paddingTop) * 2;
          window.__frames.push({
            mark: window.__mark ?? null,
            view: innerHeight,
            need: Math.ceil(panel.getBoundingClientRect().height) + padding,
            seen: getComputedStyle(panel).opacity !== "0" && getComputedStyle(cadre).visibility !== "hidden",
          });
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const summonMarked = (mark, text) =>
      page.evaluate(
        ([mark, text]) => {
          window.__mark = mark;
          window.__native.emit("sorvel-summon", { text, canInsert: true, missingPermission: null });
        },
        [mark, text],
      );
    const frames = () => page.evaluate(() => window.__frames);
    const panelSeen = () => page.waitForFunction(() => getComputedStyle(document.querySelector(".verre")).opacity !== "0");

    // First showing: the window still has the default height (the height reported at load is
    // not applied here); the native side resizes it, and only then does the bar show.
    const height = (await calls(page, "resize_bar")).at(-1).args.height;
    check(height + 32 !== 420, `le panneau tient déjà dans la fenêtre (${height})`);
    await summonMarked("first", SELECTION);
    await page.setViewportSize({ width: 600, height: height + 32 });
    await panelSeen();
    await settle(page);
    const first = (await frames()).filter((f) => f.mark === "first");
    // Past 30 frames without the height, the bar shows all the same.
    const cut = first.slice(0, 30).filter((f) => f.seen && f.view !== f.need);
    check(cut.length === 0, `barre vue dans une fenêtre d'une autre hauteur : ${JSON.stringify(cut[0])}`);
    check(first.some((f) => !f.seen) && first.at(-1).seen, "la barre attend la hauteur puis se montre");

    // The same kind of summon in a window that already fits: no frame without the bar.
    await summonMarked("again", SELECTION);
    await settle(page);
    const again = (await frames()).filter((f) => f.mark === "again");
    check(again.length > 0 && again.every((f) => f.seen), "la barre se montre dès la première image");

    // A window that never takes the height asked for still shows the bar in the end.
    await summonMarked("never", null);
    await panelSeen();
    await page.close();
  },

  async "the dictation overlay in its seven states"() {
    const page = await openPage(NATIVE, { width: 600, height: 360 });
    // The page listens once its popup view is mounted.
    await page.waitForFunction(() => document.documentElement.classList.contains("popup"));
    await page.waitForTimeout(200);
    const emit = (messages) =>
      page.evaluate((messages) => {
        for (const m of messages) window.__native.emit("sorvel-dictation", m);
      }, messages);
    const states = [
      ["dictee-ouverture", [{ type: "start", holding: true }, { type: "microphone", name: "Micro du casque" }, { type: "engine", kind: "local" }]],
      ["dictee-ecoute", [{ type: "micOpen" }, ...[0.2, 0.5, 0.8, 0.6, 0.3, 0.7, 0.4].map((level) => ({ type: "level", level })), { type: "delta", segment: 0, text: "Bonjour à tous, je voulais vous dire" }]],
      ["dictee-probleme", [{ type: "micProblem", message: "« Micro du casque » n'envoie aucun son (micro coupé, ou casque Bluetooth en mode musique). Choisis un autre micro dans les réglages de sorvel." }]],
      ["dictee-fin", [{ type: "segment", segment: 0, text: "Bonjour à tous, je voulais vous dire que la réunion est reportée." }, { type: "stopped", silence: true, insert: false }]],
      ["dictee-mise-en-forme", [{ type: "formatting", text: "Bonjour à tous, je voulais vous dire que la réunion est reportée." }]],
      ["dictee-prete", [{ type: "done", text: "Bonjour à tous, je voulais vous dire que la réunion est reportée à jeudi.", formatted: true }]],
    ];
    for (const [name, messages] of states) {
      await emit(messages);
      await settle(page);
      await shot(page, name);
    }
    check(await focusedField(page), "le texte prêt prend le focus");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__native.calls.some((call) => call.cmd === "insert_result"));
    // A long reason wraps: it must be read whole before the window closes.
    const reason = "Téléchargement impossible : l'adresse huggingface.co ne répond pas (Could not resolve host: huggingface.co).";
    await emit([{ type: "start", holding: false }, { type: "error", message: reason }]);
    await page.getByText(reason).waitFor();
    await settle(page);
    await shot(page, "dictee-erreur");
    await emit([{ type: "start", holding: false }, { type: "stopped", silence: true, insert: false }, { type: "done", text: "", formatted: false }]);
    await page.getByText("Rien entendu.").waitFor();
    await settle(page);
    await shot(page, "dictee-vide");
    await page.close();
  },

  async "a refused dictation insertion keeps the overlay open with its reason and the text"() {
    const page = await openPage(NATIVE, { width: 600, height: 360 });
    await page.waitForFunction(() => document.documentElement.classList.contains("popup"));
    await page.waitForTimeout(200);
    await page.evaluate(() => window.__native.hold("insert_result"));
    const text = "Bonjour à tous, je voulais vous dire que la réunion est reportée à jeudi.";
    await page.evaluate((text) => {
      for (const m of [
        { type: "start", holding: true },
        { type: "microphone", name: "Micro du casque" },
        { type: "engine", kind: "local" },
        { type: "micOpen" },
        { type: "segment", segment: 0, text },
        { type: "stopped", silence: false, insert: true },
        { type: "done", text, formatted: true },
      ])
        window.__native.emit("sorvel-dictation", m);
    }, text);
    await page.waitForFunction(() => window.__native.calls.some((call) => call.cmd === "insert_result"));
    await page.evaluate(() => window.__native.release("insert_result", null, "La fenêtre où insérer le texte a été fermée."));
    await page.getByText("La fenêtre où insérer le texte a été fermée.").waitFor();
    await settle(page);
    await shot(page, "dictee-insertion-refusee");
    const area = page.getByRole("textbox", { name: "Texte dicté" });
    check((await area.inputValue()) === text, "le texte attend dans la zone de texte");
    check(await focusedField(page), "la zone de texte a le focus");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__native.calls.filter((call) => call.cmd === "insert_result").length === 2);
    await page.close();
  },

  async "the milestone toast"() {
    const page = await openPage(NATIVE, { width: 472, height: 96 });
    await page.evaluate(() => window.__native.emit("sorvel-toast", { count: 50, minutesSaved: 75, sinceMs: new Date(2025, 2, 3).getTime() }));
    await page.getByText("≈ 1 h 15 gagnées depuis le 3 mars").waitFor();
    await page.waitForTimeout(400);
    await shot(page, "toast");
    check((await page.evaluate(() => document.activeElement)) === null || (await page.evaluate(() => document.activeElement === document.body)), "le toast ne prend pas le focus");
    await page.close();
  },

};
Object.assign(tests, mainWindowTests({ openPage, shot, check, calls, NATIVE, skill }));
Object.assign(tests, settingsPagesTests({ openPage, shot, check, calls, NATIVE }));

let passed = 0;
let failed = 0;
const only = process.argv[2];
for (const [name, test] of Object.entries(tests)) {
  if (only && !name.includes(only)) continue;
  try {
    await test();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split("\n").slice(0, 4).join("\n  ")}`);
  }
}
await browser.close();
server.close();
rmSync(profile, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
