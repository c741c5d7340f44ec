import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { mockBridge } from "../support/bridge";

describe("the page entry", () => {
  it.each([
    ["popup", "bar_glass"],
    ["main", "get_settings"],
    ["Popup", "get_settings"],
  ])("in a window labelled %j mounts the page that asks %s", async (label, firstCall) => {
    vi.resetModules();
    const bridge = mockBridge();
    bridge.label = label;
    document.body.innerHTML = '<div id="root"></div>';
    await act(async () => {
      await import("../../src/index");
    });
    // The popup page brings the whole icon set: its first load takes a moment.
    await vi.waitFor(() => expect(bridge.posted.length).toBeGreaterThan(0), { timeout: 15000 });
    expect(bridge.posted[0].cmd).toBe(firstCall);
    // Until the page answers, the window stays empty.
    expect(document.getElementById("root")!.innerHTML).toBe("");
  }, 30000);
});
