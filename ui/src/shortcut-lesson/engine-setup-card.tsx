import type { ReactNode } from "react";
import { ProgressBar } from "../main-window/shared";
import {
  downloadPercent,
  formatGo,
  Illustration,
  KeyButton,
  useEngineStatus,
  useFreePlacement,
  type SettingsView,
} from "../usage";

/**
 * What the writing shortcut still needs: the local AI, with its download offered, followed
 * or retried. Nothing shows once the engine is there, nor when the cloud would answer anyway.
 */
export function EngineSetupCard({ settings }: { settings: SettingsView }) {
  const { status, prepare } = useEngineStatus();
  const placement = useFreePlacement(settings);
  if (!status || !placement) return null;
  const remote = placement === "remote";
  const start = () => void prepare().catch(() => {});
  let text: ReactNode;
  let action: ReactNode = null;
  switch (status.state) {
    case "missing":
      if (remote) return null;
      text = (
        <>
          <p className="font-semibold text-encre">sorvel a besoin de son IA</p>
          <p className="text-gris">
            Un téléchargement de {formatGo(status.total)} Go, une seule fois. Ensuite, tout marche sur ce PC, même sans
            Internet.
          </p>
        </>
      );
      action = <KeyButton onClick={start}>Télécharger l'IA</KeyButton>;
      break;
    case "downloading":
      text = (
        <>
          <p className="font-semibold text-encre">
            L'IA locale se prépare · {downloadPercent(status.downloaded, status.total)} %
          </p>
          <p className="text-gris">
            {remote
              ? "En attendant, sorvel utilise l'IA cloud, hébergée en France."
              : `${formatGo(status.downloaded)} sur ${formatGo(status.total)} Go, une seule fois. Ensuite, elle marche sans Internet.`}
          </p>
        </>
      );
      action = (
        <ProgressBar
          value={status.total > 0 ? status.downloaded / status.total : 0}
          label="Téléchargement de l'IA locale"
          className="w-56"
        />
      );
      break;
    case "error":
      text = <p className="text-destructive">{status.message}</p>;
      action = (
        <KeyButton variant="white" onClick={start}>
          Réessayer
        </KeyButton>
      );
      break;
    default:
      return null;
  }
  return (
    <div className="flex items-center gap-4 rounded-2xl bg-alterne px-5 py-4 text-sm">
      <Illustration name="sablier" size={28} />
      <div className="min-w-0 flex-1 space-y-0.5">{text}</div>
      {action && <div className="shrink-0">{action}</div>}
    </div>
  );
}
