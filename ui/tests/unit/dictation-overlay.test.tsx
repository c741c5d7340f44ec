import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DictationOverlay,
  dictationReducer,
  dictationRows,
  DICTATION_START,
  type DictationEvent,
  type DictationState,
} from "../../src/popup-window/dictation-overlay";
import { mockBridge } from "../support/bridge";

const fold = (events: DictationEvent[], from: DictationState = DICTATION_START) => events.reduce(dictationReducer, from);

const LISTENING: DictationEvent[] = [
  { type: "start", holding: false },
  { type: "microphone", name: "Micro USB" },
  { type: "engine", kind: "remote" },
  { type: "micOpen" },
  { type: "level", level: 0.4 },
  { type: "delta", segment: 0, text: "bonjour à" },
];
const FINISHING: DictationEvent[] = [...LISTENING, { type: "segment", segment: 0, text: "bonjour à tous" }, { type: "stopped", silence: true, insert: false }];
const FORMATTING: DictationEvent[] = [...FINISHING, { type: "formatting", text: "bonjour à tous" }];
const READY: DictationEvent[] = [...FORMATTING, { type: "done", text: "Bonjour à tous.", formatted: true }];
const EMPTY: DictationEvent[] = [{ type: "start", holding: false }, { type: "stopped", silence: true, insert: false }, { type: "done", text: "", formatted: false }];
const ERROR: DictationEvent[] = [{ type: "start", holding: false }, { type: "error", message: "Aucun micro trouvé." }];

function native() {
  return mockBridge()
    .on("finish_dictation", () => null)
    .on("cancel_dictation", () => null)
    .on("insert_result", () => null)
    .on("hide_popup", () => null)
    .on("resize_bar", () => null);
}

function Harness({ events }: { events: DictationEvent[] }) {
  return <DictationOverlay state={fold(events)} />;
}

const commands = () => mockBridge().posted.map((call) => call.cmd).filter((cmd) => cmd !== "resize_bar");

afterEach(() => vi.useRealTimers());

describe("dictationReducer on whole sessions", () => {
  it("follows a hold session from start to done", () => {
    const state = fold([
      { type: "holding", holding: false },
      { type: "start", holding: true },
      ...LISTENING.slice(1),
      { type: "segment", segment: 1, text: "merci" },
      { type: "stopped", silence: false, insert: true },
      { type: "formatting", text: "bonjour à merci" },
      { type: "done", text: "Bonjour à… merci.", formatted: false },
    ]);
    expect(state).toMatchObject({
      phase: "ready",
      microphone: "Micro USB",
      engine: "remote",
      micOpen: true,
      levels: [0.4],
      segments: ["bonjour à", "merci"],
      holding: false,
      insertOnReady: true,
      text: "Bonjour à… merci.",
      formatted: false,
    });
  });

  it("ignores a stopped that comes after done", () => {
    expect(fold([...READY, { type: "stopped", silence: false, insert: true }])).toMatchObject({ phase: "ready", insertOnReady: false });
    expect(fold([...EMPTY, { type: "stopped", silence: false, insert: true }]).phase).toBe("empty");
  });

  it("counts text-area rows from length and line breaks", () => {
    expect([100, 500, 1000].map((n) => dictationRows("a".repeat(n)))).toEqual([2, 7, 8]);
    expect(dictationRows("a\nb\nc")).toBe(3);
    expect(dictationRows("")).toBe(2);
  });
});

