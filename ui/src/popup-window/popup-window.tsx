import { useEffect, useReducer, useState } from "react";
import { invoke } from "../host";
import { useNativeEvent, type Milestone } from "../usage";
import { dictationReducer, DictationOverlay, DICTATION_START, type DictationEvent } from "./dictation-overlay";
import { MilestoneToast } from "./milestone-toast";
import { SkillsBar, type Summon } from "./skills-bar";

// What the bar shows while it waits, unseen, for the first summon: a summon with a selection,
// the usual one, so that the height it reports is the one the first summon needs.
const NO_SUMMON: Summon = { text: "", canInsert: true, missingPermission: null };
// How long frames keep going once the window is back on screen: well past the moment the
// summon's event follows it.
const KEEP_DRAWING_MS = 300;

function applyGlass(on: boolean) {
  document.documentElement.dataset.glass = on ? "windows" : "none";
}

/**
 * The popup's page. It never decides by itself what to show: the latest event does, and the
 * view stays as it was while the window is hidden. Before any event it shows nothing.
 */
export default function PopupWindow() {
  const [summon, setSummon] = useState<Summon | null>(null);
  const [dictating, setDictating] = useState(false);
  const [session, setSession] = useState(0);
  const [toast, setToast] = useState<{ milestone: Milestone; serial: number } | null>(null);
  const [dictation, dispatch] = useReducer(dictationReducer, DICTATION_START);

  useEffect(() => {
    document.documentElement.classList.add("popup");
    invoke<boolean>("bar_glass").then(applyGlass, () => {});
  }, []);

  // WebKit draws a change at a frame that it starts a whole frame period after the change when
  // no frame is under way. The event that says what to show comes a moment after the window is
  // back on screen: frames kept going for that moment draw it at the next one.
  useEffect(() => {
    const tick = (until: number) => {
      if (!document.hidden && performance.now() < until) requestAnimationFrame(() => tick(until));
    };
    const shown = () => tick(performance.now() + KEEP_DRAWING_MS);
    document.addEventListener("visibilitychange", shown);
    return () => document.removeEventListener("visibilitychange", shown);
  }, []);

  useNativeEvent<boolean>("sorvel-glass", applyGlass);
  useNativeEvent<Summon>("sorvel-summon", (payload) => {
    setDictating(false);
    setToast(null);
    // A copy, so that the same selection summoned twice still resets the bar twice.
    setSummon({ ...payload });
  });
  useNativeEvent<DictationEvent>("sorvel-dictation", (message) => {
    if (message.type === "start") {
      setDictating(true);
      setSession((n) => n + 1);
      setToast(null);
    }
    dispatch(message);
  });
  useNativeEvent<Milestone>("sorvel-toast", (milestone) =>
    setToast((was) => ({ milestone, serial: (was?.serial ?? 0) + 1 })),
  );

  if (toast) return <MilestoneToast key={toast.serial} milestone={toast.milestone} />;
  if (dictating) return <DictationOverlay key={session} state={dictation} />;
  // Before any summon the bar is already mounted, unseen: its first showing then only updates
  // it, as every later summon does.
  return <SkillsBar summon={summon ?? NO_SUMMON} waiting={summon === null} />;
}
