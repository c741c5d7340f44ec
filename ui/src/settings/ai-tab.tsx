import { useState, type ReactNode } from "react";
import { ProgressBar, SettingsRow, SettingsSection } from "../main-window/shared";
import {
  AUTO_DOT_STYLE,
  downloadPercent,
  EngineDot,
  formatGo,
  formatNumber,
  KeyButton,
  machineInfo,
  setEngineMode,
  setKeepLocalReady,
  setRemote,
  useEngineStatus,
  useFreePlacement,
  type EngineMode,
  type EngineStatus,
  type MachineInfo,
  type SettingsView,
} from "../usage";
import { ACCESS_CODE_PREFIX, cloudReady, speedText, useAnswer, useChange } from "./settings-logic";
import { Refusal, SettingSwitch } from "./setting-switch";

type TabProps = { settings: SettingsView; onChange: () => void };


export const SECTION_TITLE = "px-1 text-xs font-semibold tracking-[0.08em] text-gris-clair uppercase";

type ModeCard = { mode: EngineMode; dot: ReactNode; title: string; detail: string; disabledText: string | null };

function EngineModeCards({ settings, onChange, machine }: TabProps & { machine: MachineInfo | null }) {
  const cards: ModeCard[] = [
    {
      mode: "auto",
      dot: <span aria-hidden="true" className="inline-block size-2 shrink-0 rounded-full" style={AUTO_DOT_STYLE} />,
      title: "Automatique",
      detail: "Selon ton PC et la skill",
      disabledText: null,
    },
    {
      mode: "local",
      dot: <EngineDot kind="local" />,
      title: "IA locale",
      detail: "Rien ne sort de ce PC",
      disabledText: machine && !machine.localAllowed ? `Ce PC n'a que ${formatNumber(machine.ramGb)} Go de mémoire.` : null,
    },
    {
      mode: "remote",
      dot: <EngineDot kind="remote" />,
      title: "IA cloud",
      detail: "En France, rien n'est gardé",
      disabledText: cloudReady(settings) ? null : "L'IA cloud n'est pas encore activée.",
    },
  ];
  const { error, change } = useChange(onChange);
  const choose = (mode: EngineMode) => change(setEngineMode(mode));
  return (
    <div role="radiogroup" aria-label="Où sorvel réfléchit" className="grid grid-cols-1 gap-3 sm:grid-cols-3">
      {cards.map((card) => {
        const checked = settings.engineMode === card.mode;
        // A button centres its content when a neighbour's longer text makes the row taller: as
        // a column, every card keeps its title at the top.
        return (
          <button
            key={card.mode}
            type="button"
            role="radio"
            aria-checked={checked}
            disabled={card.disabledText !== null}
            title={card.disabledText ?? undefined}
            onClick={() => choose(card.mode)}
            className={`flex flex-col justify-start rounded-[16px] border px-4 py-3.5 text-left transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${
              checked ? "border-bleu bg-bleu-pale" : "border-filet bg-white enabled:hover:bg-alterne"
            }`}
          >
            <span className="flex items-center gap-2 text-sm font-semibold text-encre">
              {card.dot}
              {card.title}
            </span>
            <span className="mt-1 block text-[13px] text-gris">{card.disabledText ?? card.detail}</span>
          </button>
        );
      })}
      <Refusal text={error} className="px-1 sm:col-span-3" />
    </div>
  );
}

export function EngineStatusControl({ status, prepare }: { status: EngineStatus | null; prepare: () => void }) {
  switch (status?.state) {
    case "ready":
      return <span className="text-sm text-vert">Prêt</span>;
    case "starting":
      return <span className="text-sm text-gris">Démarre…</span>;
    case "downloading":
      return (
        <span className="flex items-center gap-3">
          <span className="text-sm text-gris tabular-nums">{downloadPercent(status.downloaded, status.total)} %</span>
          <ProgressBar
            value={status.total > 0 ? status.downloaded / status.total : 0}
            label="Téléchargement de l'IA locale"
            className="w-24"
          />
        </span>
      );
    case "missing":
      return (
        <KeyButton variant="white" onClick={prepare}>
          Installer ({formatGo(status.total)} Go)
        </KeyButton>
      );
    case "error":
      return (
        <KeyButton variant="white" onClick={prepare}>
          Réessayer
        </KeyButton>
      );
    default:
      return null;
  }
}

