import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { listen } from "../../src/host";
import PopupWindow from "../../src/popup-window/popup-window";
import { EMPTY_ANSWER } from "../../src/popup-window/result-panel";
import type { SettingsView, Skill } from "../../src/usage";
import { mockBridge } from "../support/bridge";
import { makeSkill } from "../support/skill";

// Word diffs computed, counted: their cost grows with the answer. `chars` counts what the word
// diffs were given, `all` that and what the line diffs were given.
const diffs = vi.hoisted(() => ({ count: 0, chars: 0, all: 0 }));
vi.mock("diff", async (original) => {
  const actual = await original<typeof import("diff")>();
  return {
    ...actual,
    diffArrays: (...args: Parameters<typeof actual.diffArrays>) => {
      diffs.all += args[0].join("").length + args[1].join("").length;
      return actual.diffArrays(...args);
    },
    diffWordsWithSpace: (...args: Parameters<typeof actual.diffWordsWithSpace>) => {
      diffs.count += 1;
      diffs.chars += args[0].length + args[1].length;
      diffs.all += args[0].length + args[1].length;
      return actual.diffWordsWithSpace(...args);
    },
  };
});

// The bar's frame drawn, counted: it holds the whole bar, its field, hints and chip.
const frames = vi.hoisted(() => ({ drawn: 0 }));
vi.mock("../../src/popup-window/frame", async (original) => {
  const actual = await original<typeof import("../../src/popup-window/frame")>();
  return {
    ...actual,
    PopupFrame: (props: Parameters<typeof actual.PopupFrame>[0]) => {
      frames.drawn += 1;
      return actual.PopupFrame(props);
    },
  };
});

vi.mock("../../src/popup-window/dictation-overlay", async (original) => ({
  ...(await original<object>()),
  DictationOverlay: ({ state }: { state: { phase: string } }) => <p>dictée : {state.phase}</p>,
}));

const skill = (id: string, title: string, extra: Partial<Skill> = {}): Skill =>
  makeSkill(id, { title, description: `Description de ${title}`, ...extra });

const SKILLS = [
  skill("corriger", "Corriger", { showDiff: true }),
  skill("clarifier", "Clarifier"),
  skill("repondre", "Répondre", { ask: "Que veux-tu répondre ?", newText: true }),
  skill("rediger", "Rédiger", { needsText: false, newText: true }),
];

const SETTINGS = {
  shortcut: "CommandOrControl+Shift+Space",
  directInsert: false,
  barSkills: ["corriger", "clarifier", "|", "repondre", "rediger"],
  engineMode: "auto",
  remoteUrl: "",
  remoteToken: "",
} as Partial<SettingsView>;

const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 5)));

function nativeSide(settings: Partial<SettingsView> = {}) {
  let placement = 0;
  return mockBridge()
    .on("bar_glass", () => false)
    .on("list_skills", () => SKILLS)
    .on("get_settings", () => ({ ...SETTINGS, ...settings }))
    .on("engine_placement", () => ({ kind: "local", reason: `placement ${++placement}` }))
    .on("engine_status", () => ({ state: "ready" }))
    .on("machine_info", () => ({ ramGb: 5.9, localAllowed: false }))
    .on("set_engine_mode", () => null)
    .on("host:write_text", () => null);
}

async function summon(text: string | null, settings: Partial<SettingsView> = {}) {
  const bridge = nativeSide(settings);
  render(<PopupWindow />);
  await flush();
  act(() => bridge.emit("sorvel-summon", { text, canInsert: true, missingPermission: null }));
  await flush();
  return { bridge, field: screen.getByRole("textbox") as HTMLTextAreaElement };
}

function press(field: HTMLElement, key: string, modifiers: object = {}) {
  fireEvent.keyDown(field, { key, ...modifiers });
}

