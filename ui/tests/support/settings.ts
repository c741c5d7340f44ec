import type { SettingsView } from "../../src/usage";
import { MAIN_SETTINGS } from "./main-window";

/** The settings of a user who has kept the default shortcuts and has an address for the cloud. */
export const makeSettings = (extra: Partial<SettingsView> = {}): SettingsView => ({
  ...MAIN_SETTINGS,
  shortcut: "Alt+K",
  dictationShortcut: "Alt+M",
  remoteUrl: "https://ia.example/v1",
  onboarded: false,
  ...extra,
});
