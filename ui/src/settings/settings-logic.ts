import { useEffect, useState } from "react";
import { invoke } from "../host";
import type { SettingsView } from "../usage";

export const getAutostart = () => invoke<boolean>("get_autostart");
export const setAutostart = (enabled: boolean) => invoke<null>("set_autostart", { enabled });

export const SUPPORT_ADDRESS = "bonjour@sorvel.fr";
// Access codes are handed out as this prefix, an underscore and a random part.
export const ACCESS_CODE_PREFIX = "sv";

/** The cloud can be used once both its address and its access code are set. */
export function cloudReady(settings: Pick<SettingsView, "remoteUrl" | "remoteToken">): boolean {
  return settings.remoteUrl.trim() !== "" && settings.remoteToken.trim() !== "";
}

/** The local model's measured speed in words the user reads: "10 mots/s · correct". */
export function speedText(tokensPerSecond: number): string {
  const words = Math.max(1, Math.round(tokensPerSecond / 1.5));
  const pace = tokensPerSecond < 8 ? "lent" : tokensPerSecond < 20 ? "correct" : "rapide";
  return `${words} ${words < 2 ? "mot" : "mots"}/s · ${pace}`;
}

/**
 * A change sent to the native side. A refusal's French text is kept until the next try, and
 * the settings are reloaded either way, so that every control shows what is stored.
 * `taken` runs once the change is stored, after the reload.
 */
export function useChange(onChange: () => void) {
  const [error, setError] = useState("");
  const change = (save: Promise<unknown>, taken?: () => void) => {
    setError("");
    void save.then(
      () => {
        onChange();
        taken?.();
      },
      (failure) => {
        setError(String(failure));
        onChange();
      },
    );
  };
  return { error, change };
}

/**
 * The answer of one query made when the component mounts; null until it comes, and for good
 * when the query fails (what depends on it then stays hidden).
 */
export function useAnswer<T>(ask: () => Promise<T>) {
  const answer = useState<T | null>(null);
  const set = answer[1];
  useEffect(() => {
    let live = true;
    ask().then(
      (value) => live && set(() => value),
      () => {},
    );
    return () => {
      live = false;
    };
    // Asked once: the query belongs to the component, it is not a value to follow.
  }, []);
  return answer;
}
