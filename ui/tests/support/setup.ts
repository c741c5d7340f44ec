import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { MockBridge } from "./bridge";

// Pages load their modules on first use: on a loaded machine the first import of a page chunk
// has taken over 10 s. The bound only catches a page that never shows; it stays under the
// test time-out so that the failure names what was awaited.
configure({ asyncUtilTimeout: 25000 });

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
