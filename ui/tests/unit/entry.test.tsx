import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { mockBridge } from "../support/bridge";

describe("the page entry", () => {
  it.each([
    ["popup", true],
    ["main", false],
    ["Popup", false],
  ])("in a window labelled %j mounts the popup page: %s", async (label, popup) => {
    vi.resetModules();
    const bridge = mockBridge();
    bridge.label = label;
    document.body.innerHTML = '<div id="root"></div>';
    await act(async () => {
      await import("../../src/index");
    });
    // The popup page brings the whole icon set: its first load takes a moment.
    await vi.waitFor(() => expect(bridge.posted.length).toBeGreaterThan(0), { timeout: 15000 });
    const asked = bridge.posted.map((call) => call.cmd);
    expect(asked).toContain("get_settings");
    expect(asked.includes("bar_glass")).toBe(popup);
    // Until the page answers, nothing shows: the main window stays empty, the popup's bar waits
    // unseen.
    const root = document.getElementById("root")!;
    if (popup) expect(root.querySelector(".cadre.invisible")).not.toBeNull();
    else expect(root.innerHTML).toBe("");
  }, 30000);
});
