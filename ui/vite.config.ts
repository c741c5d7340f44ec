/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vite";

// The icon identifiers are shared with the native icon table; only the ids reach the pages,
// not the keywords the native side matches against.
const iconTable = fileURLToPath(new URL("../config/skill-icons.json", import.meta.url));
const ICON_IDS = "virtual:skill-icon-ids";

function skillIconIds(): Plugin {
  return {
    name: "sorvel-skill-icon-ids",
    resolveId: (id) => (id === ICON_IDS ? "\0" + ICON_IDS : null),
    load(id) {
      if (id !== "\0" + ICON_IDS) return null;
      this.addWatchFile(iconTable);
      const rows = JSON.parse(readFileSync(iconTable, "utf8")) as { id: string }[];
      return `export default ${JSON.stringify(rows.map((row) => row.id))};`;
    },
  };
}

// One script file per page module, named after it, so that each window loads only what it
// shows and a rebuild changes only the files whose module changed.
const CHUNKS: [RegExp, string][] = [
  [/\/src\/(usage|assets)\//, "usage"],
  [/\/src\/skill-icons\.tsx$|skill-icon-ids|\/node_modules\/(@carbon|prop-types|react-is|object-assign)\//, "skill-icons"],
  [/\/src\/(level-meter\.tsx|mic-test\.ts)$/, "level-meter"],
  [/\/src\/use-skill-run\.tsx$|\/node_modules\/diff\//, "use-skill-run"],
  [/\/src\/popup-window\//, "popup-window"],
  [/\/src\/main-window\//, "main-window"],
  // The settings page alone uses the headless switch and what it is built on.
  [/\/src\/settings\/|\/node_modules\/(@base-ui|@floating-ui|use-sync-external-store)\//, "settings"],
  ...["skills", "create-skill", "onboarding", "practice", "shortcut-lesson"].map(
    (name): [RegExp, string] => [new RegExp(`/src/${name}/`), name],
  ),
];

export default defineConfig({
  plugins: [react(), tailwindcss(), skillIconIds()],
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        codeSplitting: {
          // What no group names (React, the bundler's helpers) stays in the entry, which every
          // page loads anyway, instead of forming a shared file of its own.
          includeDependenciesRecursively: false,
          groups: CHUNKS.map(([test, name]) => ({ name, test })),
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/support/setup.ts"],
    restoreMocks: true,
    // The suites share the machine with the native ones under ctest; a slow turn is not a failure.
    testTimeout: 40000,
  },
});
