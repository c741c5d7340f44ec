import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import HomePage, { AiChip, CountUp, percentOf, weekFigures } from "../../src/main-window/home-page";
import type { EngineStatus, SettingsView, UsageWeek } from "../../src/usage";
import { mockBridge } from "../support/bridge";
import { flush, MAIN_SETTINGS, mainNative, WEEK } from "../support/main-window";

const week = (extra: Partial<UsageWeek>): UsageWeek => ({ ...WEEK, ...extra });

/** Hands animation frames out one by one, at the times the test gives. */
function frames() {
  const queue: FrameRequestCallback[] = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => queue.push(callback));
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => queue.splice(0));
  return (at: number) => act(() => queue.splice(0).forEach((callback) => callback(at)));
}

function reducedMotion(on: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: on && query.includes("reduce"), media: query }));
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("weekFigures", () => {
  it.each([
    ["no week", null, ["—", "0", "—"]],
    ["an empty week, whatever its minutes", week({ texts: 0, dictations: 0, minutesSaved: 30, localShare: null }), ["—", "0", "—"]],
    ["an empty week with a local share", week({ texts: 0, dictations: 0, localShare: 100 }), ["—", "0", "100 %"]],
    ["a week of use", week({ texts: 12, dictations: 3, minutesSaved: 65, localShare: 0 }), ["≈ 1 h 05", "15", "0 %"]],
    ["a long week", week({ texts: 12000, dictations: 345, minutesSaved: 60 * 1500, localShare: 7 }), ["≈ 1\u202f500 h", "12\u202f345", "7 %"]],
  ])("%s", (_, given, expected) => {
    const figures = weekFigures(given);
    expect([figures.saved, figures.count, figures.local]).toEqual(expected);
  });

  it.each([
    [29, 100, 29],
    [1, 3, 33],
    [2576980377, 2576980377, 100],
    [5, 0, 0],
  ])("%i of %i is %i %%", (done, total, percent) => {
    expect(percentOf(done, total)).toBe(percent);
  });
});

describe("CountUp", () => {
  it("counts a single number up from 0 over 700 ms, ease-out, and again when it changes", () => {
    reducedMotion(false);
    const frame = frames();
    const { container, rerender } = render(<CountUp value="≈ 45 min" />);
    expect(container.textContent).toBe("≈ 0 min");
    frame(1000);
    frame(1350);
    // Half-way: 45 × (1 − 0.5³) = 39.4.
    expect(container.textContent).toBe("≈ 39 min");
    frame(1700);
    expect(container.textContent).toBe("≈ 45 min");
    rerender(<CountUp value="100 %" />);
    expect(container.textContent).toBe("0 %");
    frame(2000);
    frame(2700);
    expect(container.textContent).toBe("100 %");
    // A count with its thousands apart counts up as one number.
    rerender(<CountUp value={"12\u202f000"} />);
    expect(container.textContent).toBe("0");
    frame(3000);
    frame(3350);
    expect(container.textContent).toBe("10\u202f500");
    frame(3700);
    expect(container.textContent).toBe("12\u202f000");
  });

  it.each([
    ["two runs of digits", "≈ 1 h 05", false],
    ["no digits", "—", false],
    ["a reduced-motion preference", "≈ 45 min", true],
  ])("shows the value at once with %s", (_, value, reduce) => {
    reducedMotion(reduce);
    const schedule = vi.spyOn(window, "requestAnimationFrame");
    const { container } = render(<CountUp value={value} />);
    expect(container.textContent).toBe(value);
    expect(schedule).not.toHaveBeenCalled();
  });
});

