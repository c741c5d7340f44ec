import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import nativeTable from "../../../config/skill-icons.json";
import { BUILTIN_GLYPHS, DEFAULT_GLYPH, DRAWING_IDS, DuoGlyph, glyphFor, SKILL_ICONS } from "../../src/skill-icons";


const entry = (id: string) => SKILL_ICONS.get(id)!;

describe("the catalogue", () => {
  it("holds exactly the native table's ids, in its order, each with a drawing of its own", () => {
    const ids = nativeTable.map((row) => row.id);
    expect([...SKILL_ICONS.keys()]).toEqual(ids);
    expect([...DRAWING_IDS].sort()).toEqual([...ids].sort());
    expect(new Set([...SKILL_ICONS.values()].map((glyph) => glyph.icon)).size).toBe(ids.length);
    for (const [id, glyph] of SKILL_ICONS) {
      expect(id).toMatch(/^[a-z]+(-[a-z]+)*$/);
      expect(glyph.label.trim()).not.toBe("");
    }
  });

  it.each([
    ["email", "Email", "2"],
    ["reply", "Répondre à un email", "1"],
    ["chat", "Discussion", "2 3"],
    ["document", "Document", "2 3"],
    ["edit", "Réécrire", "1"],
    ["list", "Liste", "1 2"],
    ["check", "Corriger", "1"],
    ["cut", "Raccourcir", "all"],
    ["smile", "Ton aimable", "4"],
    ["translate", "Traduire", "1"],
    ["spellcheck", "Orthographe", "1 3"],
    ["book", "Guide", "1 2 3 4 5 6"],
    ["calculator", "Calcul", "2 3 4 5 6 7 8 9 10 11"],
    ["qr-code", "QR code", "2 3 4 5 6 7 8 9 10 11 12 13 14"],
    ["keyboard", "Saisie", "2 3 4 5 6 7 8 9 10 11 12 13 14"],
    ["bot", "Assistant", "1 2 3"],
    ["ai", "Intelligence artificielle", "1 3 4 5 6"],
    ["trophy", "Réussite", ""],
    ["search", "Recherche", ""],
  ])("%s reads %j with accent %j", (id, label, accent) => {
    expect(entry(id)).toMatchObject({ label, accent });
  });

  // An accent that names a shape the drawing does not have would silently colour nothing.
  it.each([20, 16])("names only shapes that the drawing has at %i px", (size) => {
    const outside: string[] = [];
    for (const [id, glyph] of SKILL_ICONS) {
      const { container, unmount } = render(<DuoGlyph glyph={glyph} size={size} />);
      const svg = container.querySelector("svg")!;
      const shapes = svg.children.length;
      const positions = glyph.accent === "all" || glyph.accent === "" ? [] : glyph.accent.split(" ").map(Number);
      if (positions.some((position) => !(position >= 1 && position <= shapes))) outside.push(`${id} (${shapes})`);
      unmount();
    }
    expect(outside).toEqual([]);
  });

  it("draws the 16 px design at exactly 16 px", () => {
    const view = (size: number) => {
      const { container, unmount } = render(<DuoGlyph glyph={entry("search")} size={size} />);
      const box = container.querySelector("svg")!.getAttribute("viewBox");
      unmount();
      return box;
    };
    expect([view(16), view(18), view(20)]).toEqual(["0 0 16 16", "0 0 32 32", "0 0 32 32"]);
  });

  it("draws a glyph hidden from assistive technology, with its accent and no title", () => {
    const { container } = render(<DuoGlyph glyph={entry("calculator")} size={18} className="ml-1" />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("data-accent")).toBe("2 3 4 5 6 7 8 9 10 11");
    expect(svg.getAttribute("class")).toBe("icone-duo shrink-0 ml-1");
    expect([svg.getAttribute("width"), svg.getAttribute("height")]).toEqual(["18", "18"]);
    expect(svg.querySelector("title")).toBeNull();
  });
});

describe("glyphFor", () => {
  const drawing = (id: string) => ({ icon: entry(id).icon, accent: entry(id).accent });

  it.each([
    ["nothing (a free request)", null, drawing("chat")],
    ["a built-in skill id", "raccourcir", drawing("cut")],
    ["a catalogue id given as text", "calculator", DEFAULT_GLYPH],
    ["a built-in skill without an icon", { id: "resumer", icon: null }, drawing("document")],
    ["a built-in skill with a catalogue icon", { id: "resumer", icon: "rocket" }, drawing("rocket")],
    ["a user skill with an unknown icon", { id: "ma-skill", icon: "licorne" }, DEFAULT_GLYPH],
    ["a user skill with an empty icon", { id: "ma-skill", icon: "" }, DEFAULT_GLYPH],
    ["a draft", { id: "", icon: "euro" }, drawing("euro")],
  ])("of %s", (_, subject, glyph) => {
    expect(glyphFor(subject)).toEqual(glyph);
  });

  it("gives the built-in skills the glyphs of their catalogue entries", () => {
    expect(Object.fromEntries(Object.entries(BUILTIN_GLYPHS).map(([id, glyph]) => [id, glyph.accent]))).toEqual({
      corriger: "1",
      clarifier: "1",
      diplomate: "4",
      raccourcir: "all",
      repondre: "1",
      resumer: "2 3",
      "notes-email": "1 2",
      commenter: "2 3",
    });
    expect(DEFAULT_GLYPH).toEqual(drawing("chat"));
  });
});
