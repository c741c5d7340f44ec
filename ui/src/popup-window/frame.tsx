import { Fragment, useEffect, useRef, type MouseEvent, type ReactNode } from "react";
import { invoke } from "../host";
import { formatShortcut, LogoMark } from "../usage";

/**
 * Tells the native side the panel's height so it can size and place the window around it: once
 * at mount (or when it becomes `active`), then at most once per frame and only when the
 * rounded-up value changes.
 */
export function useReportedHeight(active = true) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const panel = ref.current;
    if (!panel || !active) return;
    let last = 0;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = 0;
        const height = Math.ceil(panel.getBoundingClientRect().height);
        if (height === last) return;
        last = height;
        invoke("resize_bar", { height }).catch(() => {});
      });
    });
    observer.observe(panel);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [active]);
  return ref;
}

/** `unseen`: laid out but not shown, and its height not reported (a bar waiting for a summon). */
export function PopupFrame({
  top,
  socle,
  footer,
  unseen = false,
}: {
  top?: ReactNode;
  socle: ReactNode;
  footer: ReactNode;
  unseen?: boolean;
}) {
  const panel = useReportedHeight(!unseen);
  return (
    <div className={`cadre flex h-screen flex-col justify-end ${unseen ? "invisible" : ""}`} aria-hidden={unseen || undefined}>
      <div ref={panel} className="verre shrink-0 overflow-hidden">
        {top}
        <div
          className={`flex min-h-12 items-center gap-2.5 px-3 py-2 ${top ? "border-t border-encre/[0.07]" : ""}`}
        >
          {socle}
        </div>
        <div className="flex h-7 items-center justify-between gap-3 bg-encre/[0.03] px-3 text-[11px] text-gris-clair">
          {footer}
        </div>
      </div>
    </div>
  );
}

/** Keeps the keyboard focus where it is (the bar's text field) when a control is clicked. */
export function keepFocus(event: MouseEvent) {
  event.preventDefault();
}

export function LogoButton({ shortcut }: { shortcut: string }) {
  // The shortcut's display form, its keys spaced out as the sentence reads: "Alt + K".
  return (
    <button
      type="button"
      className="shrink-0 rounded-[6px] outline-none"
      title={`Ouvrir le tableau de bord (${formatShortcut(shortcut).split("+").join(" + ")} deux fois)`}
      aria-label="Ouvrir le tableau de bord"
      onMouseDown={keepFocus}
      onClick={() => void invoke("open_main").catch(() => {})}
    >
      <LogoMark size={24} />
    </button>
  );
}

export function LabelChip({ children }: { children: ReactNode }) {
  return (
    <span className="shrink-0 rounded-full bg-encre/[0.06] px-2 py-0.5 text-xs font-medium whitespace-nowrap text-gris">
      {children}
    </span>
  );
}

export function KeyHint({ keys, label, onClick }: { keys: string; label: string; onClick?: () => void }) {
  const content = (
    <>
      <span className="font-medium text-gris">{keys}</span> {label}
    </>
  );
  if (!onClick) return <span className="whitespace-nowrap">{content}</span>;
  return (
    <button type="button" className="whitespace-nowrap hover:text-encre" onMouseDown={keepFocus} onClick={onClick}>
      {content}
    </button>
  );
}

export function HintList({ items }: { items: ReactNode[] }) {
  return (
    <span className="block min-w-0 truncate">
      {items.map((item, index) => (
        <Fragment key={index}>
          {index > 0 && (
            <span aria-hidden="true" className="mx-1">
              ·
            </span>
          )}
          {item}
        </Fragment>
      ))}
    </span>
  );
}
