import { ToggleSwitch } from "./toggle-switch";

/**
 * A switch bound to one setting: the wish goes to the native side and the switch moves only
 * with the reloaded settings; a refused change leaves it where it was.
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
  return (
    <ToggleSwitch
      id={id}
      checked={checked}
      disabled={disabled}
      onCheckedChange={(wish) => void save(wish).then(onChange, () => {})}
    />
  );
}
