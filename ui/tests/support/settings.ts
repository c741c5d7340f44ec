import type { SettingsView } from "../../src/usage";

/** A settings view as `get_settings` answers it, with the defaults of a fresh install. */
export const makeSettings = (extra: Partial<SettingsView> = {}): SettingsView => ({
  shortcut: "Alt+K",
  dictationShortcut: "Alt+M",
  dictationHold: false,
  microphone: null,
  directInsert: false,
  engineMode: "auto",
  remoteUrl: "https://ia.example/v1",
  remoteToken: "",
  localSpeed: null,
  autostartInitialized: true,
  barSkills: null,
  onboarded: false,
  keepLocalReady: null,
  altShortcuts: true,
  barSeparators: true,
  shortcutManagedBySystem: false,
  shortcutSettingsOpenable: false,
  ...extra,
});
