export const METER_BARS = 40;

/** A new list with the level appended, keeping the last 40. */
export function pushLevel(levels: readonly number[], level: number): number[] {
  return [...levels, level].slice(-METER_BARS);
}

function barColour(level: number, active: boolean): string {
  if (!active) return "bg-gris-clair/40";
  if (level > 0.95) return "bg-ambre";
  if (level > 0.25) return "bg-bleu";
  return "bg-bleu/30";
}

export function LevelMeter({
  levels,
  active = true,
  className = "",
}: {
  levels: readonly number[];
  active?: boolean;
  className?: string;
}) {
  const shown = [...Array<number>(Math.max(0, METER_BARS - levels.length)).fill(0), ...levels.slice(-METER_BARS)];
  return (
    <div
      role="meter"
      aria-label="Volume du micro"
      aria-valuemin={0}
      aria-valuemax={1}
      aria-valuenow={levels.length > 0 ? levels[levels.length - 1] : 0}
      className={`flex h-6 items-center gap-0.5 ${className}`}
    >
      {shown.map((level, index) => (
        <span
          key={index}
          className={`w-[3px] rounded-full transition-[height] duration-75 ${barColour(level, active)}`}
          style={{ height: `${Math.max(8, level * 100)}%` }}
        />
      ))}
    </div>
  );
}
