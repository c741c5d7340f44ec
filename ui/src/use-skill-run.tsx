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

/**
 * Where a diff can go on from: just after a stretch both texts share, and `pieces` is the diff of
 * what comes before. A text that only grows keeps what was diffed up to there, and only the rest
 * is diffed again.
 */
export type DiffMark = { before: string; after: string; pieces: DiffPiece[] };
const FROM_START: DiffMark = { before: "", after: "", pieces: [] };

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

/**
 * The output as a word diff against the selection, and the mark the next diff of a longer
 * output can go on from; while streaming, the unwritten end is no removal. A mark whose texts
 * no longer start the selection and output is not used. With `limit`, at most about that many
 * characters of the output past the mark are diffed, the rest taken as not written yet:
 * `covered` tells how far into `output` the pieces go.
 */
export function diffSince(
  selection: string,
  output: string,
  streaming: boolean,
  from: DiffMark = FROM_START,
  limit = Infinity,
): { pieces: DiffPiece[]; mark: DiffMark; covered: number; cut: boolean } {
  const whole = selection.trim();
  const written = output.trim();
  const start = whole.startsWith(from.before) && written.startsWith(from.after) ? from : FROM_START;
  let after = written.slice(start.after.length);
  // Cut after a whole word: the next word is the first the next diff takes.
  const end = after.length > limit ? after.slice(limit).search(/\s/) : -1;
  const cut = end !== -1;
  if (cut) after = after.slice(0, limit + end);
  const open = streaming || cut;
  const rest = whole.slice(start.before.length);
  const before = open ? reachable(rest, after.length) : rest;
  const { changes, shared } = lineChanges(before, after);
  if (open) while (changes.length > 0 && changes[changes.length - 1].removed) changes.pop();
  const pieces = start.pieces.concat(piecesOf(changes));
  const covered = output.length - output.trimStart().length + start.after.length + after.length;
  if (shared === null) return { pieces, mark: start, covered, cut };

  // The shared stretch ends inside an unchanged piece: the mark keeps that piece up to there.
  const target = start.after.length + shared[1];
  let inAfter = start.after.length;
  let index = start.pieces.length;
  for (; index < pieces.length; index += 1) {
    const length = pieces[index].kind === "removed" ? 0 : pieces[index].text.length;
    if (inAfter + length >= target && pieces[index].kind === "same") break;
    inAfter += length;
  }
  const head: DiffPiece = { kind: "same", text: pieces[index].text.slice(0, target - inAfter) };
  const mark = {
    before: whole.slice(0, start.before.length + shared[0]),
    after: written.slice(0, target),
    pieces: [...pieces.slice(0, index), head],
  };
  return { pieces, mark, covered, cut };
}

export function diffPieces(selection: string, output: string, streaming: boolean): DiffPiece[] {
  return diffSince(selection, output, streaming).pieces;
}

// While an answer streams, its word diff is computed again at most this often, and never
// more than a fifth of the time; a diff behind the text after a burst goes on a slice at a time,
// at most one a frame, with the same share. Once the answer is written, what is left is diffed
// this many slices a frame.
const DIFF_GAP_MS = 250;
const DIFF_SHARE = 5;
const FRAME_MS = 16;
const FINISHING_SLICES = 4;
// A diff takes at most about this many characters of the answer at once: its cost, which grows
// with its length times its changes, stays that of a slice however long the answer.
const SLICE_CHARS = 2048;

// `done`: the diff covers the whole answer, which is written.
type StreamDiff = { pieces: DiffPiece[]; tail: string; done: boolean };
type KeptDiff = {
  selection: string;
  output: string;
  pieces: DiffPiece[];
  mark: DiffMark;
  covered: number;
  behind: boolean;
  at: number;
  wait: number;
};

/**
 * The word diff shown for `output`: while it streams, the last diff computed, at a bounded
 * rate, and the text written after it as `tail`; then the diff of the whole answer. Each diff
 * goes on from where the last one's text stopped changing and takes a slice at most, so that
 * its cost follows what was written since and never the whole answer; a diff left behind by a
 * burst of text goes on by itself, a few slices a frame, and the page answers all along.
 */
