import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import SkillsPage from "../../src/skills/skills-page";
import { dropIndex, keyNumbers, moveItem, rowShift, settleOffset } from "../../src/skills/drag";
import type { SettingsView, Skill } from "../../src/usage";
import { makeSkill } from "../support/skill";
import { flush, MAIN_SETTINGS, mainNative, mainSkills } from "../support/main-window";

// Skill rows are 40 px high, separator rows 24 px, 4 px apart: A | B C.
const TOPS = [0, 44, 72, 116];
const HEIGHTS = [40, 24, 40, 40];

describe("the drag arithmetic", () => {
  it.each([
    ["third row, less than half a row up", 2, -19, 2],
    ["third row, past the separator's centre", 2, -37, 1],
    ["third row to the top", 2, -80, 0],
    ["first row down past the separator", 0, 40, 1],
    ["separator to the end", 1, 90, 3],
    ["no move", 3, 0, 3],
  ])("%s", (_, from, dy, landing) => {
    expect(dropIndex({ from, dy, tops: TOPS, heights: HEIGHTS })).toBe(landing);
  });

  it.each([
    // from, landing: the shift of each row (the dragged one's own is its offset, not this).
    [2, 0, [44, 44, 0, 0]],
    [1, 3, [0, 0, -28, -28]],
    [0, 1, [0, -44, 0, 0]],
    [3, 3, [0, 0, 0, 0]],
  ])("from %i to %i the others shift by %j", (from, landing, shifts) => {
    expect(TOPS.map((_, index) => (index === from ? 0 : rowShift(index, from, landing, TOPS, HEIGHTS)))).toEqual(shifts);
  });

  it.each([
    [2, 0, -72],
    [1, 3, 88],
    [0, 2, 72],
    [3, 1, -72],
  ])("released from %i at %i the row slides by %i px", (from, landing, offset) => {
    expect(settleOffset(from, landing, TOPS, HEIGHTS)).toBe(offset);
  });

  it("moves an item out and back in at the landing index, and numbers skills only", () => {
    expect(moveItem(["a", "|", "b", "c"], 2, 0)).toEqual(["b", "a", "|", "c"]);
    expect(moveItem(["a", "|", "b", "c"], 1, 3)).toEqual(["a", "b", "c", "|"]);
    expect(keyNumbers(["|", "a", "|", "|", "b"])).toEqual([null, 1, null, null, 2]);
  });
});

const custom = makeSkill("devis", { title: "Relance de devis", custom: true });

async function openSkills(settings: Partial<SettingsView> = {}, skills = mainSkills(custom)) {
  const bridge = mainNative(settings, skills);
  const onChange = vi.fn();
  const onEdit = vi.fn();
  const view = render(
    <SkillsPage settings={{ ...MAIN_SETTINGS, ...settings }} onChange={onChange} onCreate={() => {}} onEdit={onEdit} />,
  );
  await flush();
  const rerender = (next: Partial<SettingsView>) =>
    view.rerender(<SkillsPage settings={{ ...MAIN_SETTINGS, ...next }} onChange={onChange} onCreate={() => {}} onEdit={onEdit} />);
  return { bridge, onChange, onEdit, rerender, unmount: view.unmount };
}

const rows = () => within(screen.getByRole("list", { name: "Touches de la barre" })).getAllByRole("listitem");
const saved = (bridge: ReturnType<typeof mainNative>) => bridge.calls("set_bar_skills").map((call) => call.args.skills as string[]);

/** Gives every bar row the box of its place in a column of 40 px skills and 24 px lines. */
function measureRows() {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const all = rows();
    let top = 0;
    for (const row of all) {
      const height = row.getAttribute("aria-label")!.startsWith("Trait") ? 24 : 40;
      if (row === this) return { top, height, bottom: top + height, left: 0, right: 300, width: 300, x: 0, y: top } as DOMRect;
      top += height + 4;
    }
    return { top: 0, height: 0 } as DOMRect;
  });
}

afterEach(() => vi.useRealTimers());

