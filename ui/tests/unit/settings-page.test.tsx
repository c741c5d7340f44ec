import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EngineStatusControl } from "../../src/settings/ai-tab";
import SettingsPage from "../../src/settings/settings-page";
import { speedText } from "../../src/settings/settings-logic";
import type { EngineStatus, SettingsView } from "../../src/usage";
import { mockBridge } from "../support/bridge";
import { flush as answered } from "../support/main-window";
import { makeSettings } from "../support/settings";

// Lets the mock bridge answer, under fake timers as well.
const flush = () => (vi.isFakeTimers() ? act(() => vi.advanceTimersByTimeAsync(5)) : answered());

afterEach(() => {
  vi.useRealTimers();
});

function nativeSide() {
  return mockBridge()
    .on("host:version", () => "0.3.1")
    .on("get_autostart", () => false)
    .on("update_status", () => null)
    .on("machine_info", () => ({ ramGb: 15.6, localAllowed: true, autoLocal: true, localSpeed: 14, localModel: "Gemma 4 E2B" }))
    .on("engine_placement", () => ({ kind: "local", reason: "" }))
    .on("engine_status", () => ({ state: "ready" }))
    .on("list_microphones", () => [
      { id: "usb", name: "Micro USB" },
      { id: "casque", name: "Casque" },
    ])
    .on("start_mic_test", () => null)
    .on("stop_mic_test", () => null)
    .on("set_microphone", () => null);
}

/** The page as the shell shows it: every onChange reloads the settings the native side holds. */
async function openPage(tab: string | null, settings: Partial<SettingsView> = {}) {
  const held = { current: makeSettings(settings) };
  const onChange = vi.fn(() => {
    held.current = { ...held.current };
    view.rerender(<SettingsPage settings={held.current} onChange={onChange} />);
  });
  const view = render(<SettingsPage settings={held.current} onChange={onChange} />);
  await flush();
  if (tab) {
    fireEvent.click(screen.getByRole("tab", { name: tab }));
    await flush();
  }
  return { held, onChange, view };
}

const toggle = (name: string) => screen.getByRole("switch", { name });
const isOn = (name: string) => toggle(name).getAttribute("aria-checked") === "true";

describe("speedText", () => {
  it.each([
    [6, "4 mots/s · lent"],
    [15, "10 mots/s · correct"],
    [30, "20 mots/s · rapide"],
    [1, "1 mot/s · lent"],
    [2.9, "2 mots/s · lent"],
    [8, "5 mots/s · correct"],
    [20, "13 mots/s · rapide"],
  ])("%d tokens/s reads %s", (speed, text) => {
    expect(speedText(speed)).toBe(text);
  });
});

describe("EngineStatusControl", () => {
  it.each<[string, EngineStatus | null, string]>([
    ["the main model alone", { state: "missing", total: 3349516256 }, "Installer (3,1 Go)"],
    ["the model and its audio projector", { state: "missing", total: 3906884320 }, "Installer (3,6 Go)"],
    ["half a download", { state: "downloading", downloaded: 1674758128, total: 3349516256 }, "50 %"],
    ["a ready engine", { state: "ready" }, "Prêt"],
    ["a starting engine", { state: "starting" }, "Démarre…"],
    ["a failure", { state: "error", message: "Échec." }, "Réessayer"],
    ["no status yet", null, ""],
  ])("shows %s", (_, status, text) => {
    const prepare = vi.fn();
    const { container } = render(<EngineStatusControl status={status} prepare={prepare} />);
    expect(container.textContent).toBe(text);
    container.querySelector("button")?.click();
    expect(prepare).toHaveBeenCalledTimes(container.querySelector("button") ? 1 : 0);
    if (status?.state === "downloading") expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
  });
});