export function useWordDiff(selection: string | null, output: string, streaming: boolean): StreamDiff | null {
  const kept = useRef<KeptDiff | null>(null);
  const [turn, nextTurn] = useReducer((count: number) => count + 1, 0);
  const diff = useMemo((): StreamDiff | null => {
    if (selection === null || output === "") return null;
    const last = kept.current?.selection === selection ? kept.current : null;
    const now = performance.now();
    if (!streaming) {
      let mark = last?.mark ?? FROM_START;
      for (let slices = 1; ; slices += 1) {
        const slice = diffSince(selection, output, false, mark, SLICE_CHARS);
        // Nothing shared to go on from within a slice: the rest is diffed at once.
        if (slice.cut && slice.mark === mark) return { pieces: diffSince(selection, output, false, mark).pieces, tail: "", done: true };
        if (!slice.cut) return { pieces: slice.pieces, tail: "", done: true };
        mark = slice.mark;
        if (slices === FINISHING_SLICES) {
          const { pieces, covered } = slice;
          kept.current = { selection, output, pieces, mark, covered, behind: true, at: now, wait: 0 };
          return { pieces, tail: output.slice(covered), done: false };
        }
      }
    }
    const fresh = last !== null && output.startsWith(last.output) && now - last.at < last.wait;
    if (!fresh) {
      const { pieces, mark, covered, cut } = diffSince(selection, output, true, last?.mark ?? FROM_START, SLICE_CHARS);
      const cost = performance.now() - now;
      const wait = Math.max(cut ? FRAME_MS : DIFF_GAP_MS, cost * DIFF_SHARE);
      kept.current = { selection, output: output.slice(0, covered), pieces, mark, covered, behind: cut, at: now, wait };
    }
    const diffed = kept.current!;
    return { pieces: diffed.pieces, tail: output.slice(diffed.covered), done: false };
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
// already painted is neither rendered nor laid out again as the text grows (its layout is
// contained), only the lines after the last block change.
const BLOCK_CHARS = 2048;

// `from`: where in the text the block starts.
type Block = { pieces: DiffPiece[]; closed: boolean; from: number };

/**
 * A text cut in blocks so far: the blocks closed, the pieces of the open one, how many
 * characters of the text come before the open one and before the end.
 */
type Cuts = { closed: readonly Block[]; open: DiffPiece[]; opensAt: number; at: number };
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
    const length = piece.kind === "removed" ? 0 : piece.text.length;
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
    return block.closed ? <span className="block [contain:content]">{spans}</span> : spans;
  },
  // Between two diffs a streamed text's blocks are the very same: they compare at once.
  (was, now) => was.block === now.block || (was.block.closed === now.block.closed && samePieces(was.block.pieces, now.block.pieces)),
);

const BlockList = memo(function BlockList({ blocks }: { blocks: readonly Block[] }) {
  return blocks.map((block, index) => <BlockSpans key={index} block={block} />);
});

const NO_PIECES: DiffPiece[] = [];

const blocksOf = (cuts: Cuts): readonly Block[] =>
  cuts.open.length > 0 ? [...cuts.closed, { pieces: cuts.open, closed: false, from: cuts.opensAt }] : cuts.closed;

/**
 * A diff, then `tail` as it was written after it, painted so that only its end changes as it
 * grows. The diff is cut in blocks once for each diff, and the frames in between skip them all
 * at once, however many there are.
 */
export function LongText({ pieces = NO_PIECES, tail = "" }: { pieces?: readonly DiffPiece[]; tail?: string }) {
  const head = useMemo(() => cutOn(NO_CUTS, pieces), [pieces]);
  const blocks = useMemo(() => blocksOf(head), [head]);
  return (
    <>
      <BlockList blocks={blocks} />
      {tail !== "" && <Tail head={head} text={tail} />}
    </>
  );
}

/**
 * The text after a diff, cut in blocks where the whole text is, so that as the diff goes on
 * over it the blocks it has not reached yet stay as they were painted. While the text only
 * grows, the blocks it closed are kept as they are and only its end is cut again.
 */
function Tail({ head, text }: { head: Cuts; text: string }) {
  const kept = useRef<{ head: Cuts; text: string; cuts: Cuts } | null>(null);
  const last = kept.current;
  const closedText = last !== null && last.head === head ? last.cuts.opensAt - head.at : 0;
  let cuts: Cuts;
  if (closedText > 0 && text.startsWith(last!.text.slice(0, closedText))) {
    const { closed, opensAt } = last!.cuts;
    cuts = cutOn({ closed, open: [], opensAt, at: opensAt }, [{ kind: "same", text: text.slice(closedText) }]);
  } else cuts = cutOn({ ...head, closed: [], open: [] }, [{ kind: "same", text }]);
  kept.current = { head, text, cuts };
  // The first block goes on with the diff's last line: it stays in that line.
  return blocksOf(cuts).map((block) => (
    <BlockSpans key={block.from} block={block.from === head.opensAt ? { ...block, closed: false } : block} />
  ));
}

export function DiffText({
  pieces,
  streaming,
  tail = "",
  className = "",
}: {
  pieces: readonly DiffPiece[];
  streaming: boolean;
  // Text written after the diff was computed, shown as it came.
  tail?: string;
  className?: string;
}) {
  return (
    <p className={`whitespace-pre-wrap leading-relaxed ${className}`}>
      <LongText pieces={pieces} tail={tail} />
      {streaming && <StreamCaret />}
    </p>
  );
}
