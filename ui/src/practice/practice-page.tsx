import { ArrowLeft } from "@carbon/icons-react";
import { ShortcutLesson, type Lesson } from "../shortcut-lesson/shortcut-lesson";
import type { SettingsView } from "../usage";

/** The practice of one shortcut, reached from the home page. */
export default function PracticePage({
  lesson,
  settings,
  onChange,
  onBack,
}: {
  lesson: Lesson;
  settings: SettingsView;
  onChange: () => void;
  onBack: () => void;
}) {
  return (
    <>
      <button
        type="button"
        onClick={onBack}
        className="inline-flex items-center gap-1.5 self-start text-sm text-gris hover:text-encre"
      >
        <ArrowLeft size={16} aria-hidden="true" /> Accueil
      </button>
      <ShortcutLesson key={lesson} lesson={lesson} settings={settings} onChange={onChange} />
    </>
  );
}
