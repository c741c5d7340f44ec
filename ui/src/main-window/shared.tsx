// What the main window's pages share: the hooks on the settings, the skills and the update,
// and the small layout pieces every page draws with. The page modules import them from here.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../host";
import {
  getSettings,
  listSkills,
  SETTINGS_CHANGED,
  SKILLS_CHANGED,
  useNativeEvent,
  type SettingsView,
  type Skill,
} from "../usage";

export type Page = "home" | "skills" | "create" | "settings" | "write" | "dictate";
export type Layout = "full" | "narrow" | "mini";

/** Runs `effect` with a flag that turns false once the component is gone. */
function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/** The settings (null until the first answer); `reload` keeps the old ones while it asks. */
export function useSettings() {
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const alive = useAlive();
  const reload = useCallback(() => {
    getSettings().then(
      (answer) => alive.current && setSettings(answer),
      () => {},
    );
  }, [alive]);
  useEffect(reload, [reload]);
  useNativeEvent(SETTINGS_CHANGED, reload);
  return { settings, reload };
}

/** The skill list, null until the first answer; a failed ask keeps what was there. */
export function useSkills(): Skill[] | null {
  const [skills, setSkills] = useState<Skill[] | null>(null);
  const alive = useAlive();
  const ask = useCallback(() => {
    listSkills().then(
      (answer) => alive.current && setSkills(answer),
      () => {},
    );
  }, [alive]);
  useEffect(ask, [ask]);
  useNativeEvent(SKILLS_CHANGED, ask);
  return skills;
}

export const UPDATE_READY = "update-ready";

/** A downloaded update waiting to be installed, and its installation. */
export function useUpdate() {
  const [version, setVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState("");
  const alive = useAlive();
  useEffect(() => {
    invoke<string | null>("update_status").then(
      (answer) => alive.current && setVersion(answer ?? null),
      () => {},
    );
  }, [alive]);
  useNativeEvent<string>(UPDATE_READY, (payload) => setVersion(payload));
  const install = useCallback(() => {
    setInstalling(true);
    // On success the application restarts, so only a failure comes back here.
    invoke<null>("install_update").catch((failure) => {
      if (!alive.current) return;
      setError(String(failure));
      setInstalling(false);
    });
  }, [alive]);
  return { version, installing, error, install };
}

export function PageTitle({ children }: { children: ReactNode }) {
  return <h1 className="font-titre text-[30px] font-bold tracking-[-0.03em] text-encre">{children}</h1>;
}

export function SectionHeading({ children, hint, action }: { children: ReactNode; hint?: ReactNode; action?: ReactNode }) {
  return (
    <div className="flex items-end justify-between gap-4">
      <div className="min-w-0">
        <h2 className="font-titre text-[17px] font-semibold tracking-[-0.02em] text-encre">{children}</h2>
        {hint !== undefined && <p className="mt-0.5 text-sm text-gris">{hint}</p>}
      </div>
      {action !== undefined && <div className="shrink-0">{action}</div>}
    </div>
  );
}

export function Card({
  children,
  className = "",
  onMouseEnter,
}: {
  children?: ReactNode;
  className?: string;
  onMouseEnter?: () => void;
}) {
  return (
    <div className={`rounded-[16px] border border-filet bg-white ${className}`} onMouseEnter={onMouseEnter}>
      {children}
    </div>
  );
}

export function ProgressBar({ value, label, className = "" }: { value: number; label: string; className?: string }) {
  const share = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  const percent = Math.round(share * 100);
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      className={`h-1 overflow-hidden rounded-full bg-filet ${className}`}
    >
      <div className="h-full rounded-full bg-bleu transition-[width] duration-300" style={{ width: `${percent}%` }} />
    </div>
  );
}

type Option<T> = { value: T; label: string };

