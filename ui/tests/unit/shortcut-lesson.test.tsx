import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { MIC_TEST_LIMIT_MS } from "../../src/mic-test";
import { microphoneName } from "../../src/shortcut-lesson/microphone-card";
import { PRACTICE_TEXT } from "../../src/shortcut-lesson/practice-notepad";
import { ShortcutLesson } from "../../src/shortcut-lesson/shortcut-lesson";
import type { EngineStatus } from "../../src/usage";
import { mockBridge } from "../support/bridge";
import { flush } from "../support/main-window";
import { makeSettings } from "../support/settings";

const GIB = 1024 ** 3;
const FOCUS = "sorvel://focus";

describe("the writing lesson", () => {
  it("shows the main shortcut and selects the whole practice text, focused", async () => {
    mockBridge().on("engine_status", () => ({ state: "ready" })).on("engine_placement", () => ({ kind: "local" }));
    render(<ShortcutLesson lesson="write" settings={makeSettings({ shortcut: "CommandOrControl+Shift+Space" })} onChange={() => {}} />);
    await flush();
    expect(screen.getByRole("img", { name: "Ctrl plus Maj plus Espace" })).toBeTruthy();
    expect(screen.getByText(/Le texte ci-dessous est sélectionné : appuie sur/).textContent).toBe(
      "Le texte ci-dessous est sélectionné : appuie sur Ctrl+Maj+Espace, puis choisis Corriger.",
    );
    const area = screen.getByRole("textbox", { name: "Bloc-notes d'entraînement" }) as HTMLTextAreaElement;
    expect(document.activeElement).toBe(area);
    expect([area.value, area.selectionStart, area.selectionEnd]).toEqual([PRACTICE_TEXT, 0, PRACTICE_TEXT.length]);
  });

  it.each<[string, EngineStatus, string | null, string[]]>([
    ["ready", { state: "ready" }, "local", []],
    ["starting", { state: "starting" }, "local", []],
    ["missing", { state: "missing", total: 3349516256 }, "local", ["Un téléchargement de 3,1 Go", "Télécharger l'IA"]],
    ["missing, the cloud answering anyway", { state: "missing", total: 3349516256 }, "remote", []],
    [
      "downloading a third",
      { state: "downloading", downloaded: GIB, total: 3 * GIB },
      "local",
      ["L'IA locale se prépare · 33 %", "1 sur 3 Go, une seule fois"],
    ],
    [
      "downloading, the cloud answering meanwhile",
      { state: "downloading", downloaded: GIB, total: 3 * GIB },
      "remote",
      ["L'IA locale se prépare · 33 %", "En attendant, sorvel utilise l'IA cloud"],
    ],
    ["error", { state: "error", message: "Téléchargement interrompu." }, "local", ["Téléchargement interrompu.", "Réessayer"]],
    ["missing, placement unknown", { state: "missing", total: 3349516256 }, null, []],
  ])("engine card when %s", async (_, status, placement, texts) => {
    const bridge = mockBridge()
      .on("engine_status", () => status)
      .on("engine_prepare", () => null)
      .on("engine_placement", () => {
        if (placement === null) throw "Commande inconnue : engine_placement";
        return { kind: placement };
      });
    render(<ShortcutLesson lesson="write" settings={makeSettings()} onChange={() => {}} />);
    await flush();
    const card = document.querySelector("img[src*=sablier]")?.parentElement ?? null;
    if (texts.length === 0) {
      expect(card).toBeNull();
      return;
    }
    for (const text of texts) expect(card!.textContent).toContain(text);
    if (status.state === "downloading")
      expect(screen.getByRole("progressbar", { name: "Téléchargement de l'IA locale" }).getAttribute("aria-valuenow")).toBe("33");
    const button = card!.querySelector("button");
    if (button) {
      fireEvent.click(button);
      expect(bridge.calls("engine_prepare")).toHaveLength(1);
    }
  });
});

