import { Switch } from "@base-ui/react/switch";

/**
 * A controlled switch: it shows `checked` and only reports the user's wish, so that a setting
 * moves once the native side has taken it, never before.
 */
export function ToggleSwitch({
  id,
  checked,
  disabled = false,
  onCheckedChange,
}: {
  id: string;
  checked: boolean;
  disabled?: boolean;
  onCheckedChange: (wish: boolean) => void;
}) {
  return (
    <Switch.Root
      id={id}
      checked={checked}
      disabled={disabled}
      onCheckedChange={(wish) => onCheckedChange(wish)}
      className="inline-flex h-[18.4px] w-8 shrink-0 items-center rounded-full bg-[#dce1eb] p-px transition-colors outline-none focus-visible:ring-[3px] focus-visible:ring-bleu/50 data-checked:bg-bleu data-disabled:cursor-not-allowed data-disabled:opacity-50"
    >
      <Switch.Thumb className="block size-4 rounded-full bg-white shadow-[0_1px_2px_rgba(20,24,42,0.25)] transition-transform data-checked:translate-x-[calc(100%-2px)]" />
    </Switch.Root>
  );
}
