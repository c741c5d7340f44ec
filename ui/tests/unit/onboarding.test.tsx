import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import Onboarding from "../../src/onboarding/onboarding";
import { mockBridge } from "../support/bridge";
import { flush } from "../support/main-window";
import { makeSettings } from "../support/settings";


function nativeSide() {
  return mockBridge()
    .on("engine_status", () => ({ state: "ready" }))
    .on("engine_placement", () => ({ kind: "local", reason: "" }))
    .on("list_microphones", () => [{ id: "usb", name: "Micro USB" }])
    .on("start_mic_test", () => null)
    .on("stop_mic_test", () => null)
    .on("set_microphone", () => null);
}

function steps() {
  const items = within(screen.getByRole("list", { name: "Étapes" })).getAllByRole("listitem");
  return items.map((item) => ({
    label: item.textContent,
    current: item.getAttribute("aria-current") === "step",
    bar: (item.firstElementChild as HTMLElement).className.includes("bg-bleu") ? "bleu" : "filet",
  }));
}

describe("Onboarding", () => {
  it("labels the steps, the current one marked, and moves on with Suivant", async () => {
    nativeSide();
    render(<Onboarding settings={makeSettings()} onDone={() => {}} />);
    await flush();
    expect(steps()).toEqual([
      { label: "1 · Écrire", current: true, bar: "bleu" },
      { label: "2 · Dicter", current: false, bar: "filet" },
    ]);
    expect(screen.getByRole("heading", { name: "Ton raccourci pour écrire" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Suivant" }));
    await flush();
    expect(steps()).toEqual([
      { label: "✓ Écrire", current: false, bar: "bleu" },
      { label: "2 · Dicter", current: true, bar: "bleu" },
    ]);
    expect(screen.getByRole("heading", { name: "Ton raccourci pour dicter" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Terminer" })).toBeTruthy();
    // The dictation lesson tests the microphone as soon as it is shown, in a fresh notepad.
    expect(mockBridge().calls("start_mic_test")).toHaveLength(1);
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("");
  });

  it("finishes at once with Passer on the first step, never showing the dictation", async () => {
    const bridge = nativeSide().on("set_onboarded", () => null);
    const onDone = vi.fn();
    render(<Onboarding settings={makeSettings()} onDone={onDone} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Passer" }));
    expect(onDone).not.toHaveBeenCalled();
    await flush();
    expect(bridge.calls("set_onboarded")).toHaveLength(1);
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Ton raccourci pour dicter")).toBeNull();
    expect(bridge.calls("start_mic_test")).toHaveLength(0);
  });

  it("keeps its step when a lesson reloads the settings", async () => {
    nativeSide();
    const { rerender } = render(<Onboarding settings={makeSettings()} onDone={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Suivant" }));
    rerender(<Onboarding settings={makeSettings({ microphone: "usb" })} onDone={() => {}} />);
    await flush();
    expect(steps()[1].current).toBe(true);
  });

  it("stays on its step when the end cannot be saved, says why, and can be pressed again", async () => {
    let refuse = true;
    const bridge = nativeSide().on("set_onboarded", () => {
      if (refuse) throw "Réglages impossibles à enregistrer";
      return null;
    });
    const onDone = vi.fn();
    render(<Onboarding settings={makeSettings()} onDone={onDone} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Suivant" }));
    fireEvent.click(screen.getByRole("button", { name: "Terminer" }));
    await flush();
    expect(onDone).not.toHaveBeenCalled();
    expect(steps()[1].current).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe("Réglages impossibles à enregistrer");

    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Terminer" }));
    await flush();
    expect(bridge.calls("set_onboarded")).toHaveLength(2);
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