/** Plays the native side of the latest run: its messages on the channel, then its answer. */
async function answerRun(bridge: ReturnType<typeof nativeSide>, deltas: string[], error?: string) {
  const call = bridge.calls("run").at(-1)!;
  const channel = (call.args.onEvent as { __sorvelChannel: number }).__sorvelChannel;
  act(() => {
    bridge.send(channel, 0, { type: "engine", kind: "local" });
    deltas.forEach((text, index) => bridge.send(channel, index + 1, { type: "delta", text }));
  });
  await act(async () => (error ? bridge.fail(call.id, error) : bridge.reply(call.id, null)));
  return call;
}

afterEach(() => {
  vi.useRealTimers();
  document.documentElement.className = "";
  delete document.documentElement.dataset.glass;
});

describe("PopupWindow", () => {
  it("shows nothing before any event, on a transparent page, with the bar already mounted", async () => {
    const bridge = nativeSide();
    const { container } = render(<PopupWindow />);
    await flush();
    expect(screen.queryByRole("textbox")).toBeNull();
    const frame = container.querySelector(".cadre")!;
    expect(frame.classList.contains("invisible")).toBe(true);
    expect(frame.getAttribute("aria-hidden")).toBe("true");
    expect(document.documentElement.classList.contains("popup")).toBe(true);
    expect(document.documentElement.dataset.glass).toBe("none");

    // The first summon updates the waiting bar instead of mounting one.
    const waiting = screen.getByRole("textbox", { hidden: true });
    act(() => bridge.emit("sorvel-summon", { text: "Bonjour", canInsert: true, missingPermission: null }));
    await flush();
    expect(screen.getByRole("textbox")).toBe(waiting);
    expect(frame.classList.contains("invisible")).toBe(false);
    expect(bridge.calls("list_skills")).toHaveLength(2);
  });

  it("lets the later of the glass answer and the glass event win", async () => {
    const bridge = mockBridge();
    render(<PopupWindow />);
    const query = bridge.calls("bar_glass")[0];
    act(() => bridge.emit("sorvel-glass", true));
    expect(document.documentElement.dataset.glass).toBe("windows");
    await act(async () => bridge.reply(query.id, false));
    expect(document.documentElement.dataset.glass).toBe("none");
    act(() => bridge.emit("sorvel-glass", true));
    expect(document.documentElement.dataset.glass).toBe("windows");
  });

  it("switches views as the events ask, the latest one winning", async () => {
    const bridge = nativeSide();
    render(<PopupWindow />);
    await flush();
    const summonEvent = { text: "Bonjour", canInsert: true, missingPermission: null };
    const milestone = { count: 10, minutesSaved: 0, sinceMs: Date.UTC(2025, 2, 3, 12) };

    act(() => bridge.emit("sorvel-dictation", { type: "start", holding: false }));
    expect(screen.getByText("dictée : listening")).toBeTruthy();
    act(() => bridge.emit("sorvel-toast", milestone));
    expect(screen.getByText(/texte avec sorvel/)).toBeTruthy();
    act(() => bridge.emit("sorvel-dictation", { type: "start", holding: true }));
    expect(screen.getByText("dictée : listening")).toBeTruthy();
    act(() => bridge.emit("sorvel-summon", summonEvent));
    await flush();
    expect(screen.getByRole("textbox")).toBeTruthy();
    // Dictation messages other than a start leave the bar in place.
    act(() => bridge.emit("sorvel-dictation", { type: "stopped", silence: true, insert: false }));
    expect(screen.getByRole("textbox")).toBeTruthy();
    act(() => bridge.emit("sorvel-toast", milestone));
    act(() => bridge.emit("sorvel-summon", summonEvent));
    await flush();
    expect(screen.queryByText(/texte avec sorvel/)).toBeNull();
    expect(screen.getByRole("textbox")).toBeTruthy();
  });

  it("keeps drawing frames for a moment once its window is shown, then stops", async () => {
    nativeSide();
    render(<PopupWindow />);
    await flush();
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((f) => frames.push(f));
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const hidden = vi.spyOn(document, "hidden", "get");
    const runFrame = () => frames.shift()?.(now);

    hidden.mockReturnValue(true);
    document.dispatchEvent(new Event("visibilitychange"));
    expect(frames).toHaveLength(0);

    hidden.mockReturnValue(false);
    document.dispatchEvent(new Event("visibilitychange"));
    for (let i = 0; i < 10; ++i) {
      now += 16;
      runFrame();
    }
    expect(frames).toHaveLength(1);
    now += 300;
    runFrame();
    expect(frames).toHaveLength(0);
    vi.restoreAllMocks();
  });

  it("resets the bar for a second identical summon", async () => {
    const { bridge, field } = await summon("Bonjour");
    fireEvent.change(field, { target: { value: "plus court" } });
    act(() => bridge.emit("sorvel-summon", { text: "Bonjour", canInsert: true, missingPermission: null }));
    await flush();
    expect(field.value).toBe("");
    // Once for the waiting bar at load, then once per summon.
    expect(bridge.calls("list_skills")).toHaveLength(3);
  });

  it("stops every listener, the bar's included, when it goes away", async () => {
    const bridge = nativeSide();
    const { unmount } = render(<PopupWindow />);
    await flush();
    act(() => bridge.emit("sorvel-summon", { text: "Bonjour", canInsert: true, missingPermission: null }));
    await flush();
    unmount();
    await flush();
    const names = ["sorvel-glass", "sorvel-summon", "sorvel-dictation", "sorvel-toast", "engine-status", "sorvel://focus"];
    for (const name of names) bridge.emit(name, null);
    // With nobody listening the host keeps each event for the next listener.
    const heard: string[] = [];
    const stops = await Promise.all(names.map((name) => listen(name, () => heard.push(name))));
    await flush();
    stops.forEach((stop) => stop());
    expect(heard.sort()).toEqual([...names].sort());
  });
});

