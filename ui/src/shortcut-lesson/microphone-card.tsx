import { useEffect, useState } from "react";
import { Microphone as MicrophoneIcon } from "@carbon/icons-react";
import { LevelMeter } from "../level-meter";
import { RadioList } from "../main-window/shared";
import { MIC_TEST_LIMIT_MS, setMicrophone, useMicrophones, useMicTest, type Microphone } from "../mic-test";
import { useWindowFocus, type SettingsView } from "../usage";

/** The device name shown: the one being tested, else the chosen one, else the default one. */
export function microphoneName(tested: string | undefined, microphones: readonly Microphone[], chosen: string | null) {
  if (tested) return tested;
  return microphones.find((microphone) => microphone.id === chosen)?.name ?? microphones[0]?.name ?? "Micro";
}

/**
 * What the dictation shortcut needs: a microphone that hears the user. The test runs while the
 * window has the focus, so that it never holds the microphone while the user dictates elsewhere,
 * and for as long as the card is shown.
 */
export function MicrophoneCard({ settings, onChange }: { settings: SettingsView; onChange: () => void }) {
  const { microphones, refresh } = useMicrophones();
  const [focused, setFocused] = useState(true);
  const [choosing, setChoosing] = useState(false);
  const { levels, last, error, start, stop } = useMicTest();
  const chosen = settings.microphone;
  useWindowFocus(setFocused);
  useEffect(() => {
    if (!focused) return;
    start(chosen);
    // The native test ends after a minute: while the card is shown, a new one takes over.
    const timer = window.setInterval(() => start(chosen, true), MIC_TEST_LIMIT_MS);
    return () => {
      window.clearInterval(timer);
      stop();
    };
  }, [focused, chosen, start, stop]);

  const problem = error || last?.problem;
  const choose = (microphone: string | null) =>
    void setMicrophone(microphone).then(
      () => {
        setChoosing(false);
        onChange();
      },
      () => {},
    );
  const automatic = microphones.length > 0 ? `Automatique (${microphones[0].name})` : "Automatique";
  return (
    <div className="rounded-2xl border border-filet bg-white px-5 py-4">
      <div className="flex items-center gap-3">
        <MicrophoneIcon size={20} aria-hidden="true" className="shrink-0 text-gris" />
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-semibold text-encre">{microphoneName(last?.name, microphones, chosen)}</p>
          <button
            type="button"
            onClick={() => {
              // A microphone plugged in since the card showed is offered too.
              if (!choosing) refresh();
              setChoosing(!choosing);
            }}
            className="text-[13px] text-bleu hover:text-bleu-fonce hover:underline"
          >
            {choosing ? "Fermer" : "Changer de micro"}
          </button>
        </div>
        <LevelMeter levels={levels} active={focused && last?.open === true} />
      </div>
      {problem && <p className="mt-2 ml-8 text-[13px] text-ambre">{problem}</p>}
      {choosing && (
        <div className="mt-3 text-sm">
          <RadioList
            label="Micro de la dictée"
            value={chosen}
            onChange={choose}
            choices={[
              { value: null, title: automatic },
              ...microphones.map((microphone) => ({ value: microphone.id, title: microphone.name })),
            ]}
          />
        </div>
      )}
    </div>
  );
}