describe("the dictation lesson's microphone card", () => {
  function nativeSide(microphones = [{ id: "usb", name: "Micro USB" }]) {
    return mockBridge()
      .on("list_microphones", () => microphones)
      .on("start_mic_test", () => null)
      .on("stop_mic_test", () => null)
      .on("set_microphone", () => null);
  }
  const focus = (bridge: ReturnType<typeof nativeSide>, focused: boolean) => act(() => bridge.emit(FOCUS, focused));
  const level = (bridge: ReturnType<typeof nativeSide>, value: number) =>
    act(() => bridge.emit("mic-test", { name: "Micro USB", level: value, open: true, problem: null }));
  const meterValue = () => screen.getByRole("meter", { name: "Volume du micro" }).getAttribute("aria-valuenow");

  it("tests at once, stops on a loss of focus and starts afresh when the focus comes back", async () => {
    const bridge = nativeSide();
    render(<ShortcutLesson lesson="dictate" settings={makeSettings({ microphone: "usb" })} onChange={() => {}} />);
    await flush();
    expect(bridge.calls("start_mic_test").map((call) => call.args)).toEqual([{ microphone: "usb" }]);
    level(bridge, 0.6);
    expect(meterValue()).toBe("0.6");

    focus(bridge, false);
    await flush();
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
    level(bridge, 0.9);
    expect(meterValue()).toBe("0.6");

    focus(bridge, true);
    await flush();
    expect(bridge.calls("start_mic_test")).toHaveLength(2);
    expect(meterValue()).toBe("0");
    level(bridge, 0.4);
    expect(meterValue()).toBe("0.4");
  });

  it("keeps the test alive past the native minute while the card is shown, the meter going on", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const bridge = nativeSide();
      const view = render(<ShortcutLesson lesson="dictate" settings={makeSettings({ microphone: "usb" })} onChange={() => {}} />);
      await flush();
      level(bridge, 0.6);
      act(() => vi.advanceTimersByTime(MIC_TEST_LIMIT_MS));
      await flush();
      expect(bridge.calls("start_mic_test").map((call) => call.args)).toEqual([{ microphone: "usb" }, { microphone: "usb" }]);
      expect(meterValue()).toBe("0.6");
      level(bridge, 0.3);
      expect(meterValue()).toBe("0.3");
      act(() => vi.advanceTimersByTime(MIC_TEST_LIMIT_MS));
      await flush();
      expect(bridge.calls("start_mic_test")).toHaveLength(3);
      view.unmount();
      act(() => vi.advanceTimersByTime(MIC_TEST_LIMIT_MS));
      expect(bridge.calls("start_mic_test")).toHaveLength(3);
      expect(bridge.calls("stop_mic_test")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a start answered after the focus left is stopped then, and its failure shows nothing", async () => {
    const bridge = nativeSide();
    let answer: (() => void) | null = null;
    bridge.on("start_mic_test", () => new Promise<void>((_, reject) => (answer = () => reject("Micro indisponible."))));
    render(<ShortcutLesson lesson="dictate" settings={makeSettings()} onChange={() => {}} />);
    await flush();
    focus(bridge, false);
    await act(async () => answer!());
    await flush();
    expect(screen.queryByText("Micro indisponible.")).toBeNull();

    bridge.on("start_mic_test", () => new Promise((resolve) => (answer = () => resolve(null))));
    focus(bridge, true);
    await flush();
    focus(bridge, false);
    await flush();
    expect(bridge.calls("stop_mic_test")).toHaveLength(0);
    await act(async () => answer!());
    await flush();
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
  });

  it("shows a failed start as the problem, the meter idle", async () => {
    nativeSide().on("start_mic_test", () => {
      throw "Micro indisponible.";
    });
    render(<ShortcutLesson lesson="dictate" settings={makeSettings()} onChange={() => {}} />);
    await flush();
    expect(screen.getByText("Micro indisponible.").className).toContain("text-ambre");
    expect(screen.getByText("Micro USB")).toBeTruthy();
  });

  it("choosing the microphone already chosen reloads the settings without a new test", async () => {
    const bridge = nativeSide();
    const onChange = vi.fn();
    const { rerender } = render(
      <ShortcutLesson lesson="dictate" settings={makeSettings({ microphone: "usb" })} onChange={onChange} />,
    );
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Changer de micro" }));
    expect(screen.getAllByRole("radio").map((radio) => radio.textContent)).toEqual(["Automatique (Micro USB)", "Micro USB"]);
    fireEvent.click(screen.getByRole("radio", { name: "Micro USB" }));
    await flush();
    expect(bridge.calls("set_microphone").map((call) => call.args)).toEqual([{ microphone: "usb" }]);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("radiogroup")).toBeNull();
    rerender(<ShortcutLesson lesson="dictate" settings={makeSettings({ microphone: "usb" })} onChange={onChange} />);
    await flush();
    expect(bridge.calls("start_mic_test")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Changer de micro" }));
    fireEvent.click(screen.getByRole("radio", { name: "Automatique (Micro USB)" }));
    await flush();
    rerender(<ShortcutLesson lesson="dictate" settings={makeSettings({ microphone: null })} onChange={onChange} />);
    await flush();
    expect(bridge.calls("start_mic_test").map((call) => call.args)).toEqual([{ microphone: "usb" }, { microphone: null }]);
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
  });

  it("lists the microphones again each time its list is opened", async () => {
    const microphones = [{ id: "usb", name: "Micro USB" }];
    nativeSide().on("list_microphones", () => [...microphones]);
    render(<ShortcutLesson lesson="dictate" settings={makeSettings({ microphone: "usb" })} onChange={() => {}} />);
    await flush();
    microphones.push({ id: "casque", name: "Casque" });
    fireEvent.click(screen.getByRole("button", { name: "Changer de micro" }));
    await flush();
    expect(screen.getAllByRole("radio").map((radio) => radio.textContent)).toEqual([
      "Automatique (Micro USB)",
      "Micro USB",
      "Casque",
    ]);
  });

  it("stops its test when the lesson goes away", async () => {
    const bridge = nativeSide();
    const { unmount } = render(<ShortcutLesson lesson="dictate" settings={makeSettings()} onChange={() => {}} />);
    await flush();
    unmount();
    expect(bridge.calls("stop_mic_test")).toHaveLength(1);
  });

  it.each([
    ["the tested device first", "Casque", [{ id: "usb", name: "Micro USB" }], "usb", "Casque"],
    ["then the chosen one", "", [{ id: "a", name: "Intégré" }, { id: "usb", name: "Micro USB" }], "usb", "Micro USB"],
    ["then the default one", undefined, [{ id: "a", name: "Intégré" }], "parti", "Intégré"],
    ["and without any", undefined, [], null, "Micro"],
  ])("names %s", (_, tested, microphones, chosen, expected) => {
    expect(microphoneName(tested, microphones, chosen)).toBe(expected);
  });
});
