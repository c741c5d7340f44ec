import { useCallback, useEffect, useState, type CSSProperties } from "react";
import { ENGINE_STATUS, enginePlacement, enginePrepare, engineStatus } from "./commands";
import { useNativeEvent } from "./events";
import type { EngineKind, EngineStatus, SettingsView } from "./types";

/** The local engine's status, from its query and its event, whichever came last. */
export function useEngineStatus() {
  const [status, setStatus] = useState<EngineStatus | null>(null);
  useNativeEvent<EngineStatus>(ENGINE_STATUS, setStatus);
  useEffect(() => {
    let live = true;
    engineStatus().then(
      (answer) => live && setStatus(answer),
      (error) => live && setStatus({ state: "error", message: String(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  const prepare = useCallback(() => enginePrepare(), []);
  return { status, prepare };
}

/**
 * Where a free request would run, asked again each time the settings object changes; none
 * until the first answer, and a failed query keeps the last answer.
 */
export function useFreePlacement(settings: SettingsView): EngineKind | null {
  const [kind, setKind] = useState<EngineKind | null>(null);
  useEffect(() => {
    let live = true;
    enginePlacement(null).then(
      (placement) => live && setKind(placement.kind),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [settings]);
  return kind;
}

const DOT_COLOUR: Record<EngineKind, string> = {
  local: "bg-vert",
  remote: "bg-bleu",
  unavailable: "bg-destructive",
};

const ENGINE_NAME: Record<EngineKind, string> = {
  local: "IA locale",
  remote: "IA cloud",
  unavailable: "IA indisponible",
};

export const AUTO_DOT_STYLE: CSSProperties = {
  background: "linear-gradient(90deg, #17914f 0 50%, #2f5bff 50% 100%)",
};

export function EngineDot({ kind, className = "" }: { kind: EngineKind; className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={`inline-block size-2 shrink-0 rounded-full ${DOT_COLOUR[kind]} ${className}`}
    />
  );
}

export function EngineChip({
  kind,
  title,
  className = "",
}: {
  kind: EngineKind | null | undefined | "";
  title?: string;
  className?: string;
}) {
  if (!kind) return null;
  return (
    <span
      title={title}
      className={`inline-flex shrink-0 items-center gap-1.5 text-[13px] font-medium text-encre/80 ${className}`}
    >
      <EngineDot kind={kind} />
      {ENGINE_NAME[kind]}
    </span>
  );
}
