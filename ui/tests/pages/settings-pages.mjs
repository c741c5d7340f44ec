// The first-run onboarding, the practice lessons and the settings page in the browser, each
// state the user can meet screenshotted once it has settled.

const GIB = 1024 ** 3;
const MICROPHONES = [
  { id: "alsa_input.usb-Blue_Yeti", name: "Micro Yeti (USB)" },
  { id: "alsa_input.pci-analog", name: "Micro intégré" },
  { id: "bluez_input.casque", name: "Casque Bluetooth" },
];
const FRESH_WEEK = {
  texts: 0,
  dictations: 0,
  minutesSaved: 0,
  localShare: null,
  bySkill: {},
  lifetimeTexts: 0,
  lifetimeDictations: 0,
};
const MACHINE = { ramGb: 15.6, localAllowed: true, autoLocal: true, localSpeed: 14, localModel: "Gemma 4 E2B" };

export function settingsPagesTests({ openPage, shot, check, calls, NATIVE }) {
  const main = (settings = {}, fixed = {}) => ({
    ...NATIVE,
    label: "main",
    machine: MACHINE,
    settings: {
      ...NATIVE.settings,
      shortcut: "Alt+K",
      dictationShortcut: "Alt+M",
      dictationHold: false,
      microphone: null,
      remoteToken: "",
      keepLocalReady: null,
      onboarded: true,
      ...settings,
    },
    fixed: {
      usage_week: FRESH_WEEK,
      update_status: null,
      engine_status: { state: "ready" },
      list_microphones: MICROPHONES,
      start_mic_test: null,
      stop_mic_test: null,
      set_microphone: null,
      set_onboarded: null,
      get_autostart: false,
      ...fixed,
    },
  });

  async function still(page) {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(700);
  }

  /** Plays a few seconds of speech into the microphone test, as the native test reports it. */
  async function speak(page, { problem = null, open = true } = {}) {
    await page.evaluate(
      ({ problem, open }) => {
        for (let index = 0; index < 40; index += 1) {
          const level = open ? Math.max(0, 0.45 + 0.4 * Math.sin(index / 2.3) * Math.sin(index / 7)) : 0;
          window.__native.emit("mic-test", { name: "Micro Yeti (USB)", level, open, problem });
        }
      },
      { problem, open },
    );
    await page.waitForTimeout(200);
  }

  async function openMain(native, viewport = { width: 1180, height: 820 }, ready = "Bonjour") {
    const page = await openPage(native, viewport);
    await page.getByText(ready, { exact: true }).first().waitFor();
    await still(page);
    return page;
  }

  async function settingsTab(native, tab, viewport) {
    const page = await openMain(native, viewport);
    await page.getByRole("button", { name: "Réglages" }).click();
    await page.getByRole("tab", { name: tab }).click();
    await still(page);
    return page;
  }

  return {
    async "the onboarding, step by step, ends in the shell"() {
      const missing = { engine_status: { state: "missing", total: 3349516256 } };
      const native = main({ onboarded: false }, missing);
      const page = await openMain(native, { width: 1180, height: 820 }, "Ton raccourci pour écrire");
      check((await page.getByRole("navigation").count()) === 0, "pas de navigation pendant l'accueil");
      await shot(page, "onboarding-write");
      await page.getByRole("button", { name: "Suivant" }).click();
      await page.getByText("Ton raccourci pour dicter").waitFor();
      await speak(page);
      await still(page);
      await shot(page, "onboarding-dictate");
      check((await calls(page, "start_mic_test")).length === 1, "le test du micro démarre avec l'étape");
      await page.evaluate((settings) => window.__native.answer("get_settings", settings), { ...native.settings, onboarded: true });
      await page.getByRole("button", { name: "Terminer" }).click();
      await page.getByRole("navigation").first().waitFor();
      check((await calls(page, "set_onboarded")).length === 1, "fin de l'accueil enregistrée");
      check((await calls(page, "stop_mic_test")).length >= 1, "le test du micro s'arrête avec l'accueil");
      await page.close();
    },

    async "a short onboarding window keeps the bar in sight"() {
      const page = await openMain(main({ onboarded: false }), { width: 820, height: 600 }, "Ton raccourci pour écrire");
      await shot(page, "onboarding-short");
      const bar = await page.getByRole("button", { name: "Suivant" }).boundingBox();
      check(bar.y + bar.height <= 600, `Suivant hors de la fenêtre (${bar.y})`);
      await page.close();
    },

    async "the writing practice with each state of the local AI"() {
      const states = [
        ["missing", { state: "missing", total: 3349516256 }, { kind: "local" }, "sorvel a besoin de son IA"],
        ["downloading", { state: "downloading", downloaded: GIB, total: 3 * GIB }, { kind: "local" }, "1 sur 3 Go"],
        ["downloading-cloud", { state: "downloading", downloaded: 2 * GIB, total: 3 * GIB }, { kind: "remote" }, "En attendant"],
        ["error", { state: "error", message: "Téléchargement interrompu : réseau indisponible." }, { kind: "local" }, "Réessayer"],
        ["ready", { state: "ready" }, { kind: "local" }, null],
      ];
      for (const [name, status, placement, text] of states) {
        const page = await openMain(main({}, { engine_status: status, engine_placement: placement }));
        await page.getByRole("button", { name: "Essayer", exact: true }).first().click();
        await page.getByText("Ton raccourci pour écrire").waitFor();
        if (text) await page.getByText(text).first().waitFor();
        await still(page);
        await shot(page, `practice-write-${name}`);
        const selected = await page.evaluate(() => {
          const area = document.activeElement;
          return area?.tagName === "TEXTAREA" && area.selectionStart === 0 && area.selectionEnd === area.value.length;
        });
        check(selected, `${name} : texte d'essai sélectionné`);
        if (!text) check((await page.getByText("sorvel a besoin de son IA").count()) === 0, "pas de carte quand l'IA est prête");
        await page.close();
      }
    },

    async "the dictation practice: a test running, a failed start, the choice open"() {
      const page = await openMain(main({ microphone: "alsa_input.usb-Blue_Yeti" }));
      await page.getByRole("button", { name: "Essayer", exact: true }).nth(1).click();
      await page.getByText("Ton raccourci pour dicter").waitFor();
      await speak(page);
      await still(page);
      await shot(page, "practice-dictate-testing");
      await page.getByRole("button", { name: "Changer de micro" }).click();
      await still(page);
      await shot(page, "practice-dictate-choice");
      await speak(page, { open: false, problem: "Micro Yeti (USB) n'envoie que du silence : vérifie qu'il n'est pas coupé." });
      await page.getByRole("button", { name: "Fermer" }).click();
      await still(page);
      await shot(page, "practice-dictate-problem");
      await page.close();

      const failing = await openMain(main());
      await failing.evaluate(() => window.__native.hold("start_mic_test"));
      await failing.getByRole("button", { name: "Essayer", exact: true }).nth(1).click();
      await failing.waitForFunction(() => window.__native.calls.some((call) => call.cmd === "start_mic_test"));
      await failing.evaluate(() => window.__native.release("start_mic_test", null, "Aucun micro trouvé."));
      await failing.getByText("Aucun micro trouvé.").waitFor();
      await still(failing);
      await shot(failing, "practice-dictate-failed");
      await failing.close();
    },

    async "the general tab with an autostart that cannot be set"() {
      const page = await settingsTab(main({}, { update_status: "0.4.0" }), "Général");
      await page.getByText("La version 0.4.0 est prête.").waitFor();
      await page.evaluate(() => window.__native.hold("set_autostart"));
      await page.getByText("Lancer sorvel au démarrage").click();
      await page.evaluate(() =>
        window.__native.release("set_autostart", null, "Lancement à l'ouverture de session impossible à régler : dossier autostart en lecture seule"),
      );
      await page.getByText(/impossible à régler/).waitFor();
      check((await page.getByRole("switch", { name: "Lancer sorvel au démarrage" }).getAttribute("aria-checked")) === "false", "l'interrupteur reste");
      await still(page);
      await shot(page, "settings-general");
      await page.close();
    },

    async "the AI tab: a small machine, then a download in progress"() {
      const small = { machine_info: { ramGb: 5.9, localAllowed: false, autoLocal: false, localSpeed: null, localModel: "Gemma 4 E2B" } };
      const page = await settingsTab(main({}, small), "IA");
      const local = page.getByRole("radio", { name: /IA locale/ });
      check(await local.isDisabled(), "carte locale désactivée");
      await page.getByText("6 Go de mémoire").waitFor();
      await shot(page, "settings-ai-small");
      await page.close();

      const downloading = { engine_status: { state: "downloading", downloaded: 1674758128, total: 3349516256 } };
      const big = await settingsTab(main({ remoteToken: "sv_beta", engineMode: "local" }, downloading), "IA");
      await big.getByText("50 %").waitFor();
      await big.getByText("16 Go de mémoire · 9 mots/s · correct").waitFor();
      await shot(big, "settings-ai-downloading");
      await big.close();
    },

    async "the settings tabs stay in place whichever is selected"() {
      const page = await settingsTab(main(), "Général");
      const places = () =>
        page.evaluate(() =>
          [...document.querySelectorAll("[role=tab]")].map((tab) => {
            const box = tab.getBoundingClientRect();
            return `${tab.textContent} ${box.left.toFixed(2)}+${box.width.toFixed(2)}`;
          }),
        );
      const first = await places();
      for (const tab of ["IA", "Micro et dictée", "Raccourcis"]) {
        await page.getByRole("tab", { name: tab }).click();
        await page.getByRole("tab", { name: tab, selected: true }).waitFor();
        const now = await places();
        check(JSON.stringify(now) === JSON.stringify(first), `onglets déplacés avec « ${tab} » : ${now.join(", ")} au lieu de ${first.join(", ")}`);
      }
      await still(page);
      await shot(page, "settings-tabs-shortcuts");
      await page.close();
    },

    async "the microphone tab with a test running"() {
      const page = await settingsTab(main({ dictationHold: true }), "Micro et dictée");
      await page.getByRole("radio", { name: /Automatique/ }).waitFor();
      await page.getByRole("button", { name: "Tester" }).click();
      await page.getByRole("button", { name: "Arrêter" }).waitFor();
      await speak(page);
      await shot(page, "settings-voice-testing");
      await page.getByRole("tab", { name: "Raccourcis" }).click();
      check((await calls(page, "stop_mic_test")).length === 1, "quitter l'onglet arrête le test");
      await page.close();
    },

    async "the settings page in a mini window: cards in a column, rows that wrap"() {
      const viewport = { width: 520, height: 900 };
      const page = await settingsTab(main({ shortcut: "CommandOrControl+Shift+Space" }), "IA", viewport);
      await page.getByLabel("Code d'accès").waitFor();
      await shot(page, "settings-mini-ai");
      const overflow = await page.evaluate(() => document.querySelector("main").scrollWidth - document.querySelector("main").clientWidth);
      check(overflow <= 0, `la page déborde de ${overflow} px`);
      await page.getByRole("tab", { name: "Raccourcis" }).click();
      await still(page);
      await shot(page, "settings-mini-shortcuts");
      await page.close();
    },

    async "narrow and wide windows: no sideways scroll, rows wrap their control, tiles share a height"() {
      const refused = "Ce raccourci est déjà pris par une autre application.";
      const native = main({ shortcut: "CommandOrControl+Shift+Space" }, { set_shortcut: null });
      const tabs = [
        ["general", "Général", ["Lancer sorvel au démarrage"]],
        ["ai", "IA", ["Garder l'IA locale prête", "Code d'accès à l'IA cloud"]],
        ["voice", "Micro et dictée", ["Tester le micro"]],
        ["shortcuts", "Raccourcis", ["Écrire, corriger, demander", "Dicter"]],
      ];
      const sideways = (page) =>
        page.evaluate(() => {
          const main = document.querySelector("main");
          return Math.max(main.scrollWidth - main.clientWidth, document.documentElement.scrollWidth - innerWidth);
        });
      for (const width of [420, 520, 700, 1280]) {
        const viewport = { width, height: 900 };
        const home = await openMain(native, viewport);
        await shot(home, `home-${width}`);
        check((await sideways(home)) <= 0, `${width} px, accueil : la page défile de côté`);
        const tiles = await home.evaluate(() =>
          [...document.querySelectorAll(".touche .text-sm")]
            .filter((label) => ["gagnée", "textes et dictées", "restés sur ce PC"].includes(label.textContent))
            .map((label) => {
              const box = label.closest(".touche").getBoundingClientRect();
              return [Math.round(box.top), Math.round(box.height)];
            }),
        );
        for (const [top, height] of tiles) {
          const row = tiles.filter((other) => other[0] === top);
          check(row.every((other) => other[1] === height), `${width} px : tuiles d'une rangée de hauteurs ${row.map((t) => t[1])}`);
        }
        await home.close();
        for (const [name, tab, titles] of tabs) {
          const page = await settingsTab(native, tab, viewport);
          if (name === "voice") {
            await page.getByRole("button", { name: "Tester" }).click();
            await page.getByRole("button", { name: "Arrêter" }).waitFor();
            await speak(page);
          }
          if (name === "shortcuts") {
            await page.evaluate(() => window.__native.hold("set_shortcut"));
            await page.getByRole("button", { name: "Modifier" }).first().click();
            await page.keyboard.press("Control+Alt+Shift+K");
            await page.evaluate((refused) => window.__native.release("set_shortcut", null, refused), refused);
            await page.getByText(refused).waitFor();
            await still(page);
          }
          if (name === "ai") {
            const cards = await page.getByRole("radio").evaluateAll((radios) =>
              radios.map((radio) => ({
                radius: getComputedStyle(radio).borderRadius,
                top: Math.round(radio.getBoundingClientRect().top),
                title: Math.round(radio.firstElementChild.getBoundingClientRect().top),
              })),
            );
            check(cards.every((card) => card.radius === "16px"), `${width} px : coins des cartes ${cards.map((c) => c.radius)}`);
            const row = cards.filter((card) => card.top === cards[0].top);
            check(row.every((card) => card.title === row[0].title), `${width} px : titres des cartes à ${row.map((c) => c.title)}`);
          }
          await shot(page, `settings-${name}-${width}`);
          check((await sideways(page)) <= 0, `${width} px, ${tab} : la page défile de côté`);
          for (const title of titles) {
            const box = await page.getByText(title, { exact: true }).first().boundingBox();
            check(box.height < 30, `${width} px, ${tab} : « ${title} » tient sur ${Math.round(box.height / 20)} lignes`);
          }
          for (const button of await page.getByRole("button", { name: /^(Modifier|Tester|Arrêter|Activer)$/ }).all()) {
            const box = await button.boundingBox();
            check(box.x >= 0 && box.x + box.width <= width, `${width} px, ${tab} : un bouton sort de la fenêtre`);
          }
          await page.close();
        }
      }
    },

    async "the shortcuts tab recording a new combination"() {
      const page = await settingsTab(main({ shortcut: "CommandOrControl+Shift+Space" }, { set_shortcut: null }), "Raccourcis");
      await page.getByRole("button", { name: "Modifier" }).first().click();
      await page.getByText("Tape la combinaison… (Échap : annuler)").waitFor();
      await shot(page, "settings-shortcuts-recording");
      await page.keyboard.down("Shift");
      await page.keyboard.press("Alt+J");
      await page.keyboard.up("Shift");
      await page.waitForFunction(() => window.__native.calls.some((call) => call.cmd === "set_shortcut"));
      const [saved] = await calls(page, "set_shortcut");
      check(saved.args.shortcut === "Alt+Shift+J", `raccourci enregistré : ${saved.args.shortcut}`);
      await page.evaluate(() => window.__native.hold("set_dictation_shortcut"));
      await page.getByRole("button", { name: "Modifier" }).nth(1).click();
      await page.keyboard.press("Alt+K");
      await page.evaluate(() => window.__native.release("set_dictation_shortcut", null, "Ce raccourci sert déjà à écrire, corriger, demander."));
      await page.getByText("Ce raccourci sert déjà à écrire, corriger, demander.").waitFor();
      await still(page);
      await shot(page, "settings-shortcuts-refused");
      await page.close();
    },
  };
}
