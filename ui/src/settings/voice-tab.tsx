import { useEffect, useRef } from "react";
import { Renew } from "@carbon/icons-react";
import { LevelMeter } from "../level-meter";
import { SettingsRow, SettingsSection } from "../main-window/shared";
import { MIC_TEST_LIMIT_MS, setMicrophone, useMicrophones, useMicTest } from "../mic-test";
import { formatShortcut, KeyButton, setDictationHold, type SettingsView } from "../usage";
import { useChange } from "./settings-logic";
import { Refusal, SettingSwitch } from "./setting-switch";

type TabProps = { settings: SettingsView; onChange: () => void };

type Choice = { id: string | null; title: string; detail?: string };

function MicrophoneRow({ choice, checked, onChoose }: { choice: Choice; checked: boolean; onChoose: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={checked}
      onClick={onChoose}
      className="flex min-h-12 w-full items-center gap-3 px-5 py-2.5 text-left hover:bg-alterne"
    >
      <span
        aria-hidden="true"
        className={`flex size-4 shrink-0 items-center justify-center rounded-full border ${
          checked ? "border-bleu bg-bleu" : "border-gris-clair"
        }`}
      >
        {checked && <span className="size-1.5 rounded-full bg-white" />}
      </span>
      <span className="min-w-0 flex-1">
        <span className={`block text-sm text-encre ${checked ? "font-semibold" : ""}`}>{choice.title}</span>
        {choice.detail && <span className="block truncate text-[13px] text-gris">{choice.detail}</span>}
      </span>
    </button>
  );
}

function MicrophoneSection({ settings, onChange }: TabProps) {
  const { microphones, refresh } = useMicrophones();
  const { levels, last, error, testing, start, stop } = useMicTest();
  const testingNow = useRef(testing);
  testingNow.current = testing;
  useEffect(() => {
    if (!testing) return;
    const timer = window.setTimeout(stop, MIC_TEST_LIMIT_MS);
    return () => window.clearTimeout(timer);
  }, [testing, stop]);

  const choices: Choice[] = [
    { id: null, title: "Automatique", detail: microphones[0]?.name },
    ...microphones.map((microphone) => ({ id: microphone.id, title: microphone.name })),
  ];
  const { error: refusal, change } = useChange(onChange);
  const choose = (id: string | null) =>
    change(setMicrophone(id), () => {
      if (testingNow.current) start(id);
    });
  const problem = error || last?.problem;
  const detail = problem ? (
    <span className="text-ambre">{problem}</span>
  ) : testing ? (
    "Parle : les barres doivent monter."
  ) : (
    "Vérifie que ta voix arrive bien."
  );
  return (
    <>
      <SettingsSection title="Micro">
        <div role="radiogroup" aria-label="Micro de la dictée" className="max-h-[300px] divide-y divide-filet overflow-y-auto">
          {choices.map((choice) => (
            <MicrophoneRow
              key={choice.id ?? ""}
              choice={choice}
              checked={settings.microphone === choice.id}
              onChoose={() => choose(choice.id)}
            />
          ))}
        </div>
        {refusal && (
          <p className="px-5 py-2.5">
            <Refusal text={refusal} />
          </p>
        )}
      </SettingsSection>
      <SettingsSection>
        <SettingsRow
          title="Tester le micro"
          detail={detail}
          control={
            <span className="flex items-center gap-3">
              {testing && <LevelMeter levels={levels} />}
              <KeyButton variant="white" onClick={testing ? stop : () => start(settings.microphone)}>
                {testing ? "Arrêter" : "Tester"}
              </KeyButton>
              <button
                type="button"
                onClick={refresh}
                title="Actualiser la liste des micros"
                aria-label="Actualiser la liste des micros"
                className="text-gris hover:text-encre"
              >
                <Renew size={16} aria-hidden="true" />
              </button>
            </span>
          }
        />
      </SettingsSection>
    </>
  );
}

export function VoiceTab({ settings, onChange }: TabProps) {
  const keys = formatShortcut(settings.dictationShortcut);
  return (
    <>
      <SettingsSection>
        <SettingsRow
          htmlFor="dictation-hold"
          title="Talkie-walkie"
          detail={
            settings.dictationHold
              ? `Garde ${keys} enfoncé pendant que tu parles ; relâche, le texte s'insère.`
              : `${keys} lance l'écoute, qui s'arrête quand tu te tais.`
          }
          control={
            <SettingSwitch id="dictation-hold" checked={settings.dictationHold} save={setDictationHold} onChange={onChange} />
          }
        />
      </SettingsSection>
      <MicrophoneSection settings={settings} onChange={onChange} />
    </>
  );
}
