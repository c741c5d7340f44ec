export type EngineKind = "local" | "remote" | "unavailable";
export type EngineMode = "auto" | "local" | "remote";

export type SettingsView = {
  shortcut: string;
  dictationShortcut: string;
  dictationHold: boolean;
  microphone: string | null;
  directInsert: boolean;
  engineMode: EngineMode;
  remoteUrl: string;
  remoteToken: string;
  localSpeed: { tokensPerSecond: number; model: string } | null;
  autostartInitialized: boolean;
  barSkills: string[] | null;
  onboarded: boolean;
  keepLocalReady: boolean | null;
  altShortcuts: boolean;
  barSeparators: boolean;
  shortcutManagedBySystem: boolean;
  shortcutSettingsOpenable: boolean;
  // Why the settings file cannot be used (which file, why), or null.
  storageProblem: string | null;
  // The cloud refused the stored access code since it was set.
  remoteCodeRefused: boolean;
};

export type Skill = {
  id: string;
  title: string;
  description: string;
  needsText: boolean;
  ask: string | null;
  showDiff: boolean;
  newText: boolean;
  icon: string | null;
  custom: boolean;
};

export type Draft = {
  title: string;
  description: string;
  icon: string;
  icons: string[];
  needsText: boolean;
  newText: boolean;
  ask: string | null;
  rules: string[];
};

export type Message = { role: "system" | "user" | "assistant"; content: string };

export type RunRequest = {
  skill: string | null;
  text: string | null;
  consigne: string | null;
  history: Message[];
  draft?: Draft | null;
};

export type RunEvent =
  | { type: "engine"; kind: "local" | "remote" }
  | { type: "notice"; message: string }
  | { type: "delta"; text: string }
  | { type: "done" };

export type EngineStatus =
  | { state: "missing"; total: number }
  | { state: "downloading"; downloaded: number; total: number }
  | { state: "starting" }
  | { state: "ready" }
  | { state: "error"; message: string };

export type Placement = { kind: EngineKind; reason: string };

export type MachineInfo = {
  ramGb: number;
  localAllowed: boolean;
  autoLocal: boolean;
  localSpeed: number | null;
  localModel: string;
};

export type UsageWeek = {
  texts: number;
  dictations: number;
  minutesSaved: number;
  localShare: number | null;
  bySkill: Record<string, number>;
  lifetimeTexts: number;
  lifetimeDictations: number;
};

export type Milestone = { count: number; minutesSaved: number; sinceMs: number };
