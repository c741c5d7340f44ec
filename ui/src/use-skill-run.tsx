import { memo, useCallback, useEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import { diffArrays, diffWordsWithSpace } from "diff";
import { run, type RunRequest } from "./usage";

export type RunState =
  | { status: "idle" }
  | { status: "running" }
  | { status: "done"; output: string }
  | { status: "error"; message: string };

export type RunEngine = { kind: "local" | "remote" | null; notice: string };

const IDLE: RunState = { status: "idle" };
const RUNNING: RunState = { status: "running" };
// The longest a streamed piece waits for a frame before it is shown anyway.
const UNPAINTED_MS = 200;
const NO_ENGINE: RunEngine = { kind: null, notice: "" };

/**
 * The text a run has written so far. It changes every frame while the run streams, so it is
 * kept apart from the run's state: only the part of the page that shows it renders again for
 * each change (`useLiveText`), not the whole page that holds the run.
 */
export type LiveText = { read(): string; subscribe(onChange: () => void): () => void };

function liveText(): LiveText & { write(text: string): void } {
  let text = "";
  const listeners = new Set<() => void>();
  return {
    read: () => text,
    subscribe(onChange) {
      listeners.add(onChange);
      return () => listeners.delete(onChange);
    },
    write(next) {
      if (next === text) return;
      text = next;
      for (const listener of [...listeners]) listener();
    },
  };
}

export function useLiveText(live: LiveText): string {
  return useSyncExternalStore(live.subscribe, live.read);
}

/**
 * Starts skill runs and follows the current one. The native side cannot stop a run, so a run
 * that was reset or overtaken by a newer one keeps sending: its generation tells it apart.
 */
export function useSkillRun() {
  const [state, setState] = useState<RunState>(IDLE);
  const [engine, setEngine] = useState<RunEngine>(NO_ENGINE);
  const [live] = useState(liveText);
  const generation = useRef(0);

  const start = useCallback((request: RunRequest, replaced: string | null) => {
    const own = ++generation.current;
    let text = "";
    let over = false;
    let frame = 0;
    let late = 0;
    const current = () => own === generation.current && !over;
    // A model sends pieces of a few characters, often several between two frames: the text
    // shows once a frame, however many pieces came meanwhile. A window that draws no frames
    // (hidden, or not composited yet) still gets the text a few times a second.
    const cancel = () => {
      cancelAnimationFrame(frame);
      clearTimeout(late);
      frame = late = 0;
    };
    const paint = () => {
      cancel();
      if (current()) live.write(text);
    };
    const settle = (next: RunState) => {
      over = true;
      cancel();
      setState(next);
    };
    live.write("");
    setState(RUNNING);
    setEngine(NO_ENGINE);
    run(request, {
      onDelta(piece) {
        if (!current()) return;
        text += piece;
        if (frame !== 0) return;
        frame = requestAnimationFrame(paint);
        late = window.setTimeout(paint, UNPAINTED_MS);
      },
      onEngine(kind) {
        if (current()) setEngine((was) => ({ ...was, kind }));
      },
      onNotice(message) {
        if (current()) setEngine((was) => ({ ...was, notice: message }));
      },
    }).then(
      () => {
        if (current()) settle({ status: "done", output: cleanOutput(text, replaced) });
      },
      (error) => {
        if (current()) settle({ status: "error", message: String(error) });
      },
    );
  }, [live]);

  const reset = useCallback(() => {
    generation.current += 1;
    live.write("");
    setState(IDLE);
    setEngine(NO_ENGINE);
  }, [live]);

  return { state, engine, live, start, reset };
}

const OPENING_QUOTES = ["«", '"', "“"];
const CLOSING_QUOTES = ["»", '"', "”"];

function quoted(text: string): boolean {
  return text.length >= 2 && OPENING_QUOTES.includes(text[0]) && CLOSING_QUOTES.includes(text[text.length - 1]);
}

const PLACEHOLDER_LINE = /^[ \t]*\[(?:votre|vos|ton|ta|mon|ma)(?![A-Za-z0-9_])[^\]\r\n]*\][ \t]*(?:\r?\n|$)/gimu;
const GREETING_PLACEHOLDER = /^(?:bonjour|madame|monsieur)[ \t]+\[(?:prénom|nom)\],/imu;

