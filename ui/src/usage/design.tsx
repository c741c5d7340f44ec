import { Fragment, useEffect, useState, type CSSProperties, type ReactNode } from "react";
import sablier from "../assets/sablier.png";
import ordinateur from "../assets/ordinateur.png";
import cadenas from "../assets/cadenas.png";
import etincelles from "../assets/etincelles.png";
import fete from "../assets/fete.png";
import micro from "../assets/micro.png";
import fusee from "../assets/fusee.png";

export type KeycapKind = "blue" | "white" | "card";

type KeycapRow = { face: string; border: string | null; edge: string; halo: string | null; shine: number | null; ink: string };

export const KEYCAP_STYLES: Record<KeycapKind, KeycapRow> = {
  blue: {
    face: "linear-gradient(180deg, #5B7CFF, #2F5BFF)",
    border: null,
    edge: "#1C3BC4",
    halo: "rgba(47,91,255,.45)",
    shine: 0.45,
    ink: "#FFFFFF",
  },
  white: {
    face: "linear-gradient(180deg, #FFFFFF, #EEF1F7)",
    border: "#DCE1EB",
    edge: "#C4CCDC",
    halo: "rgba(20,24,42,.16)",
    shine: 0.9,
    ink: "#14182A",
  },
  card: { face: "#FFFFFF", border: "#E1E6F0", edge: "#D5DCEB", halo: null, shine: null, ink: "#14182A" },
};

/** The stacked one-pixel lines that draw a key's edge, from 1px up to depth. */
export function edgeShadows(depth: number, colour: string): string[] {
  const lines: string[] = [];
  for (let step = 1; step <= depth; step += 1) lines.push(`${step}px ${step}px 0 0 ${colour}`);
  return lines;
}

export type KeycapOptions = { edge?: string; halo?: number };

/** The custom properties that the class `touche` paints a key cap from. */
export function keycapStyle(kind: KeycapKind, depth: number, options: KeycapOptions = {}): CSSProperties {
  const row = KEYCAP_STYLES[kind];
  const edge = options.edge ?? row.edge;
  const halo = options.halo ?? 0;
  const inner: string[] = [];
  if (row.shine !== null) inner.push(`inset 0 1.5px 0 rgba(255,255,255,${row.shine})`);
  if (row.border !== null) inner.push(`inset 0 0 0 1px ${row.border}`);
  const glow =
    row.halo !== null && halo !== 0
      ? [`0 ${Math.round(halo * 0.3)}px ${Math.round(halo * 0.6)}px -${Math.round(halo * 0.2)}px ${row.halo}`]
      : [];
  const travel = Math.round(depth * 0.7);
  const pressed = [...inner, ...edgeShadows(depth - travel, edge)];
  return {
    "--face": row.face,
    "--encre": row.ink,
    "--d": `${travel}px`,
    "--sh": [...inner, ...edgeShadows(depth, edge), ...glow].join(","),
    "--sh-haut": [...inner, ...edgeShadows(depth + 1, edge), ...glow].join(","),
    "--sh-bas": pressed.length > 0 ? pressed.join(",") : "none",
  } as CSSProperties;
}

export type KeyCapSize = "sm" | "md" | "hero";

const KEYCAP_SIZE_CLASS: Record<KeyCapSize, string> = {
  sm: "h-5 min-w-5 rounded-[5px] px-1.5 text-[10px]",
  md: "h-[30px] min-w-[30px] rounded-[7px] px-2.5 text-[13px]",
  hero: "h-[72px] min-w-[72px] rounded-[14px] px-5 text-[28px]",
};

const KEYCAP_SIZE_STYLE: Record<KeyCapSize, CSSProperties> = {
  sm: keycapStyle("white", 2),
  md: keycapStyle("white", 3),
  hero: keycapStyle("white", 6),
};
const BLUE_BUTTON = keycapStyle("blue", 4, { halo: 40 });
const WHITE_BUTTON = keycapStyle("white", 4);