describe("the general tab", () => {
  it("moves a setting's switch only once the native side took it, and says a refusal", async () => {
    let refuse = false;
    const bridge = nativeSide().on("set_direct_insert", (args) => {
      if (refuse) throw "Réglages impossibles à enregistrer";
      held.current = { ...held.current, directInsert: args.enabled };
      return null;
    });
    const { held, onChange } = await openPage(null);
    fireEvent.click(screen.getByText("Insérer sans validation"));
    expect(isOn("Insérer sans validation")).toBe(false);
    await flush();
    expect(bridge.calls("set_direct_insert").map((call) => call.args)).toEqual([{ enabled: true }]);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(isOn("Insérer sans validation")).toBe(true);

    refuse = true;
    fireEvent.click(toggle("Insérer sans validation"));
    await flush();
    // The settings are read again, and the switch shows what is stored.
    expect(onChange).toHaveBeenCalledTimes(2);
    expect(isOn("Insérer sans validation")).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe("Réglages impossibles à enregistrer");

    refuse = false;
    fireEvent.click(toggle("Insérer sans validation"));
    await flush();
    expect(isOn("Insérer sans validation")).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("turns autostart on, then shows why it could not be turned off", async () => {
    nativeSide().on("set_autostart", (args) => {
      if (!args.enabled) throw "Lancement à l'ouverture de session impossible à régler : lecture seule";
      return null;
    });
    const { onChange } = await openPage(null);
    const name = "Lancer sorvel au démarrage";
    fireEvent.click(toggle(name));
    await flush();
    expect(isOn(name)).toBe(true);
    fireEvent.click(toggle(name));
    await flush();
    expect(isOn(name)).toBe(true);
    const error = screen.getByText("Lancement à l'ouverture de session impossible à régler : lecture seule");
    expect(error.className).toContain("text-destructive");
    expect(onChange).not.toHaveBeenCalled();
  });

  it("hides autostart when it cannot be read, and offers a waiting update", async () => {
    nativeSide()
      .on("get_autostart", () => {
        throw "Commande inconnue : get_autostart";
      })
      .on("update_status", () => "0.4.0")
      .on("install_update", () => {
        throw "Installation impossible : disque plein";
      });
    await openPage(null);
    expect(screen.queryByText("Lancer sorvel au démarrage")).toBeNull();
    expect(screen.getByText("sorvel 0.3.1")).toBeTruthy();
    expect(screen.getByText("La version 0.4.0 est prête.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Mettre à jour" }));
    expect((screen.getByRole("button", { name: "Installation…" }) as HTMLButtonElement).disabled).toBe(true);
    await flush();
    expect(screen.getByText("Installation impossible : disque plein")).toBeTruthy();
  });
});

describe("the AI tab", () => {
  it("on a small machine disables the local card and keeping it ready", async () => {
    nativeSide().on("machine_info", () => ({ ramGb: 5.9, localAllowed: false, localSpeed: null, localModel: "Gemma 4 E2B" }));
    await openPage("IA", { remoteToken: "sv_code" });
    const local = screen.getByRole("radio", { name: /IA locale/ }) as HTMLButtonElement;
    expect(local.disabled).toBe(true);
    expect(local.textContent).toContain("Ce PC n'a que 5,9 Go de mémoire.");
    expect(local.title).toBe("Ce PC n'a que 5,9 Go de mémoire.");
    expect(screen.getByText("6 Go de mémoire")).toBeTruthy();
    expect(toggle("Garder l'IA locale prête").getAttribute("aria-disabled")).toBe("true");
    expect((screen.getByRole("radio", { name: /IA cloud/ }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByLabelText("Code d'accès")).toBeNull();
  });

  it("keeps the local AI ready when a free request would run locally, until told otherwise", async () => {
    const bridge = nativeSide().on("set_keep_local_ready", () => null);
    await openPage("IA");
    expect(screen.getByText("Gemma 4 E2B · IA locale")).toBeTruthy();
    expect(screen.getByText("16 Go de mémoire · 9 mots/s · correct")).toBeTruthy();
    expect(isOn("Garder l'IA locale prête")).toBe(true);
    expect(screen.getByText("Elle répond tout de suite.")).toBeTruthy();
    fireEvent.click(toggle("Garder l'IA locale prête"));
    await flush();
    expect(bridge.calls("set_keep_local_ready").map((call) => call.args)).toEqual([{ enabled: false }]);
  });

  it("sends the access code as typed, never a blank one, and shows a refusal", async () => {
    let refuse = true;
    const bridge = nativeSide().on("set_remote", () => {
      if (refuse) throw "Réglages impossibles à enregistrer";
      return null;
    });
    const { onChange } = await openPage("IA", { remoteUrl: "https://ia.example/v1", remoteToken: "" });
    expect((screen.getByRole("radio", { name: /IA cloud/ }) as HTMLButtonElement).title).toBe("L'IA cloud n'est pas encore activée.");
    const field = screen.getByLabelText("Code d'accès") as HTMLInputElement;
    const activate = screen.getByRole("button", { name: "Activer" }) as HTMLButtonElement;
    expect([field.type, field.placeholder]).toEqual(["password", "sv_…"]);
    fireEvent.change(field, { target: { value: "   " } });
    expect(activate.disabled).toBe(true);

    fireEvent.change(field, { target: { value: "  sv_abc123 " } });
    fireEvent.click(activate);
    await flush();
    expect(screen.getByText("Réglages impossibles à enregistrer")).toBeTruthy();
    expect(onChange).not.toHaveBeenCalled();
    refuse = false;
    fireEvent.click(activate);
    await flush();
    expect(bridge.calls("set_remote").map((call) => call.args)).toEqual([
      { url: "https://ia.example/v1", token: "  sv_abc123 " },
      { url: "https://ia.example/v1", token: "  sv_abc123 " },
    ]);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Réglages impossibles à enregistrer")).toBeNull();
    expect(field.value).toBe("  sv_abc123 ");
  });
});

describe("refusals in the AI and microphone tabs", () => {
  it("says why a mode or a microphone was not taken, until the next try", async () => {
    const refusal = "Impossible d'enregistrer les réglages : No space left on device";
    nativeSide()
      .on("set_engine_mode", () => {
        throw refusal;
      })
      .on("set_microphone", () => {
        throw refusal;
      });
    const { onChange } = await openPage("IA", { remoteUrl: "https://ia.example/v1", remoteToken: "sv_x" });
    fireEvent.click(screen.getByRole("radio", { name: /IA locale/ }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(refusal);
    expect(screen.getByRole("radio", { name: /Automatique/ }).getAttribute("aria-checked")).toBe("true");
    expect(onChange).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole("tab", { name: "Micro et dictée" }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: "Micro USB" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(refusal);
  });

  it("asks for a new access code while the cloud refuses the stored one", async () => {
    nativeSide().on("set_remote", () => null);
    await openPage("IA", { remoteUrl: "https://ia.example/v1", remoteToken: "sv_ancien" });
    expect(screen.queryByLabelText("Code d'accès")).toBeNull();
    cleanup();
    nativeSide().on("set_remote", () => null);
    await openPage("IA", { remoteUrl: "https://ia.example/v1", remoteToken: "sv_ancien", remoteCodeRefused: true });
    expect(screen.getByText("L'IA cloud a refusé ce code : tape le nouveau.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Code d'accès"), { target: { value: "sv_nouveau" } });
    fireEvent.click(screen.getByRole("button", { name: "Activer" }));
    await flush();
    expect(mockBridge().calls("set_remote").map((call) => call.args)).toEqual([
      { url: "https://ia.example/v1", token: "sv_nouveau" },
    ]);
  });
});

describe("the microphone tab", () => {
  const testButton = () => screen.getByRole("button", { name: /^(Tester|Arrêter)$/ });

  it("lists the microphones with the default one under Automatique", async () => {
    nativeSide();
    await openPage("Micro et dictée", { microphone: "casque" });
    const rows = within(screen.getByRole("radiogroup", { name: "Micro de la dictée" })).getAllByRole("radio");
    expect(rows.map((row) => [row.textContent, row.getAttribute("aria-checked")])).toEqual([
      ["AutomatiqueMicro USB", "false"],
      ["Micro USB", "false"],
      ["Casque", "true"],
    ]);
  });

  it("offers only Automatique, without detail, when no microphone is listed", async () => {
    nativeSide().on("list_microphones", () => []);
    await openPage("Micro et dictée", { microphone: "parti" });
    const rows = screen.getAllByRole("radio");
    expect(rows.map((row) => [row.textContent, row.getAttribute("aria-checked")])).toEqual([["Automatique", "false"]]);
  });

  it("tests for a minute at most, then shows the test as ended", async () => {
    vi.useFakeTimers();
    const bridge = nativeSide();
    await openPage("Micro et dictée", { microphone: "usb" });
    fireEvent.click(testButton());
    expect(testButton().textContent).toBe("Tester");
    await flush();
    expect(bridge.calls("start_mic_test").map((call) => call.args)).toEqual([{ microphone: "usb" }]);
    expect(testButton().textContent).toBe("Arrêter");
    act(() => bridge.emit("mic-test", { name: "Micro USB", level: 0.5, open: true, problem: null }));
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("0.5");
    expect(screen.getByText("Parle : les barres doivent monter.")).toBeTruthy();

    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(bridge.calls("stop_mic_test")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
    expect(testButton().textContent).toBe("Tester");
    expect(screen.queryByRole("meter")).toBeNull();
    expect(screen.getByText("Vérifie que ta voix arrive bien.")).toBeTruthy();
  });

  it("keeps the first minute when another microphone is chosen during the test", async () => {
    vi.useFakeTimers();
    const bridge = nativeSide();
    const { held } = await openPage("Micro et dictée");
    fireEvent.click(testButton());
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    bridge.on("set_microphone", (args) => {
      held.current = { ...held.current, microphone: args.microphone };
      return null;
    });
    fireEvent.click(screen.getByRole("radio", { name: "Casque" }));
    await flush();
    expect(bridge.calls("start_mic_test").map((call) => call.args)).toEqual([{ microphone: null }, { microphone: "casque" }]);
    expect(screen.getByRole("radio", { name: "Casque" }).getAttribute("aria-checked")).toBe("true");
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
  });

  it("stops the test when the tab is left", async () => {
    const bridge = nativeSide();
    await openPage("Micro et dictée");
    fireEvent.click(testButton());
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Raccourcis" }));
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
    act(() => bridge.emit("mic-test", { name: "Micro USB", level: 0.5, open: true, problem: null }));
    expect(screen.queryByRole("meter")).toBeNull();
  });

  it("a second Tester while the first is pending replaces it, with no stop between", async () => {
    const bridge = nativeSide();
    const answers: (() => void)[] = [];
    bridge.on("start_mic_test", () => new Promise((resolve) => answers.push(() => resolve(null))));
    await openPage("Micro et dictée");
    fireEvent.click(testButton());
    fireEvent.click(testButton());
    await flush();
    expect(bridge.calls("start_mic_test")).toHaveLength(2);
    await act(async () => answers[0]());
    await flush();
    expect(testButton().textContent).toBe("Tester");
    await act(async () => answers[1]());
    await flush();
    expect(testButton().textContent).toBe("Arrêter");
    expect(bridge.calls("stop_mic_test")).toHaveLength(0);
    fireEvent.click(testButton());
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
  });

  it("stops a start that answers after the page went away, once", async () => {
    const bridge = nativeSide();
    let answer = () => {};
    bridge.on("start_mic_test", () => new Promise((resolve) => (answer = () => resolve(null))));
    const { view } = await openPage("Micro et dictée");
    fireEvent.click(testButton());
    await flush();
    view.unmount();
    expect(bridge.calls("stop_mic_test")).toHaveLength(0);
    await act(async () => answer());
    await flush();
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
  });

  it("shows a failed start and the test's problems in amber until the next start", async () => {
    const bridge = nativeSide().on("start_mic_test", () => {
      throw "Micro indisponible : occupé";
    });
    await openPage("Micro et dictée");
    fireEvent.click(testButton());
    await flush();
    expect(screen.getByText("Micro indisponible : occupé").className).toContain("text-ambre");
    expect(testButton().textContent).toBe("Tester");

    bridge.on("start_mic_test", () => null);
    fireEvent.click(testButton());
    expect(screen.queryByText("Micro indisponible : occupé")).toBeNull();
    await flush();
    act(() => bridge.emit("mic-test", { name: "Micro USB", level: 0, open: false, problem: "Micro USB n'envoie que du silence." }));
    expect(screen.getByText("Micro USB n'envoie que du silence.").className).toContain("text-ambre");
    fireEvent.click(testButton());
    expect(screen.getByText("Micro USB n'envoie que du silence.")).toBeTruthy();
  });
});

describe("the shortcut recorders", () => {
  const modify = (row: number) => fireEvent.click(screen.getAllByRole("button", { name: "Modifier" })[row]);
  const press = (key: string, code: string, modifiers: object = {}) =>
    fireEvent.keyDown(document.body, { key, code, ...modifiers });
  const RECORDING = "Tape la combinaison… (Échap : annuler)";

  it.each<[string, [string, string, object][], string | null]>([
    ["a lone modifier is ignored, the combination after it saved", [["Shift", "ShiftLeft", { shiftKey: true }], ["q", "KeyQ", { ctrlKey: true, shiftKey: true }]], "Ctrl+Shift+Q"],
    ["Escape cancels", [["Escape", "Escape", {}]], null],
    ["Ctrl+Escape is a combination", [["Escape", "Escape", { ctrlKey: true }]], "Ctrl+Escape"],
  ])("%s", async (_, keys, saved) => {
    const bridge = nativeSide().on("set_shortcut", () => null);
    const { onChange } = await openPage("Raccourcis");
    modify(0);
    for (const [key, code, modifiers] of keys.slice(0, -1)) press(key, code, modifiers);
    expect(screen.getByText(RECORDING)).toBeTruthy();
    const [key, code, modifiers] = keys.at(-1)!;
    press(key, code, modifiers);
    await flush();
    expect(screen.queryByText(RECORDING)).toBeNull();
    expect(bridge.calls("set_shortcut").map((call) => call.args.shortcut)).toEqual(saved ? [saved] : []);
    expect(onChange).toHaveBeenCalledTimes(saved ? 1 : 0);
  });

  it("takes every key press while recording, and none once done", async () => {
    nativeSide().on("set_shortcut", () => null);
    await openPage("Raccourcis");
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    modify(0);
    expect(fireEvent.keyDown(document.body, { key: "Shift", code: "ShiftLeft", shiftKey: true })).toBe(false);
    expect(fireEvent.keyDown(document.body, { key: "k", code: "KeyK", altKey: true })).toBe(false);
    expect(fireEvent.keyDown(document.body, { key: "j", code: "KeyJ", altKey: true })).toBe(true);
    expect(seen).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", seen);
    await flush();
  });

  it("records with one recorder at a time, each saving its own shortcut", async () => {
    const bridge = nativeSide()
      .on("set_shortcut", () => null)
      .on("set_dictation_shortcut", () => null);
    await openPage("Raccourcis");
    modify(0);
    modify(0);
    expect(screen.getAllByText(RECORDING)).toHaveLength(1);
    expect(screen.getByRole("img", { name: "Alt plus K" })).toBeTruthy();
    press("d", "KeyD", { altKey: true });
    await flush();
    expect(bridge.calls("set_shortcut")).toHaveLength(0);
    expect(bridge.calls("set_dictation_shortcut").map((call) => call.args)).toEqual([{ shortcut: "Alt+D" }]);
  });

  it("lets the global shortcuts go while it records, until a combination, Escape or the window's blur", async () => {
    const bridge = nativeSide().on("set_shortcut", () => null);
    await openPage("Raccourcis");
    const pauses = () => bridge.calls("set_shortcuts_paused").map((call) => call.args.paused);
    const ends: [string, () => void][] = [
      ["a combination", () => press("j", "KeyJ", { altKey: true })],
      ["Escape", () => press("Escape", "Escape")],
      ["the window's blur", () => bridge.emit("sorvel://focus", false)],
    ];
    for (const [name, end] of ends) {
      const before = pauses().length;
      modify(0);
      await flush();
      expect(pauses().slice(before), name).toEqual([true]);
      act(end);
      await flush();
      expect(screen.queryByText(RECORDING), name).toBeNull();
      expect(pauses().slice(before), name).toEqual([true, false]);
    }
  });

  it("shows a refusal beside the old keys, until the next recording", async () => {
    nativeSide().on("set_shortcut", () => {
      throw "Ce raccourci sert déjà à la dictée.";
    });
    await openPage("Raccourcis", { shortcut: "Alt+K" });
    modify(0);
    press("m", "KeyM", { altKey: true });
    await flush();
    expect(screen.getByText("Ce raccourci sert déjà à la dictée.").className).toContain("text-destructive");
    expect(screen.getByRole("img", { name: "Alt plus K" })).toBeTruthy();
    modify(0);
    expect(screen.queryByText("Ce raccourci sert déjà à la dictée.")).toBeNull();
  });
});