/**
 * Tidies a finished answer: models wrap it in tags, announce it, leave placeholders and quote
 * it. The answer then takes the outer whitespace of the selection it replaces, so a pasted
 * paragraph keeps its place in the document.
 */
export function cleanOutput(raw: string, selection: string | null): string {
  let text = raw.replace(/<\/?texte>/gi, "");

  const lead = /^\s*/.exec(text)![0].length;
  if (/^(?:voici|ci-dessous)/i.test(text.slice(lead))) {
    const lineEnd = text.indexOf("\n", lead);
    const line = text.slice(lead, lineEnd === -1 ? undefined : lineEnd);
    const colon = line.lastIndexOf(":");
    if (colon !== -1) text = text.slice(lead + colon + 1).replace(/^\s+/, "");
  }

  text = text.replace(PLACEHOLDER_LINE, "");
  text = text.replace(GREETING_PLACEHOLDER, "Bonjour,");
  text = text.trim();

  if (quoted(text) && !(selection && quoted(selection.trim()))) text = text.slice(1, -1).trim();

  if (!selection) return text;
  if (selection.trim() === "") return selection + text;
  const before = /^\s*/.exec(selection)![0];
  const after = /\s*$/.exec(selection)![0];
  return before + text + after;
}

const NO_PIECES: readonly DiffPiece[] = [];

/** How much of the answer a piece holds: a removal holds none of it. */
const writtenLength = (piece: DiffPiece) => (piece.kind === "removed" ? 0 : piece.text.length);

export type DiffPiece =
  | { kind: "same"; text: string }
  | { kind: "removed"; text: string }
  | { kind: "added"; text: string; before?: string };

/**
 * The start of `selection` that an answer of `written` characters can have reached: its own
 * length, a margin for what a rewrite adds, to the end of a word. The rest is not written yet,
 * and diffing it too would cost as much as the removals it makes, growing with the selection.
 */
function reachable(selection: string, written: number): string {
  const cut = written + 200 + Math.ceil(written / 20);
  if (cut >= selection.length) return selection;
  const end = selection.slice(cut).search(/\s/);
  return end === -1 ? selection : selection.slice(0, cut + end);
}

type Change = { value: string; added: boolean; removed: boolean };

/**
 * The word diff of two texts, line by line first: the lines that stand unchanged in both are
 * kept whole, and only the lines that changed are diffed word by word. A word diff costs its
 * length times its changes, so that a long text with corrections everywhere is diffed in a
 * fraction of what its words at once would cost; consecutive changes of one kind are joined.
 */
export function wordChanges(before: string, after: string): Change[] {
  return lineChanges(before, after).changes;
}

/**
 * `wordChanges`, and where in both texts the last unchanged stretch ends, when something follows
 * it in `after`: a line both share, or words both share within lines that changed. The diff of
 * what precedes it no longer depends on what comes after.
 */
function lineChanges(before: string, after: string): { changes: Change[]; shared: [number, number] | null } {
  const lines = (text: string) => text.split(/(?<=\n)/);
  const blocks = diffArrays(lines(before), lines(after));
  const changes: Change[] = [];
  let inBefore = 0;
  let inAfter = 0;
  let shared: [number, number] | null = null;
  // Words both share within changed lines hold a diff in place only with a word among them:
  // a lone space or line break is shared by nearly any two texts.
  const push = (change: Change, anchors: boolean) => {
    const last = changes[changes.length - 1];
    if (last && last.added === change.added && last.removed === change.removed) last.value += change.value;
    else if (change.value !== "") changes.push({ value: change.value, added: change.added, removed: change.removed });
    if (!change.added) inBefore += change.value.length;
    if (!change.removed) inAfter += change.value.length;
    if (!change.added && !change.removed && anchors && inAfter < after.length) shared = [inBefore, inAfter];
  };
  for (let index = 0; index < blocks.length; index += 1) {
    const block = blocks[index];
    const next = blocks[index + 1];
    const value = block.value.join("");
    if (block.removed && next?.added) {
      for (const change of diffWordsWithSpace(value, next.value.join(""))) push(change, /\S/.test(change.value));
      index += 1;
    } else push({ value, added: block.added, removed: block.removed }, value !== "");
  }
  return { changes, shared };
}