/** The product's mark: a blue key holding the spark. */
export function LogoMark({ size = 24 }: { size?: number }) {
  const style = {
    ...keycapStyle("blue", Math.max(2, Math.round(size * 0.075)), { halo: size < 40 ? 0 : size }),
    width: size,
    height: size,
    borderRadius: Math.round(size * 0.22),
  };
  return (
    <span aria-hidden="true" className="touche touche-k inline-flex shrink-0 items-center justify-center" style={style}>
      <svg viewBox="0 0 56 56" width={size} height={size} fill="currentColor">
        <path d="M28 9c1.6 9.6 6.9 16.4 19 19-12.1 2.6-17.4 9.4-19 19-1.6-9.6-6.9-16.4-19-19 12.1-2.6 17.4-9.4 19-19Z" />
      </svg>
    </span>
  );
}

export function KeyCap({
  children,
  size = "md",
  className = "",
  pressed = false,
}: {
  children: ReactNode;
  size?: KeyCapSize;
  className?: string;
  pressed?: boolean;
}) {
  return (
    <kbd
      className={`touche inline-flex items-center justify-center font-mono font-medium text-encre ${KEYCAP_SIZE_CLASS[size]} ${className}`}
      style={KEYCAP_SIZE_STYLE[size]}
      data-pressed={pressed ? "true" : undefined}
    >
      {children}
    </kbd>
  );
}

export function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

const PRESS_STEP_MS = 160;
const RELEASE_AFTER_MS = 380;

/** A key combination as key caps; each new value of `play` presses the keys one after the other. */
export function KeyCombo({ keys, size = "md", play = 0 }: { keys: string; size?: KeyCapSize; play?: number }) {
  const parts = keys.split("+");
  const count = parts.length;
  const [pressedCount, setPressedCount] = useState(0);
  useEffect(() => {
    if (play === 0 || prefersReducedMotion()) return;
    const timers: number[] = [];
    for (let index = 0; index < count; index += 1)
      timers.push(window.setTimeout(() => setPressedCount(index + 1), index * PRESS_STEP_MS));
    timers.push(window.setTimeout(() => setPressedCount(0), (count - 1) * PRESS_STEP_MS + RELEASE_AFTER_MS));
    return () => {
      timers.forEach((timer) => window.clearTimeout(timer));
      setPressedCount(0);
    };
  }, [play, count]);
  return (
    <span className="inline-flex items-center gap-1.5" role="img" aria-label={parts.join(" plus ")}>
      {parts.map((part, index) => (
        <Fragment key={index}>
          {index > 0 && (
            <span aria-hidden="true" className={`text-gris-clair ${size === "hero" ? "text-2xl" : "text-sm"}`}>
              +
            </span>
          )}
          <KeyCap size={size} pressed={index < pressedCount}>
            {part}
          </KeyCap>
        </Fragment>
      ))}
    </span>
  );
}

export function KeyButton({
  children,
  onClick,
  variant = "blue",
  icon,
  disabled = false,
  className = "",
  type = "button",
}: {
  children?: ReactNode;
  onClick?: () => void;
  variant?: "blue" | "white";
  icon?: ReactNode;
  disabled?: boolean;
  className?: string;
  type?: "button" | "submit" | "reset";
}) {
  return (
    <button
      type={type}
      onClick={onClick}
      disabled={disabled}
      className={`touche inline-flex h-9 items-center justify-center gap-2 whitespace-nowrap rounded-[9px] px-4 text-sm font-semibold select-none disabled:opacity-50 ${className}`}
      style={variant === "blue" ? BLUE_BUTTON : WHITE_BUTTON}
    >
      {icon}
      {children}
    </button>
  );
}

export function KeyCard({
  children,
  className = "",
  edge,
  depth = 6,
  style,
}: {
  children?: ReactNode;
  className?: string;
  edge?: string;
  depth?: number;
  style?: CSSProperties;
}) {
  return (
    <div className={`touche rounded-[16px] ${className}`} style={{ ...keycapStyle("card", depth, { edge }), ...style }}>
      {children}
    </div>
  );
}

export const ILLUSTRATIONS = { sablier, ordinateur, cadenas, etincelles, fete, micro, fusee } as const;
export type IllustrationName = keyof typeof ILLUSTRATIONS;

export function Illustration({ name, size, className = "" }: { name: IllustrationName; size: number; className?: string }) {
  return (
    <img
      src={ILLUSTRATIONS[name]}
      width={size}
      height={size}
      alt=""
      draggable={false}
      className={`shrink-0 select-none ${className}`}
    />
  );
}
