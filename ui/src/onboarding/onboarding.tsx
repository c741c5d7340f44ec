import { useState } from "react";
import { ShortcutLesson, type Lesson } from "../shortcut-lesson/shortcut-lesson";
import { KeyButton, setOnboarded, type SettingsView } from "../usage";

const STEPS: { lesson: Lesson; title: string }[] = [
  { lesson: "write", title: "Écrire" },
  { lesson: "dictate", title: "Dicter" },
];

function StepIndicator({ current }: { current: number }) {
  return (
    <ol aria-label="Étapes" className="flex justify-center gap-5">
      {STEPS.map((step, index) => (
        <li key={step.lesson} aria-current={index === current ? "step" : undefined} className="w-32 sm:w-40">
          <div className={`h-1 rounded-full ${index <= current ? "bg-bleu" : "bg-filet"}`} />
          <p
            className={`mt-2 text-xs ${
              index < current ? "text-gris" : index === current ? "font-semibold text-encre" : "text-gris-clair"
            }`}
          >
            {index < current ? `✓ ${step.title}` : `${index + 1} · ${step.title}`}
          </p>
        </li>
      ))}
    </ol>
  );
}

/**
 * The first start: one lesson per global shortcut. The step lives only as long as the page, so
 * an unfinished onboarding starts over at the next start of the application.
 */
export default function Onboarding({ settings, onDone }: { settings: SettingsView; onDone: () => void }) {
  const [current, setCurrent] = useState(0);
  const last = current === STEPS.length - 1;
  // A failed save leaves the user on the step, with its reason, free to press again.
  const [error, setError] = useState("");
  const finish = () => {
    setError("");
    void setOnboarded().then(onDone, (failure) => setError(String(failure)));
  };
  return (
    <div className="h-screen overflow-y-auto bg-white">
      <div className="flex min-h-full flex-col px-6 pt-8 pb-6 short:pt-4">
        <StepIndicator current={current} />
        <div className="mt-8 flex-1 short:mt-4">
          <ShortcutLesson key={STEPS[current].lesson} lesson={STEPS[current].lesson} settings={settings} onChange={onDone} />
        </div>
        {error && (
          <p role="alert" className="mx-auto mt-6 w-full max-w-[720px] text-right text-[13px] text-destructive">
            {error}
          </p>
        )}
        <div className="mx-auto mt-6 flex w-full max-w-[720px] items-center justify-between">
          <button type="button" onClick={finish} className="text-[15px] text-gris hover:text-encre">
            Passer
          </button>
          <KeyButton className="h-11" onClick={last ? finish : () => setCurrent(current + 1)}>
            {last ? "Terminer" : "Suivant"}
          </KeyButton>
        </div>
      </div>
    </div>
  );
}
