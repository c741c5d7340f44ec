import { StopFilledAlt } from "@carbon/icons-react";
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { invoke } from "../host";
import { LevelMeter, pushLevel } from "../level-meter";
import { EngineChip, insertResult, keycapStyle, LogoMark } from "../usage";
import { HintList, KeyHint, keepFocus, PopupFrame } from "./frame";

export type DictationPhase = "listening" | "finishing" | "formatting" | "ready" | "empty" | "error";

export type DictationState = {
  phase: DictationPhase;
  microphone: string;
  engine: "local" | "remote" | null;
  micOpen: boolean;
  micProblem: string;
  levels: number[];
  notice: string;
  segments: (string | undefined)[];
  text: string;
  formatted: boolean;
  error: string;
  holding: boolean;
  insertOnReady: boolean;
};

export type DictationEvent =
  | { type: "start"; holding: boolean }
  | { type: "holding"; holding: boolean }
  | { type: "microphone"; name: string }
  | { type: "engine"; kind: "local" | "remote" }
  | { type: "micOpen" }
  | { type: "micProblem"; message: string }
  | { type: "level"; level: number }
  | { type: "notice"; message: string }
  | { type: "delta"; segment: number; text: string }
  | { type: "segment"; segment: number; text: string }
  | { type: "stopped"; silence: boolean; insert: boolean }
  | { type: "error"; message: string }
  | { type: "formatting"; text: string }
  | { type: "done"; text: string; formatted: boolean };

export const DICTATION_START: DictationState = {
  phase: "listening",
  microphone: "",
  engine: null,
  micOpen: false,
  micProblem: "",
  levels: [],
  notice: "",
  segments: [],
  text: "",
  formatted: false,
  error: "",
  holding: false,
  insertOnReady: false,
};

function withSegment(segments: readonly (string | undefined)[], index: number, text: string) {
  const copy = [...segments];
  copy[index] = text;
  return copy;
}

/** Folds one dictation message into the state; every message gives a new record. */
export function dictationReducer(state: DictationState, event: DictationEvent): DictationState {
  switch (event.type) {
    case "start":
      return { ...DICTATION_START, holding: event.holding };
    case "holding":
      return { ...state, holding: event.holding };
    case "microphone":
      return { ...state, microphone: event.name };
    case "engine":
      return { ...state, engine: event.kind };
    case "micOpen":
      return { ...state, micOpen: true };
    case "micProblem":
      return { ...state, micProblem: event.message };
    case "level":
      return { ...state, levels: pushLevel(state.levels, event.level) };
    case "notice":
      return { ...state, notice: event.message };
    case "delta":
      return { ...state, segments: withSegment(state.segments, event.segment, (state.segments[event.segment] ?? "") + event.text) };
    case "segment":
      return { ...state, segments: withSegment(state.segments, event.segment, event.text) };
    case "stopped":
      return state.phase === "error" || state.phase === "ready" || state.phase === "empty"
        ? state
        : { ...state, phase: "finishing", holding: false, insertOnReady: event.insert };
    case "error":
      return { ...state, phase: "error", error: event.message };
    case "formatting":
      return state.phase === "error" ? state : { ...state, phase: "formatting", text: event.text };
    case "done":
      return state.phase === "error"
        ? state
        : { ...state, phase: event.text === "" ? "empty" : "ready", text: event.text, formatted: event.formatted };
    default:
      return state;
  }
}

/** The text area's rows: one per 80 characters and per line break, from 2 to 8. */
export function dictationRows(text: string): number {
  const breaks = text.split("\n").length - 1;
  return Math.min(8, Math.max(2, Math.ceil(text.length / 80) + breaks));
}

/** The transcript so far: the segments that have text, in order, one blank between. */
export function liveTranscript(segments: readonly (string | undefined)[]): string {
  return segments.filter((s): s is string => !!s).join(" ");
}

// How many lines the status may take: one cut with an ellipsis, two, or all (an error, whose
// reason must be read whole before the window closes).
type StatusView = { text: string; colour: string; lines: "one" | "two" | "all" };

