import { formatShortcut, Illustration, KeyCombo, type SettingsView } from "../usage";
import { EngineSetupCard } from "./engine-setup-card";
import { MicrophoneCard } from "./microphone-card";
import { PracticeNotepad } from "./practice-notepad";

export type Lesson = "write" | "dictate";

const SENTENCE = "« Je serai en congé du 3 au 7 novembre. »";

function Instruction({ lesson, keys }: { lesson: Lesson; keys: string }) {
  const shown = <span className="font-semibold text-encre">{keys}</span>;
  return (
    <p className="text-center text-[15px] text-gris">
      {lesson === "write" ? (
        <>Le texte ci-dessous est sélectionné : appuie sur {shown}, puis choisis Corriger.</>
      ) : (
        <>
          Clique dans le bloc-notes, appuie sur {shown}, et dis : {SENTENCE}
        </>
      )}
    </p>
  );
}

/**
 * Teaches one global shortcut on the spot: the keys, what to do, a notepad where the real
 * shortcut can be tried, and what the shortcut needs (the local AI, or a working microphone).
 */
export function ShortcutLesson({
  lesson,
  settings,
  onChange,
}: {
  lesson: Lesson;
  settings: SettingsView;
  onChange: () => void;
}) {
  const keys = formatShortcut(lesson === "write" ? settings.shortcut : settings.dictationShortcut);
  return (
    <div className="mx-auto flex w-full max-w-[720px] flex-col gap-6 short:gap-4">
      <h1 className="flex items-center justify-center gap-3 text-center font-titre text-[34px] font-bold tracking-[-0.03em] text-encre short:text-[26px]">
        {lesson === "write" ? "Ton raccourci pour écrire" : "Ton raccourci pour dicter"}
        <Illustration name={lesson === "write" ? "etincelles" : "fete"} size={40} />
      </h1>
      <div className="flex justify-center">
        <KeyCombo keys={keys} size="hero" />
      </div>
      <Instruction lesson={lesson} keys={keys} />
      <PracticeNotepad key={lesson} mode={lesson} />
      {lesson === "write" ? (
        <EngineSetupCard settings={settings} />
      ) : (
        <MicrophoneCard settings={settings} onChange={onChange} />
      )}
    </div>
  );
}
