import { describe, expect, it } from "vitest";
import { dictationReducer, DICTATION_START, type DictationEvent } from "../../src/popup-window/dictation-overlay";

const fold = (events: DictationEvent[]) => events.reduce(dictationReducer, DICTATION_START);

describe("dictationReducer", () => {
  it("starts afresh, fills segments with holes and appends deltas", () => {
    const state = fold([
      { type: "notice", message: "avant" },
      { type: "start", holding: true },
      { type: "delta", segment: 2, text: "Bon" },
      { type: "delta", segment: 2, text: "jour" },
      { type: "segment", segment: 0, text: "Salut" },
      { type: "level", level: 0.5 },
    ]);
    expect(state).toMatchObject({ holding: true, notice: "", segments: ["Salut", undefined, "Bonjour"], levels: [0.5] });
  });

  it("keeps an error against what comes after it", () => {
    const state = fold([
      { type: "start", holding: false },
      { type: "error", message: "Micro débranché" },
      { type: "stopped", silence: false, insert: true },
      { type: "formatting", text: "x" },
      { type: "done", text: "x", formatted: true },
    ]);
    expect(state).toMatchObject({ phase: "error", error: "Micro débranché", insertOnReady: false, text: "" });
  });

  it.each([
    ["", "empty"],
    ["Bonjour.", "ready"],
  ])("ends a dictation of %j as %s", (text, phase) => {
    const state = fold([
      { type: "stopped", silence: true, insert: true },
      { type: "done", text, formatted: false },
    ]);
    expect(state).toMatchObject({ phase, insertOnReady: true, holding: false });
  });
});
