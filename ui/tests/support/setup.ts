import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { MockBridge } from "./bridge";

// Pages load their modules on first use, which takes a while on a loaded machine.
configure({ asyncUtilTimeout: 10000 });

const bridge = new MockBridge();
window.__SORVEL__ = bridge as unknown as NonNullable<Window["__SORVEL__"]>;

// jsdom has neither of these; the popup measures its panel with them.
class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= NoResizeObserver as unknown as typeof ResizeObserver;

afterEach(() => {
  cleanup();
  bridge.reset();
});
