// One function per native command the pages share; each hands back the invoke's promise as it
// is, so a page sees the command's own answer or French error text.
import { Channel, invoke } from "../host";
import type {
  Draft,
  EngineMode,
  EngineStatus,
  MachineInfo,
  Placement,
  RunEvent,
  RunRequest,
  SettingsView,
  Skill,
  UsageWeek,
} from "./types";

export const SKILLS_CHANGED = "skills-changed";
export const SETTINGS_CHANGED = "settings-changed";
export const STATS_CHANGED = "stats-changed";
export const ENGINE_STATUS = "engine-status";

export const getSettings = () => invoke<SettingsView>("get_settings");
export const setDirectInsert = (enabled: boolean) => invoke<null>("set_direct_insert", { enabled });
export const setDictationHold = (enabled: boolean) => invoke<null>("set_dictation_hold", { enabled });
export const openShortcutSettings = () => invoke<null>("open_shortcut_settings");
export const setShortcut = (shortcut: string) => invoke<null>("set_shortcut", { shortcut });
export const setDictationShortcut = (shortcut: string) =>
  invoke<null>("set_dictation_shortcut", { shortcut });
/** While a shortcut is recorded, neither global shortcut fires, so that its keys reach the page. */
export const setShortcutsPaused = (paused: boolean) => invoke<null>("set_shortcuts_paused", { paused });
export const setEngineMode = (mode: EngineMode) => invoke<null>("set_engine_mode", { mode });
export const setRemote = (url: string, token: string) => invoke<null>("set_remote", { url, token });
export const setBarSkills = (skills: string[]) => invoke<null>("set_bar_skills", { skills });
export const setOnboarded = () => invoke<null>("set_onboarded");
export const setKeepLocalReady = (enabled: boolean) =>
  invoke<null>("set_keep_local_ready", { enabled });
export const machineInfo = () => invoke<MachineInfo>("machine_info");
export const enginePlacement = (skill: string | null) =>
  invoke<Placement>("engine_placement", { skill });
export const listSkills = () => invoke<Skill[]>("list_skills");
export const draftSkill = (description: string) => invoke<Draft>("draft_skill", { description });
export const createSkill = (draft: Draft) => invoke<string>("create_skill", { draft });
export const deleteSkill = (id: string) => invoke<null>("delete_skill", { id });
export const skillDraft = (id: string) => invoke<Draft>("skill_draft", { id });
export const updateSkill = (id: string, draft: Draft) => invoke<null>("update_skill", { id, draft });
export const insertResult = (text: string, keepInClipboard = false) =>
  invoke<null>("insert_result", { text, keepInClipboard });
export const usageWeek = () => invoke<UsageWeek>("usage_week");
export const engineStatus = () => invoke<EngineStatus>("engine_status");
export const enginePrepare = () => invoke<null>("engine_prepare");

export type RunHandlers = {
  onDelta(text: string): void;
  onEngine?(kind: "local" | "remote"): void;
  onNotice?(message: string): void;
};

/** Runs a skill; the streamed pieces reach the handlers in order, the promise ends the run. */
export function run(request: RunRequest, handlers: RunHandlers): Promise<null> {
  const onEvent = new Channel<RunEvent>((message) => {
    if (message.type === "delta") handlers.onDelta(message.text);
    else if (message.type === "engine") handlers.onEngine?.(message.kind);
    else if (message.type === "notice") handlers.onNotice?.(message.message);
  });
  return invoke<null>("run", { request, onEvent });
}