function ThisPcSection({ settings, onChange, machine }: TabProps & { machine: MachineInfo | null }) {
  const { status, prepare } = useEngineStatus();
  const placement = useFreePlacement(settings);
  if (!machine) return null;
  const keepReady = settings.keepLocalReady ?? placement === "local";
  const speed = machine.localSpeed !== null ? ` · ${speedText(machine.localSpeed)}` : "";
  return (
    <SettingsSection title="Ce PC">
      <SettingsRow
        title={`${machine.localModel} · IA locale`}
        detail={`${Math.round(machine.ramGb)} Go de mémoire${speed}`}
        control={<EngineStatusControl status={status} prepare={() => void prepare().catch(() => {})} />}
      />
      <SettingsRow
        htmlFor="keep-local-ready"
        title="Garder l'IA locale prête"
        detail={keepReady ? "Elle répond tout de suite." : "Chargée quand elle sert : plus de mémoire libre."}
        control={
          <SettingSwitch
            id="keep-local-ready"
            checked={keepReady}
            disabled={!machine.localAllowed}
            save={setKeepLocalReady}
            onChange={onChange}
          />
        }
      />
    </SettingsSection>
  );
}

/**
 * The cloud's access code, for as long as the cloud is not set up or refuses the stored code.
 * The code goes to the native side exactly as typed (it trims it itself) and is kept nowhere
 * else.
 */
function AccessCodeCard({ settings, onChange }: TabProps) {
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  if (cloudReady(settings) && !settings.remoteCodeRefused) return null;
  const activate = () => {
    setError("");
    setRemote(settings.remoteUrl, code).then(onChange, (failure) => setError(String(failure)));
  };
  return (
    <SettingsSection>
      <SettingsRow
        title="Code d'accès à l'IA cloud"
        detail={
          error ? (
            <span className="text-destructive">{error}</span>
          ) : settings.remoteCodeRefused ? (
            <span className="text-destructive">L'IA cloud a refusé ce code : tape le nouveau.</span>
          ) : (
            "Celui que sorvel t'a envoyé pour la bêta."
          )
        }
        control={
          <span className="flex items-center gap-2">
            <input
              type="password"
              aria-label="Code d'accès"
              autoComplete="off"
              spellCheck={false}
              value={code}
              placeholder={`${ACCESS_CODE_PREFIX}_…`}
              onChange={(event) => setCode(event.target.value)}
              className="h-9 w-44 rounded-[8px] border border-filet bg-white px-3 text-sm text-encre outline-none placeholder:text-gris-clair focus:border-bleu"
            />
            <KeyButton variant="white" disabled={code.trim() === ""} onClick={activate}>
              Activer
            </KeyButton>
          </span>
        }
      />
    </SettingsSection>
  );
}

export function AiTab({ settings, onChange }: TabProps) {
  // The machine's figures, asked each time the tab is shown.
  const [machine] = useAnswer(machineInfo);
  return (
    <>
      <section className="flex flex-col gap-3">
        <h2 className={SECTION_TITLE}>Où sorvel réfléchit</h2>
        <EngineModeCards settings={settings} onChange={onChange} machine={machine} />
        <p className="px-1 text-[13px] text-gris">Tu changes aussi de mode d'un clic, en bas de la barre.</p>
      </section>
      <ThisPcSection settings={settings} onChange={onChange} machine={machine} />
      <AccessCodeCard settings={settings} onChange={onChange} />
    </>
  );
}