export function SegmentedControl<T extends string>({
  options,
  value,
  onChange,
  label,
}: {
  options: readonly Option<T>[];
  value: T;
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div role="tablist" aria-label={label} className="inline-flex rounded-full bg-alterne p-1">
      {options.map((option) => {
        const selected = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role="tab"
            aria-selected={selected}
            onClick={() => onChange(option.value)}
            className={`h-8 rounded-full px-4 text-sm font-medium ${
              selected ? "bg-white text-encre shadow-sm ring-1 ring-filet" : "text-gris hover:text-encre"
            }`}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export type RadioChoice<T> = {
  value: T;
  title: ReactNode;
  detail?: ReactNode;
  adornment?: ReactNode;
  disabled?: boolean;
};

export function RadioList<T>({
  choices,
  value,
  onChange,
  label,
}: {
  choices: readonly RadioChoice<T>[];
  value: T;
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="flex flex-col gap-2">
      {choices.map((choice, index) => {
        const chosen = choice.value === value;
        return (
          <button
            key={index}
            type="button"
            role="radio"
            aria-checked={chosen}
            disabled={choice.disabled}
            onClick={() => onChange(choice.value)}
            className={`flex w-full items-center gap-3 rounded-xl border px-4 py-3 text-left disabled:cursor-not-allowed disabled:opacity-50 ${
              chosen ? "border-bleu bg-bleu-pale" : "border-filet bg-white hover:bg-alterne"
            }`}
          >
            <span
              aria-hidden="true"
              className={`flex size-4 shrink-0 items-center justify-center rounded-full border ${
                chosen ? "border-bleu bg-bleu" : "border-gris-clair bg-white"
              }`}
            >
              {chosen && <span className="size-1.5 rounded-full bg-white" />}
            </span>
            {choice.adornment}
            <span className="min-w-0">
              <span className="block font-semibold text-encre">{choice.title}</span>
              {choice.detail !== undefined && <span className="block text-[13px] text-gris">{choice.detail}</span>}
            </span>
          </button>
        );
      })}
    </div>
  );
}

export function UnderlineTabs<T extends string>({
  tabs,
  value,
  onChange,
  label,
}: {
  tabs: readonly Option<T>[];
  value: T;
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div role="tablist" aria-label={label} className="flex gap-5 overflow-x-auto border-b border-filet">
      {tabs.map((tab) => {
        const selected = tab.value === value;
        return (
          <button
            key={tab.value}
            type="button"
            role="tab"
            aria-selected={selected}
            onClick={() => onChange(tab.value)}
            data-label={tab.label}
            // The unseen semibold copy after the label sets the tab's width, so that the tabs
            // stay in place whichever of them is selected.
            className={`-mb-px flex shrink-0 flex-col items-center border-b-2 pb-2 text-sm after:invisible after:h-0 after:overflow-hidden after:font-semibold after:content-[attr(data-label)] ${
              selected ? "border-encre font-semibold text-encre" : "border-transparent text-gris hover:text-encre"
            }`}
          >
            {tab.label}
          </button>
        );
      })}
    </div>
  );
}

export function SettingsSection({ title, children }: { title?: ReactNode; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      {title !== undefined && (
        <h3 className="px-1 text-xs font-semibold tracking-[0.08em] text-gris-clair uppercase">{title}</h3>
      )}
      <div className="divide-y divide-filet rounded-[16px] border border-filet bg-white">{children}</div>
    </section>
  );
}

export function SettingsRow({
  title,
  detail,
  control,
  htmlFor,
}: {
  title: ReactNode;
  detail?: ReactNode;
  control?: ReactNode;
  htmlFor?: string;
}) {
  return (
    // The text keeps room for a few words a line; when the control does not fit beside it, the
    // control goes under it rather than squeezing it or pushing past the window.
    <div className="flex min-h-14 flex-wrap items-center justify-between gap-x-4 gap-y-2 px-4 py-3">
      <div className="min-w-0 flex-1 basis-64">
        {htmlFor ? (
          <label htmlFor={htmlFor} className="block text-sm font-medium text-encre">
            {title}
          </label>
        ) : (
          <div className="text-sm font-medium text-encre">{title}</div>
        )}
        {detail !== undefined && <div className="text-[13px] text-gris">{detail}</div>}
      </div>
      {control !== undefined && <div className="ml-auto max-w-full min-w-0">{control}</div>}
    </div>
  );
}

/** A quiet action drawn as blue text. */
export function TextButton({ children, onClick }: { children: ReactNode; onClick?: () => void }) {
  return (
    <button type="button" onClick={onClick} className="text-sm font-semibold text-bleu hover:text-bleu-fonce">
      {children}
    </button>
  );
}
