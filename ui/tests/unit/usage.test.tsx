import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { LevelMeter, pushLevel } from "../../src/level-meter";
import {
  barLayout,
  barSkillList,
  edgeShadows,
  EngineChip,
  formatMinutes,
  formatShortcut,
  KeyCombo,
  keycapStyle,
  LogoMark,
  recordShortcut,
  searchKey,
  useEngineStatus,
  type Skill,
} from "../../src/usage";
import { mockBridge } from "../support/bridge";
import { makeSkill } from "../support/skill";

const skill = (id: string, extra: Partial<Skill> = {}): Skill => makeSkill(id, { needsText: false, ...extra });

const BUILTINS = ["corriger", "clarifier", "diplomate", "raccourcir", "repondre", "resumer", "notes-email", "commenter"];

describe("keycapStyle", () => {
  it.each([
    [
      "white at depth 3",
      keycapStyle("white", 3),
      {
        "--d": "2px",
        "--sh":
          "inset 0 1.5px 0 rgba(255,255,255,0.9),inset 0 0 0 1px #DCE1EB,1px 1px 0 0 #C4CCDC,2px 2px 0 0 #C4CCDC,3px 3px 0 0 #C4CCDC",
        "--sh-bas": "inset 0 1.5px 0 rgba(255,255,255,0.9),inset 0 0 0 1px #DCE1EB,1px 1px 0 0 #C4CCDC",
      },
    ],
    [
      "blue at depth 4 with a halo of 40",
      keycapStyle("blue", 4, { halo: 40 }),
      {
        "--d": "3px",
        "--sh":
          "inset 0 1.5px 0 rgba(255,255,255,0.45),1px 1px 0 0 #1C3BC4,2px 2px 0 0 #1C3BC4,3px 3px 0 0 #1C3BC4,4px 4px 0 0 #1C3BC4,0 12px 24px -8px rgba(47,91,255,.45)",
        "--sh-bas": "inset 0 1.5px 0 rgba(255,255,255,0.45),1px 1px 0 0 #1C3BC4",
      },
    ],
    [
      "card at depth 6 with its own edge",
      keycapStyle("card", 6, { edge: "#000" }),
      { "--d": "4px", "--face": "#FFFFFF", "--sh-bas": "inset 0 0 0 1px #E1E6F0,1px 1px 0 0 #000,2px 2px 0 0 #000" },
    ],
    ["white at depth 2", keycapStyle("white", 2), { "--d": "1px" }],
  ])("%s", (_, style, expected) => {
    expect(style).toMatchObject(expected);
  });

  it("raises the key by one edge line and keeps the glow on hover", () => {
    const style = keycapStyle("blue", 4, { halo: 40 }) as Record<string, string>;
    expect(style["--sh-haut"]).toContain("5px 5px 0 0 #1C3BC4,0 12px 24px -8px");
    expect(style["--sh-bas"]).not.toContain("24px");
  });

  it("draws no edge line for a depth of 0 or less", () => {
    expect(edgeShadows(0, "#000")).toEqual([]);
    expect(edgeShadows(-2, "#000")).toEqual([]);
    expect(keycapStyle("blue", 0)).toMatchObject({ "--sh-bas": "inset 0 1.5px 0 rgba(255,255,255,0.45)" });
  });

  it.each([
    [24, false],
    [44, true],
  ])("gives the logo at %i px its depth and glow", (size, glow) => {
    const { container } = render(<LogoMark size={size} />);
    const mark = container.firstElementChild as HTMLElement;
    const shadow = mark.style.getPropertyValue("--sh");
    const depth = size === 24 ? 2 : 3;
    expect(shadow).toContain(`${depth}px ${depth}px 0 0 #1C3BC4`);
    expect(shadow).not.toContain(`${depth + 1}px ${depth + 1}px 0 0`);
    expect(shadow.includes("rgba(47,91,255,.45)")).toBe(glow);
    expect(mark.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("KeyCombo", () => {
  const pressed = () => document.querySelectorAll('[data-pressed="true"]').length;

  it("presses the keys one after the other, then releases them", () => {
    vi.useFakeTimers();
    try {
      const { rerender } = render(<KeyCombo keys="Alt+K" />);
      expect(screen.getByRole("img").getAttribute("aria-label")).toBe("Alt plus K");
      expect(pressed()).toBe(0);
      rerender(<KeyCombo keys="Alt+K" play={1} />);
      act(() => void vi.advanceTimersByTime(0));
      expect(pressed()).toBe(1);
      act(() => void vi.advanceTimersByTime(160));
      expect(pressed()).toBe(2);
      act(() => void vi.advanceTimersByTime(380));
      expect(pressed()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("never presses a key for a user who prefers less motion", () => {
    vi.useFakeTimers();
    window.matchMedia = ((query: string) => ({ matches: query.includes("reduce") })) as typeof window.matchMedia;
    try {
      render(<KeyCombo keys="Ctrl+Maj+Espace" play={3} />);
      act(() => void vi.advanceTimersByTime(100));
      expect(pressed()).toBe(0);
    } finally {
      delete (window as { matchMedia?: unknown }).matchMedia;
      vi.useRealTimers();
    }
  });
});

describe("LevelMeter", () => {
  it("keeps the last 40 levels", () => {
    let levels: number[] = [];
    for (let level = 1; level <= 41; level += 1) levels = pushLevel(levels, level / 100);
    expect(levels).toHaveLength(40);
    expect(levels[0]).toBe(0.02);
  });

  it("colours bars by level and keeps a minimum height", () => {
    const { container } = render(<LevelMeter levels={[0, 0.25, 0.95, 0.96]} />);
    const bars = [...container.querySelectorAll("span")];
    expect(bars).toHaveLength(40);
    expect(bars.slice(-4).map((bar) => [bar.className.match(/bg-\S+/)?.[0], bar.style.height])).toEqual([
      ["bg-bleu/30", "8%"],
      ["bg-bleu/30", "25%"],
      ["bg-bleu", "95%"],
      ["bg-ambre", "96%"],
    ]);
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("0.96");
  });

  it("shows 40 idle bars and a value of 0 without levels", () => {
    render(<LevelMeter levels={[]} active={false} />);
    const meter = screen.getByRole("meter");
    expect(meter.getAttribute("aria-valuenow")).toBe("0");
    expect([...meter.children].every((bar) => bar.className.includes("bg-gris-clair/40"))).toBe(true);
  });
});

describe("barLayout", () => {
  const builtins = BUILTINS.map((id) => skill(id));

  it.each([
    [
      "the default order, then the user skills up to nine",
      [...builtins, skill("a"), skill("b"), skill("c")],
      null,
      ["corriger", "clarifier", "diplomate", "raccourcir", "|", "repondre", "notes-email", "commenter", "|", "resumer", "a"],
    ],
    ["unknown ids dropped, separators kept", builtins, ["|", "corriger", "inconnu", "|", "|"], ["|", "corriger", "|", "|"]],
    ["an empty layout", builtins, [], []],
    [
      "nine skills at most, a separator after them kept",
      [...builtins, skill("a"), skill("b"), skill("c")],
      [...BUILTINS, "a", "b", "c", "|"],
      [...BUILTINS, "a", "|"],
    ],
    ["duplicates kept and counted", builtins, ["corriger", "corriger"], ["corriger", "corriger"]],
  ])("%s", (_, skills, stored, expected) => {
    expect(barLayout(skills, stored)).toEqual(expected);
  });

  it("lists the bar's skills without the separators", () => {
    expect(barSkillList(builtins, ["|", "resumer", "|", "corriger"]).map((entry) => entry.id)).toEqual(["resumer", "corriger"]);
  });
});

describe("text rules", () => {
  it.each([
    ["Éé ÇÀ", "ee ca"],
    ["Réécrire", "reecrire"],
    ["l’été « ^¨ » · fini", "l’ete «  »  fini"],
  ])("searchKey(%j) is %j", (text, key) => {
    expect(searchKey(text)).toBe(key);
  });

  it("finds a skill by a query without its accents", () => {
    expect(searchKey("Répondre à cet email").includes(searchKey("repon"))).toBe(true);
  });

  it.each([
    ["CommandOrControl+Shift+Space", "Ctrl+Maj+Espace"],
    ["Alt+K", "Alt+K"],
    ["Ctrl+Shift+7", "Ctrl+Maj+7"],
    ["Super+Shift+Space", "Win+Maj+Espace"],
    ["Control+F5", "Ctrl+F5"],
    ["shift+k", "shift+k"],
  ])("formatShortcut(%j) is %j", (accelerator, shown) => {
    expect(formatShortcut(accelerator)).toBe(shown);
  });

  const press = (key: string, code: string, modifiers: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
    key,
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...modifiers,
  });

  it.each([
    ["Shift alone", press("Shift", "ShiftLeft", { shiftKey: true }), null],
    ["AltGr alone", press("AltGraph", "AltRight", { ctrlKey: true, altKey: true }), null],
    ["Ctrl+Shift+Q", press("Q", "KeyA", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+Q"],
    ["Alt+Windows+Space", press(" ", "Space", { altKey: true, metaKey: true }), "Alt+Super+Space"],
    ["Alt with the top-row 3 of a French keyboard", press('"', "Digit3", { altKey: true }), "Alt+3"],
    ["Ctrl+F12", press("F12", "F12", { ctrlKey: true }), "Ctrl+F12"],
    ["AltGr+E typing €", press("€", "KeyE", { ctrlKey: true, altKey: true }), "Ctrl+Alt+KeyE"],
    ["Alt+ù of a French keyboard, by its position", press("ù", "Quote", { altKey: true }), "Alt+Quote"],
    ["Alt+, of a French keyboard, at the place of M", press(",", "KeyM", { altKey: true }), "Alt+KeyM"],
    ["a letter without modifier", press("k", "KeyK"), "K"],
  ])("recordShortcut of %s", (_, event, accelerator) => {
    expect(recordShortcut(event)).toBe(accelerator);
  });

  it.each([
    [0, "0 min"],
    [45, "45 min"],
    [59, "59 min"],
    [60, "1 h"],
    [61, "1 h 01"],
    [150, "2 h 30"],
    [600, "10 h"],
    [1600, "26 h 40"],
  ])("formatMinutes(%i) is %j", (minutes, text) => {
    expect(formatMinutes(minutes)).toBe(text);
  });
});

describe("engine label", () => {
  it("renders nothing at all without a kind", () => {
    for (const kind of [null, undefined, ""] as const) {
      const { container } = render(<EngineChip kind={kind} />);
      expect(container.innerHTML).toBe("");
    }
  });

  it("shows the red dot and the name of an unavailable engine", () => {
    const { container } = render(<EngineChip kind="unavailable" title="Pas assez de mémoire" />);
    expect(container.textContent).toBe("IA indisponible");
    expect(container.querySelector(".bg-destructive")).not.toBeNull();
    expect(container.firstElementChild?.getAttribute("title")).toBe("Pas assez de mémoire");
  });
});

describe("useEngineStatus", () => {
  function Status() {
    const { status } = useEngineStatus();
    return <p>{status ? JSON.stringify(status) : "none"}</p>;
  }

  it("takes whichever of the answer and the event comes last", async () => {
    const bridge = mockBridge();
    render(<Status />);
    expect(screen.getByText("none")).toBeTruthy();
    const query = bridge.calls("engine_status")[0];
    act(() => bridge.emit("engine-status", { state: "starting" }));
    expect(screen.getByText('{"state":"starting"}')).toBeTruthy();
    await act(async () => bridge.reply(query.id, { state: "missing", total: 10 }));
    expect(screen.getByText('{"state":"missing","total":10}')).toBeTruthy();
  });

  it("turns a failed query into an error status", async () => {
    const bridge = mockBridge();
    render(<Status />);
    await act(async () => bridge.fail(bridge.calls("engine_status")[0].id, "Moteur injoignable"));
    expect(screen.getByText('{"state":"error","message":"Moteur injoignable"}')).toBeTruthy();
  });

  it("stops listening when it goes away", async () => {
    const bridge = mockBridge();
    const { unmount } = render(<Status />);
    unmount();
    await act(async () => {});
    act(() => bridge.emit("engine-status", { state: "ready" }));
    // Nobody listens any more, so the host keeps the event for a later listener.
    const later = vi.fn();
    const { listen } = await import("../../src/host");
    const stop = await listen("engine-status", later);
    await act(async () => {});
    expect(later).toHaveBeenCalledOnce();
    stop();
  });
});