describe("the local AI chip", () => {
  const CASES: [string, EngineStatus, boolean, string | null, string | null][] = [
    ["downloading, local", { state: "downloading", downloaded: 29, total: 100 }, false, "IA locale · 29 %", "Une seule fois. Ensuite, elle marche sans Internet."],
    ["downloading, cloud meanwhile", { state: "downloading", downloaded: 1, total: 3 }, true, "IA locale · 33 %", "En attendant, sorvel utilise l'IA cloud, hébergée en France."],
    ["missing", { state: "missing", total: 1.5 * 1024 ** 3 }, false, "Télécharger l'IA (1,5 Go)", null],
    ["missing, two gibibytes", { state: "missing", total: 2 * 1024 ** 3 }, false, "Télécharger l'IA (2 Go)", null],
    ["missing, cloud placed", { state: "missing", total: 1024 ** 3 }, true, null, null],
    ["error", { state: "error", message: "Le serveur ne répond pas." }, false, "IA locale : erreur · réessayer", "Le serveur ne répond pas."],
    ["starting", { state: "starting" }, false, null, null],
    ["ready", { state: "ready" }, true, null, null],
  ];
  it.each(CASES)("%s", (_, status, optional, text, tip) => {
    const prepare = vi.fn();
    const { container } = render(<AiChip status={status} optional={optional} onPrepare={prepare} />);
    if (text === null) return expect(container.innerHTML).toBe("");
    const chip = container.firstElementChild as HTMLElement;
    expect(chip.textContent).toBe(text);
    if (tip !== null) expect(chip.title).toBe(tip);
    fireEvent.click(chip);
    expect(prepare).toHaveBeenCalledTimes(chip.tagName === "BUTTON" ? 1 : 0);
  });

  it("is hidden when the placement fails, and a late placement never replaces a newer one", async () => {
    const answers: ((kind: string) => void)[] = [];
    const bridge = mainNative().on("engine_status", () => ({ state: "missing", total: 1024 ** 3 }));
    bridge.on("engine_placement", () => new Promise((resolve) => answers.push((kind) => resolve({ kind, reason: "" }))));
    const { rerender } = render(<HomePage settings={MAIN_SETTINGS} layout="full" onNavigate={() => {}} />);
    await flush();
    rerender(<HomePage settings={{ ...MAIN_SETTINGS }} layout="full" onNavigate={() => {}} />);
    await flush();
    expect(answers).toHaveLength(2);
    answers[1]("local");
    await flush();
    answers[0]("remote");
    await flush();
    expect(screen.getByText("Télécharger l'IA (1 Go)")).toBeTruthy();
    bridge.on("engine_placement", () => {
      throw "panne";
    });
    rerender(<HomePage settings={{ ...MAIN_SETTINGS }} layout="full" onNavigate={() => {}} />);
    await flush();
    expect(screen.queryByText(/Télécharger/)).toBeNull();
  });
});