function piecesOf(changes: readonly Change[]): DiffPiece[] {
  const pieces: DiffPiece[] = [];
  for (let index = 0; index < changes.length; index += 1) {
    const change = changes[index];
    const next = changes[index + 1];
    if (change.removed && next?.added) {
      pieces.push({ kind: "added", text: next.value, before: change.value });
      index += 1;
    } else if (change.removed) pieces.push({ kind: "removed", text: change.value });
    else if (change.added) pieces.push({ kind: "added", text: change.value });
    else pieces.push({ kind: "same", text: change.value });
  }
  return pieces;
}

/** `lineChanges`; while the answer is `open`, its unwritten end is no removal. */
function openChanges(before: string, after: string, open: boolean) {
  const found = lineChanges(open ? reachable(before, after.length) : before, after);
  if (open) while (found.changes.length > 0 && found.changes[found.changes.length - 1].removed) found.changes.pop();
  return found;
}

/** The word diff of the output against the selection; while streaming, the unwritten end is no removal. */
export function diffPieces(selection: string, output: string, streaming: boolean): DiffPiece[] {
  return piecesOf(openChanges(selection.trim(), output.trim(), streaming).changes);
}

/**
 * The word diff of a growing answer against its selection, a step at a time. Each step diffs
 * only what follows the mark, the end of the last stretch both texts shared: the diff before it
 * no longer depends on what the answer writes next, so its pieces are cut in blocks once
 * (`head`) and kept as they are. A step costs what was written since the mark, never the
 * whole answer. `head` and `fresh` are replaced at each step, never changed in place.
 */
export class DiffStream {
  readonly selection: string;
  private readonly whole: string;
  // The trimmed selection and answer before the mark.
  private before = "";
  private after = "";
  private settledCorrections = 0;
  /** The pieces before the mark, in blocks. */
  head: Cuts = NO_CUTS;
  /** The pieces the last step found after the mark. */
  fresh: readonly DiffPiece[] = NO_PIECES;
  /** How far into the answer the pieces go. */
  covered = 0;

  constructor(selection: string) {
    this.selection = selection;
    this.whole = selection.trim();
  }

  /**
   * Diffs the answer from the mark on, at most about `limit` characters of it; an answer that
   * does not go on from the mark is diffed from its start. While `streaming`, and past a
   * limit, the unwritten end is no removal. Tells whether the step stopped short of the end,
   * and whether the mark moved.
   */
  step(output: string, streaming: boolean, limit = Infinity): { cut: boolean; moved: boolean } {
    const written = output.trim();
    if (!written.startsWith(this.after)) this.restart();
    let after = written.slice(this.after.length);
    // Cut after a whole word: the next word is the first the next step takes.
    const end = after.length > limit ? after.slice(limit).search(/\s/) : -1;
    const cut = end !== -1;
    if (cut) after = after.slice(0, limit + end);
    const { changes, shared } = openChanges(this.whole.slice(this.before.length), after, streaming || cut);
    const fresh = piecesOf(changes);
    this.covered = output.length - output.trimStart().length + this.after.length + after.length;
    if (shared === null) {
      this.fresh = fresh;
      return { cut, moved: false };
    }

    // The shared stretch ends inside an unchanged piece: what lies before goes to the head.
    let inAfter = 0;
    let index = 0;
    for (; index < fresh.length; index += 1) {
      const length = writtenLength(fresh[index]);
      if (inAfter + length >= shared[1] && fresh[index].kind === "same") break;
      inAfter += length;
    }
    const split = fresh[index].text;
    const settled = [...fresh.slice(0, index), { kind: "same", text: split.slice(0, shared[1] - inAfter) } as const];
    const left = split.slice(shared[1] - inAfter);
    this.fresh = left === "" ? fresh.slice(index + 1) : [{ kind: "same", text: left }, ...fresh.slice(index + 1)];
    this.head = cutOn(this.head, settled);
    this.settledCorrections += countCorrections(settled);
    this.before = this.whole.slice(0, this.before.length + shared[0]);
    this.after = written.slice(0, this.after.length + shared[1]);
    return { cut, moved: true };
  }

