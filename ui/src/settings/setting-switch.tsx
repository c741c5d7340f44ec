import { useChange } from "./settings-logic";
import { ToggleSwitch } from "./toggle-switch";

/** A refusal's text, shown where the control is. */
export function Refusal({ text, className = "" }: { text: string; className?: string }) {
  if (!text) return null;
  return (
    <span role="alert" className={`text-[13px] text-destructive ${className}`}>
      {text}
    </span>
  );
}

/**
 * A switch bound to one setting: the wish goes to the native side and the switch moves only
 * with the reloaded settings; a refused change leaves it at the stored value, the refusal's
 * text beside it.
 */
export function SettingSwitch({
  id,
  checked,
  disabled,
  save,
  onChange,
}: {
  id: string;
  checked: boolean;
  disabled?: boolean;
  save: (wish: boolean) => Promise<unknown>;
  onChange: () => void;
}) {
  const { error, change } = useChange(onChange);
  return (
    <span className="flex items-center gap-3">
      <Refusal text={error} className="max-w-[260px] text-right" />
      <ToggleSwitch id={id} checked={checked} disabled={disabled} onCheckedChange={(wish) => change(save(wish))} />
    </span>
  );
}