describe("the home page", () => {
  type Bridge = ReturnType<typeof mainNative>;
  const open = async (layout: "full" | "mini", settings: Partial<SettingsView> = {}, setup = (_: Bridge) => {}, onNavigate = vi.fn()) => {
    setup(mainNative(settings));
    render(<HomePage settings={{ ...MAIN_SETTINGS, ...settings }} layout={layout} onNavigate={onNavigate} />);
    await flush();
    return onNavigate;
  };

  it.each([
    [4, 0, ["Essayer", "Essayer"]],
    [5, 4, ["Essayer"]],
    [0, 5, ["Essayer"]],
    [5, 5, []],
  ])("with %i texts and %i dictations in a lifetime the cards turn compact at 5", async (texts, dictations, buttons) => {
    await open("full", {}, (bridge) => bridge.on("usage_week", () => week({ lifetimeTexts: texts, lifetimeDictations: dictations })));
    expect(screen.queryAllByRole("button", { name: "Essayer" }).map((button) => button.textContent)).toEqual(buttons);
    expect(screen.queryAllByText("Sur ta sélection, ou librement")).toHaveLength(texts >= 5 ? 0 : 1);
    expect(screen.queryAllByText("Parle, sorvel écrit à ta place")).toHaveLength(dictations >= 5 ? 0 : 1);
  });

  it("plays each card's keys after 500 and 1200 ms, again on hover, and clears its timers on leaving", async () => {
    vi.useFakeTimers();
    reducedMotion(false);
    mainNative();
    const { unmount } = render(<HomePage settings={MAIN_SETTINGS} layout="full" onNavigate={() => {}} />);
    const card = (title: string) => screen.getByText(title).closest("div.border-filet")!;
    const pressed = (title: string) => card(title).querySelectorAll("kbd[data-pressed=true]").length;
    // A card's timer re-renders its keys, whose own press timers start on the next turn.
    const wait = async (ms: number) => {
      await act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    };
    await wait(499);
    expect(pressed("Écrire, corriger, demander")).toBe(0);
    await wait(10);
    expect(pressed("Écrire, corriger, demander")).toBe(1);
    await wait(680);
    expect(pressed("Dicter")).toBe(0);
    await wait(20);
    expect(pressed("Dicter")).toBe(1);
    await wait(1000);
    expect(pressed("Dicter")).toBe(0);
    fireEvent.mouseEnter(card("Dicter"));
    await wait(1);
    expect(pressed("Dicter")).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("shows the bar's use, top at least 1, and sends the buttons to their pages", async () => {
    const go = await open("full", { barSkills: ["corriger", "|", "clarifier", "ghost"] }, (bridge) =>
      bridge.on("usage_week", () => week({ bySkill: { clarifier: 4 } })),
    );
    const bars = screen.getAllByRole("progressbar");
    expect(bars.map((bar) => [bar.getAttribute("aria-label"), bar.getAttribute("aria-valuenow")])).toEqual([
      ["Corriger : 0 cette semaine", "0"],
      ["Clarifier : 4 cette semaine", "100"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Modifier" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Essayer" })[1]);
    expect(go.mock.calls).toEqual([["skills"], ["dictate"]]);
    expect(screen.getByTestId("shortcut").parentElement!.textContent).toBe(
      "Ctrl+Maj+Espace deux fois pour revenir ici · sorvel ne garde aucun de tes textes.",
    );
  });

  it("in mini shows the line and the mode chooser, which moves only once the mode is set", async () => {
    const bridge = mockBridge();
    await open("mini", { remoteUrl: "https://ia.example", remoteToken: " " }, () =>
      bridge.on("set_engine_mode", () => {
        throw "refusé";
      }),
    );
    expect(screen.queryByText("Ta barre")).toBeNull();
    expect(document.querySelectorAll(".anim-entree")).toHaveLength(0);
    const radios = screen.getAllByRole("radio");
    expect(radios.map((radio) => [radio.textContent, radio.getAttribute("aria-checked"), (radio as HTMLButtonElement).disabled])).toEqual([
      ["Auto", "true", false],
      ["IA locale", "false", false],
      ["IA cloud", "false", true],
    ]);
    fireEvent.click(radios[1]);
    await flush();
    expect(radios[1].getAttribute("aria-checked")).toBe("false");
    bridge.on("set_engine_mode", () => null);
    fireEvent.click(radios[1]);
    await flush();
    expect(radios[1].getAttribute("aria-checked")).toBe("true");
    expect(bridge.calls("get_settings")).toHaveLength(0);
  });

  it("asks the week again at stats-changed and keeps the last one when an ask fails", async () => {
    reducedMotion(true);
    const bridge = mockBridge();
    await open("mini");
    expect(screen.getByText("15")).toBeTruthy();
    bridge.on("usage_week", () => week({ texts: 40 }));
    act(() => bridge.emit("stats-changed"));
    await flush();
    expect(screen.getByText("43")).toBeTruthy();
    bridge.on("usage_week", () => {
      throw "panne";
    });
    act(() => bridge.emit("stats-changed"));
    await flush();
    expect(screen.getByText("43")).toBeTruthy();
  });
});
