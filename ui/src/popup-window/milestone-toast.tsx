import { useEffect } from "react";
import { invoke } from "../host";
import { formatMinutes, formatNumber, Illustration, type Milestone } from "../usage";

export const TOAST_MS = 5000;

function dayAndMonth(sinceMs: number): string {
  return new Date(sinceMs).toLocaleDateString("fr-FR", { day: "numeric", month: "long" });
}

/** Congratulates on a usage milestone, then asks the native side to hide the window. */
export function MilestoneToast({ milestone }: { milestone: Milestone }) {
  useEffect(() => {
    const timer = window.setTimeout(() => void invoke("hide_toast").catch(() => {}), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [milestone]);
  const since = dayAndMonth(milestone.sinceMs);
  return (
    <div className="cadre flex h-screen items-end justify-center">
      <div className="verre relative flex h-16 w-[440px] shrink-0 items-center gap-2.5 overflow-hidden pr-4 pl-3.5">
        <Illustration name="fete" size={44} />
        <div className="min-w-0">
          <p className="font-titre text-[15px] font-bold tracking-[-0.02em] text-encre">
            Ton {formatNumber(milestone.count)}
            <sup>e</sup> texte avec sorvel !
          </p>
          <p className="truncate text-[13px] text-gris">
            {milestone.minutesSaved > 0
              ? `≈ ${formatMinutes(milestone.minutesSaved)} gagnées depuis le ${since}`
              : `Depuis le ${since}`}
          </p>
        </div>
        {/* Within the card's straight edge: the web view repaints a changed area over what it
            drew there before, so a bar reaching into the rounded corners would have the shadow
            outside them painted again at each frame, piling up into a dark notch. */}
        <div
          aria-hidden="true"
          data-testid="toast-time"
          className="absolute bottom-0 left-3.5 h-[3px] w-[412px] rounded-full bg-bleu"
          style={{ animation: `toast-time ${TOAST_MS}ms linear forwards` }}
        />
      </div>
    </div>
  );
}