describe("DictationOverlay", () => {
  // After an error the microphone may still listen: the session is cancelled with the window.
  it("hides the window 1800 ms after nothing was heard, and cancels the session 3600 ms after an error", async () => {
    vi.useFakeTimers();
    native();
    for (const [events, delay, text, command] of [
      [EMPTY, 1800, "Rien entendu.", "hide_popup"],
      [ERROR, 3600, "Aucun micro trouvé.", "cancel_dictation"],
    ] as const) {
      mockBridge().posted = [];
      const view = render(<Harness events={[...events]} />);
      expect(screen.getAllByText(text)[0]).toBeTruthy();
      act(() => vi.advanceTimersByTime(delay - 1));
      expect(commands()).toEqual([]);
      act(() => vi.advanceTimersByTime(1));
      expect(commands()).toEqual([command]);
      view.unmount();
    }
  });

  it.each([
    ["listening", LISTENING, "Enter", {}, ["finish_dictation"]],
    ["listening", LISTENING, "Escape", {}, ["cancel_dictation"]],
    ["finishing", FINISHING, "Enter", { shiftKey: true }, ["finish_dictation"]],
    ["formatting", FORMATTING, "Escape", {}, ["cancel_dictation"]],
    ["empty", EMPTY, "Enter", {}, []],
    ["error", ERROR, "Escape", {}, []],
  ])("in %s, %s on the window sends %j", (_, events, key, modifiers, sent) => {
    native();
    render(<Harness events={events as DictationEvent[]} />);
    fireEvent.keyDown(window, { key, ...modifiers });
    expect(commands()).toEqual(sent);
  });

  it("offers the ready text: Enter inserts it trimmed, Shift+Enter and a blank text do not", async () => {
    native();
    render(<Harness events={READY} />);
    const area = screen.getByRole("textbox", { name: "Texte dicté" }) as HTMLTextAreaElement;
    expect(area.value).toBe("Bonjour à tous.");
    expect(screen.getByText("Relis, retouche si besoin.")).toBeTruthy();
    fireEvent.keyDown(area, { key: "Enter", shiftKey: true });
    fireEvent.change(area, { target: { value: "   " } });
    fireEvent.keyDown(area, { key: "Enter" });
    expect(commands()).toEqual([]);
    fireEvent.change(area, { target: { value: "  Bonjour à toutes.\n" } });
    fireEvent.keyDown(area, { key: "Enter" });
    expect(mockBridge().calls("insert_result").map((c) => c.args)).toEqual([{ text: "Bonjour à toutes.", keepInClipboard: true }]);
    // Once inserted, the session inserts nothing more.
    fireEvent.keyDown(area, { key: "Enter" });
    expect(mockBridge().calls("insert_result")).toHaveLength(1);
  });

  it("Escape in the text area closes the window without inserting", () => {
    native();
    render(<Harness events={READY} />);
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Texte dicté" }), { key: "Escape" });
    expect(commands()).toEqual(["hide_popup"]);
  });

  it("inserts at once, and only once, when the session asked for it", () => {
    native();
    const asked: DictationEvent[] = [...LISTENING, { type: "stopped", silence: false, insert: true }];
    const view = render(<Harness events={asked} />);
    expect(screen.getByText("Insertion dès que le texte est prêt…")).toBeTruthy();
    view.rerender(<Harness events={[...asked, { type: "done", text: "Bonjour.", formatted: true }]} />);
    view.rerender(<Harness events={[...asked, { type: "done", text: "Bonjour.", formatted: true }, { type: "level", level: 0.1 }]} />);
    expect(mockBridge().calls("insert_result").map((c) => c.args)).toEqual([{ text: "Bonjour.", keepInClipboard: true }]);
  });

  it("a refused insertion shows its reason and keeps the text: Enter tries again, Escape closes", async () => {
    const bridge = native();
    let refusals = 1;
    bridge.on("insert_result", () => {
      if (refusals-- > 0) throw "La fenêtre où insérer le texte a été fermée.";
      return null;
    });
    const asked: DictationEvent[] = [...LISTENING, { type: "stopped", silence: false, insert: true }];
    render(<Harness events={[...asked, { type: "done", text: "Bonjour.", formatted: true }]} />);
    await screen.findByText("La fenêtre où insérer le texte a été fermée.");
    const area = screen.getByRole("textbox", { name: "Texte dicté" }) as HTMLTextAreaElement;
    expect(area.value).toBe("Bonjour.");
    await act(() => new Promise(requestAnimationFrame));
    expect(document.activeElement).toBe(area);
    fireEvent.keyDown(area, { key: "Enter" });
    fireEvent.keyDown(area, { key: "Escape" });
    expect(commands()).toEqual(["insert_result", "insert_result", "hide_popup"]);
    expect(bridge.calls("insert_result")[1].args).toEqual({ text: "Bonjour.", keepInClipboard: true });
  });

  it("Enter while listening asks for the insertion; Escape during formatting takes it back", () => {
    native();
    const view = render(<Harness events={LISTENING} />);
    fireEvent.click(screen.getByRole("button", { name: "Terminer l'écoute" }));
    view.rerender(<Harness events={FORMATTING} />);
    expect(screen.getByText("Insertion dès que le texte est prêt…")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    view.rerender(<Harness events={READY} />);
    expect(mockBridge().calls("insert_result")).toHaveLength(0);
    expect(commands()).toEqual(["finish_dictation", "cancel_dictation"]);
  });

  it("shows the footer hints of each phase", () => {
    native();
    const cases: [DictationEvent[], string][] = [
      [[{ type: "start", holding: true }], "Relâche pour insérer"],
      [LISTENING, "Silence : fin de l'écoute"],
      [FINISHING, "insérer dès que c'est prêt"],
      [READY, "nouvelle ligne"],
    ];
    for (const [events, hint] of cases) {
      const view = render(<Harness events={events} />);
      expect(screen.getByText(hint)).toBeTruthy();
      view.unmount();
    }
  });
});
