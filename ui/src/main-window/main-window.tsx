import { useEffect, useState } from "react";
import { formatShortcut, getSettings, SETTINGS_CHANGED, useNativeEvent, type SettingsView } from "../usage";

/** The dashboard. For now it shows what the native side answers about the settings. */
export default function MainWindow() {
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const reload = () => void getSettings().then(setSettings, () => {});
  useEffect(reload, []);
  useNativeEvent(SETTINGS_CHANGED, reload);
  if (!settings) return null;
  return (
    <main className="p-8">
      <h1 className="font-titre text-[30px] font-bold tracking-[-0.03em] text-encre">sorvel</h1>
      <p className="mt-4 text-gris">
        Raccourci principal : <span data-testid="shortcut" className="font-mono text-encre">{formatShortcut(settings.shortcut)}</span>
      </p>
    </main>
  );
}