function statusOf(state: DictationState, insertWhenReady: boolean): StatusView {
  const listening = state.phase === "listening";
  const problemShown = state.micProblem !== "" && listening;
  const colour =
    state.phase === "error" ? "text-destructive" : problemShown ? "text-ambre" : listening ? "text-bleu" : "text-gris";
  const text = (() => {
    if (state.phase === "error") return state.error;
    if (state.phase === "empty") return "Rien entendu.";
    if (state.phase === "ready")
      return state.formatted
        ? "Relis, retouche si besoin."
        : "Relis : la mise en forme automatique n'a pas pu être appliquée.";
    if (state.micProblem !== "") return state.micProblem;
    if (state.notice !== "") return state.notice;
    if (!listening && insertWhenReady) return "Insertion dès que le texte est prêt…";
    if (state.phase === "formatting") return "Mise en forme…";
    if (listening) return state.micOpen ? "Je t'écoute…" : "Ouverture du micro…";
    return "Transcription de la fin…";
  })();
  const lines = state.phase === "error" ? "all" : problemShown ? "two" : "one";
  return { text, colour: state.phase === "ready" ? "text-gris" : colour, lines };
}

function Hints({ state }: { state: DictationState }) {
  const cancel = <KeyHint key="esc" keys="Échap" label="annuler" />;
  switch (state.phase) {
    case "listening":
      return state.holding ? (
        <HintList items={[<span key="r">Relâche pour insérer</span>, cancel]} />
      ) : (
        <HintList
          items={[<span key="s">Silence : fin de l'écoute</span>, <KeyHint key="i" keys="⏎" label="insérer" />, cancel]}
        />
      );
    case "ready":
      return (
        <HintList
          items={[<KeyHint key="i" keys="⏎" label="insérer" />, <KeyHint key="n" keys="Maj ⏎" label="nouvelle ligne" />, cancel]}
        />
      );
    case "finishing":
    case "formatting":
      return <HintList items={[<KeyHint key="i" keys="⏎" label="insérer dès que c'est prêt" />, cancel]} />;
    default:
      return <span />;
  }
}

const hidePopup = () => void invoke("hide_popup").catch(() => {});
// Cancelling also hides the window: the microphone is never left listening behind a closed one.
const cancelDictation = () => void invoke("cancel_dictation").catch(() => {});

/** The dictation's view in the popup: meter and status while listening, then the text. */
export function DictationOverlay({ state }: { state: DictationState }) {
  const [edited, setEdited] = useState("");
  const [finishRequest, setFinishRequest] = useState(false);
  const [insertError, setInsertError] = useState("");
  // A session inserts at most once, and never after the user cancelled it.
  const inserted = useRef(false);
  const cancelled = useRef(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const shownBox = useRef<HTMLParagraphElement>(null);
  const insertWhenReady = finishRequest || state.insertOnReady;
  const listening = state.phase === "listening";
  const live = liveTranscript(state.segments);
  const shown = state.phase === "ready" ? edited : state.text !== "" ? state.text : live;
  const session = state.phase === "listening" || state.phase === "finishing" || state.phase === "formatting";

  // At the next frame, once the text area is drawn, it takes the focus with the caret at its end.
  const focusArea = () =>
    requestAnimationFrame(() => {
      const box = area.current;
      if (!box) return;
      box.focus();
      box.setSelectionRange(box.value.length, box.value.length);
    });

  const insert = (text: string) => {
    if (inserted.current || cancelled.current) return;
    inserted.current = true;
    setInsertError("");
    // A refused insertion keeps the window open: its reason shows, the text waits in the text
    // area with the focus, so that Enter tries again and Escape closes.
    insertResult(text, true).catch((error: unknown) => {
      inserted.current = false;
      setEdited(text);
      setInsertError(String(error));
      focusArea();
    });
  };

  const finish = () => {
    setFinishRequest(true);
    invoke("finish_dictation").catch(() => {});
  };

  // A new session starts without the request of the previous one.
  useEffect(() => {
    if (state.phase === "listening" && state.segments.length === 0) setFinishRequest(false);
  }, [state.phase, state.segments.length]);

  // Enter and Escape on the whole window while the session runs.
  useEffect(() => {
    if (!session) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        cancelled.current = true;
        invoke("cancel_dictation").catch(() => {});
      } else if (event.key === "Enter") {
        event.preventDefault();
        finish();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [session]);

  // The text is ready: inserted at once, or offered for reading.
  useEffect(() => {
    if (state.phase !== "ready") return;
    setEdited(state.text);
    if (insertWhenReady) {
      insert(state.text);
      return;
    }
    const frame = focusArea();
    return () => cancelAnimationFrame(frame);
  }, [state.phase, state.text, insertWhenReady]);

  // The window closes by itself after nothing was heard, or after an error; an error may come
  // while the microphone still listens, and the session ends with the window.
  useEffect(() => {
    if (state.phase !== "empty" && state.phase !== "error") return;
    const timer = state.phase === "empty" ? setTimeout(hidePopup, 1800) : setTimeout(cancelDictation, 3600);
    return () => clearTimeout(timer);
  }, [state.phase]);

  useEffect(() => {
    const box = shownBox.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [live, state.text]);

  const onAreaKey = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      hidePopup();
    } else if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      const text = edited.trim();
      if (text !== "") insert(text);
    }
  };

  const status: StatusView = insertError
    ? { text: insertError, colour: "text-destructive", lines: "two" }
    : statusOf(state, insertWhenReady);
  const top =
    state.phase === "ready" ? (
      <textarea
        ref={area}
        aria-label="Texte dicté"
        className="block w-full resize-none bg-transparent px-3.5 py-3 text-[15px] leading-relaxed text-encre outline-none"
        rows={dictationRows(edited)}
        value={edited}
        onChange={(event) => setEdited(event.target.value)}
        onKeyDown={onAreaKey}
      />
    ) : shown !== "" ? (
      <p
        ref={shownBox}
        className={`max-h-[160px] overflow-y-auto px-3.5 py-3 text-[15px] leading-relaxed whitespace-pre-wrap ${
          state.phase === "formatting" ? "text-gris" : "text-encre"
        }`}
      >
        {shown}
      </p>
    ) : undefined;

  const statusLine = (
    <span
      title={status.text}
      className={`min-w-0 flex-1 text-sm ${status.colour} ${
        status.lines === "all" ? "break-words" : status.lines === "two" ? "line-clamp-2" : "truncate"
      }`}
    >
      {status.text}
    </span>
  );
  const socle =
    state.phase === "ready" ? (
      <>
        <LogoMark size={24} />
        {statusLine}
      </>
    ) : (
      <>
        <LogoMark size={24} />
        <LevelMeter levels={state.levels} active={listening} className="shrink-0" />
        {statusLine}
        {listening && (
          <button
            type="button"
            className="touche flex size-7 shrink-0 items-center justify-center rounded-[7px]"
            style={keycapStyle("blue", 2)}
            aria-label="Terminer l'écoute"
            title="Terminer l'écoute (Entrée)"
            onMouseDown={keepFocus}
            onClick={finish}
          >
            <StopFilledAlt size={16} width={14} height={14} />
          </button>
        )}
      </>
    );
  const footer = (
    <>
      <Hints state={state} />
      <span className="flex min-w-0 shrink items-center gap-3">
        {state.microphone !== "" && <span className="min-w-0 truncate">Micro : {state.microphone}</span>}
        <EngineChip
          kind={state.engine}
          title={
            state.engine === "remote"
              ? "La voix est transcrite par l'IA cloud, à Paris : rien n'est conservé."
              : "La voix est transcrite sur ce PC."
          }
        />
      </span>
    </>
  );
  return <PopupFrame top={top} socle={socle} footer={footer} />;
}
