import { useCallback, useRef, useState } from "react";
import { diffWordsWithSpace } from "diff";
import { run, type RunRequest } from "./usage";

export type RunState =
  | { status: "idle" }
  | { status: "running"; output: string }
  | { status: "done"; output: string }
  | { status: "error"; message: string };

export type RunEngine = { kind: "local" | "remote" | null; notice: string };

const IDLE: RunState = { status: "idle" };
const NO_ENGINE: RunEngine = { kind: null, notice: "" };

/**
 * Starts skill runs and follows the current one. The native side cannot stop a run, so a run
 * that was reset or overtaken by a newer one keeps sending: its generation tells it apart.
 */
export function useSkillRun() {
  const [state, setState] = useState<RunState>(IDLE);
  const [engine, setEngine] = useState<RunEngine>(NO_ENGINE);
  const generation = useRef(0);

  const start = useCallback((request: RunRequest, replaced: string | null) => {
    const own = ++generation.current;
    let text = "";
    let over = false;
    const current = () => own === generation.current && !over;
    setState({ status: "running", output: "" });
    setEngine(NO_ENGINE);
    run(request, {
      onDelta(piece) {
        if (!current()) return;
        text += piece;
        setState({ status: "running", output: text });
      },
      onEngine(kind) {
        if (current()) setEngine((was) => ({ ...was, kind }));
      },
      onNotice(message) {
        if (current()) setEngine((was) => ({ ...was, notice: message }));
      },
    }).then(
      () => {
        if (!current()) return;
        over = true;
        setState({ status: "done", output: cleanOutput(text, replaced) });
      },
      (error) => {
        if (!current()) return;
        over = true;
        setState({ status: "error", message: String(error) });
      },
    );
  }, []);

  const reset = useCallback(() => {
    generation.current += 1;
    setState(IDLE);
    setEngine(NO_ENGINE);
  }, []);

  return { state, engine, start, reset };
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

/** The output as a word diff against the selection; while streaming, the unwritten end is no removal. */
export function diffPieces(selection: string, output: string, streaming: boolean): DiffPiece[] {
  const changes = diffWordsWithSpace(selection.trim(), output.trim());
  if (streaming) while (changes.length > 0 && changes[changes.length - 1].removed) changes.pop();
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

export function countCorrections(pieces: readonly DiffPiece[]): number {
  return pieces.filter((piece) => piece.kind !== "same" && piece.text.trim() !== "").length;
}

export function StreamCaret() {
  return (
    <span
      aria-hidden="true"
      className="ml-0.5 inline-block h-4 w-1.5 animate-pulse rounded-[1px] bg-bleu/70 align-middle"
    />
  );
}

export function DiffText({
  pieces,
  streaming,
  className = "",
}: {
  pieces: readonly DiffPiece[];
  streaming: boolean;
  className?: string;
}) {
  return (
    <p className={`whitespace-pre-wrap leading-relaxed ${className}`}>
      {pieces.map((piece, index) => {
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
        return <span key={index}>{piece.text}</span>;
      })}
      {streaming && <StreamCaret />}
    </p>
  );
}
