import { act } from "@testing-library/react";
import type { SettingsView, Skill, UsageWeek } from "../../src/usage";
import { mockBridge } from "./bridge";
import { makeSkill } from "./skill";

export const MAIN_SETTINGS: SettingsView = {
  shortcut: "CommandOrControl+Shift+Space",
  dictationShortcut: "Ctrl+Alt+D",
  dictationHold: false,
  microphone: null,
  directInsert: false,
  engineMode: "auto",
  remoteUrl: "",
  remoteToken: "",
  localSpeed: null,
  autostartInitialized: true,
  barSkills: null,
  onboarded: true,
  keepLocalReady: null,
  altShortcuts: false,
  barSeparators: true,
  shortcutManagedBySystem: false,
  shortcutSettingsOpenable: false,
  storageProblem: null,
  remoteCodeRefused: false,
};

export const WEEK: UsageWeek = {
  texts: 12,
  dictations: 3,
  minutesSaved: 45,
  localShare: 80,
  bySkill: {},
  lifetimeTexts: 0,
  lifetimeDictations: 0,
};

/** The eight built-in skills, then `extra`. */
export function mainSkills(...extra: Skill[]): Skill[] {
  const ids = ["corriger", "clarifier", "diplomate", "raccourcir", "repondre", "notes-email", "commenter", "resumer"];
  return [...ids.map((id) => makeSkill(id, { title: id[0].toUpperCase() + id.slice(1) })), ...extra];
}

/** A native side for the main window; what a test changes it sets afterwards with `on`. */
export function mainNative(settings: Partial<SettingsView> = {}, skills: Skill[] = mainSkills()) {
  return mockBridge()
    .on("get_settings", () => ({ ...MAIN_SETTINGS, ...settings }))
    .on("list_skills", () => skills)
    .on("usage_week", () => WEEK)
    .on("engine_status", () => ({ state: "ready" }))
    .on("engine_placement", () => ({ kind: "local", reason: "" }))
    .on("set_bar_skills", () => null);
}

const turn = (ms: number) => act(() => new Promise<void>((resolve) => setTimeout(resolve, ms)));

/**
 * Lets the page and the native side answer each other: waits `ms`, then as many more turns as
 * the calls that the answers set off need, however slow the machine.
 */
export async function flush(ms = 5) {
  const bridge = mockBridge();
  await turn(ms);
  for (let turns = 0; bridge.queued > 0 && turns < 500; turns += 1) await turn(1);
  await turn(0);
}

export function setViewport(width: number) {
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
  window.dispatchEvent(new Event("resize"));
}
