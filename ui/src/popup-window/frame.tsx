import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, type MouseEvent, type ReactNode, type RefObject } from "react";
import { invoke } from "../host";
import { formatShortcut, LogoMark } from "../usage";

/**
 * Tells the native side the panel's height so it can size and place the window around it: once
 * at mount, then at most once per frame and only when the rounded-up value changes. A page in a
 * hidden window gets no frames and no size notices: there it measures after each render, so the
 * window has the height before it shows.
 */
export function useReportedHeight() {
  const ref = useRef<HTMLDivElement>(null);
  const last = useRef(0);
  const report = useCallback(() => {
    const panel = ref.current;
    if (!panel) return;
    const height = Math.ceil(panel.getBoundingClientRect().height);
    if (height === last.current) return;
    last.current = height;
    invoke("resize_bar", { height }).catch(() => {});
  }, []);
  useLayoutEffect(() => {
    if (document.visibilityState === "hidden") report();
  });
  useEffect(() => {
    const panel = ref.current;
    if (!panel) return;
    let frame = 0;
    report();
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = 0;
        report();
      });
    });
    observer.observe(panel);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [report]);
  return ref;
}

// Frames after which a panel that the window never fitted shows all the same (a window kept
// from taking the height asked for must not hide the bar for good).
const REVEAL_BOUND_FRAMES = 30;

/** Whether the window is as high as the native side makes it for this panel. */
function windowFits(panel: HTMLElement): boolean {
  const frame = panel.parentElement;
  if (!frame) return true;
  const style = getComputedStyle(frame);
  const padding = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
  // The native side keeps the panel within the work area, then adds the frame's margin.
  const height = Math.min(Math.ceil(panel.getBoundingClientRect().height), screen.availHeight || Infinity);
  return Math.abs(window.innerHeight - (height + padding)) < 1;
}

/**
 * At each new `showing`, keeps the panel transparent until the window has the height that the
 * panel asked for: a window shown at the last known height must not show a taller panel cut at
 * the bottom, nor a shorter one that the window is about to shrink under. In a window that
 * already fits, the panel shows in the very first frame. (Transparent, not hidden: the text
 * field inside keeps the keyboard focus it is given meanwhile.)
 */
function useRevealWhenFitted(
  ref: RefObject<HTMLDivElement | null>,
  active: boolean,
  showing: unknown,
  onShown: (() => void) | undefined,
) {
  const shown = useRef(onShown);
  useLayoutEffect(() => {
    shown.current = onShown;
  }, [onShown]);
  useLayoutEffect(() => {
    const panel = ref.current;
    if (!panel || !active) return;
    let frame = 0;
    let frames = 0;
    let waiting = true;
    // Size changes are seen after layout and before paint, so a fit is shown in its own frame.
    const observer = new ResizeObserver(() => {
      if (windowFits(panel)) reveal();
    });
    const stop = () => {
      waiting = false;
      cancelAnimationFrame(frame);
      observer.disconnect();
      panel.style.opacity = "";
    };
    const reveal = () => {
      if (!waiting) return;
      stop();
      shown.current?.();
    };
    const count = () => {
      if (++frames >= REVEAL_BOUND_FRAMES) reveal();
      else frame = requestAnimationFrame(count);
    };
    if (windowFits(panel)) {
      shown.current?.();
      return;
    }
    panel.style.opacity = "0";
    observer.observe(panel);
    if (panel.parentElement) observer.observe(panel.parentElement);
    frame = requestAnimationFrame(count);
    return stop;
  }, [ref, active, showing]);
}

/**
 * `unseen`: laid out and its height reported, but not shown (a bar waiting for a summon: the
 * window then has its height before its first showing).
 * `showing`: changes at each new showing of the window (a summon); the panel shows once the
 * window fits it, and `onShown` is called then.
 */
export function PopupFrame({
  top,
  socle,
  footer,
  unseen = false,
  showing = null,
  onShown,
}: {
  top?: ReactNode;
  socle: ReactNode;
  footer: ReactNode;
  unseen?: boolean;
  showing?: unknown;
  onShown?: () => void;
}) {
  const panel = useReportedHeight();
  useRevealWhenFitted(panel, !unseen, showing, onShown);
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