describe("the bar editor", () => {
  const BAR = ["corriger", "clarifier", "diplomate", "|", "devis"];

  it("names its rows with their keys and offers edit only for the user's skills", async () => {
    await openSkills({ barSkills: BAR });
    expect(rows().map((row) => row.getAttribute("aria-label"))).toEqual([
      "Corriger, touche 1. Alt + flèches pour déplacer.",
      "Clarifier, touche 2. Alt + flèches pour déplacer.",
      "Diplomate, touche 3. Alt + flèches pour déplacer.",
      "Trait. Alt + flèches pour déplacer.",
      "Relance de devis, touche 4. Alt + flèches pour déplacer.",
    ]);
    expect(screen.getAllByRole("button", { name: /^Modifier / }).map((button) => button.getAttribute("aria-label"))).toEqual([
      "Modifier Relance de devis",
    ]);
    expect(screen.queryAllByRole("button", { name: /^Supprimer / }).map((button) => button.getAttribute("aria-label"))).toEqual([
      "Supprimer ce trait",
    ]);
  });

  it("drags the third row above the first: numbers follow during the drag, the layout is saved 160 ms after", async () => {
    const { bridge, onChange } = await openSkills({ barSkills: BAR });
    measureRows();
    vi.useFakeTimers();
    const third = rows()[2];
    fireEvent.pointerDown(third, { button: 0, clientY: 108, pointerId: 1 });
    fireEvent.pointerMove(third, { clientY: 10, pointerId: 1 });
    expect(within(rows()[2]).getByText("1")).toBeTruthy();
    expect(within(rows()[0]).getByText("2")).toBeTruthy();
    // A reload while the drag is under way leaves the rows where the user is putting them.
    act(() => bridge.emit("skills-changed"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(5)));
    fireEvent.pointerUp(third, { clientY: 10, pointerId: 1 });
    await act(async () => void (await vi.advanceTimersByTimeAsync(159)));
    expect(saved(bridge)).toEqual([]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(saved(bridge)).toEqual([["diplomate", "corriger", "clarifier", "|", "devis"]]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(5)));
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a short drag", { button: 0 }, 95],
    ["another mouse button", { button: 2 }, 0],
  ])("%s changes nothing", async (_, press, to) => {
    const { bridge } = await openSkills({ barSkills: BAR });
    measureRows();
    const third = rows()[2];
    fireEvent.pointerDown(third, { ...press, clientY: 108, pointerId: 1 });
    fireEvent.pointerMove(third, { clientY: to, pointerId: 1 });
    fireEvent.pointerUp(third, { clientY: to, pointerId: 1 });
    await flush(200);
    expect(saved(bridge)).toEqual([]);
  });

  it("a press on a row's button never starts a drag, and a drag's timer dies with the page", async () => {
    const { bridge, unmount } = await openSkills({ barSkills: BAR });
    measureRows();
    const remove = within(rows()[2]).getByRole("button", { name: "Retirer Diplomate de la barre" });
    fireEvent.pointerDown(remove, { button: 0, clientY: 108, pointerId: 1 });
    fireEvent.pointerMove(rows()[2], { clientY: 0, pointerId: 1 });
    expect(rows()[2].dataset.dragging).toBeUndefined();
    vi.useFakeTimers();
    fireEvent.pointerDown(rows()[2], { button: 0, clientY: 108, pointerId: 1 });
    fireEvent.pointerMove(rows()[2], { clientY: 0, pointerId: 1 });
    fireEvent.pointerUp(rows()[2], { clientY: 0, pointerId: 1 });
    unmount();
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    expect(saved(bridge)).toEqual([]);
  });

  it.each([
    ["Alt+ArrowUp on the first row", 0, { key: "ArrowUp", altKey: true }, null],
    ["Alt+ArrowDown on the last row", 4, { key: "ArrowDown", altKey: true }, null],
    ["ArrowUp without Alt", 2, { key: "ArrowUp" }, null],
    ["Alt+ArrowDown on the first row", 0, { key: "ArrowDown", altKey: true }, ["clarifier", "corriger", "diplomate", "|", "devis"]],
    ["Alt+ArrowUp on the separator", 3, { key: "ArrowUp", altKey: true }, ["corriger", "clarifier", "|", "diplomate", "devis"]],
  ])("%s", async (_, index, key, expected) => {
    const { bridge } = await openSkills({ barSkills: BAR });
    const frames: FrameRequestCallback[] = [];
    const frame = vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => frames.push(callback));
    fireEvent.keyDown(rows()[index], key);
    await flush();
    act(() => frames.forEach((callback) => callback(0)));
    expect(saved(bridge)).toEqual(expected ? [expected] : []);
    if (expected) {
      const target = index + (key.key === "ArrowUp" ? -1 : 1);
      expect(frame).toHaveBeenCalled();
      expect(document.activeElement).toBe(rows()[target]);
    }
  });

  it.each([
    [8, "1 touche libre · ajoute une skill depuis la liste à droite", false],
    [9, null, true],
  ])("with %i skills in the bar", async (count, box, full) => {
    const extra = makeSkill("traduire", { title: "Traduire" });
    const bar = ["|", ...mainSkills(custom).map((skill) => skill.id).slice(0, count), "|", "|"];
    const { bridge } = await openSkills({ barSkills: bar }, mainSkills(custom, extra));
    expect(box === null ? screen.queryByText(/touches? libres?/) : screen.getByText(box)).toBe(box === null ? null : screen.getByText(box));
    const add = screen.getByRole("button", { name: "Ajouter Traduire à la barre" }) as HTMLButtonElement;
    expect([add.disabled, add.title]).toEqual(full ? [true, "La barre est pleine : retires-en une d'abord."] : [false, "Ajouter à la barre"]);
    fireEvent.click(screen.getByRole("button", { name: "Ajouter un trait" }));
    await flush();
    expect(saved(bridge)).toEqual([[...bar, "|"]]);
  });

  it("a reload that answers between two Alt moves does not undo the second one", async () => {
    const { bridge, rerender } = await openSkills({ barSkills: BAR });
    const answers: (() => void)[] = [];
    bridge.on("set_bar_skills", () => new Promise<null>((resolve) => answers.push(() => resolve(null))));
    fireEvent.keyDown(rows()[0], { key: "ArrowDown", altKey: true });
    fireEvent.keyDown(rows()[1], { key: "ArrowDown", altKey: true });
    await flush();
    const [first, second] = saved(bridge);
    expect(second).toEqual(["clarifier", "diplomate", "corriger", "|", "devis"]);
    answers[0]();
    await flush();
    rerender({ barSkills: first });
    await flush();
    expect(rows()[2].getAttribute("aria-label")).toMatch(/^Corriger/);
    answers[1]();
    await flush();
    rerender({ barSkills: second });
    await flush();
    expect(rows()[2].getAttribute("aria-label")).toMatch(/^Corriger/);
  });

  it("offers no change before the skill list has come, which would save a bar without the user's skills", async () => {
    const bridge = mainNative({ barSkills: BAR });
    let answer: (skills: Skill[]) => void = () => {};
    bridge.on("list_skills", () => new Promise<Skill[]>((resolve) => (answer = resolve)));
    render(<SkillsPage settings={{ ...MAIN_SETTINGS, barSkills: BAR }} onChange={() => {}} onCreate={() => {}} onEdit={() => {}} />);
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(screen.getAllByText("Chargement des skills…")).toHaveLength(2);
    expect(screen.queryByRole("button", { name: "Ajouter un trait" })).toBeNull();
    act(() => answer(mainSkills(custom)));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Ajouter un trait" }));
    await flush();
    expect(saved(bridge)).toEqual([[...BAR, "|"]]);
  });

  it("keeps a layout whose save failed on screen without reloading, until the next recomputation", async () => {
    const { bridge, onChange, rerender } = await openSkills({ barSkills: BAR });
    bridge.on("set_bar_skills", () => {
      throw "disque plein";
    });
    fireEvent.click(screen.getByRole("button", { name: "Retirer Corriger de la barre" }));
    await flush();
    expect(rows()).toHaveLength(4);
    expect(onChange).not.toHaveBeenCalled();
    rerender({ barSkills: BAR });
    await flush();
    expect(rows()).toHaveLength(5);
  });
});

describe("the skills out of the bar", () => {
  it("deletes a user skill, then saves the current layout explicitly; a failed delete changes nothing", async () => {
    const notes = makeSkill("notes", { title: "Notes", custom: true });
    const { bridge } = await openSkills({ barSkills: null }, mainSkills(custom, notes));
    const list = screen.getByText("Pas dans ta barre").closest("section")!;
    expect(within(list).getAllByRole("button", { name: /Notes/ }).map((button) => button.getAttribute("aria-label"))).toEqual([
      "Modifier Notes",
      "Supprimer Notes",
      "Ajouter Notes à la barre",
    ]);
    bridge.on("delete_skill", () => {
      throw "verrouillé";
    });
    fireEvent.click(within(list).getByRole("button", { name: "Supprimer Notes" }));
    await flush();
    expect(saved(bridge)).toEqual([]);
    bridge.on("delete_skill", () => null);
    fireEvent.click(within(list).getByRole("button", { name: "Supprimer Notes" }));
    await flush();
    expect(saved(bridge)).toEqual([
      ["corriger", "clarifier", "diplomate", "raccourcir", "|", "repondre", "notes-email", "commenter", "|", "resumer", "devis"],
    ]);
  });
});
