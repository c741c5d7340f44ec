import { pushLevel } from "../level-meter";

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
      return state.phase === "error" ? state : { ...state, phase: "finishing", holding: false, insertOnReady: event.insert };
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

/** The dictation's own view; its screens are not drawn yet, so the window stays empty. */
export function DictationOverlay(_: { state: DictationState }) {
  return null;
}