  /** The corrections in the pieces so far. */
  corrections(): number {
    return this.settledCorrections + countCorrections(this.fresh);
  }

  pieces(): DiffPiece[] {
    return [...this.head.closed.flatMap((block) => block.pieces), ...this.head.open, ...this.fresh];
  }

  private restart() {
    this.before = this.after = "";
    this.settledCorrections = 0;
    this.head = NO_CUTS;
    this.fresh = NO_PIECES;
  }
}

// While an answer streams, its word diff goes on at most this often, and never more than a
// fifth of the time; a diff behind the text after a burst goes on a slice at a time, at most
// one a frame, with the same share. Once the answer is written, what is left is diffed this
// many slices a frame.
const DIFF_GAP_MS = 250;
const DIFF_SHARE = 5;
const FRAME_MS = 16;
const FINISHING_SLICES = 4;
// A step takes at most about this many characters of the answer: its cost, which grows with
// its length times its changes, stays that of a slice however long the answer.
const SLICE_CHARS = 2048;

/**
 * The diff shown: the head's blocks, the pieces after them, and the text written after the
 * diff as `tail`. `done`: the diff covers the whole answer, which is written; `corrections` is
 * then its count.
 */
export type StreamDiff = { head: Cuts; fresh: readonly DiffPiece[]; tail: string; done: boolean; corrections: number };
type KeptDiff = { diff: DiffStream; output: string; behind: boolean; at: number; wait: number };

/**
 * The word diff shown for `output`: while it streams, the last step's, at a bounded rate, and
 * the text written after it as `tail`; then the diff of the whole answer. A diff left behind by
 * a burst of text goes on by itself, a slice a frame, and a few a frame once the answer is
 * written, so that the page answers all along.
 */
export function useWordDiff(selection: string | null, output: string, streaming: boolean): StreamDiff | null {
  const kept = useRef<KeptDiff | null>(null);
  const [turn, nextTurn] = useReducer((count: number) => count + 1, 0);
  const diff = useMemo((): StreamDiff | null => {
    if (selection === null || output === "") return null;
    const last = kept.current?.diff.selection === selection ? kept.current : null;
    const stream = last?.diff ?? new DiffStream(selection);
    const shown = (done: boolean): StreamDiff => ({
      head: stream.head,
      fresh: stream.fresh,
      tail: done ? "" : output.slice(stream.covered),
      done,
      corrections: done ? stream.corrections() : 0,
    });
    const now = performance.now();
    if (!streaming) {
      for (let slices = 1; ; slices += 1) {
        const { cut, moved } = stream.step(output, false, SLICE_CHARS);
        // Nothing shared to go on from within a slice: the rest is diffed at once.
        if (cut && !moved) stream.step(output, false);
        if (!cut || !moved) return shown(true);
        if (slices === FINISHING_SLICES) {
          kept.current = { diff: stream, output, behind: true, at: now, wait: 0 };
          return shown(false);
        }
      }
    }
    const fresh = last !== null && output.startsWith(last.output) && now - last.at < last.wait;
    if (!fresh) {
      const { cut } = stream.step(output, true, SLICE_CHARS);
      const cost = performance.now() - now;
      const wait = Math.max(cut ? FRAME_MS : DIFF_GAP_MS, cost * DIFF_SHARE);
      kept.current = { diff: stream, output: output.slice(0, stream.covered), behind: cut, at: now, wait };
    }
    return shown(false);
  }, [selection, output, streaming, turn]);

  // `turn` asks for the next slices of a diff behind its text.
  const behind = diff !== null && !diff.done && kept.current?.behind === true;
  useEffect(() => {
    if (!behind) return;
    const { at, wait } = kept.current!;
    const timer = window.setTimeout(nextTurn, Math.max(FRAME_MS, at + wait - performance.now()));
    return () => clearTimeout(timer);
  }, [behind, diff]);
  return diff;
}

