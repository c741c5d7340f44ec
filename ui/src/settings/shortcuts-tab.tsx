import { useEffect, useState } from "react";
import { SettingsRow, SettingsSection } from "../main-window/shared";
import {
  formatShortcut,
  KeyButton,
  KeyCombo,
  recordShortcut,
  setDictationShortcut,
  setShortcut,
  setShortcutsPaused,
  useWindowFocus,
} from "../usage";
import type { SettingsView } from "../usage";

/**
 * One global shortcut, changed by pressing the new combination. While it records, it takes
 * every key press of the window before anything else sees it, and the global shortcuts are let
 * go meanwhile, so that a press of one of them is recorded (and refused) instead of firing; it
 * stops when the window loses the keyboard. `recording` is owned by the caller, so that only
 * one recorder of a page records at a time.
 */
export function ShortcutRecorder({
  shortcut,
  onChange,
  save = setShortcut,
  recording,
  onRecording,
}: {
  shortcut: string;
  onChange: () => void;
  save?: (shortcut: string) => Promise<unknown>;
  recording: boolean;
  onRecording: (recording: boolean) => void;
}) {
  const [error, setError] = useState("");
  useEffect(() => {
    if (!recording) return;
    setShortcutsPaused(true).catch(() => {});
    return () => void setShortcutsPaused(false).catch(() => {});
  }, [recording]);
  useWindowFocus((focused) => {
    if (!focused && recording) onRecording(false);
  });
  useEffect(() => {
    if (!recording) return;
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape" && !event.ctrlKey && !event.altKey && !event.shiftKey) {
        onRecording(false);
        return;
      }
      const recorded = recordShortcut(event);
      if (recorded === null) return;
      onRecording(false);
      save(recorded).then(onChange, (failure) => setError(String(failure)));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording, save, onChange, onRecording]);

  if (recording)
    return <span className="text-sm text-bleu">Tape la combinaison… (Échap : annuler)</span>;
  return (
    <span className="flex flex-wrap items-center justify-end gap-x-3 gap-y-2">
      {error && <span className="max-w-56 text-right text-[13px] text-destructive">{error}</span>}
      <span className="flex items-center gap-3">
        <KeyCombo keys={formatShortcut(shortcut)} />
        <KeyButton
          variant="white"
          onClick={() => {
            setError("");
            onRecording(true);
          }}
        >
          Modifier
        </KeyButton>
      </span>
    </span>
  );
}

type Recorder = "shortcut" | "dictation";

export function ShortcutsTab({ settings, onChange }: { settings: SettingsView; onChange: () => void }) {
  const [recording, setRecording] = useState<Recorder | null>(null);
  const follow = (which: Recorder) => (on: boolean) =>
    setRecording((current) => (on ? which : current === which ? null : current));
  return (
    <SettingsSection>
      <SettingsRow
        title="Écrire, corriger, demander"
        detail="Deux fois : ce tableau de bord."
        control={
          <ShortcutRecorder
            shortcut={settings.shortcut}
            onChange={onChange}
            recording={recording === "shortcut"}
            onRecording={follow("shortcut")}
          />
        }
      />
      <SettingsRow
        title="Dicter"
        control={
          <ShortcutRecorder
            shortcut={settings.dictationShortcut}
            onChange={onChange}
            save={setDictationShortcut}
            recording={recording === "dictation"}
            onRecording={follow("dictation")}
          />
        }
      />
    </SettingsSection>
  );
}