describe("MilestoneToast", () => {
  async function toast(minutesSaved: number, count = 50) {
    vi.useFakeTimers();
    const bridge = nativeSide().on("hide_toast", () => null);
    render(<PopupWindow />);
    await act(async () => void (await vi.advanceTimersByTimeAsync(10)));
    act(() => bridge.emit("sorvel-toast", { count, minutesSaved, sinceMs: new Date(2025, 2, 3, 12).getTime() }));
    return bridge;
  }

  it.each([
    [0, "Depuis le 3 mars"],
    [45, "≈ 45 min gagnées depuis le 3 mars"],
    [75, "≈ 1 h 15 gagnées depuis le 3 mars"],
    [120, "≈ 2 h gagnées depuis le 3 mars"],
  ])("tells %i minutes saved as %j", async (minutes, line) => {
    await toast(minutes);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("raises the e of the count and hides itself after five seconds", async () => {
    const bridge = await toast(0, 50);
    const title = screen.getByText(/texte avec sorvel/);
    expect(title.textContent).toBe("Ton 50e texte avec sorvel !");
    expect(title.querySelector("sup")?.textContent).toBe("e");
    expect(document.activeElement).toBe(document.body);
    await act(async () => void (await vi.advanceTimersByTimeAsync(4990)));
    expect(bridge.calls("hide_toast")).toHaveLength(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(20)));
    expect(bridge.calls("hide_toast")).toHaveLength(1);
  });

  it("writes a large count with its thousands apart", async () => {
    await toast(0, 10000);
    expect(screen.getByText(/texte avec sorvel/).textContent).toBe("Ton 10\u202f000e texte avec sorvel !");
  });

  it("never hides a toast that a summon replaced", async () => {
    const bridge = await toast(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    act(() => bridge.emit("sorvel-summon", { text: null, canInsert: true, missingPermission: null }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(10000)));
    expect(screen.getByRole("textbox")).toBeTruthy();
    expect(bridge.calls("hide_toast")).toHaveLength(0);
  });

  it("starts its time again for a new milestone", async () => {
    const bridge = await toast(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    act(() => bridge.emit("sorvel-toast", { count: 100, minutesSaved: 0, sinceMs: 0 }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    expect(bridge.calls("hide_toast")).toHaveLength(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1100)));
    expect(bridge.calls("hide_toast")).toHaveLength(1);
  });
});

describe("SkillsBar", () => {
  it("runs the first skill of the bar with Enter, shows its diff and inserts it once", async () => {
    const { bridge, field } = await summon("Je suis alé");
    expect(screen.getByText("3 mots")).toBeTruthy();
    expect(field.placeholder).toBe("Demande ou choisis…");
    expect(screen.getAllByRole("option").map((row) => row.textContent)).toEqual(["Corriger⏎", "Clarifier2", "Répondre3", "Rédiger4"]);
    press(field, "Enter");
    await flush();
    const call = await answerRun(bridge, ["Je suis ", "allé"]);
    expect(call.args.request).toEqual({ skill: "corriger", text: "Je suis alé", consigne: null, history: [] });
    expect(screen.getByText("1 correction")).toBeTruthy();
    expect(screen.getByTitle("Avant : alé").textContent).toBe("allé");
    bridge.on("insert_result", () => null);
    press(field, "Enter");
    press(field, "Enter");
    await flush();
    expect(bridge.calls("insert_result").map((c) => c.args)).toEqual([{ text: "Je suis allé", keepInClipboard: false }]);
  });

  it("says so when a skill that shows its corrections finds none", async () => {
    const { bridge, field } = await summon("Tout va bien.");
    press(field, "Enter");
    await flush();
    await answerRun(bridge, ["Tout va bien."]);
    expect(screen.getByText("Aucune correction : le texte est déjà correct")).toBeTruthy();
  });

  it("inserts a finished first run at once with direct insertion, but not after Escape", async () => {
    const { bridge, field } = await summon("Un texte", { directInsert: true });
    bridge.on("insert_result", () => null).on("hide_popup", () => null);
    press(field, "2");
    await flush();
    await answerRun(bridge, ["Un texte clair"]);
    await flush();
    expect(bridge.calls("insert_result").map((c) => c.args)).toEqual([{ text: "Un texte clair", keepInClipboard: false }]);

    act(() => bridge.emit("sorvel-summon", { text: "Un autre", canInsert: true, missingPermission: null }));
    await flush();
    press(field, "2");
    await flush();
    press(field, "Escape");
    await answerRun(bridge, ["Un autre, plus clair"]);
    await flush();
    expect(bridge.calls("insert_result")).toHaveLength(1);
    expect(bridge.calls("hide_popup")).toHaveLength(1);
  });

  it("never pastes an empty result", async () => {
    const { bridge, field } = await summon("Un texte", { directInsert: true });
    bridge.on("insert_result", () => null);
    press(field, "2");
    await flush();
    await answerRun(bridge, ["<texte>  </texte>"]);
    press(field, "Enter");
    await flush();
    expect(bridge.calls("insert_result")).toHaveLength(0);
  });

  it("refines a result, then goes back to the earlier version without a new run", async () => {
    const { bridge, field } = await summon("Bonjour Marc");
    press(field, "ArrowUp");
    press(field, "Enter");
    await flush();
    await answerRun(bridge, ["Bonjour Marc, merci."]);
    expect(screen.getByText("2 → 3 mots")).toBeTruthy();
    fireEvent.change(field, { target: { value: "plus court" } });
    press(field, "Enter");
    await flush();
    const followUp = bridge.calls("run").at(-1)!;
    expect(followUp.args.request).toEqual({
      skill: "clarifier",
      text: "Bonjour Marc",
      consigne: null,
      history: [
        { role: "assistant", content: "Bonjour Marc, merci." },
        { role: "user", content: "plus court" },
      ],
    });
    // While it streams, another request waits for the answer.
    fireEvent.change(field, { target: { value: "encore" } });
    press(field, "Enter");
    expect(bridge.calls("run")).toHaveLength(2);
    expect(field.value).toBe("encore");
    await answerRun(bridge, ["Merci Marc."]);
    expect(screen.getByText(/^Version 2/).textContent).toBe("Version 2 · revenir à la 1");
    expect(screen.getByRole("list", { name: "Retouches demandées" }).textContent).toBe("plus court");
    fireEvent.click(screen.getByText("revenir à la 1"));
    expect(screen.getByTestId("result-body").textContent).toBe("Bonjour Marc, merci.");
    expect(bridge.calls("run")).toHaveLength(2);
  });

  it("asks a skill's question first, and Escape goes back with the answer kept", async () => {
    const { bridge, field } = await summon("Peux-tu venir ?");
    press(field, "3");
    expect(field.placeholder).toBe("Que veux-tu répondre ?");
    expect(screen.getByText("Répondre")).toBeTruthy();
    fireEvent.change(field, { target: { value: "oui" } });
    press(field, "Escape");
    expect(field.value).toBe("oui");
    expect(field.placeholder).toBe("Demande ou choisis…");
    fireEvent.change(field, { target: { value: "" } });
    press(field, "3");
    press(field, "Enter");
    await flush();
    expect(bridge.calls("run")[0].args.request).toMatchObject({ skill: "repondre", consigne: null });
  });

  it("without a selection, asks freely and inserts without keeping the answer", async () => {
    const { bridge, field } = await summon(null);
    expect(screen.queryByText(/mots?$/)).toBeNull();
    expect(field.placeholder).toBe("Demande quelque chose à sorvel…");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByText("demander")).toBeTruthy();
    press(field, "Enter");
    press(field, "ArrowUp");
    expect(screen.getAllByRole("option").map((row) => row.textContent)).toEqual(["Rédiger⏎"]);
    expect(screen.getByText(/Sélectionne un texte, puis rappelle sorvel, pour : Corriger · Clarifier · Répondre/)).toBeTruthy();
    press(field, "Escape");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(bridge.calls("run")).toHaveLength(0);
    fireEvent.change(field, { target: { value: "Écris un haïku" } });
    press(field, "Enter");
    await flush();
    expect(bridge.calls("run")[0].args.request).toEqual({ skill: null, text: null, consigne: "Écris un haïku", history: [] });
    await answerRun(bridge, ["Silence du soir"]);
    expect(screen.getByText("Demande")).toBeTruthy();
    expect(screen.getByText("3 mots")).toBeTruthy();
    bridge.on("insert_result", () => null);
    fireEvent.click(screen.getByText("insérer"));
    await flush();
    expect(bridge.calls("insert_result")[0].args).toEqual({ text: "Silence du soir", keepInClipboard: false });
  });

  it("says why a selection could not be taken, until the bar moves on", async () => {
    const NOTICE = "La sélection est trop longue pour sorvel.";
    const { bridge, field } = await summon(null);
    act(() => bridge.emit("sorvel-summon", { text: null, canInsert: true, missingPermission: null, notice: NOTICE }));
    await flush();
    expect(screen.getByText(NOTICE)).toBeTruthy();
    fireEvent.change(field, { target: { value: "Écris un haïku" } });
    press(field, "Enter");
    await flush();
    expect(screen.queryByText(NOTICE)).toBeNull();
    act(() => bridge.emit("sorvel-summon", { text: "Bonjour", canInsert: true, missingPermission: null }));
    await flush();
    expect(screen.queryByText(NOTICE)).toBeNull();
  });

  it("copies a ready result with Ctrl+C and says so", async () => {
    const { bridge, field } = await summon("Texte");
    press(field, "Enter");
    await flush();
    await answerRun(bridge, ["Texte"]);
    press(field, "c", { ctrlKey: true });
    await flush();
    expect(bridge.calls("host:write_text")[0].args).toEqual({ text: "Texte", label: null });
    expect(screen.getByText("Copié.")).toBeTruthy();
  });

  it("says when the user's clipboard could not be kept, until the next summon", async () => {
    const notice = "Ton presse-papiers n'a pas pu être gardé : il contient maintenant ta sélection.";
    const bridge = nativeSide();
    render(<PopupWindow />);
    await flush();
    act(() => bridge.emit("sorvel-summon", { text: "Texte", canInsert: true, missingPermission: null, notice: notice }));
    await flush();
    expect(screen.getByText(notice)).toBeTruthy();
    act(() => bridge.emit("sorvel-summon", { text: "Texte", canInsert: true, missingPermission: null, notice: null }));
    await flush();
    expect(screen.queryByText(notice)).toBeNull();
  });

  it("shows a failed run's text and offers nothing to insert", async () => {
    const { bridge, field } = await summon("Texte");
    press(field, "Enter");
    await flush();
    await answerRun(bridge, [], "L'IA cloud n'est pas configurée (réglages).");
    expect(screen.getByTestId("result-body").textContent).toBe("L'IA cloud n'est pas configurée (réglages).");
    expect(screen.queryByText("insérer")).toBeNull();
  });

  it("keeps the placement asked for last, whatever the order of the answers", async () => {
    const bridge = nativeSide();
    bridge.handlers.delete("engine_placement");
    render(<PopupWindow />);
    await flush();
    act(() => bridge.emit("sorvel-summon", { text: "Texte", canInsert: true, missingPermission: null }));
    await flush();
    const field = screen.getByRole("textbox");
    press(field, "ArrowUp");
    await flush();
    const [older, newer] = bridge.calls("engine_placement").slice(-2);
    expect([older.args.skill, newer.args.skill]).toEqual(["corriger", "clarifier"]);
    await act(async () => bridge.reply(newer.id, { kind: "remote", reason: "IA cloud" }));
    await act(async () => bridge.reply(older.id, { kind: "unavailable", reason: "trop tard" }));
    expect(screen.getByText("IA cloud").closest("button")?.getAttribute("title")).toBe("IA cloud");
    expect(screen.queryByText("trop tard")).toBeNull();
  });

  it("shows the configured shortcut in the logo's title", async () => {
    for (const [shortcut, shown] of [
      ["CommandOrControl+Shift+Space", "Ctrl + Maj + Espace"],
      ["Alt+K", "Alt + K"],
    ]) {
      await summon("Texte", { shortcut });
      expect(screen.getByRole("button", { name: "Ouvrir le tableau de bord" }).getAttribute("title")).toBe(
        `Ouvrir le tableau de bord (${shown} deux fois)`,
      );
      cleanup();
    }
  });

  it("shows a refused insertion's reason, and the keys still work", async () => {
    const { bridge, field } = await summon("Texte");
    press(field, "Enter");
    await flush();
    await answerRun(bridge, ["Texte revu"]);
    const refusal = "La fenêtre où tu écrivais a été fermée : le texte est resté dans le presse-papiers.";
    bridge.handlers.delete("insert_result");
    bridge.on("hide_popup", () => null);
    press(field, "Enter");
    await flush();
    await act(async () => bridge.fail(bridge.calls("insert_result")[0].id, refusal));
    expect(screen.getByText(refusal)).toBeTruthy();
    // Enter tries again; Escape closes.
    press(field, "Enter");
    await flush();
    expect(bridge.calls("insert_result")).toHaveLength(2);
    press(field, "Escape");
    await flush();
    expect(bridge.calls("hide_popup")).toHaveLength(1);
  });

  it("says so when a finished run wrote nothing, and offers nothing to insert or copy", async () => {
    const { bridge, field } = await summon("Texte");
    press(field, "Enter");
    await flush();
    await answerRun(bridge, []);
    expect(screen.getByTestId("result-body").textContent).toBe(EMPTY_ANSWER);
    expect(screen.queryByText("sorvel réfléchit…")).toBeNull();
    expect(screen.queryByText("insérer")).toBeNull();
    expect(screen.queryByText("copier")).toBeNull();
    press(field, "c", { ctrlKey: true });
    await flush();
    expect(bridge.calls("host:write_text")).toHaveLength(0);
  });

  it("offers the engine modes, refuses a disabled one and follows a chosen one", async () => {
    const { bridge, field } = await summon("Texte");
    fireEvent.click(screen.getByText("IA locale").closest("button")!);
    await flush();
    expect(screen.getAllByRole("option").map((row) => row.textContent)).toEqual([
      "IA localeCe PC n'a que 5,9 Go de mémoire",
      "IA cloudPas encore configurée (réglages)",
      "Choisir automatiquementSelon ton PC et la skill",
    ]);
    expect(screen.getByLabelText("choisi").closest("[role=option]")?.textContent).toContain("Choisir automatiquement");
    expect(document.activeElement).toBe(field);
    press(field, "ArrowDown");
    press(field, "Enter");
    await flush();
    expect(bridge.calls("set_engine_mode")).toHaveLength(0);
    const typed = fireEvent.keyDown(field, { key: "a" });
    expect(typed).toBe(false);
    const asked = bridge.calls("engine_placement").length;
    press(field, "ArrowUp");
    press(field, "Enter");
    await flush();
    expect(bridge.calls("set_engine_mode").map((c) => c.args)).toEqual([{ mode: "auto" }]);
    expect(screen.queryByRole("listbox", { name: "Mode IA" })).toBeNull();
    expect(bridge.calls("engine_placement").length).toBe(asked + 1);
  });
});

describe("a long answer as it streams", () => {
  const FRAME_MS = 16;

  /** Streams `answer` in pieces of 4 characters, a frame every two pieces; the frames drawn. */
  function stream(bridge: ReturnType<typeof nativeSide>, answer: string, from = 0) {
    const call = bridge.calls("run").at(-1)!;
    const channel = (call.args.onEvent as { __sorvelChannel: number }).__sorvelChannel;
    let frames = 0;
    for (let at = from, index = from / 4; at < answer.length; at += 4, index += 1) {
      act(() => bridge.send(channel, index, { type: "delta", text: answer.slice(at, at + 4) }));
      if (index % 2 === 1) {
        act(() => vi.advanceTimersToNextFrame());
        frames += 1;
      }
    }
    return { call, frames };
  }

  it("computes its word diff a few times a second while streaming, then once for the whole answer", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const { bridge, field } = await summon("Je suis alé au marcher hier matin. ".repeat(60).trim());
    press(field, "Enter");
    await flush();
    const before = diffs.count;
    const { call, frames } = stream(bridge, "Je suis allé au marché hier matin. ".repeat(60).trim());
    const streamed = diffs.count - before;
    expect(streamed).toBeGreaterThan(0);
    expect(streamed).toBeLessThanOrEqual(Math.ceil((frames * FRAME_MS) / 250) + 1);
    expect(screen.getByText("sorvel écrit…")).toBeTruthy();

    await act(async () => bridge.reply(call.id, null));
    expect(diffs.count - before - streamed).toBe(1);
    expect(screen.getByText("120 corrections")).toBeTruthy();
  });

  it("diffs what was written since its last diff, not the whole answer again", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const paragraph = (word: string) => `Je suis ${word} au marché hier matin, il faisait beau.\n\n`;
    const { bridge, field } = await summon(paragraph("alé").repeat(80).trim());
    press(field, "Enter");
    await flush();
    const answer = paragraph("allé").repeat(80).trim();
    const before = diffs.chars;
    const { call } = stream(bridge, answer);
    await act(async () => bridge.reply(call.id, null));
    // Every line has a correction: diffing them all again each time is many times the answer.
    expect(diffs.chars - before).toBeLessThan(3 * 2 * answer.length);
    expect(screen.getByText("80 corrections")).toBeTruthy();
  });

  /**
   * A "Corriger" run on 800 lines one after the other, each with its correction: no line stands
   * unchanged in both. `burst` sends the answer from `from` to `to` in pieces of 400 characters
   * before any frame; `frame` draws one and tells what the diffs were given in it.
   */
  async function longRun() {
    const line = (word: string) => `Je suis ${word} au marché hier matin, il faisait beau et doux.\n`;
    const { bridge, field } = await summon(line("alé").repeat(800).trim());
    press(field, "Enter");
    await flush();
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout", "performance"] });
    const answer = line("allé").repeat(800).trim();
    const call = bridge.calls("run").at(-1)!;
    const channel = (call.args.onEvent as { __sorvelChannel: number }).__sorvelChannel;
    let index = 0;
    const burst = (from: number, to: number) => {
      for (let at = from; at < to; at += 400, index += 1)
        bridge.send(channel, index, { type: "delta", text: answer.slice(at, Math.min(to, at + 400)) });
    };
    const frame = () => {
      const before = diffs.all;
      act(() => vi.advanceTimersToNextFrame());
      return diffs.all - before;
    };
    return { bridge, call, answer, burst, frame, body: screen.getByTestId("result-body") };
  }

  it("catches up with a burst a slice at a time: no frame diffs much, whatever the burst", async () => {
    const { bridge, call, answer, burst, frame, body } = await longRun();
    // All the lines but the last.
    const end = answer.lastIndexOf("\n") + 1;
    act(() => burst(0, end));
    const worst = { frame: 0, frames: 0 };
    // The frames go on without more text: the diff reaches the burst's end by itself.
    const framesUntil = (marks: number) => {
      for (; body.querySelectorAll("mark").length < marks && worst.frames < 400; worst.frames += 1)
        worst.frame = Math.max(worst.frame, frame());
    };
    framesUntil(1);
    // The text not diffed yet is painted in blocks too, and stays as painted while the diff
    // goes on before it.
    const blocks = body.querySelectorAll("p > span");
    const late = blocks[blocks.length - 2];
    const painted = late.textContent;
    const changes = new MutationObserver(() => {});
    changes.observe(late, { subtree: true, characterData: true, childList: true });
    framesUntil(400);
    expect(changes.takeRecords()).toEqual([]);
    expect([late.isConnected, late.textContent]).toEqual([true, painted]);
    framesUntil(799);
    expect(body.querySelectorAll("mark").length).toBe(799);
    expect(worst.frame).toBeLessThan(answer.length / 4);
    act(() => burst(end, answer.length));
    await act(async () => bridge.reply(call.id, null));
    expect(screen.getByText("800 corrections")).toBeTruthy();
    expect(body.textContent).toBe(answer);
  });

  it("finishes a diff left behind by the answer's end a few slices a frame, then shows its count", async () => {
    const { bridge, call, answer, burst, frame, body } = await longRun();
    // The whole answer comes before a frame, and ends at once.
    const before = diffs.all;
    await act(async () => {
      burst(0, answer.length);
      bridge.reply(call.id, null);
    });
    let worst = diffs.all - before;
    expect(screen.getByText("sorvel écrit…")).toBeTruthy();
    for (let frames = 0; frames < 100 && screen.queryByText("800 corrections") === null; frames += 1)
      worst = Math.max(worst, frame());
    expect(screen.getByText("800 corrections")).toBeTruthy();
    // Diffed at once, the line and word diffs would each be given both texts: four answers.
    expect(worst).toBeLessThan(answer.length);
    expect(body.textContent).toBe(answer);
  });

  it("renders only its result for each frame while it streams, not the bar around it", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { bridge, field } = await summon("Un texte à clarifier.");
    press(field, "2");
    await flush();
    const before = frames.drawn;
    const { call, frames: painted } = stream(bridge, "Une phrase plus claire, écrite peu à peu. ".repeat(20));
    expect(painted).toBeGreaterThan(50);
    expect(screen.getByTestId("result-body").textContent).toContain("écrite peu à peu. Une phrase plus claire");
    expect(frames.drawn - before).toBeLessThanOrEqual(2);
    await act(async () => bridge.reply(call.id, null));
    expect(screen.getByText("4 → 160 mots")).toBeTruthy();
  });

  it("paints the text already written once: only its end changes", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { bridge, field } = await summon("Un texte à clarifier.");
    press(field, "2");
    await flush();
    const answer = "Une phrase plus claire, écrite peu à peu. ".repeat(80);
    const head = answer.slice(0, 1600);
    stream(bridge, head);
    const body = screen.getByTestId("result-body");
    const first = [...body.querySelector("p")!.childNodes].find((node) => node.nodeType === Node.TEXT_NODE)!;
    const painted = first.textContent;
    const changes = new MutationObserver(() => {});
    changes.observe(body, { subtree: true, characterData: true, childList: true });

    const { call } = stream(bridge, answer, head.length);
    await act(async () => bridge.reply(call.id, null));
    expect(screen.getByText("4 → 640 mots")).toBeTruthy();
    const touched = changes.takeRecords().filter((record) => record.target === first || [...record.removedNodes].includes(first));
    expect(touched).toEqual([]);
    expect([first.isConnected, first.textContent]).toEqual([true, painted]);
  });
});