export function countCorrections(pieces: readonly DiffPiece[]): number {
  return pieces.filter((piece) => piece.kind !== "same" && piece.text.trim() !== "").length;
}

export function StreamCaret() {
  return (
    <span
      aria-hidden="true"
      className="anim-curseur ml-0.5 inline-block h-4 w-1.5 rounded-[1px] bg-bleu/70 align-middle"
    />
  );
}

// A streamed text in pieces of this many characters: those already full stay as they were
// painted, only the last one changes as the text grows.
const SETTLED_CHARS = 1024;

const Settled = memo(function Settled({ text }: { text: string }) {
  return <>{text}</>;
});

/** A growing text, painted so that only its end changes. */
export function StreamedText({ text }: { text: string }) {
  const parts = [];
  for (let at = 0; at < text.length; at += SETTLED_CHARS) parts.push(text.slice(at, at + SETTLED_CHARS));
  return (
    <>
      {parts.map((part, index) => (
        <Settled key={index} text={part} />
      ))}
    </>
  );
}

// A long text is painted in blocks of whole lines, of about this many characters: a block
// already painted is neither rendered nor laid out again as the text grows, only the lines
// after the last block change, which cost what a block holds. The blocks are plain block
// boxes: containing their paint would give each its own layer, a cost that grows with them.
const BLOCK_CHARS = 256;

// `from`: where in the text the block starts.
type Block = { pieces: DiffPiece[]; closed: boolean; from: number };

/**
 * A text cut in blocks so far: the blocks closed, the pieces of the open one, how many
 * characters of the text come before the open one and before the end.
 */
export type Cuts = { closed: readonly Block[]; open: DiffPiece[]; opensAt: number; at: number };
const NO_CUTS: Cuts = { closed: [], open: [], opensAt: 0, at: 0 };

/**
 * `cuts` going on with `pieces`. A block closes at the first line end of unchanged text past
 * each multiple of `BLOCK_CHARS` of the text: where a text is cut does not depend on how it
 * came in pieces, so that text shown plain and the same text diffed later are cut alike.
 */
function cutOn(cuts: Cuts, pieces: readonly DiffPiece[]): Cuts {
  const closed = [...cuts.closed];
  let open = [...cuts.open];
  let { opensAt, at } = cuts;
  for (const piece of pieces) {
    const length = writtenLength(piece);
    const until = (Math.floor(opensAt / BLOCK_CHARS) + 1) * BLOCK_CHARS;
    if (piece.kind !== "same" || at + length < until) {
      open.push(piece);
      at += length;
      continue;
    }
    let text = piece.text;
    for (let cut = text.indexOf("\n", Math.max(0, until - at - 1)); cut !== -1; ) {
      open.push({ kind: "same", text: text.slice(0, cut + 1) });
      closed.push({ pieces: open, closed: true, from: opensAt });
      open = [];
      at += cut + 1;
      opensAt = at;
      text = text.slice(cut + 1);
      cut = text.indexOf("\n", BLOCK_CHARS - (at % BLOCK_CHARS) - 1);
    }
    if (text !== "") open.push({ kind: "same", text });
    at += text.length;
  }
  return { closed, open, opensAt, at };
}

