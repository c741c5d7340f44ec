import { useState } from "react";
import { PageTitle, UnderlineTabs } from "../main-window/shared";
import type { SettingsView } from "../usage";
import { AiTab } from "./ai-tab";
import { GeneralTab } from "./general-tab";
import { ShortcutsTab } from "./shortcuts-tab";
import { VoiceTab } from "./voice-tab";

export type SettingsTab = "general" | "ai" | "voice" | "shortcuts";

export const SETTINGS_TABS: { value: SettingsTab; label: string }[] = [
  { value: "general", label: "Général" },
  { value: "ai", label: "IA" },
  { value: "voice", label: "Micro et dictée" },
  { value: "shortcuts", label: "Raccourcis" },
];

const CONTENT = { general: GeneralTab, ai: AiTab, voice: VoiceTab, shortcuts: ShortcutsTab };

/**
 * Every user setting, in four tabs. The page keeps no copy of the settings: a change goes to
 * the native side at once and shows when the shell has reloaded them. Only the current tab
 * exists, so leaving one ends what it was doing (a microphone test, a recording).
 */
export default function SettingsPage({ settings, onChange }: { settings: SettingsView; onChange: () => void }) {
  const [tab, setTab] = useState<SettingsTab>("general");
  const Content = CONTENT[tab];
  return (
    <>
      <div className="flex flex-col gap-5">
        <PageTitle>Réglages</PageTitle>
        <UnderlineTabs label="Réglages" tabs={SETTINGS_TABS} value={tab} onChange={(value) => setTab(value as SettingsTab)} />
      </div>
      <div role="tabpanel" className="flex w-full max-w-[760px] flex-col gap-6">
        <Content settings={settings} onChange={onChange} />
      </div>
    </>
  );
}
