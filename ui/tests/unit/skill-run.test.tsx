import { act, render, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { diffWordsWithSpace } from "diff";
import { cleanOutput, countCorrections, diffPieces, DiffStream, DiffText, type DiffPiece, LongText, useLiveText, useSkillRun, wordChanges } from "../../src/use-skill-run";
import { mockBridge } from "../support/bridge";

describe("cleanOutput", () => {
  it.each([
    ["tags in any case", "<texte>Bonjour</TEXTE>", null, "Bonjour"],
    ["a presentation line with a colon", "\n  Voici le texte corrigé :\n\nMerci pour tout.", null, "Merci pour tout."],
    ["a presentation line without a colon", "Voici ma proposition\nMerci.", null, "Voici ma proposition\nMerci."],
    ["through the last colon of that line", "Voici : Note : merci", null, "merci"],
    ["ci-dessous in capitals", "CI-DESSOUS la version :\nMerci.", null, "Merci."],
    ["a presentation further down is left", "Merci.\nVoici : la suite", null, "Merci.\nVoici : la suite"],
    ["a placeholder line", "Bien à toi,\n[Votre nom]\nPS : merci", null, "Bien à toi,\nPS : merci"],
    ["a placeholder on a line with text", "Cordialement, [Votre nom]", null, "Cordialement, [Votre nom]"],
    ["a bracket whose word goes on", "[tonalité]\nSalut", null, "[tonalité]\nSalut"],
    ["placeholders with spaces and other words", "Salut\n  [ma signature]\t\n[MON poste]", null, "Salut"],
    ["a greeting placeholder", "Bonjour [Prénom],\nMerci.\nMadame [nom],", null, "Bonjour,\nMerci.\nMadame [nom],"],
    ["a greeting placeholder further down", "Objet : rendez-vous\nMadame [nom], merci.", null, "Objet : rendez-vous\nBonjour, merci."],
    ["quotes around the answer", "« Merci »", "Merci", "Merci"],
    ["quotes the selection had too", "« Merci »", "« Merci »", "« Merci »"],
    ["only the outer marks", '"Oui" et "non"', null, 'Oui" et "non'],
    ["mixed marks", "“Merci\"", null, "Merci"],
    ["the selection's outer whitespace", "Salut", "  Bonjour\n", "  Salut\n"],
    ["no selection, no whitespace added", "  Salut  ", "", "Salut"],
  ])("%s", (_, text, selection, cleaned) => {
    expect(cleanOutput(text, selection)).toBe(cleaned);
  });
});

describe("diffPieces", () => {
  it.each([
    [
      "a corrected word",
      "Je suis alé",
      "Je suis allé",
      false,
      [
        { kind: "same", text: "Je suis " },
        { kind: "added", text: "allé", before: "alé" },
      ],
    ],
    ["a stream that has not got that far", "Je suis alé", "Je suis", true, [{ kind: "same", text: "Je suis" }]],
    [
      "the same text once finished",
      "Je suis alé",
      "Je suis",
      false,
      [
        { kind: "same", text: "Je suis" },
        { kind: "removed", text: " alé" },
      ],
    ],
    [
      "an added word and a line break",
      "Merci\nà demain",
      "Merci beaucoup\r\nà demain",
      false,
      [
        { kind: "same", text: "Merci" },
        { kind: "added", text: " beaucoup\r\n", before: "\n" },
        { kind: "same", text: "à demain" },
      ],
    ],
    [
      "punctuation as tokens of its own",
      "ça va?",
      "ça va ?",
      false,
      [
        { kind: "same", text: "ça va" },
        { kind: "added", text: " " },
        { kind: "same", text: "?" },
      ],
    ],
  ])("%s", (_, selection, output, streaming, pieces) => {
    expect(diffPieces(selection, output, streaming)).toEqual(pieces);
  });

  it.each([
    ["corrections on every line", "Je suis alé.\nIl est venut.\nNous somme là.", "Je suis allé.\nIl est venu.\nNous sommes là."],
    ["a line added and one removed", "Bonjour\nMerci\nÀ demain", "Bonjour\nCordialement\nMerci"],
    ["a line cut in two", "Un deux trois quatre", "Un deux\ntrois quatre"],
    ["lines of Windows", "Merci\r\nà toi\r\n", "Merci beaucoup\r\nà toi\r\n"],
  ])("diffs %s line by line as the whole text's word diff would", (_, before, after) => {
    const whole = diffWordsWithSpace(before, after).map(({ value, added, removed }) => ({ value, added, removed }));
    expect(wordChanges(before, after)).toEqual(whole);
  });

  // Unchanged neighbours joined, as one diff of the whole would have them.
  const joined = (pieces: DiffPiece[]) =>
    pieces.reduce<DiffPiece[]>((all, piece) => {
      const last = all.at(-1);
      if (last?.kind === "same" && piece.kind === "same") all[all.length - 1] = { kind: "same", text: last.text + piece.text };
      else all.push(piece);
      return all;
    }, []);

  it.each([
    ["a correction on every line", "Je suis alé.\nIl est venut.\n\nNous somme là.\nMerci.", "Je suis allé.\nIl est venu.\n\nNous sommes là.\nMerci.", ""],
    ["a line added, one removed", "Bonjour\nMerci\nÀ demain\nBises", "Bonjour\nCordialement\nMerci\nBises", ""],
    ["one line only", "Je suis alé au marcher hier", "Je suis allé au marché hier", ""],
    ["a mark of another answer", "Un\nDeux\nTrois", "Un\nDeux\nTrois", "Autre\nchose\nici"],
  ])("goes on from its last mark as the whole diff would: %s", (_, selection, output, earlier) => {
    const written = earlier || output;
    const stream = new DiffStream(selection);
    for (let end = 1; end < written.length; end += 3) stream.step(written.slice(0, end), true, 5);
    stream.step(output, false);
    const whole = diffPieces(selection, output, false);
    expect(joined(stream.pieces())).toEqual(whole);
    expect(stream.corrections()).toBe(countCorrections(whole));
  });

  it("keeps what lies before its mark as it was cut: each step hands on the very same blocks", () => {
    const line = (word: string) => `Je suis ${word} au marché hier matin, il faisait beau et doux.\n`;
    const answer = line("allé").repeat(400);
    const stream = new DiffStream(line("alé").repeat(400));
    const steps: (typeof stream.head.closed)[] = [];
    for (let end = 40; end <= answer.length; end += 40) {
      stream.step(answer.slice(0, end), true, 2048);
      steps.push(stream.head.closed);
      // What follows the head is never more than the last slice.
      expect(answer.length - end < 2048 || stream.fresh.length < 200).toBe(true);
    }
    const last = steps.at(-1)!;
    expect(last.length).toBeGreaterThan(10);
    for (const blocks of steps) blocks.forEach((block, index) => expect(last[index]).toBe(block));
    expect(stream.corrections()).toBe(400);
  });

  it("counts each change once and no blank one", () => {
    const pieces = diffPieces("Je suis alé au marché hier", "Je suis allé au  marché", false);
    expect(pieces.filter((piece) => piece.kind !== "same").map((piece) => piece.text)).toEqual(["allé", "  ", " hier"]);
    expect(countCorrections(pieces)).toBe(2);
  });

  it("marks additions and removals with what they replaced", () => {
    const pieces = [
      { kind: "same", text: "Il est " },
      { kind: "added", text: "allé", before: " alé " },
      { kind: "added", text: " vite" },
      { kind: "removed", text: " loin" },
    ] as const;
    const { container } = render(<DiffText pieces={pieces} streaming />);
    expect([...container.querySelectorAll("mark")].map((mark) => mark.getAttribute("title"))).toEqual([
      "Avant : alé",
      "Ajouté",
    ]);
    expect(container.querySelector("s")?.getAttribute("title")).toBe("Retiré");
    expect(container.querySelector("p")?.lastElementChild?.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("LongText", () => {
  it("keeps the blocks of whole lines already painted as the text grows", () => {
    const line = "Une ligne écrite peu à peu, puis une autre.\n";
    const text = line.repeat(120);
    const { container, rerender } = render(<p>{<LongText pieces={[{ kind: "same", text: text.slice(0, 3000) }]} />}</p>);
    const first = container.querySelector("p > span")!;
    const painted = first.textContent!;
    const changes = new MutationObserver(() => {});
    changes.observe(first, { subtree: true, characterData: true, childList: true });
    rerender(<p>{<LongText pieces={[{ kind: "same", text }]} />}</p>);
    expect(changes.takeRecords()).toEqual([]);
    expect([first.isConnected, first.textContent]).toEqual([true, painted]);
    expect(painted.endsWith("\n") && painted.length < 3000).toBe(true);
    expect(container.textContent).toBe(text);
  });
});

describe("useSkillRun", () => {
  afterEach(() => vi.useRealTimers());

  const request = { skill: "corriger", text: "Je suis alé", consigne: null, history: [] };

  // The hook, and the text it has written so far, as the part of a page that shows it reads it.
  const followed = () => {
    const run = useSkillRun();
    return { ...run, written: useLiveText(run.live) };
  };

  function runs() {
    const bridge = mockBridge();
    const hook = renderHook(followed);
    const calls = () =>
      bridge.calls("run").map(({ id, args }) => ({ id, channel: (args.onEvent as { __sorvelChannel: number }).__sorvelChannel }));
    return { bridge, hook, calls };
  }

  it("streams the raw text, then cleans the finished answer", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { bridge, hook, calls } = runs();
    act(() => hook.result.current.start(request, "  Je suis alé"));
    const [run] = calls();
    act(() => {
      bridge.send(run.channel, 0, { type: "engine", kind: "local" });
      bridge.send(run.channel, 1, { type: "delta", text: "<texte>Je suis " });
      bridge.send(run.channel, 2, { type: "notice", message: "Repli" });
    });
    act(() => vi.advanceTimersToNextFrame());
    expect([hook.result.current.state, hook.result.current.written]).toEqual([{ status: "running" }, "<texte>Je suis "]);
    expect(hook.result.current.engine).toEqual({ kind: "local", notice: "Repli" });
    act(() => bridge.send(run.channel, 3, { type: "delta", text: "allé</texte>" }));
    await act(async () => bridge.reply(run.id, null));
    expect(hook.result.current.state).toEqual({ status: "done", output: "  Je suis allé" });
  });

  it("paints the pieces that came between two frames in one change, and the whole answer at its end", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    const bridge = mockBridge();
    let renders = 0;
    const hook = renderHook(() => {
      renders += 1;
      return followed();
    });
    act(() => hook.result.current.start(request, null));
    const channel = (bridge.calls("run")[0].args.onEvent as { __sorvelChannel: number }).__sorvelChannel;
    const id = bridge.calls("run")[0].id;
    const started = renders;
    // Each piece comes on a turn of its own, as from the native side.
    for (let index = 0; index < 20; index += 1) act(() => bridge.send(channel, index, { type: "delta", text: "ab " }));
    expect(renders).toBe(started);
    act(() => vi.advanceTimersToNextFrame());
    expect(renders).toBe(started + 1);
    expect([hook.result.current.state, hook.result.current.written]).toEqual([{ status: "running" }, "ab ".repeat(20)]);

    // The answer ends before the next frame: nothing of it is left behind, and that frame
    // changes nothing any more.
    act(() => bridge.send(channel, 20, { type: "delta", text: "fin" }));
    await act(async () => bridge.reply(id, null));
    expect(hook.result.current.state).toEqual({ status: "done", output: `${"ab ".repeat(20)}fin` });
    const ended = renders;
    act(() => vi.advanceTimersToNextFrame());
    expect(renders).toBe(ended);
  });

  it("shows the text a moment after its piece came in a window that draws no frames", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    const { bridge, hook, calls } = runs();
    act(() => hook.result.current.start(request, null));
    const [run] = calls();
    act(() => bridge.send(run.channel, 0, { type: "delta", text: "Je suis " }));
    act(() => vi.advanceTimersByTime(199));
    expect([hook.result.current.state, hook.result.current.written]).toEqual([{ status: "running" }, ""]);
    act(() => vi.advanceTimersByTime(1));
    expect([hook.result.current.state, hook.result.current.written]).toEqual([{ status: "running" }, "Je suis "]);
  });

  it("lets only the latest run change the state, even when the older one answers last", async () => {
    const { bridge, hook, calls } = runs();
    act(() => hook.result.current.start(request, null));
    act(() => hook.result.current.start({ ...request, skill: "clarifier" }, null));
    const [first, second] = calls();
    act(() => {
      bridge.send(second.channel, 0, { type: "delta", text: "deuxième" });
      bridge.send(first.channel, 0, { type: "delta", text: "premier" });
      bridge.send(first.channel, 1, { type: "engine", kind: "remote" });
    });
    await act(async () => bridge.reply(second.id, null));
    await act(async () => bridge.fail(first.id, "Trop tard"));
    expect(hook.result.current.state).toEqual({ status: "done", output: "deuxième" });
    expect(hook.result.current.engine.kind).toBeNull();
  });

  it("stays idle after a reset whatever the run still sends", async () => {
    const { bridge, hook, calls } = runs();
    act(() => hook.result.current.start(request, null));
    act(() => hook.result.current.reset());
    const [run] = calls();
    act(() => bridge.send(run.channel, 0, { type: "delta", text: "ignoré" }));
    await act(async () => bridge.reply(run.id, null));
    expect(hook.result.current.state).toEqual({ status: "idle" });
  });

  it("reports a failure with its text and keeps the engine it had", async () => {
    const { bridge, hook, calls } = runs();
    act(() => hook.result.current.start(request, null));
    const [run] = calls();
    act(() => bridge.send(run.channel, 0, { type: "engine", kind: "remote" }));
    await act(async () => bridge.fail(run.id, "Sélectionne d'abord un texte."));
    expect(hook.result.current.state).toEqual({ status: "error", message: "Sélectionne d'abord un texte." });
    expect(hook.result.current.engine.kind).toBe("remote");
  });
});