function PieceSpans({ pieces }: { pieces: readonly DiffPiece[] }) {
  return pieces.map((piece, index) => {
    if (piece.kind === "added")
      return (
        <mark
          key={index}
          className="bg-transparent font-semibold text-bleu"
          title={piece.before !== undefined ? `Avant : ${piece.before.trim()}` : "Ajouté"}
        >
          {piece.text}
        </mark>
      );
    if (piece.kind === "removed")
      return (
        <s key={index} className="text-gris-clair decoration-gris-clair" title="Retiré">
          {piece.text}
        </s>
      );
    return <StreamedText key={index} text={piece.text} />;
  });
}

const samePiece = (piece: DiffPiece, that: DiffPiece) =>
  piece === that ||
  (piece.kind === that.kind &&
    piece.text === that.text &&
    (piece.kind !== "added" || piece.before === (that as typeof piece).before));

const samePieces = (one: readonly DiffPiece[], other: readonly DiffPiece[]) =>
  one === other || (one.length === other.length && one.every((piece, index) => samePiece(piece, other[index])));

const BlockSpans = memo(
  function BlockSpans({ block }: { block: Block }) {
    const spans = <PieceSpans pieces={block.pieces} />;
    return block.closed ? <span className="block">{spans}</span> : spans;
  },
  // Between two diffs a streamed text's blocks are the very same: they compare at once.
  (was, now) => was.block === now.block || (was.block.closed === now.block.closed && samePieces(was.block.pieces, now.block.pieces)),
);

const BlockList = memo(function BlockList({ blocks }: { blocks: readonly Block[] }) {
  return blocks.map((block, index) => <BlockSpans key={index} block={block} />);
});

const blocksOf = (cuts: Cuts): readonly Block[] =>
  cuts.open.length > 0 ? [...cuts.closed, { pieces: cuts.open, closed: false, from: cuts.opensAt }] : cuts.closed;

/**
 * A text in blocks: `head`, already cut, then `pieces` and `tail`, the text written after
 * them, painted so that only its end changes as it grows. The head's blocks are the very same
 * objects from one diff to the next and are skipped at once, however many there are; while
 * the rest only grows, the blocks it closed are kept and only its end is cut again.
 */
export function LongText({
  head = NO_CUTS,
  pieces = NO_PIECES,
  tail = "",
}: {
  head?: Cuts;
  pieces?: readonly DiffPiece[];
  tail?: string;
}) {
  const kept = useRef<{ head: Cuts; pieces: readonly DiffPiece[]; tail: string; cuts: Cuts } | null>(null);
  const last = kept.current;
  let cuts: Cuts;
  // The tail's closed blocks begin after all the pieces: unchanged while it only grows.
  const closedTail = last !== null && last.head === head && last.pieces === pieces ? last.cuts.opensAt - head.at - length(pieces) : 0;
  if (closedTail > 0 && tail.startsWith(last!.tail.slice(0, closedTail))) {
    const { closed, opensAt } = last!.cuts;
    cuts = cutOn({ closed, open: [], opensAt, at: opensAt }, [{ kind: "same", text: tail.slice(closedTail) }]);
  } else {
    const rest = tail === "" ? pieces : [...pieces, { kind: "same", text: tail } as const];
    cuts = cutOn({ ...head, closed: [] }, rest);
  }
  kept.current = { head, pieces, tail, cuts };
  return (
    <>
      <BlockList blocks={head.closed} />
      {blocksOf(cuts).map((block) => (
        <BlockSpans key={block.from} block={block} />
      ))}
    </>
  );
}

function length(pieces: readonly DiffPiece[]): number {
  return pieces.reduce((sum, piece) => sum + writtenLength(piece), 0);
}

export function DiffText({
  head,
  pieces,
  streaming,
  tail = "",
  className = "",
}: {
  head?: Cuts;
  pieces: readonly DiffPiece[];
  streaming: boolean;
  // Text written after the diff was computed, shown as it came.
  tail?: string;
  className?: string;
}) {
  return (
    <p className={`whitespace-pre-wrap leading-relaxed ${className}`}>
      <LongText head={head} pieces={pieces} tail={tail} />
      {streaming && <StreamCaret />}
    </p>
  );
}
